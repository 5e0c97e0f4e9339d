/*
 * Opens client connections. It dials a local socket path, or resolves host:port and tries each
 * resolved address in turn with a non-blocking connect. The connect waits for writability under a
 * context bounded by the connect time-out. Connect then wraps the socket in TLS unless encryption
 * is skipped, and hands it to the vorn handshake. Dial and TLS failures go to the error listener;
 * after the dial, any failure closes the socket.
 */
#include "driver/internal/connector/connector.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/internal/connector/wait.h"
#include "driver/internal/errorutil/errors.h"
#include "driver/internal/vorn/handshake.h"
#include "platform/base/format.h"

namespace vyrna::internal::connector {

namespace {

// Builds a NetError whose operation reads "dial <network> <address>". The flag marks time-outs.
platform::Error dialError(const std::string& network, const std::string& address, const std::string& why,
                          bool timeout = false) {
    return platform::MakeError<errorutil::NetError>("dial " + network + " " + address, why, timeout);
}

// Connects a non-blocking socket to one resolved address under the context.
platform::Result<std::shared_ptr<racing::FdStream>> connectOne(const platform::Context& ctx, int family,
                                                               const sockaddr* sa, socklen_t len, bool keepAlive,
                                                               const std::string& network,
                                                               const std::string& address) {
    // Non-blocking, so connect returns at once and the wait below can honour the context.
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return dialError(network, address, std::strerror(errno));
    auto stream = std::make_shared<racing::FdStream>(fd);
    // Keep-alive applies only to network sockets.
    if (family != AF_UNIX) {
        int on = keepAlive ? 1 : 0;
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    }
    if (::connect(fd, sa, len) == 0) return stream;
    // EINPROGRESS is the usual answer for TCP and EAGAIN for local sockets; any other errno fails
    // this address.
    if (errno != EINPROGRESS && errno != EAGAIN) return dialError(network, address, std::strerror(errno));
    bool started = false;
    // Each call returns an Attempt that either asks to wait for POLLOUT again or carries no wait.
    // The latter has err set only when the connect failed.
    auto err = WaitFor(ctx, fd, [&] {
        racing::Attempt a;
        if (!started) {
            // The first call only arms the wait for writability.
            started = true;
            a.waitFor = POLLOUT;
            return a;
        }
        pollfd p{fd, POLLOUT, 0};
        // A zero time-out poll checks writability without blocking. A result of 0 means the
        // connect is still pending, so the wait is armed again.
        if (::poll(&p, 1, 0) == 0) {
            a.waitFor = POLLOUT;
            return a;
        }
        // SO_ERROR holds the outcome of the pending connect; ETIMEDOUT is flagged as a time-out.
        int soErr = 0;
        socklen_t l = sizeof soErr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &l);
        if (soErr != 0) a.err = dialError(network, address, std::strerror(soErr), soErr == ETIMEDOUT);
        return a;
    });
    if (err) return err;
    return stream;
}

}  // namespace

// Examples: "[::1]:7687" gives ("::1", "7687"), and "db:80" gives ("db", "80"). ":80" gives an
// empty host, and "db:" an empty port. "a:b:c" is refused, because unbracketed hosts may hold no
// colon. "[::1]" is refused for its missing port.
platform::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
    auto bad = [&](const char* why) {
        return platform::Errorf("address %s: %s", address, why);
    };
    std::string host, port;
    if (!address.empty() && address[0] == '[') {
        auto close = address.find(']');
        if (close == std::string::npos) return bad("missing ']' in address");
        if (close + 1 >= address.size() || address[close + 1] != ':') return bad("missing port in address");
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        // The last colon splits, then the host is checked for any further colon.
        auto colon = address.rfind(':');
        if (colon == std::string::npos) return bad("missing port in address");
        host = address.substr(0, colon);
        if (host.find(':') != std::string::npos) return bad("too many colons in address");
        port = address.substr(colon + 1);
    }
    if (host.find_first_of("[]") != std::string::npos || port.find_first_of("[]") != std::string::npos)
        return bad("unexpected bracket in address");
    return std::make_pair(host, port);
}

platform::Result<std::shared_ptr<racing::Socket>> Connector::createConnection(const platform::Context& ctx,
                                                                               const std::string& address) const {
    // The connect time-out bounds only the dial; 0 leaves it to the caller's context.
    platform::Context dialCtx = ctx;
    platform::CancelFunc cancel;
    if (Config.SocketConnectTimeout > std::chrono::nanoseconds::zero()) {
        auto c = platform::WithTimeout(ctx, std::chrono::duration_cast<platform::Clock::duration>(Config.SocketConnectTimeout));
        dialCtx = c.ctx;
        cancel = c.cancel;
    }
    // Calls cancel on every return, which releases the time-out context once the dial is over.
    struct Cancel {
        platform::CancelFunc& f;
        ~Cancel() {
            if (f) f();
        }
    } cancelAtEnd{cancel};
    if (Log) Log->Debugf("driver", LogId, "dialing %s", {address});
    // Our own time-out reads as a dial time-out; the caller's context ending reads as itself.
    auto ownTimeout = [&](platform::Error err) -> platform::Error {
        // The caller's context is checked, so a deadline that also passed there comes back
        // unchanged.
        if (err == platform::DeadlineExceeded() && !ctx.Err())
            return dialError(Network, address, "i/o timeout", true);
        return err;
    };

    if (Network == "unix") {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The path must leave room for its terminator, which memcpy copies too.
        if (address.size() >= sizeof sa.sun_path) return dialError(Network, address, "socket path too long");
        std::memcpy(sa.sun_path, address.c_str(), address.size() + 1);
        auto s = connectOne(dialCtx, AF_UNIX, reinterpret_cast<sockaddr*>(&sa), sizeof sa, false, Network, address);
        if (!s) return ownTimeout(s.error());
        return std::shared_ptr<racing::Socket>(*s);
    }

    auto hp = SplitHostPort(address);
    if (!hp) return dialError(Network, address, hp.error().Message());
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string& host = hp->first;
    // An empty host passes a null node, so getaddrinfo resolves to loopback addresses.
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), hp->second.c_str(), &hints, &list);
    if (rc != 0) return dialError(Network, address, std::string("lookup ") + host + ": " + ::gai_strerror(rc));
    platform::Error last;
    std::shared_ptr<racing::Socket> out;
    // Addresses are tried in resolver order. The loop stops at the first success, or when the dial
    // context ends, and last keeps the latest failure.
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (auto e = dialCtx.Err()) {
            last = e;
            break;
        }
        auto s = connectOne(dialCtx, ai->ai_family, ai->ai_addr, ai->ai_addrlen, Config.SocketKeepalive, Network,
                            address);
        if (s) {
            out = *s;
            break;
        }
        last = s.error();
    }
    ::freeaddrinfo(list);
    if (out) return out;
    // An empty result list leaves no error behind, so one is made here.
    if (!last) last = dialError(Network, address, "no address found");
    return ownTimeout(last);
}

TlsClientSettings Connector::tlsConfig(const std::string& serverName) const {
    TlsClientSettings s;
    if (Config.TlsConfig) {
        s.MinVersion = Config.TlsConfig->MinVersion;
        s.RootCAsPem = Config.TlsConfig->RootCAsPem;
    }
    // Never below TLS 1.2, also when the given settings asked for less.
    s.MinVersion = EffectiveMinVersion(s.MinVersion);
    // A client certificate is added only with encryption on; an empty result from the provider
    // adds none.
    if (Config.ClientCertificateProvider && !SkipEncryption) {
        if (auto cert = Config.ClientCertificateProvider->GetCertificate()) s.Certificates.push_back(*cert);
    }
    s.ServerName = serverName;
    s.InsecureSkipVerify = SkipVerify;
    return s;
}

platform::Result<std::shared_ptr<idb::Connection>> Connector::Connect(const platform::Context& ctx,
                                                                     const std::string& address,
                                                                     const idb::ReAuthToken& auth,
                                                                     idb::ConnectionErrorListener* errorListener,
                                                                     log::VornLogger* vornLogger) const {
    // Reports only dial, address and TLS failures to the listener; handshake failures are returned
    // without it.
    auto dialFailed = [&](const platform::Error& err) {
        if (errorListener) errorListener->OnDialError(ctx, address, err);
        return err;
    };
    auto supplied = SupplyConnection ? SupplyConnection(ctx, address) : createConnection(ctx, address);
    if (!supplied) return dialFailed(supplied.error());
    std::shared_ptr<racing::Socket> socket = *supplied;
    // A close failure is only logged; the original error is returned.
    auto closeAfterFailure = [&](platform::Error err) -> platform::Error {
        if (auto ce = socket->Close(); ce && Log)
            Log->Warnf("driver", address, "could not close socket after failed connection %s", {ce});
        return err;
    };

    if (!SkipEncryption) {
        // The host part becomes the TLS server name.
        auto hp = SplitHostPort(address);
        if (!hp) return closeAfterFailure(dialFailed(hp.error()));
        auto tls = NewTlsClient(ctx, socket, tlsConfig(hp->first));
        // TLS failures are wrapped as TlsError so callers can tell them from dial errors.
        if (!tls) return closeAfterFailure(dialFailed(platform::MakeError<errorutil::TlsError>(tls.error())));
        socket = *tls;
    }
    // The socket here is the TLS stream when encryption is on, otherwise the raw socket.
    auto conn = vorn::Connect(ctx, address, socket, auth, Config.UserAgent, RoutingContext, errorListener, Log.get(),
                              vornLogger, Notifications, Config.ReadBufferSize);
    if (!conn) return closeAfterFailure(conn.error());
    return *conn;
}

}  // namespace vyrna::internal::connector
