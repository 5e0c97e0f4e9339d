// TLS client sessions over OpenSSL, as racing streams.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver/auth/certificate.h"
#include "driver/internal/racing/racing.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vyrna::internal::connector {

// The settings of one TLS client session.
struct TlsClientSettings {
    // Lowest protocol version as OpenSSL numbers it; never below TLS 1.2 (see EffectiveMinVersion).
    int MinVersion = 0;
    // Trusted roots as PEM text; empty means the operating system's store.
    std::string RootCAsPem;
    std::vector<auth::ClientCertificate> Certificates;
    // Sent for server-name indication and checked against the certificate.
    std::string ServerName;
    bool InsecureSkipVerify = false;
};

// The minimum a session really uses: TLS 1.2 unless a later version was asked for.
int EffectiveMinVersion(int requested);

// A TLS session over a socket it owns. Close sends close_notify when it can, then closes the socket.
class TlsStream final : public racing::Socket {
public:
    TlsStream(std::shared_ptr<racing::Socket> inner, SSL_CTX* ctx, SSL* ssl);
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    racing::Attempt TryRead(std::span<uint8_t> buf) override;
    racing::Attempt TryWrite(std::span<const uint8_t> buf) override;
    int Fd() const override { return fd_; }
    platform::Error Close() override;

    // One step of the handshake; done when neither waitFor nor err is set.
    racing::Attempt TryHandshake();
    // Lets go of the socket without closing it (after a failed handshake the caller closes it).
    void Detach() {
        closed_ = true;
        fd_ = -1;
        inner_.reset();
    }

private:
    racing::Attempt failure(int ret, const char* op);
    template <class Buf, class Op>
    racing::Attempt io(Buf buf, Op op, const char* name);

    std::shared_ptr<racing::Socket> inner_;
    SSL_CTX* ctx_;
    SSL* ssl_;
    bool closed_ = false;
    int fd_;
};

// Runs the client handshake over the socket under the context. A peer that hangs up during it
// gives "remote end closed the connection, check that TLS is enabled on the server"; the other
// failures carry OpenSSL's reason (an unverifiable certificate: the verification's reason).
// Failures are not wrapped in TlsError here; the caller does that. On failure the socket is left
// open for the caller.
platform::Result<std::shared_ptr<TlsStream>> NewTlsClient(const platform::Context& ctx,
                                                          std::shared_ptr<racing::Socket> socket,
                                                          const TlsClientSettings& settings);

}  // namespace vyrna::internal::connector
