/*
 * Drives SessionImpl against a fake pool, a fake router and fake connections, and checks the
 * results and side effects of each call. Fake connections log the protocol messages they receive,
 * and the pool records each borrow, each connection handed back and each clean-up. The tests check
 * transaction flow, bookmarks, retry and back-off, telemetry, timeouts, closing, home-database
 * resolution and caching, and acquisition waiting. Fixture queues connections with Lend before or
 * after Open; the pool hands them out in that order, one per borrow.
 */
#include "driver/session.h"

#include <gtest/gtest.h>

#include "driver/db/errors.h"
#include "driver/internal/errorutil/errors.h"
#include "driver/internal/testutil/fakepool.h"
#include "driver/internal/testutil/recordlog.h"
#include "driver/session_impl.h"

namespace vyrna {
namespace {

using namespace std::chrono_literals;
using internal::testutil::FakeConnection;
using internal::testutil::FakePool;
using internal::testutil::FakeRouter;
using internal::testutil::FakeStream;
using internal::testutil::FakeV3Connection;
using internal::testutil::RecordingLogger;

// Builds a server error whose message renders as "VyrnaError: <code> (boom)". The retry logic
// judges the error by its code.
platform::Error ServerFailure(const std::string& code) {
    auto e = std::make_shared<db::VyrnaError>();
    e->Code = code;
    e->Msg = "boom";
    return platform::Error(e);
}

const platform::Context kBg = platform::Context::Background();

struct Fixture {
    // A fresh copy of the defaults for each fixture, so a test can change fields such as
    // TelemetryDisabled without affecting other tests.
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>(config::DefaultConfig());
    std::shared_ptr<FakePool> pool = std::make_shared<FakePool>();
    std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>();
    std::shared_ptr<internal::homedb::Cache> cache = internal::homedb::NewCache(1000).value();
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
    std::vector<std::chrono::nanoseconds> sleeps;

    std::shared_ptr<SessionImpl> Open(SessionConfig sc = {}) {
        // Passes an empty auth token. With no impersonated user, the tests find the home-database
        // guess under the cache key "DEFAULT".
        auto s = SessionImpl::New(kBg, {cfg, router, pool, cache, log}, {}, sc);
        // Records each retry delay and returns at once, so tests can check back-off without
        // actually waiting.
        s->sleep = [this](const platform::Context&, std::chrono::nanoseconds d) {
            sleeps.push_back(d);
            return platform::Error();
        };
        return s;
    }
    // Queues a fake connection for the next borrow and returns it, so the test can script its
    // replies and read its log afterwards.
    std::shared_ptr<FakeConnection> Lend() {
        auto c = std::make_shared<FakeConnection>();
        pool->lend.push_back(ConnPtr(c));
        return c;
    }
};

// A work function that runs one statement and collects it.
ManagedTransactionWork RunAndCollect(const std::string& korvex, int* calls = nullptr) {
    // Captures by value so the work stays valid after this function returns. Each call counts one
    // attempt and gives the number of records collected as a size_t.
    return [=](ManagedTransaction& tx) -> platform::Result<std::any> {
        if (calls) ++*calls;
        auto res = tx.Run(kBg, korvex);
        if (!res.ok()) return res.error();
        auto recs = (*res)->Collect(kBg);
        if (!recs.ok()) return recs.error();
        return std::any(recs->size());
    };
}

TEST(SessionTest, ManagedTransactionRunsBeginWorkCommitAndCarriesBookmarks) {
    Fixture f;
    // The empty texts are dropped, so only "b1" reaches BEGIN.
    auto s = f.Open({.Bookmarks = {"", "b1", ""}, .DatabaseName = "movies"});
    auto c1 = f.Lend();
    c1->bookmarkAfterCommit = "b2";
    FakeStream rows;
    rows.keys = {"n"};
    rows.rows = {{dbtype::Value(int64_t(1))}, {dbtype::Value(int64_t(2))}};
    c1->runs.push_back(rows);
    auto v = s->ExecuteWrite(kBg, RunAndCollect("MATCH (n) RETURN n"));
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(std::any_cast<size_t>(*v), 2u);
    // SELECT comes first because a database name is set. RESET follows the commit before the
    // connection goes back to the pool.
    EXPECT_EQ(c1->log, (std::vector<std::string>{"SELECT movies", "TELEMETRY 0", "BEGIN sync", "RUNTX MATCH (n) RETURN n",
                                                 "COMMIT", "RESET"}));
    EXPECT_EQ(c1->txConfigs.at(0).Bookmarks, std::vector<std::string>{"b1"});
    EXPECT_EQ(c1->txConfigs.at(0).Mode, cdb::WriteMode);
    EXPECT_EQ(f.pool->borrows.at(0).servers, std::vector<std::string>{"writer:7687"});
    EXPECT_EQ(f.pool->returned.size(), 1u);
    // The commit's bookmark replaces the initial one instead of being appended to it.
    EXPECT_EQ(s->LastBookmarks(), std::vector<std::string>{"b2"});

    auto c2 = f.Lend();
    ASSERT_TRUE(s->ExecuteRead(kBg, RunAndCollect("RETURN 1")).ok());
    EXPECT_EQ(c2->txConfigs.at(0).Bookmarks, std::vector<std::string>{"b2"});
    EXPECT_EQ(c2->txConfigs.at(0).Mode, cdb::ReadMode);
    // The fake router answers with different addresses for readers and writers. This shows
    // ExecuteRead borrows with read mode even though the session's default mode is Write.
    EXPECT_EQ(f.pool->borrows.at(1).servers, std::vector<std::string>{"reader:7687"});
    EXPECT_TRUE(s->Close(kBg).ok());
}

// Each failure must end after a single borrow, with no back-off sleep and no ROLLBACK, and must be
// logged as a session error.
TEST(SessionTest, FailuresThatAreNotRetriedAreAttemptedOnce) {
    struct Case {
        std::string name;
        std::function<void(Fixture&)> script;
        std::string want;
    } cases[] = {
        {"work fails with a client error",
         [](Fixture& f) { f.Lend()->runs.push_back(ServerFailure("Tavo.ClientError.Statement.SyntaxError")); },
         "VyrnaError: Tavo.ClientError.Statement.SyntaxError (boom)"},
        {"pool time-out",
         [](Fixture& f) {
             f.pool->lend.push_back(platform::MakeError<internal::errorutil::PoolTimeout>(
                 platform::DeadlineExceeded(), std::vector<std::string>{"writer:7687"}));
         },
         "ConnectivityError: Timeout while waiting for connection to any of [[writer:7687]]: context deadline exceeded"},
        {"commit on a connection that died",
         [](Fixture& f) {
             auto c = f.Lend();
             // The commit fails with EOF and the connection then counts as dead. A lost connection
             // during commit is not retried, because the commit may already have taken effect.
             c->commitErrors.push_back(internal::errorutil::EndOfStream());
             c->dieOnCommitFailure = true;
         },
         "ConnectivityError: Connection lost during commit: EOF"},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.script(f);
        auto s = f.Open({.DatabaseName = "db"});
        int calls = 0;
        auto v = s->ExecuteWrite(kBg, RunAndCollect("CREATE ()", &calls));
        ASSERT_FALSE(v.ok()) << c.name;
        EXPECT_EQ(v.error().Message(), c.want) << c.name;
        EXPECT_EQ(f.pool->borrows.size(), 1u) << c.name;
        EXPECT_TRUE(f.sleeps.empty()) << c.name;
        EXPECT_TRUE(f.log->Has("error session: " + c.want)) << c.name;
        for (const auto& conn : f.pool->returned) {
            auto* fc = dynamic_cast<FakeConnection*>(conn.get());
            for (const auto& entry : fc->log) EXPECT_NE(entry, "ROLLBACK") << c.name;
        }
        // The pool time-out never gives out a connection, so one fewer is handed back than was
        // borrowed.
        EXPECT_EQ(f.pool->returned.size(), f.pool->borrows.size() - (c.name == "pool time-out" ? 1 : 0)) << c.name;
    }
}

TEST(SessionTest, LeaderSwitchIsRetriedWithBackoffAndTelemetryReportedOnce) {
    Fixture f;
    auto first = f.Lend();
    // NotALeader at commit is retried even though its code is a client error. The second queued
    // connection serves the retry.
    first->commitErrors.push_back(ServerFailure("Tavo.ClientError.Cluster.NotALeader"));
    auto second = f.Lend();
    auto s = f.Open({.DatabaseName = "db"});
    int calls = 0;
    auto v = s->ExecuteWrite(kBg, RunAndCollect("CREATE ()", &calls));
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(f.sleeps.size(), 1u);
    EXPECT_GE(f.sleeps[0], 1800ms);
    EXPECT_LT(f.sleeps[0], 2200ms);
    auto count = [](const std::vector<std::string>& log, const std::string& e) { return std::count(log.begin(), log.end(), e); };
    // Counted across both connections: exactly one report for the managed transaction as a whole.
    EXPECT_EQ(count(first->log, "TELEMETRY 0") + count(second->log, "TELEMETRY 0"), 1);
    EXPECT_EQ(f.pool->returned.size(), 2u);
}

TEST(SessionTest, TelemetryDisabledSendsNoReport) {
    Fixture f;
    f.cfg->TelemetryDisabled = true;
    auto c = f.Lend();
    auto s = f.Open({.DatabaseName = "db"});
    ASSERT_TRUE(s->ExecuteRead(kBg, RunAndCollect("RETURN 1")).ok());
    auto r = s->Run(kBg, "RETURN 2");
    ASSERT_TRUE(r.ok());
    // rfind with position 0 checks whether the entry starts with TELEMETRY.
    for (const auto& e : c->log) EXPECT_EQ(e.rfind("TELEMETRY", 0), std::string::npos) << e;
}

TEST(SessionTest, NegativeTimeoutIsRefusedBeforeBorrowing) {
    Fixture f;
    auto s = f.Open({.DatabaseName = "db"});
    // All three entry points reject a negative timeout before any borrow. A zero timeout passes
    // the check.
    std::vector<TransactionConfigurer> negative{[](TransactionConfig& c) { c.Timeout = -1ns; }};
    const std::string want = "Negative transaction timeouts are not allowed. Given: -1";
    EXPECT_EQ(s->ExecuteRead(kBg, RunAndCollect("RETURN 1"), negative).error().Message(), want);
    EXPECT_EQ(s->ExecuteWrite(kBg, RunAndCollect("RETURN 1"), negative).error().Message(), want);
    EXPECT_EQ(s->Run(kBg, "RETURN 1", {}, negative).error().Message(), want);
    EXPECT_TRUE(f.pool->borrows.empty());
    std::vector<TransactionConfigurer> zero{[](TransactionConfig& c) { c.Timeout = 0ns; }};
    EXPECT_TRUE(s->ExecuteRead(kBg, RunAndCollect("RETURN 1"), zero).ok());
}

TEST(SessionTest, AutoCommitResultIsBufferedBeforeTheNextTransaction) {
    Fixture f;
    auto c1 = f.Lend();
    FakeStream s1;
    s1.rows = {{dbtype::Value(int64_t(1))}};
    s1.summary->Bookmark = "after-run";
    c1->runs.push_back(s1);
    auto s = f.Open({.DatabaseName = "db"});
    auto r = s->Run(kBg, "RETURN 1");
    ASSERT_TRUE(r.ok());
    // An auto-commit statement sends RUN directly, with no BEGIN. It reports TELEMETRY 2, where
    // the managed transactions in these tests report 0.
    EXPECT_EQ(c1->log, (std::vector<std::string>{"SELECT db", "TELEMETRY 2", "RUN RETURN 1"}));
    EXPECT_TRUE(f.pool->returned.empty());  // still lent until the next operation

    auto c2 = f.Lend();
    ASSERT_TRUE(s->ExecuteRead(kBg, RunAndCollect("RETURN 2")).ok());
    // The next transaction first buffers the pending result, which lands just after "RUN RETURN 1"
    // in the log, and only then hands the connection back.
    EXPECT_EQ(c1->log.at(3), "BUFFER");
    ASSERT_GE(f.pool->returned.size(), 1u);
    EXPECT_EQ(f.pool->returned[0], ConnPtr(c1));
    EXPECT_EQ(f.pool->borrows.size(), 2u);
}

TEST(SessionTest, ConsumedAutoCommitResultUpdatesBookmarks) {
    Fixture f;
    auto c1 = f.Lend();
    FakeStream s1;
    s1.summary->Bookmark = "after-run";
    c1->runs.push_back(s1);
    auto s = f.Open({.DatabaseName = "db"});
    auto r = s->Run(kBg, "CREATE ()");
    ASSERT_TRUE(r.ok());
    // Consuming the result updates the session's bookmarks through the shared SessionBookmarks,
    // without any further call on the session.
    ASSERT_TRUE((*r)->Consume(kBg).ok());
    EXPECT_EQ(s->LastBookmarks(), std::vector<std::string>{"after-run"});
    EXPECT_TRUE(s->Close(kBg).ok());
    EXPECT_EQ(f.pool->returned.size(), 1u);
    EXPECT_EQ(f.pool->cleanUps, 1);
    EXPECT_EQ(f.router->cleanUps, 1);
}

TEST(SessionTest, ClosedSessionRefusesWork) {
    Fixture f;
    auto s = f.Open();
    EXPECT_TRUE(s->Close(kBg).ok());
    // The second Close succeeds but does no work, as the single pool clean-up below shows.
    EXPECT_TRUE(s->Close(kBg).ok());
    EXPECT_EQ(s->ExecuteRead(kBg, RunAndCollect("RETURN 1")).error().Message(), "Operation attempted on a closed session");
    EXPECT_EQ(s->Run(kBg, "RETURN 1").error().Message(), "Operation attempted on a closed session");
    EXPECT_EQ(f.pool->cleanUps, 1);
}

// A manager whose reads succeed and whose updates always fail.
class FailingUpdates : public BookmarkManager {
public:
    platform::Result<std::vector<std::string>> GetBookmarks(const platform::Context&) override {
        return std::vector<std::string>{"shared"};
    }
    platform::Error UpdateBookmarks(const platform::Context&, const std::vector<std::string>&,
                                    const std::vector<std::string>&) override {
        return platform::NewError("store is read-only");
    }
};

TEST(SessionTest, BookmarkManagerFailureAfterCommitOnlyWarns) {
    Fixture f;
    auto c = f.Lend();
    auto s = f.Open({.Bookmarks = {"own"}, .DatabaseName = "db", .BookmarkManager = std::make_shared<FailingUpdates>()});
    auto v = s->ExecuteWrite(kBg, RunAndCollect("CREATE ()"));
    ASSERT_TRUE(v.ok()) << v.error().Message();
    // The session's own bookmarks come before the manager's.
    EXPECT_EQ(c->txConfigs.at(0).Bookmarks, (std::vector<std::string>{"own", "shared"}));
    // The failed update leaves the own bookmarks unchanged and only logs a warning. The work still
    // succeeds.
    EXPECT_EQ(s->LastBookmarks(), std::vector<std::string>{"own"});
    EXPECT_TRUE(f.log->Has("warn session: could not retrieve bookmarks after successful commit: store is read-only\n"
                           "the results of this transaction may not be visible to subsequent operations"));
}

TEST(SessionTest, HomeDatabaseIsResolvedOnceAndCached) {
    Fixture f;
    f.router->homeDatabase = "neo";
    auto s = f.Open();
    auto c1 = f.Lend();
    ASSERT_TRUE(s->ExecuteRead(kBg, RunAndCollect("RETURN 1")).ok());
    EXPECT_TRUE(f.log->Has("debug session: No valid cached home database guess available, resolving home database"));
    EXPECT_TRUE(f.log->Has("debug session: Resolved home database, uses db 'neo'"));
    EXPECT_EQ(c1->log.at(0), "SELECT neo");
    ASSERT_TRUE(s->ExecuteRead(kBg, RunAndCollect("RETURN 1")).ok());
    // The second transaction reuses the pinned home database instead of asking the router again.
    EXPECT_EQ(f.router->defaultDbCalls, 1);
    EXPECT_EQ(f.router->selections.back().Name, "neo");

    // The next session of the same user starts from the cached guess.
    f.cache->SetEnabled(true);
    auto s2 = f.Open();
    EXPECT_TRUE(f.log->Has("debug session: Home database guess retrieved from cache: 'neo'"));
    auto ssr = f.Lend();
    // This connection does server-side routing and reports "neo" as its database, which confirms
    // the guess without a router call.
    ssr->ssr = true;
    ssr->pinDatabase = "neo";
    ASSERT_TRUE(s2->ExecuteRead(kBg, RunAndCollect("RETURN 1")).ok());
    EXPECT_EQ(f.router->defaultDbCalls, 1);
    // Selections 0 and 1 belong to the first session. Index 2 is the second session's first
    // selection, which is made using the guess.
    EXPECT_TRUE(f.router->selections.at(2).IsHomeDbGuess);
    EXPECT_EQ(s2->DatabaseName(), "neo");
}

TEST(SessionTest, GuessOnAConnectionWithoutServerSideRoutingFallsBack) {
    Fixture f;
    f.cache->SetEnabled(true);
    // Seeds the guess under the key the fixture's sessions compute for themselves.
    f.cache->Set("DEFAULT", "guessed");
    f.router->homeDatabase = "real";
    auto s = f.Open();
    auto noSsr = f.Lend();
    auto second = f.Lend();
    ASSERT_TRUE(s->ExecuteWrite(kBg, RunAndCollect("RETURN 1")).ok());
    EXPECT_TRUE(f.log->Has("debug session: Connection without SSR enabled was acquired using home database guess 'guessed', "
                           "falling back to resolving as normal"));
    // The connection without server-side routing is handed back first. The second connection then
    // serves the resolved database.
    EXPECT_EQ(f.pool->returned.at(0), ConnPtr(noSsr));
    EXPECT_EQ(f.router->defaultDbCalls, 1);
    EXPECT_EQ(second->log.at(0), "SELECT real");
    EXPECT_EQ(s->DatabaseName(), "real");
    // The wrong guess in the cache is overwritten with the resolved name.
    EXPECT_EQ(f.cache->Get("DEFAULT").first, "real");
}

TEST(SessionTest, DirectRouterPinsTheEmptyHomeDatabase) {
    Fixture f;
    auto direct = std::make_shared<DirectRouter>("db:7687");
    auto s = SessionImpl::New(kBg, {f.cfg, direct, f.pool, f.cache, f.log}, {}, {});
    auto c = f.Lend();
    ASSERT_TRUE(s->ExecuteRead(kBg, RunAndCollect("RETURN 1")).ok());
    EXPECT_TRUE(f.log->Has("debug session: Resolved home database, uses db ''"));
    // The resolved home database is empty, so no SELECT is sent and telemetry is the first
    // message.
    EXPECT_EQ(c->log.at(0), "TELEMETRY 0");  // no database selected
    EXPECT_EQ(f.pool->borrows.at(0).servers, std::vector<std::string>{"db:7687"});
    auto lines = f.log->Lines().size();
    ASSERT_TRUE(s->ExecuteRead(kBg, RunAndCollect("RETURN 1")).ok());
    // Only the log lines written after the first transaction are checked, to show that the second
    // transaction does not resolve the home database again.
    for (size_t i = lines; i < f.log->Lines().size(); i++)
        EXPECT_EQ(f.log->Lines()[i].find("resolving home database"), std::string::npos);
}

TEST(SessionTest, AcquisitionTimeoutDecidesWaiting) {
    struct Case {
        std::chrono::nanoseconds timeout;
        bool wantWait, wantDeadline;
    } cases[] = {{0ns, false, false}, {60s, true, true}, {-1ns, true, false}};
    for (const auto& c : cases) {
        Fixture f;
        f.cfg->ConnectionAcquisitionTimeout = c.timeout;
        auto s = f.Open({.DatabaseName = "db"});
        ASSERT_TRUE(s->ExecuteRead(kBg, RunAndCollect("RETURN 1")).ok());
        EXPECT_EQ(f.pool->borrows.at(0).wait, c.wantWait) << c.timeout.count();
        EXPECT_EQ(f.pool->borrows.at(0).hadDeadline, c.wantDeadline) << c.timeout.count();
    }
}

TEST(SessionTest, DatabaseOnAProtocol3ConnectionIsNotSupported) {
    Fixture f;
    auto v3 = std::make_shared<FakeV3Connection>("old:7687");
    f.pool->lend.push_back(ConnPtr(v3));
    auto s = f.Open({.DatabaseName = "db"});
    auto r = s->Run(kBg, "RETURN 1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "feature not supported: Server old:7687 does not support: multi-database (requires at least server v4)");
    // The error is a usage error, so it is not retried, and the connection is still handed back.
    EXPECT_NE(r.error().As<internal::errorutil::UsageError>(), nullptr);
    EXPECT_EQ(f.pool->returned.at(0), ConnPtr(v3));

    f.pool->lend.push_back(ConnPtr(std::make_shared<FakeV3Connection>("old:7687")));
    int calls = 0;
    EXPECT_FALSE(s->ExecuteRead(kBg, RunAndCollect("RETURN 1", &calls)).ok());
    // The work never runs, because the failure happens while the connection is being prepared.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(f.pool->borrows.size(), 2u);  // not retried
}

TEST(SessionTest, DeadlineBoundsTheWholeManagedTransaction) {
    Fixture f;
    // Enough transient failures that retries would go on far beyond the 100ms deadline.
    for (int i = 0; i < 50; i++) f.Lend()->runs.push_back(ServerFailure("Tavo.TransientError.General.Busy"));
    auto s = f.Open({.DatabaseName = "db"});
    // Each retry wait takes 20ms of real time but stops early if the context ends, so the deadline
    // cuts the retry loop short.
    s->sleep = [](const platform::Context& ctx, std::chrono::nanoseconds) { return platform::SleepContext(ctx, 20ms); };
    auto [ctx, cancel] = platform::WithTimeout(kBg, 100ms);
    auto begin = platform::Clock::now();
    auto v = s->ExecuteWrite(ctx, RunAndCollect("CREATE ()"));
    cancel();
    ASSERT_FALSE(v.ok());
    // A generous bound: it only shows the loop stopped at the deadline instead of using up all 50
    // connections.
    EXPECT_LT(platform::Clock::now() - begin, 5s);
    EXPECT_NE(v.error().Message().find("context deadline exceeded"), std::string::npos) << v.error().Message();
}

}  // namespace
}  // namespace vyrna
