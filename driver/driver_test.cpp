/*
 * Tests the driver at two levels. The first group needs no server: it checks which URI schemes are
 * accepted and encrypted, which configurations are refused, the behaviour of a closed driver and
 * the tokens of the auth helpers. The second group runs scripted fake servers, each script listing
 * the messages the client must send and the replies it gets. That group covers bookmarks passed
 * between transactions, retries after failures and deadlines, a local socket without a token
 * manager, and a write retried on a new leader after a routing refresh. Each server test ends by
 * closing session and driver and asking every server whether its script was met.
 */
#include "driver/driver.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "driver/auth/auth.h"
#include "driver/internal/errorutil/errors.h"
#include "driver/internal/testutil/recordlog.h"
#include "tests/fakes/vornserver/fake_server.h"

namespace vyrna {
namespace {

using namespace std::chrono_literals;
using internal::testutil::RecordingLogger;

const platform::Context kBg = platform::Context::Background();

// For each URI, the test checks the encryption flag and the address written to the log. A missing
// port becomes 7687, an IPv6 host keeps its brackets, a query string is dropped and a unix socket
// path is kept as given.
TEST(DriverTest, CreatedForEverySchemeWithoutConnecting) {
    struct Case {
        std::string uri;
        bool encrypted;
        std::string address;
    } cases[] = {
        {"vorn://localhost", false, "localhost:7687"},
        {"VORN://localhost", false, "localhost:7687"},
        {"vorn+s://db:7688", true, "db:7688"},
        {"vorn+ssc://db", true, "db:7687"},
        {"vyrna://db", false, "db:7687"},
        {"vyrna+s://db?region=eu", true, "db:7687"},
        {"vyrna+ssc://[::1]", true, "[::1]:7687"},
        {"vorn+unix:///run/db.sock", false, "/run/db.sock"},
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<RecordingLogger>();
        // The configurer captures log by reference; it runs only inside NewDriver, while log is
        // still in scope.
        auto d = NewDriver(c.uri, nullptr, {[&](config::Config& cfg) { cfg.Log = log; }});
        ASSERT_TRUE(d.ok()) << c.uri << ": " << d.error().Message();
        EXPECT_EQ((*d)->IsEncrypted(), c.encrypted) << c.uri;
        EXPECT_TRUE(log->Has("info driver: Created { target: " + c.address + " }")) << c.uri;
        // Nothing is dialled before the first session asks.
        for (const auto& line : log->Lines()) EXPECT_EQ(line.find("Connecting"), std::string::npos) << line;
        EXPECT_TRUE((*d)->Close(kBg).ok());
        EXPECT_TRUE(log->Has("info driver: Closed")) << c.uri;
    }
}

TEST(DriverTest, RefusedConfigurationsAndUris) {
    struct Case {
        std::string uri;
        Configurer configure;
        std::string want;
    } cases[] = {
        {"ftp://h", nullptr, "URI scheme ftp is not supported"},
        {"vorn://h", [](config::Config& c) { c.MaxConnectionPoolSize = 0; }, "Maximum connection pool cannot be 0"},
        {"vorn://h",
         [](config::Config& c) {
             // Both settings are invalid, and the expected message names the retry time, so that
             // check must come first.
             c.MaxTransactionRetryTime = -1s;
             c.MaxConnectionPoolSize = 0;
         },
         "Maximum transaction retry time cannot be smaller than 0"},
    };
    for (const auto& c : cases) {
        auto d = NewDriver(c.uri, nullptr, {c.configure});
        ASSERT_FALSE(d.ok()) << c.uri;
        EXPECT_EQ(d.error().Message(), c.want);
    }
}

TEST(DriverTest, SessionsOnAClosedDriverFail) {
    auto d = NewDriver("vorn://localhost", BasicAuth("u", "p"));
    ASSERT_TRUE(d.ok());
    EXPECT_TRUE((*d)->Close(kBg).ok());
    // A second Close must also succeed, since the first one already cleared the pool.
    EXPECT_TRUE((*d)->Close(kBg).ok());
    auto s = (*d)->NewSession(kBg, {});
    const std::string want = "Trying to create session on closed driver";
    // Each operation of the refused session reports the same UsageError text, so callers find the
    // cause wherever they first use it.
    EXPECT_EQ(s->Run(kBg, "RETURN 1").error().Message(), want);
    EXPECT_EQ(s->ExecuteRead(kBg, [](ManagedTransaction&) -> platform::Result<std::any> { return std::any(); })
                  .error()
                  .Message(),
              want);
    EXPECT_EQ(s->Close(kBg).Message(), want);
}

TEST(DriverTest, TokensOfTheAuthHelpers) {
    auto none = NoAuth();
    // NoAuth has only "scheme"; BasicAuth without a realm has scheme, principal and credentials,
    // hence 3.
    EXPECT_EQ(none->Tokens.size(), 1u);
    EXPECT_EQ(*none->Tokens.Get("scheme")->Get<std::string>(), "none");
    auto basic = BasicAuth("neo", "secret");
    EXPECT_EQ(basic->Tokens.size(), 3u);
    EXPECT_EQ(*basic->Tokens.Get("principal")->Get<std::string>(), "neo");
    EXPECT_EQ(*basic->Tokens.Get("credentials")->Get<std::string>(), "secret");
}

}  // namespace
}  // namespace vyrna

namespace vyrna {
namespace {

const std::string kGreeting = vornfake::kNeoLogin;

// Uses EXPECT so the helper can return a value; on failure it returns null, which each caller
// stops on with ASSERT_TRUE(d).
DriverPtr Open(const std::string& uri, std::vector<Configurer> configurers = {}) {
    auto d = NewDriver(uri, BasicAuth("neo", "pw"), configurers);
    EXPECT_TRUE(d.ok()) << d.error().Message();
    return d.ok() ? d.value() : nullptr;
}

// Runs the query, collects every record, then consumes the summary. It returns a pair of record
// count and nodes created as std::any, and hands back the first error unchanged so the retry logic
// sees it.
ManagedTransactionWork CollectAll(const std::string& korvex) {
    return [korvex](ManagedTransaction& tx) -> platform::Result<std::any> {
        auto res = tx.Run(kBg, korvex);
        if (!res.ok()) return res.error();
        auto recs = (*res)->Collect(kBg);
        if (!recs.ok()) return recs.error();
        auto sum = (*res)->Consume(kBg);
        if (!sum.ok()) return sum.error();
        return std::any(std::make_pair(recs->size(), sum->Counters().NodesCreated()));
    };
}

TEST(DriverServerTest, ManagedWriteThenAutoCommitReadCarryTheBookmark) {
    // The script expects BEGIN with no bookmarks, then the auto-commit RUN carrying "bm-1" from
    // the COMMIT reply and mode "r".
    vornfake::FakeServer server(kGreeting + R"S(
C: BEGIN {"db": "movies"}
S: SUCCESS {}
C: RUN "CREATE (n) RETURN 1 AS x" {} {}
C: PULL {"n": 1000}
S: SUCCESS {"fields": ["x"], "t_first": 1}
S: RECORD [1]
S: SUCCESS {"type": "w", "stats": {"nodes-created": 1}}
C: COMMIT
S: SUCCESS {"bookmark": "bm-1"}
C: RUN "MATCH (n) RETURN count(n) AS c" {} {"db": "movies", "bookmarks": ["bm-1"], "mode": "r"}
C: PULL {"n": 1000}
S: SUCCESS {"fields": ["c"]}
S: RECORD [1]
S: SUCCESS {"type": "r", "bookmark": "bm-2"}
C?: GOODBYE
)S");
    auto d = Open("vorn://" + server.Address());
    ASSERT_TRUE(d);
    // The Read access mode only shapes the auto-commit Run; ExecuteWrite still begins a write
    // transaction.
    auto s = d->NewSession(kBg, {.AccessMode = AccessMode::Read, .DatabaseName = "movies"});
    auto v = s->ExecuteWrite(kBg, CollectAll("CREATE (n) RETURN 1 AS x"));
    ASSERT_TRUE(v.ok()) << v.error().Message();
    // One RECORD and "nodes-created": 1 give the pair (1, 1).
    EXPECT_EQ((std::any_cast<std::pair<size_t, int64_t>>(*v)), std::make_pair(size_t(1), int64_t(1)));
    EXPECT_EQ(s->LastBookmarks(), std::vector<std::string>{"bm-1"});

    auto r = s->Run(kBg, "MATCH (n) RETURN count(n) AS c");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->Keys().value(), std::vector<std::string>{"c"});
    auto recs = (*r)->Collect(kBg);
    ASSERT_TRUE(recs.ok()) << recs.error().Message();
    EXPECT_EQ(recs->size(), 1u);
    auto sum = (*r)->Consume(kBg);
    ASSERT_TRUE(sum.ok());
    // The final summary's "type": "r" maps to StatementType::ReadOnly.
    EXPECT_EQ(sum->QueryType(), StatementType::ReadOnly);
    EXPECT_EQ(s->LastBookmarks(), std::vector<std::string>{"bm-2"});
    EXPECT_TRUE(s->Close(kBg).ok());
    EXPECT_TRUE(d->Close(kBg).ok());
    EXPECT_TRUE(server.Wait()) << server.Report();
}

// A failure of the server on the first attempt: retried only when transient, and never past the
// caller's deadline.
TEST(DriverServerTest, FailedManagedTransactions) {
    // Each case serves one failure code and checks the error message and that the call returned
    // quickly.
    struct Case {
        std::string code;
        std::chrono::milliseconds deadline;  // 0: none
        std::string want;
    } cases[] = {
        {"Tavo.ClientError.Statement.SyntaxError", 0ms, "VyrnaError: Tavo.ClientError.Statement.SyntaxError (bad)"},
        // Long enough for the first attempt on a loaded machine, shorter than the first retry's wait.
        {"Tavo.TransientError.General.DatabaseUnavailable", 700ms,
         "TransactionExecutionLimit: context deadline exceeded after 1 attempts, last error: "
         "VyrnaError: Tavo.TransientError.General.DatabaseUnavailable (bad)"},
    };
    for (const auto& c : cases) {
        vornfake::FakeServer server(kGreeting + R"S(
C: BEGIN {"db": "movies"}
S: SUCCESS {}
C: RUN "CREATE ()" {} {}
C: PULL {"n": 1000}
S: FAILURE {"code": ")S" + c.code + R"S(", "message": "bad"}
S: IGNORED
C: RESET
S: SUCCESS {}
C?: GOODBYE
)S");
        auto d = Open("vorn://" + server.Address());
        ASSERT_TRUE(d);
        auto s = d->NewSession(kBg, {.DatabaseName = "movies"});
        // A zero deadline means no timeout at all, only a cancellable context, so the syntax-error
        // case is never cut short.
        auto [ctx, cancel] = c.deadline.count() ? platform::WithTimeout(kBg, c.deadline) : platform::WithCancel(kBg);
        auto begin = platform::Clock::now();
        auto v = s->ExecuteWrite(ctx, CollectAll("CREATE ()"));
        // Cancelling right after the call releases the context's resources before the next case.
        cancel();
        ASSERT_FALSE(v.ok()) << c.code;
        // Neither case may wait out a retry: the client error is not retried and the transient one
        // hits the 700ms deadline first.
        EXPECT_LT(platform::Clock::now() - begin, 2000ms) << c.code;
        // The transient case is wrapped as TransactionExecutionLimit naming one attempt, so only
        // the first attempt ran before the deadline.
        EXPECT_EQ(v.error().Message(), c.want);
        EXPECT_TRUE(s->Close(kBg).ok());
        EXPECT_TRUE(d->Close(kBg).ok());
        EXPECT_TRUE(server.Wait()) << server.Report();
    }
}

TEST(DriverServerTest, WithoutTokenManagerOverLocalSocketLogsOnWithSchemeNone) {
    // The socket path is unique per process within the test temp directory, so parallel runs do
    // not collide.
    const std::string path = ::testing::TempDir() + "driver-test-" + std::to_string(::getpid()) + ".sock";
    vornfake::FakeServer server(R"S(
!: VERSION 5.8
C: HELLO {...}
S: SUCCESS {"server": "Vyrna/5.20.0", "connection_id": "c-1"}
C: LOGON {"scheme": "none"}
S: SUCCESS {}
C: RUN "RETURN 1 AS x" {} {"db": "neo"}
C: PULL {"n": 1000}
S: SUCCESS {"fields": ["x"]}
S: RECORD [1]
S: SUCCESS {"type": "r"}
C?: GOODBYE
)S",
                                {.unixSocket = path});
    // A null token manager makes the driver send LOGON with scheme "none", as the script requires.
    auto d = NewDriver("vorn+unix://" + path, nullptr);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    auto s = (*d)->NewSession(kBg, {.DatabaseName = "neo"});
    auto r = s->Run(kBg, "RETURN 1 AS x");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto recs = (*r)->Collect(kBg);
    ASSERT_TRUE(recs.ok()) << recs.error().Message();
    EXPECT_EQ(recs->size(), 1u);
    EXPECT_TRUE(s->Close(kBg).ok());
    EXPECT_TRUE((*d)->Close(kBg).ok());
    EXPECT_TRUE(server.Wait()) << server.Report();
}

// Builds a routing table reply for database "neo" with a TTL of 300. The writer serves both WRITE
// and READ, and the given router is the only ROUTE entry.
std::string Table(const std::string& writer, const std::string& router) {
    return R"({"rt": {"ttl": 300, "db": "neo", "servers": [{"addresses": [")" + writer + R"("], "role": "WRITE"}, {"addresses": [")" +
           writer + R"("], "role": "READ"}, {"addresses": [")" + router + R"("], "role": "ROUTE"}]}})";
}

// The old leader fails the write with NotALeader. The driver must then fetch a second routing
// table naming the new leader and rerun the whole transaction there, ending with its bookmark
// "bm-b".
TEST(DriverServerTest, LeaderSwitchMidTransactionIsRetriedOnTheNewLeader) {
    vornfake::FakeServer newLeader(kGreeting + R"S(
C: BEGIN {"db": "neo"}
S: SUCCESS {}
C: RUN "CREATE (n) RETURN 1 AS x" {} {}
C: PULL {"n": 1000}
S: SUCCESS {"fields": ["x"]}
S: RECORD [1]
S: SUCCESS {"type": "w", "stats": {"nodes-created": 1}}
C: COMMIT
S: SUCCESS {"bookmark": "bm-b"}
C?: GOODBYE
)S");
    vornfake::FakeServer oldLeader(kGreeting + R"S(
C: BEGIN {"db": "neo"}
S: SUCCESS {}
C: RUN "CREATE (n) RETURN 1 AS x" {} {}
C: PULL {"n": 1000}
S: FAILURE {"code": "Tavo.ClientError.Cluster.NotALeader", "message": "no longer the leader"}
S: IGNORED
C: RESET
S: SUCCESS {}
C?: GOODBYE
)S");
    // The router listens on a port known only later: its tables name a closed port as router, so
    // refreshes fall back to the initial router.
    std::string routerScript = kGreeting + R"S(
C: ROUTE ...
S: SUCCESS )S" + Table(oldLeader.Address(), "127.0.0.1:1") + R"S(
C: ROUTE ...
S: SUCCESS )S" + Table(newLeader.Address(), "127.0.0.1:1") + R"S(
C?: GOODBYE
)S";
    // Started last because its script embeds the addresses of both leader servers.
    vornfake::FakeServer router(routerScript);
    // The vyrna scheme routes, so the first session asks this server for a table before any write.
    auto d = Open("vyrna://" + router.Address());
    ASSERT_TRUE(d);
    auto s = d->NewSession(kBg, {.DatabaseName = "neo"});
    auto v = s->ExecuteWrite(kBg, CollectAll("CREATE (n) RETURN 1 AS x"));
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(s->LastBookmarks(), std::vector<std::string>{"bm-b"});
    EXPECT_TRUE(s->Close(kBg).ok());
    EXPECT_TRUE(d->Close(kBg).ok());
    // All three Waits must pass, which shows the write ran on each leader in turn and that both
    // ROUTE requests were made.
    EXPECT_TRUE(oldLeader.Wait()) << oldLeader.Report();
    EXPECT_TRUE(newLeader.Wait()) << newLeader.Report();
    EXPECT_TRUE(router.Wait()) << router.Report();
}

}  // namespace
}  // namespace vyrna
