// The opening of a Vorn session: the magic, four version proposals, the server's choice (or the
// manifest negotiation it asks for), then the connection of the agreed version and its greeting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/internal/db/connection.h"
#include "driver/internal/racing/racing.h"
#include "driver/log/logger.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace vyrna::internal::vorn {

// A range of minor versions of one major: minor-back up to minor.
struct protocolVersion {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t back = 0;
    friend bool operator==(const protocolVersion&, const protocolVersion&) = default;
};

// The proposals in the order they go on the wire; the first asks for manifest version 1.
inline const std::vector<protocolVersion> handshakeProposals = {{255, 1, 0}, {5, 8, 8}, {4, 4, 2}, {3, 0, 0}};
// What the client speaks, most preferred first.
inline const std::vector<protocolVersion> supportedVersions = {{6, 0, 0}, {5, 8, 8}, {4, 4, 2}, {3, 0, 0}};

inline constexpr int DefaultReadBufferSize = 8192;

// Versions in a source-like form naming every entry's numbers in hexadecimal, for messages.
std::string VersionsText(const std::vector<protocolVersion>& vs);

// Reads go through a buffer of at least 16 bytes; writes and Close go straight to the socket beneath.
class BufferedSocket final : public racing::Socket {
public:
    BufferedSocket(std::shared_ptr<racing::Socket> inner, size_t size);
    racing::Attempt TryRead(std::span<uint8_t> buf) override;
    racing::Attempt TryWrite(std::span<const uint8_t> buf) override { return inner_->TryWrite(buf); }
    int Fd() const override { return inner_->Fd(); }
    platform::Error Close() override { return inner_->Close(); }
    size_t Capacity() const { return buf_.size(); }

private:
    std::shared_ptr<racing::Socket> inner_;
    std::vector<uint8_t> buf_;
    size_t begin_ = 0, end_ = 0;
};

// The socket the connection reads from: buffered when readBufferSize is 1 or more, else the socket itself.
std::shared_ptr<racing::Socket> WithReadBuffer(std::shared_ptr<racing::Socket> socket, int readBufferSize);

// Unsigned LEB128 of at most 10 bytes, read one byte at a time; the bytes read are appended to raw.
platform::Result<uint64_t> ReadVarint(const platform::Context& ctx, racing::Stream& s,
                                      std::vector<uint8_t>* raw = nullptr);

// The outcome of the version exchange: the agreed version and the socket the connection reads from.
struct Negotiated {
    int major = 0;
    int minor = 0;
    std::shared_ptr<racing::Socket> socket;
};

// The version exchange alone (steps up to choosing the major). Failures the pool must hear of as
// dial failures go to onDialError before they are returned; a refused or unknown version does not.
platform::Result<Negotiated> Negotiate(const platform::Context& ctx, const std::shared_ptr<racing::Socket>& socket,
                                       const std::function<void(const platform::Error&)>& onDialError,
                                       log::VornLogger* vornLogger, int readBufferSize);

// Negotiates the version on a freshly dialled socket, builds the connection of that version and
// runs its greeting and authentication. Handshake reads and writes that fail go to the listener's
// OnDialError. On a failure of the handshake itself the socket stays open for the caller; when the
// new connection's own Connect fails, that connection is closed, socket included.
platform::Result<std::shared_ptr<idb::Connection>> Connect(
    const platform::Context& ctx, const std::string& serverName, const std::shared_ptr<racing::Socket>& socket,
    const idb::ReAuthToken& auth, const std::string& userAgent, const std::optional<idb::RoutingContext>& routingContext,
    idb::ConnectionErrorListener* errorListener, log::Logger* logger, log::VornLogger* vornLogger,
    const idb::NotificationConfig& notificationConfig, int readBufferSize);

}  // namespace vyrna::internal::vorn
