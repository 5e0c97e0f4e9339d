/*
 * Exercises the connection pool and its per-server record using fake connections, a fake clock, a
 * recording logger and a recording router. The PoolServer tests drive detail::Server directly to
 * pin down idle ordering, the packed penalty word and the health-check rules. The fixture tests go
 * through Borrow, Return, CleanUp, Close and the error callbacks, and check the outcome through
 * Stats, QueueLength, logged lines and counters on the fakes. Waiting borrowers run under
 * std::async, and each test spins on QueueLength until they are queued, so that a Return or Close
 * really meets a waiter.
 */
#include "driver/internal/pool/pool.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "driver/db/errors.h"
#include "driver/internal/errorutil/errors.h"
#include "driver/internal/pool/fakes_test.h"
#include "driver/internal/pool/server.h"

namespace vyrna::internal::pool {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeConn;
using testing::FakeConnector;
using testing::RecordingLogger;
using platform::Context;

// Passed as the idleness timeout so that a health check never force-resets: no idle time can
// exceed the largest nanosecond count.
constexpr auto kNoLiveness = std::chrono::nanoseconds::max();

// Null when the connection is not a FakeConn; tests use it to reach the fake's counters and
// switches.
std::shared_ptr<FakeConn> fake(const ConnPtr& c) { return std::dynamic_pointer_cast<FakeConn>(c); }

// The lambda holds its own copy of the list, so every call of the candidate source yields the same
// servers.
ServerNames names(std::vector<std::string> s) {
    return [s] { return s; };
}

// A server-reported failure with the given code, which the pool's error handling classifies by
// that code.
platform::Error serverFailure(const std::string& code) {
    auto e = std::make_shared<vyrna::db::VyrnaError>();
    e->Code = code;
    e->Msg = "failure";
    return platform::Error(e);
}

// Keeps every invalidation in call order so tests can compare whole lists; writers are stored as
// database/server.
class RecordingRouter : public RouterInvalidator {
public:
    void InvalidateServer(const std::string& server) override {
        std::lock_guard l(mu);
        servers.push_back(server);
    }
    void InvalidateWriter(const std::string& database, const std::string& server) override {
        std::lock_guard l(mu);
        writers.push_back(database + "/" + server);
    }
    std::mutex mu;
    std::vector<std::string> servers, writers;
};

// A pool over fake connections with a fake clock.
struct PoolFixture : ::testing::Test {
    FakeClock clock;
    FakeConnector connector;
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<homedb::Cache> cache = std::move(homedb::NewCache(10).value());
    RecordingRouter router;
    std::unique_ptr<Pool> pool;

    // Replaces any earlier pool, so a test can rebuild with another size or lifetime; the
    // connector lambda forwards to the fixture's FakeConnector so its fail and setup hooks apply.
    void make(int maxSize = 2, std::chrono::nanoseconds lifetime = 1h) {
        pool = std::make_unique<Pool>(
            Config{maxSize, lifetime},
            [this](const Context& ctx, const std::string& a, const idb::ReAuthToken& t,
                   idb::ConnectionErrorListener* l, log::VornLogger* v) { return connector.Connect(ctx, a, t, l, v); },
            logger, "7", cache);
        pool->SetRouter(&router);
    }
    void SetUp() override { make(); }
    void TearDown() override { pool.reset(); }

    platform::Result<ConnPtr> borrow(std::vector<std::string> servers, bool wait = true,
                                     const Context& ctx = Context::Background()) {
        // Always passes no re-auth token and kNoLiveness, so an idle connection is handed out
        // unless re-auth or the liveness check fails.
        return pool->Borrow(ctx, names(std::move(servers)), wait, nullptr, kNoLiveness, idb::ReAuthToken{});
    }
    ConnPtr mustBorrow(std::vector<std::string> servers) {
        auto r = borrow(std::move(servers));
        EXPECT_TRUE(r.ok()) << r.error().Message();
        // On failure the test failure is recorded and null is returned, so the test goes on
        // instead of throwing.
        return r.ok() ? r.value() : nullptr;
    }
};

// --- the server record ---

TEST(PoolServer, IdleConnectionsAreReusedLastInFirstOut) {
    // registerBusy pushes onto the busy front and returnBusy onto the idle front, so getIdle
    // yields b, returned last, before a.
    FakeClock clock;
    detail::Server s;
    auto a = std::make_shared<FakeConn>("s:1", 1), b = std::make_shared<FakeConn>("s:1", 2);
    s.registerBusy(a);
    s.registerBusy(b);
    auto noClose = [](const ConnPtr&) { FAIL() << "closed"; };
    ASSERT_TRUE(s.returnBusy(a, noClose));
    ASSERT_TRUE(s.returnBusy(b, noClose));
    EXPECT_EQ(s.getIdle(), b);
    EXPECT_EQ(s.getIdle(), a);
    EXPECT_EQ(s.getIdle(), nullptr);
    EXPECT_FALSE(s.returnBusy(std::make_shared<FakeConn>("s:1", 3), noClose)) << "a stranger is not taken in";
    // Both are lent again after the two getIdle calls, so size counts two busy, no idle and no
    // reservations.
    EXPECT_EQ(s.size(), 2);
}

TEST(PoolServer, PenaltyFields) {
    FakeClock clock;
    idb::Time now = clock.Now();
    // Worked values: two lent and one idle give 2<<16 with no no-idle bit; 300 lent is capped at
    // 255 in bits 16 to 23, plus 256 for having no idle; a failure 179.9 s old sets bit 31, but
    // one exactly 180 s old does not, because the window test is strict.
    struct Case {
        std::string name;
        int busy, idle;
        std::optional<std::chrono::nanoseconds> failedAgo;
        uint32_t wantHigh;  // the penalty without its round-robin byte
    } cases[] = {
        {"empty", 0, 0, std::nullopt, 1u << 8},
        {"one idle", 0, 1, std::nullopt, 0},
        {"two lent, one idle", 2, 1, std::nullopt, 2u << 16},
        {"300 lent", 300, 0, std::nullopt, (255u << 16) | (1u << 8)},
        {"failed 179.9s ago", 0, 1, 179900ms, 1u << 31},
        {"failed 180s ago", 0, 1, 180s, 0},
    };
    for (const auto& c : cases) {
        detail::Server s;
        std::vector<ConnPtr> conns;
        // The first c.idle connections are then returned; the rest stay lent.
        for (int i = 0; i < c.busy + c.idle; i++) {
            conns.push_back(std::make_shared<FakeConn>("s:1", i));
            s.registerBusy(conns.back());
        }
        for (int i = 0; i < c.idle; i++) ASSERT_TRUE(s.returnBusy(conns[i], [](const ConnPtr&) {}));
        if (c.failedAgo) s.notifyFailedConnect(now - *c.failedAgo);
        // Masking off the low byte drops the round-robin stamp, which depends on every stamp taken
        // so far in the process.
        EXPECT_EQ(s.calculatePenalty(now) & ~0xffu, c.wantHigh) << c.name;
    }
}

TEST(PoolServer, RoundRobinPrefersTheServerLentFromLongestAgo) {
    FakeClock clock;
    detail::Server a, b;
    auto ca = std::make_shared<FakeConn>("a:1", 1), cb = std::make_shared<FakeConn>("b:1", 2);
    // Both stamps come from one process-wide counter, so b's stamp comes later than a's.
    a.registerBusy(ca);
    b.registerBusy(cb);
    ASSERT_TRUE(a.returnBusy(ca, [](const ConnPtr&) {}));
    ASSERT_TRUE(b.returnBusy(cb, [](const ConnPtr&) {}));
    uint32_t pa = a.calculatePenalty(clock.Now()), pb = b.calculatePenalty(clock.Now());
    // a was stamped first; unless the counter's low byte wrapped between the stamps, a ranks first.
    if ((pb & 0xff) != 0) {
        EXPECT_LT(pa, pb);
    }
}

TEST(PoolServer, ExecuteForAllVisitsLentFirst) {
    FakeClock clock;
    detail::Server s;
    std::vector<ConnPtr> conns;
    for (int i = 0; i < 5; i++) {
        conns.push_back(std::make_shared<FakeConn>("s:1", i));
        s.registerBusy(conns.back());
    }
    for (int i = 0; i < 3; i++) ASSERT_TRUE(s.returnBusy(conns[i], [](const ConnPtr&) {}));
    std::vector<ConnPtr> seen;
    s.executeForAllConnections([&](const ConnPtr& c) { seen.push_back(c); });
    ASSERT_EQ(seen.size(), 5u);
    // busy_ ends as [4,3] and idle_ as [2,1,0], so the lent ones are visited first, the most
    // recently lent first.
    EXPECT_EQ(seen[0], conns[4]);
    EXPECT_EQ(seen[1], conns[3]);
}

TEST(PoolServer, HealthCheck) {
    FakeClock clock;
    struct Case {
        std::string name;
        std::chrono::nanoseconds idleFor, timeout;
        bool dieOnForceReset;
        platform::Error reAuthErr;
        bool wantHealthy, wantForceReset, wantErr;
    } cases[] = {
        {"fresh", 0ns, kNoLiveness, false, {}, true, false, false},
        {"timeout 0 resets anything idle", 1ns, 0ns, false, {}, true, true, false},
        {"not idle longer than the timeout", 5s, 5s, false, {}, true, false, false},
        {"dies on reset", 10s, 5s, true, {}, false, true, false},
        {"re-auth fails", 0ns, kNoLiveness, false, platform::NewError("auth"), false, false, true},
    };
    // A reset happens only when idle time strictly exceeds the timeout: 1 ns against 0 resets, 5 s
    // against 5 s does not. A connection that dies on reset is reported unhealthy, and its case
    // expects no error object.
    for (const auto& c : cases) {
        detail::Server s;
        auto conn = std::make_shared<FakeConn>("s:1", 1);
        conn->SetIdle(clock.Now() - c.idleFor);
        conn->dieOnForceReset = c.dieOnForceReset;
        conn->reAuthErr = c.reAuthErr;
        // Default auth token and no logger.
        auto [healthy, err] = s.healthCheck(Context::Background(), conn, c.timeout, {}, nullptr);
        EXPECT_EQ(healthy, c.wantHealthy) << c.name;
        EXPECT_EQ(conn->forceResets > 0, c.wantForceReset) << c.name;
        EXPECT_EQ(static_cast<bool>(err), c.wantErr) << c.name;
    }
}

// --- borrowing ---

TEST_F(PoolFixture, EmptyCandidateListFailsWithoutTrying) {
    auto r = borrow({});
    ASSERT_FALSE(r.ok());
    // With no candidates the pool reports it is out of servers before logging any borrow attempt.
    EXPECT_TRUE(r.error().As<errorutil::PoolOutOfServers>());
    EXPECT_FALSE(logger->Has("Trying to borrow"));
}

TEST_F(PoolFixture, FullServerNoWaitQueueAndTimeout) {
    // One connection per server, so a second borrow from a:1 finds the server full.
    make(1);
    ConnPtr c = mustBorrow({"a:1"});
    // With wait false the borrow fails at once, naming the candidates in the message, instead of
    // queuing.
    auto full = borrow({"a:1"}, false);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().Message(), "No idle connections on any of [[a:1]]");

    // A waiting borrower gets the connection once it is returned.
    auto waiter = std::async(std::launch::async, [&] { return borrow({"a:1"}); });
    while (pool->QueueLength() == 0) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(logger->Has("warn pool: Borrow queued"));
    // The return hands c straight to the queued waiter, which therefore receives the very same
    // object.
    pool->Return(Context::Background(), c);
    auto got = waiter.get();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got.value(), c);

    // One whose context ends first fails with the context's error inside PoolTimeout.
    auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 50ms);
    // got is still lent, so this borrow queues until the 50 ms deadline passes.
    auto late = borrow({"a:1"}, true, ctx);
    cancel();
    ASSERT_FALSE(late.ok());
    auto* pt = late.error().As<errorutil::PoolTimeout>();
    ASSERT_TRUE(pt);
    EXPECT_EQ(pt->Err, platform::DeadlineExceeded());
    // The timed-out borrower has taken itself off the queue.
    EXPECT_EQ(pool->QueueLength(), 0u);
    pool->Return(Context::Background(), got.value());
}

TEST_F(PoolFixture, CancelledWaiterLeavesTheQueueAtOnce) {
    make(1);
    ConnPtr c = mustBorrow({"a:1"});
    auto [ctx, cancel] = platform::WithCancel(Context::Background());
    auto waiter = std::async(std::launch::async, [&, ctx = ctx] { return borrow({"a:1"}, true, ctx); });
    while (pool->QueueLength() == 0) std::this_thread::sleep_for(1ms);
    // Cancellation, not a deadline, ends this wait, so the error inside PoolTimeout is Canceled.
    cancel();
    auto r = waiter.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().As<errorutil::PoolTimeout>()->Err, platform::Canceled());
    EXPECT_EQ(pool->QueueLength(), 0u);
    pool->Return(Context::Background(), c);
}

TEST_F(PoolFixture, KnownIdleServerFirstThenUnknownBeforeBusy) {
    // a:1 now holds one idle connection; its penalty is only the stamp byte, below the 256 of the
    // never-seen b:1.
    pool->Return(Context::Background(), mustBorrow({"a:1"}));
    ConnPtr c1 = mustBorrow({"a:1", "b:1"});
    EXPECT_EQ(c1->ServerName(), "a:1") << "an idle connection ranks before a server never seen (256)";
    // a:1 now has one lent and none idle, so its penalty is at least (1<<16)|(1<<8), and b:1 at
    // 256 wins.
    ConnPtr c2 = mustBorrow({"a:1", "b:1"});
    EXPECT_EQ(c2->ServerName(), "b:1") << "a server with a connection lent ranks after one never seen";
    pool->Return(Context::Background(), c1);
    pool->Return(Context::Background(), c2);
}

TEST_F(PoolFixture, FailedConnectRanksLastFor180Seconds) {
    // Only bad:1 refuses; any other address connects.
    connector.fail = [](const std::string& a) { return a == "bad:1" ? platform::NewError("refused") : platform::Error(); };
    auto r = borrow({"bad:1"});
    ASSERT_FALSE(r.ok());
    // With a single candidate, its connect error comes back unchanged.
    EXPECT_EQ(r.error().Message(), "refused");
    EXPECT_TRUE(logger->Has("Failed to connect to bad:1: refused"));
    connector.fail = nullptr;

    clock.Advance(10s);
    // bad:1 failed 10 s ago and carries bit 31, so the unknown good:1 at 256 ranks first.
    ConnPtr c = mustBorrow({"bad:1", "good:1"});
    EXPECT_EQ(c->ServerName(), "good:1");
    pool->Return(Context::Background(), c);
    // good:1 now has an idle connection (penalty < 256); after 180 s bad:1 is back at 256 and
    // ranks behind it but ahead of a failed one again: compare with a fresh lent good:1.
    clock.Advance(171s);
    // 181 s after the failure, bad:1's bit 31 has lapsed. Taking good:1's idle connection leaves
    // good:1 with one lent and none idle, far above bad:1.
    ConnPtr g = mustBorrow({"good:1"});
    ConnPtr c2 = mustBorrow({"good:1", "bad:1"});
    EXPECT_EQ(c2->ServerName(), "bad:1");
    pool->Return(Context::Background(), g);
    pool->Return(Context::Background(), c2);
}

TEST_F(PoolFixture, ConnectErrorsOtherThanFatalTryTheNextServer) {
    struct Case {
        std::string name;
        platform::Error err;
        std::vector<std::string> wantAttempts;
        bool wantTimeout;
    } cases[] = {
        {"security failure ends the borrow", serverFailure("Tavo.ClientError.Security.Unauthorized"), {"x:1"}, false},
        {"plain failure goes on, last error wins", platform::NewError("refused"), {"x:1", "y:1"}, false},
        {"time-out", platform::MakeError<errorutil::NetError>("dial", "i/o timeout", true), {"x:1"}, true},
    };
    // A fresh pool per case keeps failure records from earlier cases out; the connector is shared,
    // so attempts are counted from before.
    for (const auto& c : cases) {
        make();
        connector.fail = [&](const std::string&) { return c.err; };
        size_t before = connector.Attempts().size();
        auto r = borrow({"x:1", "y:1"});
        ASSERT_FALSE(r.ok()) << c.name;
        auto attempts = connector.Attempts();
        // Only the number of attempts is compared, not the addresses tried.
        EXPECT_EQ(std::vector<std::string>(attempts.begin() + static_cast<long>(before), attempts.end()).size(),
                  c.wantAttempts.size())
            << c.name;
        if (c.wantTimeout) {
            ASSERT_TRUE(r.error().As<errorutil::PoolTimeout>()) << c.name;
            // The time-out is wrapped in PoolTimeout, and the message lists the candidates
            // followed by the dial error.
            EXPECT_EQ(r.error().Message(), "Timeout while waiting for connection to any of [[x:1 y:1]]: dial: i/o timeout");
        } else {
            // Every attempt fails with the same error object, so the returned error equals c.err.
            EXPECT_EQ(r.error(), c.err) << c.name;
        }
    }
}

TEST_F(PoolFixture, FeatureNotSupportedDoesNotMarkTheServerFailed) {
    connector.fail = [](const std::string&) {
        return platform::MakeError<vyrna::db::FeatureNotSupportedError>("x:1", "session auth", "requires");
    };
    // The borrow fails, yet x:1 gets no failed-connect mark; otherwise bit 31 would later rank it
    // behind z:1.
    ASSERT_FALSE(borrow({"x:1"}).ok());
    connector.fail = nullptr;
    ConnPtr keep = mustBorrow({"x:1"});
    pool->Return(Context::Background(), keep);
    // x:1 has no failure on record: an idle x:1 ranks before an unknown server.
    ConnPtr c = mustBorrow({"z:1", "x:1"});
    EXPECT_EQ(c->ServerName(), "x:1");
    pool->Return(Context::Background(), c);
}

TEST_F(PoolFixture, UnhealthyIdleConnectionIsDiscarded) {
    ConnPtr c = mustBorrow({"a:1"});
    pool->Return(Context::Background(), c);
    // Set after the return, so the next borrow takes this idle connection and its re-auth fails in
    // the health check.
    fake(c)->reAuthErr = platform::NewError("token refused");
    auto r = borrow({"a:1"});
    ASSERT_FALSE(r.ok());
    // The health-check error is returned as is; this borrow does not go on to open a new
    // connection.
    EXPECT_EQ(r.error().Message(), "token refused");
    EXPECT_TRUE(logger->Has("Health check failed for a:1: token refused"));
    // c was discarded, so this borrow must connect anew.
    ConnPtr fresh = mustBorrow({"a:1"});
    EXPECT_NE(fresh, c);
    pool->Return(Context::Background(), fresh);
}

// --- returning, lifetime, clean-up ---

TEST_F(PoolFixture, DeadConnectionTakesOlderIdleOnesWithIt) {
    // Room for five per server, so all four connections can be lent at once.
    make(5);
    std::vector<ConnPtr> old;
    for (int i = 0; i < 2; i++) old.push_back(mustBorrow({"a:1"}));
    clock.Advance(5min);
    ConnPtr young = mustBorrow({"a:1"});
    clock.Advance(5min);
    ConnPtr dying = mustBorrow({"a:1"});
    // Back-dating makes dying 10 minutes old, the same age as the two in old; young is only 5
    // minutes old.
    fake(dying)->SetBirth(clock.Now() - 10min);
    for (auto& c : old) pool->Return(Context::Background(), c);
    pool->Return(Context::Background(), young);
    fake(dying)->alive = false;
    // Returning the dead connection unregisters it, and idle connections at least as old go with
    // it: old is dropped, young stays.
    pool->Return(Context::Background(), dying);
    auto st = pool->Stats()["a:1"];
    EXPECT_EQ(st.idle, 1);
    EXPECT_EQ(st.busy, 0);
    EXPECT_TRUE(logger->Has("Unregistering dead or too old connection to a:1"));
    ConnPtr next = mustBorrow({"a:1"});
    // young is the only idle connection left.
    EXPECT_EQ(next, young);
    pool->Return(Context::Background(), next);
}

TEST_F(PoolFixture, ConnectionAtItsLifetimeIsClosedOnReturn) {
    make(2, 1h);
    ConnPtr c = mustBorrow({"a:1"});
    // A connection exactly at its lifetime counts as too old.
    clock.Advance(1h);
    pool->Return(Context::Background(), c);
    // The connection is reset once on the way out, while its close runs in the background.
    EXPECT_EQ(fake(c)->resets, 1);
    EXPECT_TRUE(pool->Stats().empty()) << "the empty record is forgotten";
    pool.reset();  // waits for the background close
    EXPECT_EQ(fake(c)->closes, 1);
}

TEST_F(PoolFixture, CleanUpClosesOldIdleAndForgetsEmptyServers) {
    make(2, 1h);
    ConnPtr c = mustBorrow({"a:1"});
    ConnPtr d = mustBorrow({"b:1"});
    pool->Return(Context::Background(), c);
    // Two hours exceeds the one-hour lifetime for c, idle in a:1; d is lent and so left alone.
    clock.Advance(2h);
    pool->CleanUp(Context::Background());
    auto st = pool->Stats();
    // a:1's record is empty after the close and is dropped; b:1 keeps its lent connection.
    EXPECT_EQ(st.count("a:1"), 0u);
    EXPECT_EQ(st["b:1"].busy, 1);
    pool->Return(Context::Background(), d);
}

TEST_F(PoolFixture, CloseWithLentConnectionsAndWaiters) {
    // Three lent connections fill a:1, so both waiters queue.
    make(3);
    std::vector<ConnPtr> lent;
    for (int i = 0; i < 3; i++) lent.push_back(mustBorrow({"a:1"}));
    auto w1 = std::async(std::launch::async, [&] { return borrow({"a:1"}); });
    auto w2 = std::async(std::launch::async, [&] { return borrow({"a:1"}); });
    while (pool->QueueLength() < 2) std::this_thread::sleep_for(1ms);
    pool->Close(Context::Background());
    // Close wakes every waiter with PoolClosed.
    EXPECT_TRUE(w1.get().error().As<errorutil::PoolClosed>());
    EXPECT_TRUE(w2.get().error().As<errorutil::PoolClosed>());
    EXPECT_TRUE(logger->Has("Called close with 3 in-flight connections (will be closed when work is done)."));
    EXPECT_EQ(borrow({"a:1"}).error().Message(), "Pool closed");
    // Each return to the closed pool is logged, and the connection is closed instead of kept.
    for (auto& c : lent) pool->Return(Context::Background(), c);
    EXPECT_EQ(logger->Count("Trying to return connection to closed pool"), 3);
    // No record remains once the last lent connection has come back.
    EXPECT_TRUE(pool->Stats().empty());
    pool.reset();
    for (auto& c : lent) EXPECT_EQ(fake(c)->closes, 1);
}

TEST_F(PoolFixture, CloseOfAnIdlePoolLogsClosed) {
    pool->Return(Context::Background(), mustBorrow({"a:1"}));
    pool->Close(Context::Background());
    EXPECT_TRUE(logger->Has("info pool: Closed"));
}

// --- failure reactions ---

TEST_F(PoolFixture, DatabaseUnavailableDeactivatesTheServer) {
    // One idle and one lent connection on a:1, so both reactions can be seen.
    ConnPtr idle = mustBorrow({"a:1"});
    ConnPtr lent = mustBorrow({"a:1"});
    pool->Return(Context::Background(), idle);
    // Returns no error. The router is told to invalidate a:1, its idle connection is closed at
    // once and the record is marked closing.
    EXPECT_FALSE(pool->OnVyrnaError(Context::Background(), *lent,
                                    serverFailure("Tavo.TransientError.General.DatabaseUnavailable")));
    EXPECT_EQ(router.servers, std::vector<std::string>{"a:1"});
    auto st = pool->Stats()["a:1"];
    EXPECT_EQ(st.idle, 0);
    EXPECT_TRUE(st.closing);
    // A return to a closing record closes the connection instead of keeping it idle, and the
    // emptied record is then dropped.
    pool->Return(Context::Background(), lent);
    EXPECT_TRUE(pool->Stats().empty());
    pool.reset();
    EXPECT_EQ(fake(idle)->closes, 1);
    EXPECT_EQ(fake(lent)->closes, 1);
}

TEST_F(PoolFixture, IoAndDialErrorsDeactivate) {
    ConnPtr c = mustBorrow({"a:1"});
    pool->OnIoError(Context::Background(), *c, platform::NewError("broken pipe"));
    // A dial error names an address the pool has no record of, and it still reaches the router.
    pool->OnDialError(Context::Background(), "b:1", platform::NewError("refused"));
    EXPECT_EQ(router.servers, (std::vector<std::string>{"a:1", "b:1"}));
    EXPECT_TRUE(logger->Has("Deactivating server a:1"));
    // A borrow from the server makes it active again.
    ConnPtr d = mustBorrow({"a:1"});
    EXPECT_FALSE(pool->Stats()["a:1"].closing);
    pool->Return(Context::Background(), c);
    pool->Return(Context::Background(), d);
    // Both go back to idle because the record is no longer closing; the default size of 2 fits
    // both.
    EXPECT_EQ(pool->Stats()["a:1"].idle, 2);
}

TEST_F(PoolFixture, NotALeaderDeactivatesTheWriterOfTheDatabase) {
    ConnPtr c = mustBorrow({"a:1"});
    // The writer invalidation uses the database the connection reports.
    fake(c)->database = "movies";
    // Both codes lead to the same writer invalidation, so it is recorded twice.
    for (const char* code : {"Tavo.ClientError.Cluster.NotALeader", "Tavo.ClientError.General.ForbiddenOnReadOnlyDatabase"})
        EXPECT_FALSE(pool->OnVyrnaError(Context::Background(), *c, serverFailure(code)));
    EXPECT_EQ(router.writers, (std::vector<std::string>{"movies/a:1", "movies/a:1"}));
    EXPECT_TRUE(logger->Has("Deactivating writer a:1 for database movies"));
    pool->Return(Context::Background(), c);
}

// A token manager that looks at the pool while it decides: it would deadlock if the pool held
// its server lock during the call.
class PeekingManager : public auth::TokenManager {
public:
    Pool* pool = nullptr;
    // Either an answer or an error, handed back to the pool as is.
    platform::Result<bool> answer = false;
    std::atomic<int> calls{0};
    platform::Result<auth::Token> GetAuthToken(const platform::Context&) override { return auth::Token(); }
    platform::Result<bool> HandleSecurityException(const platform::Context&, const auth::Token&,
                                                   const vyrna::db::VyrnaError&) override {
        // Stats takes the pool's lock; a pool holding its server lock across this call would hang
        // here.
        calls++;
        (void)pool->Stats();
        return answer;
    }
};

TEST_F(PoolFixture, SecurityFailures) {
    auto mgr = std::make_shared<PeekingManager>();
    mgr->pool = pool.get();
    // Every connection the fake connector makes carries mgr as its auth manager.
    connector.setup = [&](FakeConn& c) { c.currentAuth.manager = mgr; };
    ConnPtr idle = mustBorrow({"a:1"});
    ConnPtr lent = mustBorrow({"a:1"});
    ConnPtr other = mustBorrow({"b:1"});
    pool->Return(Context::Background(), idle);

    auto expired = serverFailure("Tavo.ClientError.Security.AuthorizationExpired");
    mgr->answer = true;
    // With the manager answering true, every connection of the lent one's server, idle ones
    // included, gets its auth reset, while b:1's is untouched; the error becomes retriable.
    EXPECT_FALSE(pool->OnVyrnaError(Context::Background(), *lent, expired));
    EXPECT_EQ(fake(idle)->resetAuths, 1);
    EXPECT_EQ(fake(lent)->resetAuths, 1);
    EXPECT_EQ(fake(other)->resetAuths, 0);
    EXPECT_TRUE(expired.As<vyrna::db::VyrnaError>()->IsRetriable());

    mgr->answer = platform::NewError("manager broke");
    auto unauthorized = serverFailure("Tavo.ClientError.Security.Unauthorized");
    // A manager error is what OnVyrnaError returns.
    EXPECT_EQ(pool->OnVyrnaError(Context::Background(), *lent, unauthorized).Message(), "manager broke");

    mgr->answer = false;
    auto forbidden = serverFailure("Tavo.ClientError.Security.Forbidden");
    // A false answer leaves the error not retriable, and OnVyrnaError returns no error.
    EXPECT_FALSE(pool->OnVyrnaError(Context::Background(), *lent, forbidden));
    EXPECT_FALSE(forbidden.As<vyrna::db::VyrnaError>()->IsRetriable());
    // One manager call for each security error; the syntax error never consults the manager.
    EXPECT_EQ(mgr->calls, 3);
    EXPECT_FALSE(pool->OnVyrnaError(Context::Background(), *lent, serverFailure("Tavo.ClientError.Statement.SyntaxError")));
    EXPECT_EQ(mgr->calls, 3);

    pool->Return(Context::Background(), lent);
    pool->Return(Context::Background(), other);
}

TEST_F(PoolFixture, HomeDatabaseCacheFollowsServerSideRouting) {
    // Connections made from here on report server-side routing on.
    connector.setup = [](FakeConn& c) { c.ssr = true; };
    ConnPtr a = mustBorrow({"a:1"});
    EXPECT_TRUE(cache->IsEnabled());
    connector.setup = [](FakeConn& c) { c.ssr = false; };
    ConnPtr b = mustBorrow({"a:1"});
    // A single connection without it turns the cache off.
    EXPECT_FALSE(cache->IsEnabled());
    fake(b)->alive = false;
    pool->Return(Context::Background(), b);
    EXPECT_TRUE(cache->IsEnabled()) << "the connection that reported it off is gone";
    pool->Return(Context::Background(), a);
}

// --- many borrowers at once ---

TEST_F(PoolFixture, ManyThreadsBorrowAndReturn) {
    make(2);
    // Shared by all threads: the first lending and every 37th after it mark their connection dead.
    std::atomic<int> dieEvery{0};
    const std::vector<std::string> servers{"a:1", "b:1", "c:1"};
    std::atomic<int> ok{0}, timeouts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; t++)
        threads.emplace_back([&, t] {
            // Seeded with the thread index so each thread's choices repeat; how the threads
            // interleave still varies.
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int i = 0; i < 150; i++) {
                // Deadlines of 0 to 19 ms, so with 16 threads over three two-connection servers
                // many borrows time out, some at once.
                auto [ctx, cancel] = platform::WithTimeout(Context::Background(), std::chrono::milliseconds(rng() % 20));
                auto r = pool->Borrow(ctx, names(servers), true, nullptr, kNoLiveness, idb::ReAuthToken{});
                cancel();
                if (!r.ok()) {
                    // A timeout is the only failure allowed.
                    EXPECT_TRUE(r.error().As<errorutil::PoolTimeout>()) << r.error().Message();
                    timeouts++;
                    continue;
                }
                ok++;
                auto c = fake(r.value());
                // Acquire and Release bracket the use; doubleLent is checked on every connection
                // made, once all threads are done.
                c->Acquire();
                if (rng() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
                if (dieEvery.fetch_add(1) % 37 == 0) c->alive = false;
                // CleanUp runs while other threads borrow and while this thread still holds a
                // connection.
                if (rng() % 50 == 0) pool->CleanUp(Context::Background());
                c->Release();
                pool->Return(Context::Background(), r.value());
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_GT(ok, 0);
    // Once every thread has joined, no record may keep lent connections or reservations, and none
    // may hold more than two idle.
    EXPECT_EQ(pool->QueueLength(), 0u) << "no waiter left behind";
    int idle = 0;
    for (const auto& [name, st] : pool->Stats()) {
        EXPECT_EQ(st.busy, 0) << name;
        EXPECT_EQ(st.reservations, 0) << name;
        EXPECT_LE(st.idle, 2) << name;
        idle += st.idle;
    }
    // Destroying the pool waits for its background closes before the counts are read.
    pool.reset();
    int open = 0;
    for (const auto& c : connector.Made()) {
        EXPECT_FALSE(c->doubleLent) << c->ConnId();
        EXPECT_LE(c->closes, 1) << c->ConnId();
        open += c->closes == 0 ? 1 : 0;
    }
    EXPECT_EQ(open, idle) << "every connection is either idle in the pool or closed";
}

}  // namespace
}  // namespace vyrna::internal::pool
