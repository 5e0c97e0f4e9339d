/*
 * Exercises the protocol version 4 connection by minor version against a scripted fake server.
 * Each test opens a connection through the connector with a recording logger and listener, drives
 * it, and checks the exchange with Wait and Report. The tests cover: what HELLO contains at each
 * minor; when the UTC date-time form is used; logging and enforcement of the read-timeout hint;
 * token keys that must not override HELLO entries; refusals that send nothing; stream buffering
 * before a refusal; pipelining after an unawaited BEGIN; routing by minor; re-authentication; and
 * how a listener error combines with a server failure.
 */
#include "driver/internal/vorn/vorn4.h"

#include <gtest/gtest.h>

#include "driver/db/routingtable.h"
#include "driver/internal/connector/connector.h"
#include "driver/internal/errorutil/errors.h"
#include "driver/internal/vorn/logging_test.h"
#include "tests/fakes/vornserver/fake_server.h"

namespace vyrna::internal::vorn {
namespace {

struct Listener final : idb::ConnectionErrorListener {
    // Keeps each reported message in order, so tests can count reports or inspect their text.
    std::vector<std::string> dial, io, failures;
    void OnDialError(const platform::Context&, const std::string&, const platform::Error& e) override {
        dial.push_back(e.Message());
    }
    void OnIoError(const platform::Context&, idb::Connection&, const platform::Error& e) override {
        io.push_back(e.Message());
    }
    platform::Error OnVyrnaError(const platform::Context&, idb::Connection&, const platform::Error& f) override {
        failures.push_back(f.Message());
        return nullptr;
    }
};

// Only the password varies, which lets the re-auth tests build an equal token or a different one.
std::shared_ptr<auth::Token> Basic(const std::string& password = "p") {
    return std::make_shared<auth::Token>(dbtype::Map{{"scheme", dbtype::Value("basic")},
                                                     {"principal", dbtype::Value("u")},
                                                     {"credentials", dbtype::Value(password)}});
}

// The HELLO exchange of a version 4 server at the given minor.
std::string Hello(const std::string& minor, const std::string& helloMatch = "") {
    // The expected HELLO carries the utc patch only from 4.3. The answer always offers the patch
    // and SSR and telemetry hints, which version 4 must ignore.
    std::string patch = minor == "2" ? "" : R"(, "patch_vorn": ["utc"])";
    return "!: VERSION 4." + minor + "\n" +
           (helloMatch.empty()
                ? R"(C: HELLO {"user_agent": "ua/1", "scheme": "basic", "principal": "u", "credentials": "p")" + patch + "}\n"
                : helloMatch + "\n") +
           R"(S: SUCCESS {"server": "Vyrna/4.4.0", "connection_id": "c-4", "patch_vorn": ["utc"], "hints": {"ssr.enabled": true, "telemetry.enabled": true}})" "\n";
}

// The HELLO exchange at 4.<minor> with any HELLO, answered with `answerEntries` after the id.
std::string HelloAnswering(const std::string& minor, const std::string& answerEntries) {
    // "C: HELLO {...}" lets any HELLO through, so these tests only vary the server's answer.
    return "!: VERSION 4." + minor + "\nC: HELLO {...}\n" +
           R"(S: SUCCESS {"server": "Vyrna/4.4.0", "connection_id": "c-4")" + answerEntries + "}\n";
}

struct Conn {
    Listener listener;
    std::shared_ptr<vorntest::RecordingLogger> logger = std::make_shared<vorntest::RecordingLogger>();
    std::shared_ptr<idb::Connection> conn;
    // Null when the connection is not a vorn4, which HelloByMinor checks.
    vorn4* v4 = nullptr;
    // Connect failures are kept here instead of thrown, so refusal tests can inspect them.
    platform::Error err;
    platform::Context ctx = platform::Context::Background();

    explicit Conn(const vornfake::FakeServer& server, idb::ReAuthToken auth = {Basic(), false, false},
                  std::optional<idb::RoutingContext> routing = std::nullopt) {
        connector::Connector c;
        c.SkipEncryption = true;
        c.Config.UserAgent = "ua/1";
        c.RoutingContext = std::move(routing);
        c.Log = logger;
        auto r = c.Connect(ctx, server.Address(), auth, &listener, nullptr);
        if (!r) {
            err = r.error();
            return;
        }
        conn = *r;
        v4 = dynamic_cast<vorn4*>(conn.get());
    }
};

// 4.2 sends no patch; 4.3 adds the patch; 4.4 with a routing context also sends a "routing" entry.
// An empty hello string selects the default expected HELLO for that minor.
TEST(Vorn4, HelloByMinor) {
    struct Case {
        std::string minor;
        std::optional<idb::RoutingContext> routing;
        std::string hello;
    } cases[] = {
        {"2", std::nullopt, R"(C: HELLO {"user_agent": "ua/1", "scheme": "basic", "principal": "u", "credentials": "p"})"},
        {"3", std::nullopt, ""},
        {"4", idb::RoutingContext{{"address", "h:1"}},
         R"(C: HELLO {"user_agent": "ua/1", "routing": {"address": "h:1"}, "patch_vorn": ["utc"], "scheme": "basic", "principal": "u", "credentials": "p"})"},
    };
    for (const auto& c : cases) {
        vornfake::FakeServer server(Hello(c.minor, c.hello) + "C?: GOODBYE\n");
        Conn k(server, {Basic(), false, false}, c.routing);
        ASSERT_TRUE(k.conn) << c.minor << ": " << k.err.Message();
        ASSERT_NE(k.v4, nullptr);
        EXPECT_EQ(k.conn->Version(), (idb::ProtocolVersion{4, std::stoi(c.minor)}));
        EXPECT_EQ(k.conn->ConnId(), "c-4");
        // False even though the server sent ssr.enabled true.
        EXPECT_FALSE(k.conn->IsSsrEnabled());
        // Unlike version 3, version 4 supports database selection.
        EXPECT_NE(dynamic_cast<idb::DatabaseSelector*>(k.conn.get()), nullptr);
        k.conn->Telemetry(1, nullptr);  // nothing goes out
        k.conn->Close(k.ctx);
        EXPECT_FALSE(k.conn->IsAlive());
        EXPECT_TRUE(server.Wait()) << c.minor << "\n" << server.Report();
    }
}

TEST(Vorn4, DateTimesFollowTheConfirmedUtcPatch) {
    // 01:00 at +01:00 is 00:00 UTC: the legacy form carries the clock seconds, the UTC form the instant.
    const std::string legacy = "legacydatetime(7200, 5, 3600)", utc = "datetime(3600, 5, 3600)";
    struct Case {
        std::string what, minor, answer;
        bool utc;
    } cases[] = {
        {"4.2 never switches", "2", R"(, "patch_vorn": ["utc"])", false},
        {"4.3 unconfirmed", "3", "", false},
        {"4.3 another patch", "3", R"(, "patch_vorn": ["other"])", false},
        {"4.3 confirmed", "3", R"(, "patch_vorn": ["other", "utc"])", true},
        {"4.4 confirmed", "4", R"(, "patch_vorn": ["utc"])", true},
    };
    // Wall seconds 7200 with offset 3600, so the two wire forms in the strings differ only in
    // their first number.
    auto when = dbtype::TimeValue::FromWallOffset(7200, 5, 3600);
    ASSERT_TRUE(when.ok());
    for (const auto& c : cases) {
        const std::string& form = c.utc ? utc : legacy;
        // PULL {"n": 1000} is the default fetch size, matching vorn4FetchSize. The same form is
        // expected going out and coming back.
        vornfake::FakeServer server(HelloAnswering(c.minor, c.answer) + R"(C: RUN "RETURN $t" {"t": )" + form +
                                    "} {}\n" R"(C: PULL {"n": 1000})" "\n" R"(S: SUCCESS {"fields": ["t"]})" "\n" +
                                    "S: RECORD [" + form + "]\n" + R"(S: SUCCESS {"type": "r"})" "\nC?: GOODBYE\n");
        Conn k(server);
        ASSERT_TRUE(k.conn) << c.what << ": " << k.err.Message();
        auto s = k.conn->Run(k.ctx, {"RETURN $t", dbtype::Map{{"t", dbtype::Value(*when)}}}, {});
        ASSERT_TRUE(s.ok()) << c.what << ": " << s.error().Message() << "\n" << server.Report();
        auto rec = k.conn->Next(k.ctx, *s);
        ASSERT_TRUE(rec.record) << c.what << ": " << rec.err.Message();
        auto* got = rec.record->Values.at(0).Get<dbtype::TimeValue>();
        ASSERT_NE(got, nullptr) << c.what;
        // Either form must decode back to the same value that was sent.
        EXPECT_EQ(got->String(), when->String()) << c.what;
        auto end = k.conn->Next(k.ctx, *s);
        EXPECT_TRUE(end.summary) << c.what << ": " << end.err.Message();
        k.conn->Close(k.ctx);
        EXPECT_TRUE(server.Wait()) << c.what << "\n" << server.Report();
    }
}

// A positive integer is logged at info level. Zero, negative, text and fractional values are
// logged at warn level with different wording for non-integers. Lines must carry the name "vorn4"
// and the id "connection_id@address".
TEST(Vorn4, ReadTimeoutHintIsLogged) {
    const std::string key = "\"connection.recv_timeout_seconds\"";
    struct Case {
        std::string what, value, level, line;
    } cases[] = {
        {"positive", "30", "info", "received " + key + " hint value of 30 second(s)"},
        {"zero", "0", "warn",
         "invalid " + key + " integer value: 0. Only strictly positive values are accepted\""},
        {"negative", "-3", "warn",
         "invalid " + key + " integer value: -3. Only strictly positive values are accepted\""},
        {"text", R"("soon")", "warn",
         "invalid " + key + " value: soon, ignoring hint. Only strictly positive integer values are accepted"},
        {"float", "1.5", "warn",
         "invalid " + key + " value: 1.5, ignoring hint. Only strictly positive integer values are accepted"},
    };
    for (const auto& c : cases) {
        vornfake::FakeServer server(
            HelloAnswering("4", R"(, "hints": {"connection.recv_timeout_seconds": )" + c.value + "}") + "C?: GOODBYE\n");
        Conn k(server);
        ASSERT_TRUE(k.conn) << c.what << ": " << k.err.Message();
        const auto* line = k.logger->Find(c.line);
        ASSERT_NE(line, nullptr) << c.what;
        EXPECT_EQ(line->level, c.level) << c.what;
        EXPECT_EQ(line->name, "vorn4") << c.what;
        EXPECT_EQ(line->id, "c-4@" + server.Address()) << c.what;
        k.conn->Close(k.ctx);
        EXPECT_TRUE(server.Wait()) << c.what << "\n" << server.Report();
    }
}

// With a 1-second hint, a server that goes silent makes the read fail with ConnectionReadTimeout
// well within 5 seconds. The connection dies, and exactly one I/O error is reported.
TEST(Vorn4, ReadTimeoutHintBoundsEveryRead) {
    vornfake::FakeServer server(HelloAnswering("4", R"(, "hints": {"connection.recv_timeout_seconds": 1})") + R"(
        C: RUN "RETURN 1" {} {}
        C: PULL {"n": 1000}
        S: <HANG>
    )");
    Conn k(server);
    ASSERT_TRUE(k.conn) << k.err.Message();
    auto start = std::chrono::steady_clock::now();
    auto s = k.conn->Run(k.ctx, {"RETURN 1"}, {});
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().As<errorutil::ConnectionReadTimeout>(), nullptr) << s.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(k.conn->IsAlive());
    EXPECT_EQ(k.listener.io.size(), 1u);
    k.conn->Close(k.ctx);
    (void)server.Wait();
}

// The token's user_agent and patch_vorn keys must not override the connection's own entries, so
// HELLO still carries ua/1 and ["utc"] with the token's scheme.
TEST(Vorn4, TokenKeysDoNotReplaceHelloEntries) {
    auto token = std::make_shared<auth::Token>(
        dbtype::Map{{"scheme", dbtype::Value("basic")}, {"user_agent", dbtype::Value("evil")},
                    {"patch_vorn", dbtype::Value("x")}});
    vornfake::FakeServer server(
        Hello("3", R"(C: HELLO {"user_agent": "ua/1", "patch_vorn": ["utc"], "scheme": "basic"})") + "C?: GOODBYE\n");
    Conn k(server, {token, false, false});
    ASSERT_TRUE(k.conn) << k.err.Message();
    k.conn->Close(k.ctx);
}

TEST(Vorn4, RefusesWhatItCannotCarry) {
    // No HELLO is scripted: session auth is refused at connect time, before any HELLO is sent.
    vornfake::FakeServer sessionAuth(R"(
        !: VERSION 4.4
        C?: GOODBYE
    )");
    Conn s(sessionAuth, {Basic(), true, false});
    ASSERT_FALSE(s.conn);
    EXPECT_NE(s.err.As<vyrna::db::FeatureNotSupportedError>(), nullptr);
    EXPECT_NE(s.err.Message().find("session auth (requires least server v5.5)"), std::string::npos) << s.err.Message();
    (void)sessionAuth.Wait();

    vornfake::FakeServer server(Hello("3") + R"(
        C?: GOODBYE
    )");
    Conn k(server);
    ASSERT_TRUE(k.conn) << k.err.Message();
    idb::TxConfig imp;
    imp.ImpersonatedUser = "bob";
    idb::TxConfig filtered;
    filtered.NotificationConfig.MinSev = "WARNING";
    // The error messages are matched by substring.
    const std::string impersonation = "user impersonation (requires at least server v4.4)";
    const std::string filtering = "notification filtering (requires least server v5.7)";
    struct Case {
        std::string what;
        platform::Error err;
        std::string want;
    } cases[] = {
        {"TxBegin impersonating", k.conn->TxBegin(k.ctx, imp, true).error(), impersonation},
        {"Run impersonating", k.conn->Run(k.ctx, {"RETURN 1"}, imp).error(), impersonation},
        {"routing impersonating", k.conn->GetRoutingTable(k.ctx, {}, {}, "", "bob").error(), impersonation},
        {"TxBegin filtering", k.conn->TxBegin(k.ctx, filtered, true).error(), filtering},
        {"Run filtering", k.conn->Run(k.ctx, {"RETURN 1"}, filtered).error(), filtering},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.err) << c.what;
        EXPECT_NE(c.err.As<vyrna::db::FeatureNotSupportedError>(), nullptr) << c.what;
        EXPECT_NE(c.err.Message().find(c.want), std::string::npos) << c.what << ": " << c.err.Message();
    }
    // Nothing was queued: the connection is still ready and says only GOODBYE.
    EXPECT_TRUE(k.conn->IsAlive());
    EXPECT_FALSE(k.conn->HasFailed());
    k.conn->Close(k.ctx);
}

// The stream is still open when a refused BEGIN arrives, and its remaining messages are read into
// the buffer before the refusal is returned.
TEST(Vorn4, RefusedImpersonationComesAfterTheOpenStreamIsBuffered) {
    vornfake::FakeServer server(Hello("3") + R"(
        C: RUN "RETURN 1 AS x" {} {}
        C: PULL {"n": 1000}
        S: SUCCESS {"fields": ["x"]}
        S: RECORD [1]
        S: SUCCESS {"type": "r"}
        C?: GOODBYE
    )");
    Conn k(server);
    ASSERT_TRUE(k.conn) << k.err.Message();
    auto s = k.conn->Run(k.ctx, {"RETURN 1 AS x"}, {});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // After Run only the stream header has been consumed, so the connection is still streaming.
    EXPECT_EQ(k.v4->State(), vorn4Streaming);
    idb::TxConfig imp;
    imp.ImpersonatedUser = "bob";
    auto tx = k.conn->TxBegin(k.ctx, imp, true);
    ASSERT_FALSE(tx.ok());
    EXPECT_NE(tx.error().As<vyrna::db::FeatureNotSupportedError>(), nullptr) << tx.error().Message();
    // The stream was read to its end before the refusal; nothing more is read for it.
    EXPECT_EQ(k.v4->State(), vorn4Ready);
    // The buffered record and summary are still delivered to the stream after the refusal.
    auto rec = k.conn->Next(k.ctx, *s);
    ASSERT_TRUE(rec.record) << rec.err.Message();
    EXPECT_TRUE(k.conn->Next(k.ctx, *s).summary);
    k.conn->Close(k.ctx);
    EXPECT_TRUE(server.Wait()) << server.Report();
}

// BEGIN is not awaited, so BEGIN, RUN and PULL go out together. BEGIN carries imp_user and the
// selected database. Its SUCCESS is read before the RUN's, and Keys must still return the RUN's
// fields.
TEST(Vorn4, RunAfterAnUnawaitedBeginReturnsTheStreamWithItsKeys) {
    vornfake::FakeServer server(Hello("4") + R"(
        C: BEGIN {"imp_user": "bob", "db": "neo"}
        C: RUN "RETURN 1 AS x" {} {}
        C: PULL {"n": 1000}
        S: SUCCESS {}
        S: SUCCESS {"fields": ["x"], "t_first": 1}
        S: RECORD [1]
        S: SUCCESS {"type": "r"}
        C: COMMIT
        S: SUCCESS {"bookmark": "bm-1"}
        C?: GOODBYE
    )");
    Conn k(server);
    ASSERT_TRUE(k.conn) << k.err.Message();
    dynamic_cast<idb::DatabaseSelector&>(*k.conn).SelectDatabase("neo");
    idb::TxConfig cfg;
    cfg.ImpersonatedUser = "bob";
    auto tx = k.conn->TxBegin(k.ctx, cfg, false);
    ASSERT_TRUE(tx.ok()) << tx.error().Message();
    auto s = k.conn->RunTx(k.ctx, *tx, {"RETURN 1 AS x"});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    auto keys = k.conn->Keys(*s);
    ASSERT_TRUE(keys.ok());
    EXPECT_EQ(*keys, std::vector<std::string>{"x"});
    auto rec = k.conn->Next(k.ctx, *s);
    ASSERT_TRUE(rec.record) << rec.err.Message();
    auto end = k.conn->Next(k.ctx, *s);
    ASSERT_TRUE(end.summary) << end.err.Message();
    // Major 4 and minor 4, because the summary reflects the negotiated 4.4.
    EXPECT_EQ(end.summary->Major, 4);
    EXPECT_EQ(end.summary->Minor, 4);
    EXPECT_FALSE(k.conn->TxCommit(k.ctx, *tx));
    EXPECT_EQ(k.conn->Bookmark(), "bm-1");
    k.conn->Close(k.ctx);
    EXPECT_TRUE(server.Wait()) << server.Report();
}

// 4.4 sends ROUTE with {"db": ...}, and 4.3 sends null for no database; 4.2 runs the procedure
// against "system" with a whole-result PULL. In every case the caller's selection "mine" must
// survive, and the table must name the requested database.
TEST(Vorn4, RoutingByMinor) {
    const std::string rt = R"({"ttl": 300, "db": "neo", "servers": [{"role": "ROUTE", "addresses": ["r:1"]}, {"role": "READ", "addresses": ["a:1"]}, {"role": "WRITE", "addresses": ["w:1"]}]})";
    struct Case {
        std::string what, minor, database, exchange, wantDb;
    } cases[] = {
        {"4.4 ROUTE with extras", "4", "neo",
         R"(C: ROUTE {"address": "h:1"} ["b1"] {"db": "neo"})" "\n" R"(S: SUCCESS {"rt": )" + rt + "}\n", "neo"},
        {"4.3 ROUTE without a database sends null", "3", "",
         R"(C: ROUTE {"address": "h:1"} ["b1"] null)" "\n" R"(S: SUCCESS {"rt": )" + rt + "}\n", ""},
        {"4.2 procedure against system", "2", "neo",
         R"~(C: RUN "CALL dbms.routing.getRoutingTable($context, $database)" {"context": {"address": "h:1"}, "database": "neo"} {"mode": "r", "bookmarks": ["b1"], "db": "system"})~" "\n"
         R"(C: PULL {"n": -1})" "\n"
         R"(S: SUCCESS {"fields": ["ttl", "servers"]})" "\n"
         R"(S: RECORD [300, [{"role": "ROUTE", "addresses": ["r:1"]}, {"role": "READ", "addresses": ["a:1"]}, {"role": "WRITE", "addresses": ["w:1"]}]])" "\n"
         R"(S: SUCCESS {})" "\n",
         "neo"},
    };
    for (const auto& c : cases) {
        vornfake::FakeServer server(Hello(c.minor) + c.exchange + "C?: GOODBYE\n");
        Conn k(server);
        ASSERT_TRUE(k.conn) << c.what << ": " << k.err.Message();
        auto& sel = dynamic_cast<idb::DatabaseSelector&>(*k.conn);
        sel.SelectDatabase("mine");
        auto t = k.conn->GetRoutingTable(k.ctx, {{"address", "h:1"}}, {"b1"}, c.database, "");
        ASSERT_TRUE(t.ok()) << c.what << ": " << t.error().Message();
        ASSERT_TRUE(*t) << c.what;
        EXPECT_EQ((*t)->DatabaseName, c.wantDb) << c.what;
        EXPECT_EQ((*t)->TimeToLive, 300) << c.what;
        EXPECT_EQ((*t)->Readers, std::vector<std::string>{"a:1"}) << c.what;
        EXPECT_EQ(sel.Database(), "mine") << c.what;
        k.conn->Close(k.ctx);
        EXPECT_TRUE(server.Wait()) << c.what << "\n" << server.Report();
    }
}

// A token equal to the current one keeps the connection open, even when forced. A different token,
// or a ResetAuth beforehand, closes it. Asking for session auth on a live connection is refused
// with a session auth message.
TEST(Vorn4, ReAuthClosesOnlyForANewToken) {
    struct Case {
        std::string what;
        std::shared_ptr<auth::Token> token;
        bool force, resetAuth, alive;
    } cases[] = {
        {"same token", Basic(), false, false, true},
        {"same token forced", Basic(), true, false, true},
        {"new token", Basic("other"), false, false, false},
        {"expired elsewhere", Basic(), false, true, false},
    };
    for (const auto& c : cases) {
        vornfake::FakeServer server(Hello("4") + "C?: GOODBYE\n");
        Conn k(server);
        ASSERT_TRUE(k.conn) << k.err.Message();
        if (c.resetAuth) k.conn->ResetAuth();
        // ReAuth returns no error even when it closes the connection.
        EXPECT_FALSE(k.conn->ReAuth(k.ctx, {c.token, false, c.force})) << c.what;
        EXPECT_EQ(k.conn->IsAlive(), c.alive) << c.what;
        auto sessionToken = k.conn->ReAuth(k.ctx, {c.token, true, false});
        if (c.alive) {
            EXPECT_NE(sessionToken.Message().find("session auth"), std::string::npos) << c.what;
        }
        k.conn->Close(k.ctx);
        EXPECT_TRUE(server.Wait()) << c.what << "\n" << server.Report();
    }
}

// The listener turns the server failure into its own error. The first Run still returns the
// VyrnaError, and later requests return a combined error that wraps both and can still be
// unwrapped as VyrnaError.
TEST(Vorn4, ListenerErrorComesAfterTheFailure) {
    struct Refusing final : idb::ConnectionErrorListener {
        void OnDialError(const platform::Context&, const std::string&, const platform::Error&) override {}
        void OnIoError(const platform::Context&, idb::Connection&, const platform::Error&) override {}
        platform::Error OnVyrnaError(const platform::Context&, idb::Connection&, const platform::Error&) override {
            return platform::NewError("listener says no");
        }
    } listener;
    vornfake::FakeServer server(Hello("4") + R"(
        C: RUN "RETURN 1" {} {}
        C: PULL {"n": 1000}
        S: FAILURE {"code": "Tavo.ClientError.Statement.SyntaxError", "message": "bad"}
        S: IGNORED
        C?: GOODBYE
    )");
    connector::Connector c;
    c.SkipEncryption = true;
    c.Config.UserAgent = "ua/1";
    auto ctx = platform::Context::Background();
    auto conn = c.Connect(ctx, server.Address(), {Basic(), false, false}, &listener, nullptr);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    auto r = (*conn)->Run(ctx, {"RETURN 1"}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().As<vyrna::db::VyrnaError>(), nullptr);
    // The recorded error answers every later request.
    r = (*conn)->Run(ctx, {"RETURN 1"}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              "error listener says no occurred after previous error VyrnaError: Tavo.ClientError.Statement.SyntaxError (bad)");
    EXPECT_NE(r.error().As<vyrna::db::VyrnaError>(), nullptr);
    (*conn)->Close(ctx);
}

}  // namespace
}  // namespace vyrna::internal::vorn
