/*
 * Runs a TLS client session over an already connected non-blocking socket using OpenSSL. A custom
 * BIO moves bytes with send and recv on the socket's descriptor and sets retry flags, so OpenSSL
 * reports WANT_READ or WANT_WRITE; failure turns these into the poll events a racing Attempt waits
 * for. NewTlsClient builds a fresh SSL_CTX per session from the settings, then drives the
 * handshake step by step through WaitFor. The resulting TlsStream owns the SSL and SSL_CTX and
 * frees them when it is destroyed.
 */
#include "driver/internal/connector/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "driver/internal/connector/wait.h"
#include "driver/internal/errorutil/errors.h"

namespace vyrna::internal::connector {

namespace {

// Socket I/O of the TLS layer: send() with MSG_NOSIGNAL, so a peer that hung up gives an error
// instead of SIGPIPE.
int bioWrite(BIO* b, const char* data, int len) {
    // Clearing first keeps a stale retry flag from making a real error look retryable.
    BIO_clear_retry_flags(b);
    // NewTlsClient stores the descriptor in the BIO's data pointer itself, not behind it.
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    for (;;) {
        ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        // The retry flag is what makes SSL_get_error report SSL_ERROR_WANT_WRITE; any other errno
        // is left for failure to read.
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
        return -1;
    }
}

int bioRead(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    for (;;) {
        ssize_t n = ::recv(fd, data, static_cast<size_t>(len), 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
        return -1;
    }
}

// Nothing is buffered here, so a flush succeeds at once; every other control command is
// unsupported.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* socketMethod() {
    // Created once, on first use, under thread-safe static initialisation and never freed, because
    // every session's BIO refers to it.
    static BIO_METHOD* m = [] {
        BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorn socket");
        BIO_meth_set_write(bm, bioWrite);
        BIO_meth_set_read(bm, bioRead);
        BIO_meth_set_ctrl(bm, bioCtrl);
        BIO_meth_set_create(bm, bioCreate);
        return bm;
    }();
    return m;
}

// The reasons OpenSSL queued, oldest first, joined by ": ".
std::string drainErrors() {
    std::string s;
    // ERR_get_error pops the queue, so draining also leaves it empty.
    for (unsigned long e; (e = ERR_get_error()) != 0;) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        const char* reason = ERR_reason_error_string(e);
        if (!s.empty()) s += ": ";
        // Falls back to the full formatted error string when OpenSSL has no reason text.
        s += reason ? reason : buf;
    }
    return s;
}

platform::Error tlsFailure(std::string msg) {
    return platform::MakeError<errorutil::NetError>("tls", std::move(msg), false);
}

bool isIpLiteral(const std::string& host) {
    unsigned char buf[16];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

platform::Error loadRoots(SSL_CTX* ctx, const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    // Reads certificates until the PEM text runs out; one the store refuses is skipped and not
    // counted.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the PEM text queues a "no start line"
    if (added == 0) return tlsFailure("no certificate in the trusted roots");
    return nullptr;
}

platform::Error useClientCertificate(SSL_CTX* ctx, const auth::ClientCertificate& c) {
    BIO* bio = BIO_new_mem_buf(c.CertificatePem.data(), static_cast<int>(c.CertificatePem.size()));
    X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // The first certificate is the leaf; the context takes its own reference, so the local one is
    // freed.
    bool ok = leaf && SSL_CTX_use_certificate(ctx, leaf) == 1;
    X509_free(leaf);
    while (ok) {
        X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (!extra) break;
        // On success the context takes ownership of extra, so only a refused certificate is freed
        // here.
        if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) X509_free(extra);
    }
    BIO_free(bio);
    if (!ok) return tlsFailure("cannot read the client certificate: " + drainErrors());
    ERR_clear_error();
    bio = BIO_new_mem_buf(c.PrivateKeyPem.data(), static_cast<int>(c.PrivateKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // SSL_CTX_check_private_key refuses a key that does not match the leaf, so a mismatched pair
    // fails locally.
    ok = key && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(key);
    if (!ok) return tlsFailure("cannot use the client certificate's key: " + drainErrors());
    return nullptr;
}

}  // namespace

// For example, 0 or TLS1_VERSION become TLS1_2_VERSION while TLS1_3_VERSION stays, since OpenSSL
// numbers later versions higher.
int EffectiveMinVersion(int requested) { return std::max(requested, static_cast<int>(TLS1_2_VERSION)); }

TlsStream::TlsStream(std::shared_ptr<racing::Socket> inner, SSL_CTX* ctx, SSL* ssl)
    : inner_(std::move(inner)), ctx_(ctx), ssl_(ssl), fd_(inner_->Fd()) {}

TlsStream::~TlsStream() {
    (void)Close();
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
}

racing::Attempt TlsStream::failure(int ret, const char* op) {
    racing::Attempt a;
    int e = SSL_get_error(ssl_, ret);
    // io and TryHandshake zero errno before the OpenSSL call, so a zero here means the socket
    // layer set no error.
    int sysErr = errno;
    if (e == SSL_ERROR_WANT_READ) {
        a.waitFor = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
        a.waitFor = POLLOUT;
    } else if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && sysErr == 0)) {
        a.err = errorutil::EndOfStream();
    } else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        // A socket error keeps its system text and is marked as a timeout only for ETIMEDOUT.
        a.err = platform::MakeError<errorutil::NetError>(op, std::strerror(sysErr), sysErr == ETIMEDOUT);
    } else {
        std::string why = drainErrors();
        long verify = SSL_get_verify_result(ssl_);
        // During the handshake a failed certificate check replaces OpenSSL's generic reason with
        // the verification's own reason, prefixed "certificate verify failed".
        if (verify != X509_V_OK && std::string_view(op) == "handshake")
            why = "certificate verify failed: " + std::string(X509_verify_cert_error_string(verify));
        a.err = tlsFailure(why.empty() ? "TLS failure" : why);
    }
    ERR_clear_error();
    return a;
}

template <class Buf, class Op>
racing::Attempt TlsStream::io(Buf buf, Op op, const char* name) {
    racing::Attempt a;
    // An empty buffer returns an Attempt with nothing done and nothing to wait for, without
    // calling OpenSSL.
    if (buf.empty()) return a;
    if (closed_) {
        a.err = tlsFailure(std::string(name) + " on a closed TLS session");
        return a;
    }
    errno = 0;
    size_t n = 0;
    // op returns 1 with the byte count in n; because partial writes are enabled, n may be less
    // than buf.size().
    int r = op(ssl_, buf.data(), buf.size(), &n);
    if (r == 1) {
        a.n = n;
        return a;
    }
    return failure(r, name);
}

racing::Attempt TlsStream::TryRead(std::span<uint8_t> buf) { return io(buf, SSL_read_ex, "read"); }

racing::Attempt TlsStream::TryWrite(std::span<const uint8_t> buf) { return io(buf, SSL_write_ex, "write"); }

racing::Attempt TlsStream::TryHandshake() {
    errno = 0;
    int r = SSL_connect(ssl_);
    if (r == 1) return {};
    return failure(r, "handshake");
}

platform::Error TlsStream::Close() {
    if (!inner_) return nullptr;
    // A second Close skips close_notify and only forwards to the socket.
    if (closed_) return inner_->Close();
    closed_ = true;
    // One non-blocking try at close_notify; the peer need not answer it.
    if (SSL_is_init_finished(ssl_)) (void)SSL_shutdown(ssl_);
    ERR_clear_error();
    return inner_->Close();
}

platform::Result<std::shared_ptr<TlsStream>> NewTlsClient(const platform::Context& ctx,
                                                          std::shared_ptr<racing::Socket> socket,
                                                          const TlsClientSettings& settings) {
    ERR_clear_error();
    SSL_CTX* sslCtx = SSL_CTX_new(TLS_client_method());
    if (!sslCtx) return tlsFailure("cannot make TLS settings: " + drainErrors());
    auto freeCtx = [&] { SSL_CTX_free(sslCtx); };
    SSL_CTX_set_min_proto_version(sslCtx, EffectiveMinVersion(settings.MinVersion));
    // Partial writes let TryWrite report how much went out, and a moving buffer lets a retried
    // write resume from a different address.
    SSL_CTX_set_mode(sslCtx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!settings.RootCAsPem.empty()) {
        if (auto e = loadRoots(sslCtx, settings.RootCAsPem)) {
            freeCtx();
            return e;
        }
    } else if (SSL_CTX_set_default_verify_paths(sslCtx) != 1) {
        freeCtx();
        return tlsFailure("cannot load the system's trusted roots: " + drainErrors());
    }
    for (const auto& c : settings.Certificates) {
        if (auto e = useClientCertificate(sslCtx, c)) {
            freeCtx();
            return e;
        }
    }
    // With SSL_VERIFY_PEER a failed certificate check aborts the handshake; with SSL_VERIFY_NONE
    // any certificate passes.
    SSL_CTX_set_verify(sslCtx, settings.InsecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);

    SSL* ssl = SSL_new(sslCtx);
    if (!ssl) {
        freeCtx();
        return tlsFailure("cannot start a TLS session: " + drainErrors());
    }
    BIO* bio = BIO_new(socketMethod());
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket->Fd())));
    // One BIO serves both directions; the SSL object takes ownership of it and frees it along with
    // the session.
    SSL_set_bio(ssl, bio, bio);
    const std::string& host = settings.ServerName;
    if (!host.empty()) {
        // Server-name indication carries host names only, so IP literals are not sent.
        if (!isIpLiteral(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
        if (!settings.InsecureSkipVerify) {
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            int ok = isIpLiteral(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                       : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
            if (ok != 1) {
                SSL_free(ssl);
                freeCtx();
                return tlsFailure("cannot check the server name " + host);
            }
        }
    }
    // From here on the stream owns ssl and sslCtx.
    auto stream = std::make_shared<TlsStream>(socket, sslCtx, ssl);
    auto err = WaitFor(ctx, socket->Fd(), [&] { return stream->TryHandshake(); });
    if (err) {
        if (err == errorutil::EndOfStream())
            err = platform::NewError("remote end closed the connection, check that TLS is enabled on the server");
        // The socket stays open for the caller: detach it before the session goes.
        stream->Detach();
        return err;
    }
    return stream;
}

}  // namespace vyrna::internal::connector
