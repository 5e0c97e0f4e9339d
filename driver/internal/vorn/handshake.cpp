/*
 * Opens a Vorn connection. Negotiate writes a 20-byte opening made of a fixed magic followed by
 * the version proposals, four bytes each, then reads a four-byte reply. It either takes the
 * version straight from that reply or, for one exact reply form, runs a manifest exchange: the
 * server lists its versions and a capability mask, and the client picks a version and confirms it.
 * The socket is wrapped in a BufferedSocket only after the four-byte reply, so the manifest and
 * every later read go through that buffer. Connect then builds the connection class for the
 * negotiated major version and runs its Connect with the minor, closing it on failure.
 */
#include "driver/internal/vorn/handshake.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "driver/internal/errorutil/errors.h"
#include "driver/internal/vorn/vorn3.h"
#include "driver/internal/vorn/vorn4.h"
#include "driver/internal/vorn/vorn5.h"
#include "driver/internal/vorn/vorn6.h"
#include "platform/base/format.h"

namespace vyrna::internal::vorn {

namespace {

constexpr std::array<uint8_t, 4> kMagic = {0x60, 0x60, 0xB0, 0x17};

// Big-endian 32-bit value of four bytes, used only to print them in the log.
uint32_t be32(const uint8_t* b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}


// Only this exact four-byte reply starts the manifest exchange; any other reply is read as major
// in byte 3 and minor in byte 2.
bool isManifestReply(const uint8_t* r) { return r[0] == 0 && r[1] == 0 && r[2] == 0x01 && r[3] == 0xFF; }

// Upper-case hex with a 0X prefix, two digits per byte; an empty vector gives just 0X.
std::string hexBytes(const std::vector<uint8_t>& b) {
    std::string s = "0X";
    static const char* d = "0123456789ABCDEF";
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Picks the client's most preferred version that one of the offers covers.
std::optional<std::pair<int, int>> chooseVersion(const std::vector<protocolVersion>& offers) {
    // Preference follows the order of supportedVersions, and within an entry each minor is tried
    // from highest down to want.minor - want.back. For example, wanting major 5, minor 4, back 2
    // tries 4, 3, 2. An offer of major 5, minor 3, back 1 covers 3 down to 2, so 5.3 is returned
    // at the second step.
    for (const auto& want : supportedVersions) {
        for (int v = want.minor; v >= int(want.minor) - int(want.back); --v) {
            for (const auto& o : offers) {
                uint8_t lowest = static_cast<uint8_t>(o.minor - o.back);  // wraps like the server's byte
                // If an offer's back exceeds its minor, lowest wraps high (minor 1 with back 2
                // gives 255), so that offer matches no minor below 255.
                if (o.major == want.major && o.minor >= v && v >= lowest) return std::make_pair(int(o.major), v);
            }
        }
    }
    return std::nullopt;
}

platform::Result<std::pair<int, int>> negotiateManifest(const platform::Context& ctx, racing::Socket& socket,
                                                         const uint8_t* reply,
                                                         const std::function<void(const platform::Error&)>& onDialError,
                                                         log::VornLogger* vornLogger) {
    auto reader = racing::NewRacingReader(socket);
    auto writer = racing::NewRacingWriter(socket);
    auto fail = [&](platform::Error err) -> platform::Error {
        onDialError(err);
        return err;
    };

    // The count is a varint read one byte at a time. Each offer after it is four bytes: major in
    // the last, minor in the third, back in the second, and the first ignored.
    auto count = ReadVarint(ctx, socket);
    if (!count) return fail(platform::Errorf("failed to read manifest protocol count: %w", count.error()));
    // The count comes from the server: offers are kept as they arrive, never reserved ahead.
    std::vector<protocolVersion> offers;
    for (uint64_t i = 0; i < *count; ++i) {
        uint8_t b[4];
        auto r = reader.ReadFull(ctx, b);
        if (!r) return fail(platform::Errorf("failed to read manifest protocol version: %w", r.error()));
        offers.push_back({b[3], b[2], b[1]});
    }
    // The mask is unused; its raw bytes are kept for the log.
    std::vector<uint8_t> capabilityBytes;
    if (auto mask = ReadVarint(ctx, socket, &capabilityBytes); !mask)
        return fail(platform::Errorf("failed to read capability mask: %w", mask.error()));

    // Each offer is logged as one hex number in the order back, minor, major, next to the raw
    // reply and mask bytes.
    if (vornLogger) {
        std::string list;
        for (const auto& o : offers) {
            if (!list.empty()) list += ' ';
            list += platform::Sprintf("%#04X%02X%02X", o.back, o.minor, o.major);
        }
        vornLogger->LogServerMessage("", "<HANDSHAKE> %s [%d] %s %s",
                                     {hexBytes({reply, reply + 4}), static_cast<int64_t>(offers.size()), list,
                                      hexBytes(capabilityBytes)});
    }

    auto chosen = chooseVersion(offers);
    if (!chosen) {
        auto err = platform::Errorf("none of the server offered Vorn versions are supported (offered: %s)",
                                    VersionsText(offers));
        onDialError(err);
        // onDialError is called once here, directly rather than through fail. The result of the
        // five-byte write is ignored, so the caller always gets the version error.
        const uint8_t giveUp[5] = {0, 0, 0, 0, 0};
        (void)writer.Write(ctx, giveUp);
        return err;
    }
    // The choice is confirmed in the offer layout, minor then major in the last two bytes,
    // followed by a one-byte zero capability mask. These go out as two separate writes, and a
    // failure of either is reported through fail.
    const std::vector<uint8_t> confirm = {0, 0, static_cast<uint8_t>(chosen->second), static_cast<uint8_t>(chosen->first)};
    const std::vector<uint8_t> clientMask = {0};
    if (vornLogger)
        vornLogger->LogClientMessage("", "<HANDSHAKE> %s %s", {hexBytes(confirm), hexBytes(clientMask)});
    if (auto r = writer.Write(ctx, confirm); !r) return fail(r.error());
    if (auto r = writer.Write(ctx, clientMask); !r) return fail(r.error());
    return *chosen;
}

// The connection class of a negotiated major version; none for a version not built here.
std::shared_ptr<idb::Connection> newConnection(int major, const std::string& serverName,
                                              const std::shared_ptr<racing::Socket>& socket,
                                              idb::ConnectionErrorListener* errorListener,
                                              log::Logger* logger, log::VornLogger* vornLogger) {
    switch (major) {
        case 3:
            return NewVorn3(serverName, socket, errorListener, logger, vornLogger);
        case 4:
            return NewVorn4(serverName, socket, errorListener, logger, vornLogger);
        case 5:
            return NewVorn5(serverName, socket, errorListener, logger, vornLogger);
        case 6:
            return NewVorn6(serverName, socket, errorListener, logger, vornLogger);
        default:
            return nullptr;
    }
}

}  // namespace

// Renders each version's fields in hex inside a fixed wrapper text, for error messages; an empty
// list gives the wrapper with nothing inside.
std::string VersionsText(const std::vector<protocolVersion>& vs) {
    std::string s = "[]vorn.protocolVersion{";
    for (size_t i = 0; i < vs.size(); ++i) {
        if (i) s += ", ";
        s += platform::Sprintf("vorn.protocolVersion{major:%#x, minor:%#x, back:%#x}", vs[i].major, vs[i].minor,
                               vs[i].back);
    }
    return s + "}";
}

// The buffer is never smaller than 16 bytes, whatever size is asked for.
BufferedSocket::BufferedSocket(std::shared_ptr<racing::Socket> inner, size_t size)
    : inner_(std::move(inner)), buf_(std::max<size_t>(size, 16)) {}

racing::Attempt BufferedSocket::TryRead(std::span<uint8_t> buf) {
    racing::Attempt a;
    if (buf.empty()) return a;
    // Refills only once everything buffered has been handed out, so bytes come back in stream
    // order.
    if (begin_ == end_) {
        // A read as large as the buffer goes straight through instead of being copied twice.
        if (buf.size() >= buf_.size()) return inner_->TryRead(buf);
        a = inner_->TryRead(buf_);
        // Nothing came in, so the inner attempt is returned as is, with its error or wait hint,
        // and the buffer stays empty.
        if (a.n == 0) return a;
        begin_ = 0;
        end_ = a.n;
        a.err = nullptr;  // a failure after some bytes comes back with the next read
    }
    // Serves at most what is buffered, even when the caller asked for more. A buffer holding 60
    // bytes answers a 40-byte read with 40 and keeps 20 for the next read.
    size_t n = std::min(buf.size(), end_ - begin_);
    std::memcpy(buf.data(), buf_.data() + begin_, n);
    begin_ += n;
    a.n = n;
    // A read served from the buffer clears any wait hint from the inner attempt.
    a.waitFor = 0;
    return a;
}

std::shared_ptr<racing::Socket> WithReadBuffer(std::shared_ptr<racing::Socket> socket, int readBufferSize) {
    // A size below 1 turns buffering off and returns the same socket.
    if (readBufferSize < 1) return socket;
    return std::make_shared<BufferedSocket>(std::move(socket), static_cast<size_t>(readBufferSize));
}

platform::Result<uint64_t> ReadVarint(const platform::Context& ctx, racing::Stream& s, std::vector<uint8_t>* raw) {
    auto reader = racing::NewRacingReader(s);
    uint64_t v = 0;
    // Seven bits per byte, lowest group first, with a set top bit meaning another byte follows;
    // bytes AC 02 give 0x2C | 2 << 7 = 300. Ten bytes cover 64 bits, so the tenth byte may carry
    // only its lowest bit, since 9 * 7 = 63 bits are already used.
    for (int i = 0; i < 10; ++i) {
        uint8_t b = 0;
        auto r = reader.ReadFull(ctx, std::span<uint8_t>(&b, 1));
        if (!r) return r.error();
        // Every byte read is recorded, including one that then fails the checks.
        if (raw) raw->push_back(b);
        if (i == 9) {
            if (b & 0x80) return platform::NewError("varint too long");
            if (b > 1) return platform::NewError("failed to decode varint");
        }
        v |= uint64_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return v;
    }
    return v;  // not reached: the tenth byte always ends the loop
}

platform::Result<Negotiated> Negotiate(const platform::Context& ctx, const std::shared_ptr<racing::Socket>& socket,
                                       const std::function<void(const platform::Error&)>& onDialError,
                                       log::VornLogger* vornLogger, int readBufferSize) {
    // Zero-initialized, so any four-byte slot not filled by a proposal stays zero.
    std::array<uint8_t, 20> opening{};
    std::copy(kMagic.begin(), kMagic.end(), opening.begin());
    for (size_t i = 0; i < handshakeProposals.size(); ++i) {
        const auto& p = handshakeProposals[i];
        // Each proposal takes four bytes after the magic: a zero, back, minor, major, the same
        // layout as the reply and the manifest offers.
        uint8_t* o = opening.data() + 4 + 4 * i;
        o[0] = 0;
        o[1] = p.back;
        o[2] = p.minor;
        o[3] = p.major;
    }
    if (vornLogger) {
        vornLogger->LogClientMessage("", "<MAGIC> %#010X", {be32(kMagic.data())});
        vornLogger->LogClientMessage("", "<HANDSHAKE> %#010X %#010X %#010X %#010X",
                                     {be32(opening.data() + 4), be32(opening.data() + 8), be32(opening.data() + 12),
                                      be32(opening.data() + 16)});
    }
    // Write and read failures here go to onDialError before returning; the HTTP and version errors
    // below are returned without it.
    if (auto r = racing::NewRacingWriter(*socket).Write(ctx, opening); !r) {
        onDialError(r.error());
        return r.error();
    }
    uint8_t reply[4];
    if (auto r = racing::NewRacingReader(*socket).ReadFull(ctx, reply); !r) {
        onDialError(r.error());
        return r.error();
    }
    // These two reply bytes are taken as a sign that an HTTP server answered, not a version.
    if (reply[2] == 0x54 && reply[3] == 0x50) {
        return platform::MakeError<errorutil::UsageError>(
            "server responded HTTP. Make sure you are not trying to connect to the http endpoint (HTTP defaults to "
            "port 7474 whereas VORN defaults to port 7687)");
    }
    const bool manifest = isManifestReply(reply);
    if (!manifest && vornLogger) vornLogger->LogServerMessage("", "<HANDSHAKE> %#010X", {be32(reply)});

    Negotiated out;
    // Buffering starts only after the raw four-byte reply, so the manifest exchange and the
    // connection read through the buffer, while the bytes before it were read directly.
    out.socket = WithReadBuffer(socket, readBufferSize);
    if (manifest) {
        auto v = negotiateManifest(ctx, *out.socket, reply, onDialError, vornLogger);
        if (!v) return v.error();
        out.major = v->first;
        out.minor = v->second;
    } else {
        out.major = reply[3];
        out.minor = reply[2];
    }
    // Major 0 means the server accepted none of the proposals; 3 to 6 are the majors newConnection
    // can build.
    switch (out.major) {
        case 0:
            return platform::Errorf("server did not accept any of the requested Vorn versions (%s)",
                                    VersionsText(handshakeProposals));
        case 3:
        case 4:
        case 5:
        case 6:
            return out;
        default:
            return platform::MakeError<errorutil::UsageError>(
                platform::Sprintf("server responded with unsupported version %d.%d", out.major, out.minor));
    }
}

platform::Result<std::shared_ptr<idb::Connection>> Connect(
    const platform::Context& ctx, const std::string& serverName, const std::shared_ptr<racing::Socket>& socket,
    const idb::ReAuthToken& auth, const std::string& userAgent, const std::optional<idb::RoutingContext>& routingContext,
    idb::ConnectionErrorListener* errorListener, log::Logger* logger, log::VornLogger* vornLogger,
    const idb::NotificationConfig& notificationConfig, int readBufferSize) {
    // The dial-error callback forwards to errorListener only when one was given.
    auto negotiated = Negotiate(
        ctx, socket,
        [&](const platform::Error& err) {
            if (errorListener) errorListener->OnDialError(ctx, serverName, err);
        },
        vornLogger, readBufferSize);
    if (!negotiated) return negotiated.error();
    std::shared_ptr<idb::Connection> conn =
        newConnection(negotiated->major, serverName, negotiated->socket, errorListener, logger, vornLogger);
    // newConnection returns null for a major it cannot build, which is reported the same way as in
    // Negotiate.
    if (!conn) {
        return platform::MakeError<errorutil::UsageError>(platform::Sprintf(
            "server responded with unsupported version %d.%d", negotiated->major, negotiated->minor));
    }
    // A connection whose own setup fails is closed here before its error is returned; the caller
    // gets only the error.
    if (auto err = conn->Connect(ctx, negotiated->minor, auth, userAgent, routingContext, notificationConfig)) {
        conn->Close(ctx);
        return err;
    }
    return conn;
}

}  // namespace vyrna::internal::vorn
