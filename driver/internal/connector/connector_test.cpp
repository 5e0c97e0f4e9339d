/*
 * Tests the connector end to end against a scripted fake server. Each case builds a Connector from
 * a URI the way the driver does, dials the fake server over TCP or a Unix socket, with or without
 * TLS, and checks three things: the returned error, the dial errors a Listener collected, and the
 * server's verdict from Wait. Most scripts make the server agree on an unsupported version, so the
 * expected error proves that dialing, TLS and the version exchange all worked. Other tests call
 * tlsConfig, createConnection and SplitHostPort directly. The last test runs full HELLO and LOGON
 * exchanges.
 */
#include "driver/internal/connector/connector.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "driver/internal/errorutil/errors.h"
#include "driver/internal/testutil/certs.h"
#include "driver/target.h"
#include "tests/fakes/vornserver/fake_server.h"

namespace vyrna::internal::connector {
namespace {

// Records each dial error as "address: message", so tests can count them and compare the text with
// the returned error; I/O errors are ignored and server errors get a null error back.
struct Listener final : idb::ConnectionErrorListener {
    std::vector<std::string> dialErrors;
    void OnDialError(const platform::Context&, const std::string& address, const platform::Error& err) override {
        dialErrors.push_back(address + ": " + err.Message());
    }
    void OnIoError(const platform::Context&, idb::Connection&, const platform::Error&) override {}
    platform::Error OnVyrnaError(const platform::Context&, idb::Connection&, const platform::Error&) override {
        return nullptr;
    }
};

// A connector set up from a URI the way the driver sets it up.
Connector ForUri(const std::string& uri, const std::string& rootCAsPem = "") {
    // ParseTarget decides the scheme's flags, network and routing context; an unparsable URI
    // throws, so a test stops instead of dialing with a half-set connector.
    auto t = ParseTarget(uri);
    if (!t) throw std::runtime_error(t.error().Message());
    Connector c;
    c.SkipEncryption = t->SkipEncryption;
    c.SkipVerify = t->SkipVerify;
    c.Network = t->Network;
    c.RoutingContext = t->RoutingContext;
    // The HELLO lines in the scripted exchanges expect this user agent.
    c.Config.UserAgent = "vyrna-test/1.0";
    // An empty PEM leaves TlsConfig unset, so no roots are passed on and the session falls back to
    // the operating system's store; the "not in the system store" case depends on this.
    if (!rootCAsPem.empty()) {
        auto s = std::make_shared<config::TlsSettings>();
        s->RootCAsPem = rootCAsPem;
        c.Config.TlsConfig = s;
    }
    return c;
}

// The address comes from the parsed URI alone; the connector argument is ignored.
std::string AddressOf(const Connector& c, const std::string& uri) {
    (void)c;
    return ParseTarget(uri)->Address;
}

// Turns success into an error with the message "connected", so every outcome can be compared by
// message; the 10-second deadline keeps a stalled exchange from hanging the test.
platform::Error ConnectTo(const Connector& c, const std::string& address, Listener& l) {
    auto ctx = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(10));
    // An empty auth token is enough here, because these exchanges end before any LOGON.
    auto r = c.Connect(ctx.ctx, address, idb::ReAuthToken{std::make_shared<auth::Token>(), false, false}, &l, nullptr);
    if (r) return platform::NewError("connected");
    return r.error();
}

// The server agrees on a version no connection is built for: reaching that error shows that the
// socket, TLS and the version exchange all worked.
const char* kReachesHandshake = "!: VERSION 7.0\n";
const char* kUnsupported = "server responded with unsupported version 7.0";

// Every scheme family must get through dialing, TLS where the scheme asks for it, and the version
// exchange, with no dial error reported.
TEST(Connector, EverySchemeReachesTheHandshake) {
    testutil::TestCerts certs;
    std::string sock = certs.dir + "/vorn.sock";
    // The "+s" schemes verify against the test CA, which is passed explicitly. The "+ssc" schemes
    // get no CA and must still reach a self-signed server. "+unix" dials a socket file in the
    // certificate directory.
    struct Case {
        std::string scheme;
        const testutil::KeyAndCert* serverCert;  // none: plain
        bool unixSocket;
        bool giveCa;
    } cases[] = {
        {"vorn", nullptr, false, false},          {"vyrna", nullptr, false, false},
        {"vorn+s", &certs.server, false, true},   {"vyrna+s", &certs.server, false, true},
        {"vorn+ssc", &certs.selfSigned, false, false}, {"vyrna+ssc", &certs.selfSigned, false, false},
        {"vorn+unix", nullptr, true, false},
    };
    for (const auto& c : cases) {
        vornfake::ServerOptions opt;
        if (c.serverCert) {
            opt.tlsCert = c.serverCert->certFile;
            opt.tlsKey = c.serverCert->keyFile;
        }
        if (c.unixSocket) opt.unixSocket = sock;
        vornfake::FakeServer server(kReachesHandshake, opt);
        // A Unix-socket URI carries the file path instead of a host and port.
        std::string uri = c.unixSocket ? c.scheme + "://" + sock : c.scheme + "://localhost:" + std::to_string(server.Port());
        auto conn = ForUri(uri, c.giveCa ? certs.ca.certPem : "");
        Listener l;
        auto err = ConnectTo(conn, AddressOf(conn, uri), l);
        EXPECT_EQ(err.Message(), kUnsupported) << uri;
        EXPECT_TRUE(l.dialErrors.empty()) << uri;
        // The fake server must also accept the exchange; its report explains any mismatch.
        EXPECT_TRUE(server.Wait()) << uri << "\n" << server.Report();
    }
}

// Strict schemes must refuse a host name the certificate does not cover, an untrusted self-signed
// certificate, and a CA missing from the system store; the ssc schemes must accept both a wrong
// host name and a self-signed certificate.
TEST(Connector, RefusedCertificates) {
    testutil::TestCerts certs;
    struct Case {
        std::string what;
        std::string scheme, host;
        const testutil::KeyAndCert* serverCert;
        bool giveCa;
        std::string error;  // empty: accepted
    } cases[] = {
        {"wrong host name", "vorn+s", "127.0.0.1", &certs.server, true, "certificate verify failed"},
        {"untrusted self-signed", "vorn+s", "localhost", &certs.selfSigned, true, "certificate verify failed"},
        {"not in the system store", "vyrna+s", "localhost", &certs.server, false, "certificate verify failed"},
        {"ssc takes a wrong host name", "vorn+ssc", "127.0.0.1", &certs.server, true, ""},
        {"ssc takes a self-signed certificate", "vyrna+ssc", "127.0.0.1", &certs.selfSigned, false, ""},
    };
    for (const auto& c : cases) {
        vornfake::ServerOptions opt{c.serverCert->certFile, c.serverCert->keyFile};
        // A refused case scripts the server to expect a failed TLS handshake instead of the
        // version exchange.
        vornfake::FakeServer server(c.error.empty() ? kReachesHandshake : "!: TLS_FAILURE\n", opt);
        std::string uri = c.scheme + "://" + c.host + ":" + std::to_string(server.Port());
        auto conn = ForUri(uri, c.giveCa ? certs.ca.certPem : "");
        Listener l;
        auto err = ConnectTo(conn, AddressOf(conn, uri), l);
        if (c.error.empty()) {
            EXPECT_EQ(err.Message(), kUnsupported) << c.what;
        } else {
            // A refusal must be a TlsError whose message contains the verification reason, and it
            // must reach the listener exactly once as a dial error.
            EXPECT_NE(err.As<errorutil::TlsError>(), nullptr) << c.what << ": " << err.Message();
            EXPECT_NE(err.Message().find(c.error), std::string::npos) << c.what << ": " << err.Message();
            ASSERT_EQ(l.dialErrors.size(), 1u) << c.what;
        }
        EXPECT_TRUE(server.Wait()) << c.what << "\n" << server.Report();
    }
}

// A TLS client meeting a plain server sees the connection closed mid-handshake; NewTlsClient turns
// that end of stream into the hint about enabling TLS on the server.
TEST(Connector, TlsToAPlainServer) {
    // The plain server hangs up on the TLS greeting (and reports the bytes it did not expect).
    vornfake::FakeServer server("C: HELLO ...\n");
    auto conn = ForUri("vyrna+s://localhost:" + std::to_string(server.Port()));
    Listener l;
    auto err = ConnectTo(conn, "localhost:" + std::to_string(server.Port()), l);
    EXPECT_EQ(err.Message(), "remote end closed the connection, check that TLS is enabled on the server");
    EXPECT_NE(err.As<errorutil::TlsError>(), nullptr);
    EXPECT_EQ(l.dialErrors.size(), 1u);
    (void)server.Wait();
}

// Checks the settings tlsConfig derives for a host. The minimum version is raised to at least TLS
// 1.2 and the roots pass through unchanged. The host becomes the server name. Verification is
// skipped, and client certificates are added, only when asked.
TEST(Connector, TlsSettings) {
    struct StaticCert final : auth::ClientCertificateProvider {
        std::shared_ptr<const auth::ClientCertificate> GetCertificate() override {
            return std::make_shared<auth::ClientCertificate>(auth::ClientCertificate{"CERT", "KEY"});
        }
    };
    struct Case {
        int configured;  // -1: no TLS settings at all
        int want;
    } cases[] = {
        {-1, TLS1_2_VERSION},
        {0, TLS1_2_VERSION},
        // a copied configuration never allows less than TLS 1.2
        {TLS1_VERSION, TLS1_2_VERSION},
        {TLS1_1_VERSION, TLS1_2_VERSION},
        {TLS1_3_VERSION, TLS1_3_VERSION},
    };
    for (const auto& c : cases) {
        Connector conn;
        // Zero means no version was requested and, like having no settings at all, ends at TLS
        // 1.2.
        if (c.configured >= 0) {
            auto s = std::make_shared<config::TlsSettings>();
            s->MinVersion = c.configured;
            s->RootCAsPem = "ROOTS";
            conn.Config.TlsConfig = s;
        }
        auto t = conn.tlsConfig("db.example");
        EXPECT_EQ(t.MinVersion, c.want) << c.configured;
        EXPECT_EQ(t.RootCAsPem, c.configured >= 0 ? "ROOTS" : "");
        EXPECT_EQ(t.ServerName, "db.example");
        EXPECT_FALSE(t.InsecureSkipVerify);
        EXPECT_TRUE(t.Certificates.empty());
    }
    // SkipVerify and a certificate provider both show up in the settings, and the provider's
    // certificate becomes the only entry.
    Connector conn;
    conn.SkipVerify = true;
    conn.Config.ClientCertificateProvider = std::make_shared<StaticCert>();
    auto t = conn.tlsConfig("h");
    EXPECT_TRUE(t.InsecureSkipVerify);
    ASSERT_EQ(t.Certificates.size(), 1u);
    EXPECT_EQ(t.Certificates[0].CertificatePem, "CERT");
}

// A matching client certificate and key let the handshake through. A key from another pair must
// fail on the client side with a TlsError that names the client certificate.
TEST(Connector, ClientCertificateIsPresented) {
    testutil::TestCerts certs;
    struct FromCerts final : auth::ClientCertificateProvider {
        auth::ClientCertificate c;
        std::shared_ptr<const auth::ClientCertificate> GetCertificate() override {
            return std::make_shared<auth::ClientCertificate>(c);
        }
    };
    vornfake::FakeServer server(kReachesHandshake, {certs.server.certFile, certs.server.keyFile});
    std::string uri = "vorn+s://localhost:" + std::to_string(server.Port());
    auto conn = ForUri(uri, certs.ca.certPem);
    auto p = std::make_shared<FromCerts>();
    p->c = {certs.client.certPem, certs.client.keyPem};
    // The provider is shared, so changing p->c later changes what the next Connect presents.
    conn.Config.ClientCertificateProvider = p;
    Listener l;
    EXPECT_EQ(ConnectTo(conn, AddressOf(conn, uri), l).Message(), kUnsupported);
    EXPECT_TRUE(server.Wait()) << server.Report();

    // A key that does not belong to the certificate is refused before anything is sent.
    p->c = {certs.client.certPem, certs.server.keyPem};
    vornfake::FakeServer refusing("!: TLS_FAILURE\n", {certs.server.certFile, certs.server.keyFile});
    auto err = ConnectTo(conn, "localhost:" + std::to_string(refusing.Port()), l);
    EXPECT_NE(err.As<errorutil::TlsError>(), nullptr) << err.Message();
    EXPECT_NE(err.Message().find("client certificate"), std::string::npos) << err.Message();
    EXPECT_TRUE(refusing.Wait()) << refusing.Report();
}

// A refused port must come back both as the returned error and as one listener entry with the same
// text. A context cancelled in advance must give Canceled. An address without a port must fail.
TEST(Connector, DialFailures) {
    // A port nobody listens on: bind one, then close it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding port zero lets the kernel pick a free port, which getsockname then reads back.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    std::string address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

    Connector conn = ForUri("vorn://" + address);
    Listener l;
    auto err = ConnectTo(conn, address, l);
    EXPECT_NE(err.Message().find("Connection refused"), std::string::npos) << err.Message();
    ASSERT_EQ(l.dialErrors.size(), 1u);
    // The listener entry joins the address and the message exactly as Listener formats them.
    EXPECT_EQ(l.dialErrors[0], address + ": " + err.Message());

    auto cancelled = platform::WithCancel(platform::Context::Background());
    cancelled.cancel();
    auto r = conn.Connect(cancelled.ctx, address, {}, &l, nullptr);
    ASSERT_FALSE(r.ok());
    // The context has already ended, so Connect returns the context's own error.
    EXPECT_EQ(r.error(), platform::Canceled());

    Connector tls = ForUri("vorn+s://" + address);
    auto bad = tls.Connect(platform::Context::Background(), "no-port", {}, &l, nullptr);
    ASSERT_FALSE(bad.ok());
}

// createConnection sets SO_KEEPALIVE from SocketKeepalive; the fake server accepts two
// connections, one for each setting, and closes each one.
TEST(Connector, KeepAlive) {
    vornfake::FakeServer server(R"(
        !: CONNECTION REPEAT 2
        S: <CLOSE>
    )");
    for (bool on : {true, false}) {
        Connector conn;
        conn.Config.SocketKeepalive = on;
        auto s = conn.createConnection(platform::Context::Background(), server.Address());
        ASSERT_TRUE(s.ok()) << s.error().Message();
        int v = -1;
        socklen_t len = sizeof v;
        ASSERT_EQ(::getsockopt((*s)->Fd(), SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
        // getsockopt may report any non-zero value for "on", so only zero versus non-zero is
        // compared.
        EXPECT_EQ(v != 0, on);
        (void)(*s)->Close();
    }
    (void)server.Wait();
}

// A server that answers with HTTP must fail the connection and get its supplied socket closed
// exactly once, without this counting as a dial error.
TEST(Connector, FailedHandshakeClosesTheSocket) {
    // Wraps a real socket and counts the Close calls the connector makes on it.
    struct Counting final : racing::Socket {
        std::shared_ptr<racing::Socket> inner;
        int closes = 0;
        racing::Attempt TryRead(std::span<uint8_t> b) override { return inner->TryRead(b); }
        racing::Attempt TryWrite(std::span<const uint8_t> b) override { return inner->TryWrite(b); }
        int Fd() const override { return inner->Fd(); }
        platform::Error Close() override {
            ++closes;
            return inner->Close();
        }
    };
    vornfake::FakeServer server("!: HTTP\n");
    Connector conn = ForUri("vorn://" + server.Address());
    auto counting = std::make_shared<Counting>();
    // SupplyConnection replaces the connector's own dialing: a plain Connector dials the real
    // socket, which is then handed out wrapped.
    conn.SupplyConnection = [&](const platform::Context& ctx, const std::string& address)
        -> platform::Result<std::shared_ptr<racing::Socket>> {
        Connector dialer;
        auto s = dialer.createConnection(ctx, address);
        if (!s) return s.error();
        counting->inner = *s;
        return std::shared_ptr<racing::Socket>(counting);
    };
    Listener l;
    auto err = ConnectTo(conn, server.Address(), l);
    // Only the fixed start of the message is compared.
    EXPECT_EQ(err.Message().substr(0, 26), "server responded HTTP. Mak");
    EXPECT_EQ(counting->closes, 1);
    EXPECT_TRUE(l.dialErrors.empty());
    (void)server.Wait();
}

// IPv6 hosts need brackets: an unbracketed "::1:7687" fails, and so does a bracket not followed by
// a colon; an empty host is accepted.
TEST(Connector, SplitHostPort) {
    struct Case {
        std::string in, host, port;
        bool ok;
    } cases[] = {
        {"localhost:7687", "localhost", "7687", true}, {"[::1]:7687", "::1", "7687", true},
        {":7687", "", "7687", true},                   {"localhost", "", "", false},
        {"::1:7687", "", "", false},                   {"[::1]7687", "", "", false},
    };
    for (const auto& c : cases) {
        auto r = SplitHostPort(c.in);
        ASSERT_EQ(r.ok(), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(r->first, c.host) << c.in;
            EXPECT_EQ(r->second, c.port) << c.in;
        }
    }
}

}  // namespace
}  // namespace vyrna::internal::connector

namespace vyrna::internal::connector {
namespace {

// One scripted exchange and what Connect should produce from it.
struct ConnectCase {
    std::string what;
    std::string script;
    int major, minor;  // 0: fails
    // Text that the failure message must contain.
    std::string error;
};

// The agreed version, whether from a direct VERSION or a MANIFEST negotiation, must become the
// connection's version. The server name must be the dialed address, and the connection id must
// come from the HELLO reply. A failed LOGON must make Connect fail.
TEST(Connector, ConnectBuildsTheAgreedVersion) {
    // HELLO and LOGON are expected in this order, and the LOGON line matches the basic token built
    // below.
    const std::string hello = R"(
        C: HELLO {"user_agent": "vyrna-test/1.0", ...}
        S: SUCCESS {"server": "Vyrna/5.26.0", "connection_id": "c-9"}
        C: LOGON {"scheme": "basic", "principal": "u", "credentials": "p"}
        S: SUCCESS {}
    )";
    ConnectCase cases[] = {
        {"5.8", "!: VERSION 5.8\n" + hello + "C?: GOODBYE\n", 5, 8, ""},
        {"5.4", "!: VERSION 5.4\n" + hello + "C?: GOODBYE\n", 5, 4, ""},
        {"manifest 6.0", "!: MANIFEST 6.0 5.0-5.8 -> 6.0\n" + hello + "C?: GOODBYE\n", 6, 0, ""},
        {"failed HELLO closes the connection", R"(
            !: VERSION 5.8
            C: HELLO ...
            C: LOGON ...
            S: FAILURE {"code": "Tavo.ClientError.Security.Unauthorized", "message": "no"}
            S: IGNORED
            C?: GOODBYE
        )", 0, 0, "Tavo.ClientError.Security.Unauthorized"},
    };
    testutil::TestCerts certs;
    for (const auto& c : cases) {
        vornfake::FakeServer server(c.script, {certs.server.certFile, certs.server.keyFile});
        std::string uri = "vorn+s://localhost:" + std::to_string(server.Port());
        auto conn = ForUri(uri, certs.ca.certPem);
        Listener l;
        auto ctx = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(10));
        auto token = std::make_shared<auth::Token>(dbtype::Map{{"scheme", dbtype::Value("basic")},
                                                               {"principal", dbtype::Value("u")},
                                                               {"credentials", dbtype::Value("p")}});
        // This time a real token is passed, so the script's LOGON fields are matched.
        auto r = conn.Connect(ctx.ctx, AddressOf(conn, uri), idb::ReAuthToken{token, false, false}, &l, nullptr);
        if (c.major) {
            ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().Message();
            EXPECT_EQ((*r)->Version().Major, c.major) << c.what;
            EXPECT_EQ((*r)->Version().Minor, c.minor) << c.what;
            EXPECT_EQ((*r)->ServerName(), AddressOf(conn, uri)) << c.what;
            EXPECT_EQ((*r)->ConnId(), "c-9") << c.what;
            (*r)->Close(ctx.ctx);
        } else {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << c.what << ": " << r.error().Message();
        }
        EXPECT_TRUE(server.Wait()) << c.what << "\n" << server.Report();
    }
}

}  // namespace
}  // namespace vyrna::internal::connector
