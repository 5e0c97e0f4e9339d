// Routing drivers against several scripted servers: readers that die, writers that move, tables
// that expire and routers that fail.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/auth/auth.h"
#include "driver/driver.h"
#include "driver/internal/testutil/recordlog.h"
#include "tests/fakes/vornserver/fake_server.h"

namespace vyrna {
namespace {

using namespace std::chrono_literals;
using internal::testutil::RecordingLogger;

const platform::Context kCtx = platform::Context::Background();

// Nothing listens here: connects are refused at once.
const std::string kRefused = "127.0.0.1:1";

const std::string kLogin = vornfake::kNeoLogin;

std::string JsonList(const std::vector<std::string>& addresses) {
    std::string out = "[";
    for (size_t i = 0; i < addresses.size(); ++i) out += (i ? ", \"" : "\"") + addresses[i] + "\"";
    return out + "]";
}

struct Roles {
    std::vector<std::string> writers, readers, routers;
    int ttl = 300;
};

// The answer to one ROUTE request.
std::string RouteAnswer(const Roles& r) {
    return "C: ROUTE ...\nS: SUCCESS {\"rt\": {\"ttl\": " + std::to_string(r.ttl) +
           ", \"db\": \"neo\", \"servers\": [{\"addresses\": " + JsonList(r.writers) +
           ", \"role\": \"WRITE\"}, {\"addresses\": " + JsonList(r.readers) +
           ", \"role\": \"READ\"}, {\"addresses\": " + JsonList(r.routers) + ", \"role\": \"ROUTE\"}]}}\n";
}

// A managed transaction answering `RETURN 1 AS x` with `value`; mode "r" only on reads.
// `begin` adds entries to BEGIN's map (bookmarks of an earlier transaction of the session).
std::string Transaction(bool read, int value, const std::string& begin = "") {
    return "C: BEGIN {\"db\": \"neo\"" + begin + (read ? ", \"mode\": \"r\"}\n" : "}\n") +
           "S: SUCCESS {}\n"
           "C: RUN \"RETURN 1 AS x\" {} {}\n"
           "C: PULL {\"n\": 1000}\n"
           "S: SUCCESS {\"fields\": [\"x\"]}\n"
           "S: RECORD [" +
           std::to_string(value) +
           "]\n"
           "S: SUCCESS {\"type\": \"r\"}\n"
           "C: COMMIT\n"
           "S: SUCCESS {\"bookmark\": \"bm\"}\n";
}

const std::string kEnd = "C?: GOODBYE\n";

// One routing driver over the scripted servers, with its log kept.
struct Cluster {
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
    DriverPtr driver;

    void Open(const std::string& router) {
        auto d = NewDriver("vyrna://" + router, BasicAuth("neo", "pw"), {[this](config::Config& c) {
                               c.Log = log;
                               c.MaxTransactionRetryTime = 5s;
                           }});
        ASSERT_TRUE(d.ok()) << d.error().Message();
        driver = *d;
    }

    // The value of x that one managed transaction of a new session saw, or -1 with the failure.
    // In `session` when given, else in a new one.
    int64_t Tx(bool read, std::string* failure = nullptr, SessionPtr session = nullptr) {
        auto s = session ? session : driver->NewSession(kCtx, {.DatabaseName = "neo"});
        auto work = [](ManagedTransaction& tx) -> platform::Result<std::any> {
            auto res = tx.Run(kCtx, "RETURN 1 AS x");
            if (!res.ok()) return res.error();
            auto recs = (*res)->Collect(kCtx);
            if (!recs.ok()) return recs.error();
            if (recs->size() != 1) return platform::Errorf("%d records", recs->size());
            const int64_t* x = (*recs)[0].Values.empty() ? nullptr : (*recs)[0].Values[0].Get<int64_t>();
            if (!x) return platform::Errorf("no integer x");
            return std::any(*x);
        };
        auto v = read ? s->ExecuteRead(kCtx, work) : s->ExecuteWrite(kCtx, work);
        if (!session) {
            EXPECT_TRUE(s->Close(kCtx).ok());
        }
        if (!v.ok()) {
            if (failure) *failure = v.error().Message();
            return -1;
        }
        return std::any_cast<int64_t>(*v);
    }

    size_t Count(const std::string& line) const {
        auto lines = log->Lines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

    void Close() {
        if (driver) {
            EXPECT_TRUE(driver->Close(kCtx).ok());
        }
        driver.reset();
    }
};

void ExpectPlayed(vornfake::FakeServer& server, const char* name) {
    EXPECT_TRUE(server.Wait()) << name << ":\n" << server.Report();
}

// The first reader refuses connections: the same borrow moves on to the next reader, the refused
// one is dropped from the table, and a later session reads from the live one without dialling it.
TEST(DriverClusterTest, RefusedReaderIsDroppedAndReadsMoveOn) {
    vornfake::FakeServer reader(kLogin + Transaction(true, 2) + Transaction(true, 3) + kEnd);
    vornfake::FakeServer router(kLogin + RouteAnswer({{kRefused}, {kRefused, reader.Address()}, {kRefused}}) + kEnd);
    Cluster c;
    c.Open(router.Address());
    ASSERT_TRUE(c.driver);
    EXPECT_EQ(c.Tx(true), 2);
    EXPECT_EQ(c.Tx(true), 3);
    EXPECT_EQ(c.Count("debug pool: Deactivating server " + kRefused), 1u);
    EXPECT_EQ(c.Count("info pool: Connecting to " + kRefused), 1u);
    c.Close();
    ExpectPlayed(reader, "reader");
    ExpectPlayed(router, "router");
}

// The only reader drops the connection in the middle of a transaction: the work is retried, the
// emptied table is refreshed and the new reader serves it.
TEST(DriverClusterTest, ReaderDyingMidTransactionIsReplacedByTheRefreshedTable) {
    vornfake::FakeServer fresh(kLogin + Transaction(true, 7) + kEnd);
    vornfake::FakeServer dying(kLogin + "C: BEGIN {\"db\": \"neo\", \"mode\": \"r\"}\nS: <CLOSE>\n");
    // The router names only the refused address as router, so its second answer comes through
    // the fall back to the initial router.
    vornfake::FakeServer router(kLogin + RouteAnswer({{kRefused}, {dying.Address()}, {kRefused}}) +
                                RouteAnswer({{kRefused}, {fresh.Address()}, {kRefused}}) + kEnd);
    Cluster c;
    c.Open(router.Address());
    ASSERT_TRUE(c.driver);
    auto begin = platform::Clock::now();
    EXPECT_EQ(c.Tx(true), 7);
    EXPECT_LT(platform::Clock::now() - begin, 4s);
    EXPECT_EQ(c.Count("debug pool: Deactivating server " + dying.Address()), 1u);
    EXPECT_TRUE(c.log->Has("info router: Invalidating routing table, no readers"));
    c.Close();
    ExpectPlayed(dying, "dying reader");
    ExpectPlayed(fresh, "fresh reader");
    ExpectPlayed(router, "router");
}

// A writer that lost its leadership fails an auto-commit statement (not retried); it is no longer
// a writer afterwards, so the next write refreshes the table and goes to the new leader.
TEST(DriverClusterTest, WriterThatIsNoLongerLeaderIsReplacedAtTheNextWrite) {
    vornfake::FakeServer leader(kLogin + Transaction(false, 5) + kEnd);
    vornfake::FakeServer follower(kLogin + R"S(
C: RUN "CREATE ()" {} {"db": "neo"}
C: PULL {"n": 1000}
S: FAILURE {"code": "Tavo.ClientError.Cluster.NotALeader", "message": "not the leader"}
S: IGNORED
C: RESET
S: SUCCESS {}
)S" + kEnd);
    vornfake::FakeServer router(kLogin + RouteAnswer({{follower.Address()}, {follower.Address()}, {kRefused}}) +
                                RouteAnswer({{leader.Address()}, {follower.Address()}, {kRefused}}) + kEnd);
    Cluster c;
    c.Open(router.Address());
    ASSERT_TRUE(c.driver);
    {
        auto s = c.driver->NewSession(kCtx, {.DatabaseName = "neo"});
        auto r = s->Run(kCtx, "CREATE ()");
        platform::Error err = r.ok() ? (*r)->Consume(kCtx).error() : r.error();
        ASSERT_TRUE(err);
        EXPECT_NE(err.Message().find("Tavo.ClientError.Cluster.NotALeader"), std::string::npos) << err.Message();
        EXPECT_TRUE(s->Close(kCtx).ok());
    }
    EXPECT_TRUE(c.log->Has("debug pool: Deactivating writer " + follower.Address() + " for database neo"));
    EXPECT_EQ(c.Tx(false), 5);
    EXPECT_TRUE(c.log->Has("info router: Invalidating routing table, no writers"));
    c.Close();
    ExpectPlayed(leader, "leader");
    ExpectPlayed(follower, "follower");
    ExpectPlayed(router, "router");
}

// The only writer refuses connections: the managed write is retried once the table has been
// refreshed, and lands on the writer of the new table.
TEST(DriverClusterTest, RefusedWriterIsReplacedByTheRefreshedTable) {
    vornfake::FakeServer writer(kLogin + Transaction(false, 9) + kEnd);
    vornfake::FakeServer router(kLogin + RouteAnswer({{kRefused}, {kRefused}, {kRefused}}) +
                                RouteAnswer({{writer.Address()}, {writer.Address()}, {kRefused}}) + kEnd);
    Cluster c;
    c.Open(router.Address());
    ASSERT_TRUE(c.driver);
    std::string failure;
    EXPECT_EQ(c.Tx(false, &failure), 9) << failure;
    EXPECT_EQ(c.Count("debug pool: Deactivating server " + kRefused), 1u);
    c.Close();
    ExpectPlayed(writer, "writer");
    ExpectPlayed(router, "router");
}

// A table lives for its ttl: with 0 every session asks the router again and follows the new
// table; with 300 the second session uses the table it has.
TEST(DriverClusterTest, ExpiredTableIsFetchedAgainByTheNextSession) {
    struct Case {
        int ttl;
        int routes;
        int64_t secondValue;
    } cases[] = {{0, 2, 2}, {300, 1, 12}};
    for (const auto& tc : cases) {
        SCOPED_TRACE("ttl " + std::to_string(tc.ttl));
        vornfake::FakeServer second(kLogin + Transaction(true, 2) + kEnd);
        vornfake::FakeServer first(kLogin + Transaction(true, 1) + (tc.routes == 1 ? Transaction(true, 12) : "") + kEnd);
        std::string script = kLogin + RouteAnswer({{kRefused}, {first.Address()}, {kRefused}, tc.ttl});
        if (tc.routes == 2) script += RouteAnswer({{kRefused}, {second.Address()}, {kRefused}, tc.ttl});
        vornfake::FakeServer router(script + kEnd);
        Cluster c;
        c.Open(router.Address());
        ASSERT_TRUE(c.driver);
        EXPECT_EQ(c.Tx(true), 1);
        EXPECT_EQ(c.Tx(true), tc.secondValue);
        c.Close();
        ExpectPlayed(first, "first reader");
        ExpectPlayed(router, "router");
        if (tc.routes == 2) {
            ExpectPlayed(second, "second reader");
        } else {
            // Never dialled: its block was not played.
            EXPECT_FALSE(second.Wait(200ms));
        }
    }
}

// The routers of an expired table are asked first; when they all fail the initial router is
// asked, and when it fails too its failure is what the caller gets. One session: closing one
// would clean the expired table away.
TEST(DriverClusterTest, InitialRouterIsTheFallBackOfTheKnownRouters) {
    vornfake::FakeServer reader(kLogin + Transaction(true, 4) + Transaction(true, 6, ", \"bookmarks\": [\"bm\"]") + kEnd);
    const std::string known = kRefused;
    vornfake::FakeServer router(kLogin + RouteAnswer({{kRefused}, {reader.Address()}, {known}, 0}) +
                                RouteAnswer({{kRefused}, {reader.Address()}, {known}, 0}) + R"S(
C: ROUTE ...
S: FAILURE {"code": "Tavo.ClientError.Request.Invalid", "message": "no table today"}
S: IGNORED
C: RESET
S: SUCCESS {}
)S" + kEnd);
    Cluster c;
    c.Open(router.Address());
    ASSERT_TRUE(c.driver);
    auto session = c.driver->NewSession(kCtx, {.DatabaseName = "neo"});
    EXPECT_EQ(c.Tx(true, nullptr, session), 4);
    EXPECT_EQ(c.Tx(true, nullptr, session), 6);
    EXPECT_TRUE(c.log->Has("info router: Reading routing table for 'neo' from previously known routers: [" + known + "]"));
    EXPECT_EQ(c.Count("info router: Reading routing table from initial router: " + router.Address()), 2u);
    std::string failure;
    EXPECT_EQ(c.Tx(true, &failure, session), -1);
    EXPECT_EQ(failure, "VyrnaError: Tavo.ClientError.Request.Invalid (no table today)");
    EXPECT_TRUE(session->Close(kCtx).ok());
    EXPECT_EQ(c.Count("info router: Reading routing table from initial router: " + router.Address()), 3u);
    c.Close();
    ExpectPlayed(reader, "reader");
    ExpectPlayed(router, "router");
}

}  // namespace
}  // namespace vyrna
