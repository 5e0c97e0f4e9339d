/*
 * Tests the routing-table cache against a scripted lender. Each borrow yields a fake connection
 * whose routing request is recorded as "router/database" and answered by a per-test script. A
 * fixture builds a Router over that lender, with root router root:7687 and no resolver, and its
 * helpers ask for the readers or writers of a database. The tests cover expiry by due second, one
 * refresh shared by concurrent callers (a gate holds the first request), the order in which known
 * routers, root and resolver are tried, retries on tables without readers or writers,
 * invalidation, clean-up and home-database guesses.
 */
#include "driver/internal/router/router.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "driver/db/errors.h"
#include "driver/internal/errorutil/errors.h"
#include "driver/internal/pool/fakes_test.h"
#include "driver/internal/racing/racing.h"

namespace vyrna::internal::router {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using pool::testing::FakeClock;
using pool::testing::FakeConn;
using pool::testing::RecordingLogger;
using vyrna::db::RoutingTable;

using Answer = platform::Result<std::shared_ptr<RoutingTable>>;

// Wraps a table in the shared-pointer form that the fake connection's answers take.
Answer table(RoutingTable t) { return std::make_shared<RoutingTable>(std::move(t)); }

// Builds a server failure carrying the given code. RouterFallbacks uses these to check that such
// failures either end the read at once or pass through unwrapped.
platform::Error serverFailure(const std::string& code) {
    auto e = std::make_shared<vyrna::db::VyrnaError>();
    e->Code = code;
    e->Msg = "failure";
    return platform::Error(e);
}

// Lends a fresh fake connection per borrow; each router address answers from `script`.
class FakeLender : public pool::Lender {
public:
    // Must be set before any routing request is made: calling an empty std::function throws
    // std::bad_function_call.
    std::function<Answer(const std::string& router, const std::string& database)> script;
    // Optional. When it returns an error for an address, the borrow fails before any connection
    // exists, so nothing is recorded or lent.
    std::function<platform::Error(const std::string& router)> borrowFails;

    platform::Result<pool::ConnPtr> Borrow(const Context&, const pool::ServerNames& names, bool wait, log::VornLogger*,
                                           std::chrono::nanoseconds, const idb::ReAuthToken&) override {
        // These expectations pin down how the router borrows: it waits, and it asks for one
        // address at a time. A failure here means the borrowing pattern changed.
        EXPECT_TRUE(wait);
        auto servers = names();
        EXPECT_EQ(servers.size(), 1u);
        std::string addr = servers.at(0);
        if (borrowFails)
            if (auto err = borrowFails(addr)) return err;
        // ++n_ gives each fake connection a distinct number.
        auto c = std::make_shared<FakeConn>(addr, ++n_);
        // The request is recorded under mu_ because the gated tests run callers on several
        // threads. The script is called outside the lock, so a request held by GatedRefresh does
        // not block Asked.
        c->routingTable = [this, addr](const std::string& database) {
            {
                std::lock_guard l(mu_);
                asked_.push_back(addr + "/" + database);
            }
            return script(addr, database);
        };
        // Tests compare borrowed_ with returned_ to prove that every connection lent went back to
        // the pool, including on failing reads.
        borrowed_++;
        return pool::ConnPtr(c);
    }
    void Return(const Context&, const pool::ConnPtr&) override { returned_++; }

    std::vector<std::string> Asked() {
        std::lock_guard l(mu_);
        return asked_;
    }
    int Borrowed() const { return borrowed_; }
    int Returned() const { return returned_; }

private:
    std::mutex mu_;
    std::vector<std::string> asked_;
    std::atomic<int> n_{0}, borrowed_{0}, returned_{0};
};

struct RouterFixture : ::testing::Test {
    FakeClock clock;
    FakeLender lender;
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::unique_ptr<Router> router;

    void SetUp() override {
        // The fractional start time is deliberate: 1000.7 counts as whole second 1000, so a 300 s
        // table is due at second 1300, which the expiry tests rely on.
        clock.SetUnix(1000.7);
        make();
    }
    void make() {
        // No resolver, an unbounded idleness timeout and log id "3". The region=eu context is what
        // the Created log line shows.
        router = std::make_unique<Router>("root:7687", nullptr, idb::RoutingContext{{"region", "eu"}}, lender,
                                          std::chrono::nanoseconds::max(), logger, "3");
    }
    // Passes no bookmarks function, no auth and no logger. `guess` marks the name as a
    // home-database guess, and `cb` receives the database name after this caller's refresh.
    platform::Result<std::vector<std::string>> readers(const std::string& db, const Context& ctx = Context::Background(),
                                                       bool guess = false, TableUpdatedFunc cb = nullptr) {
        return router->GetOrUpdateReaders(ctx, nullptr, DatabaseSelection{db, guess}, {}, nullptr, cb);
    }
    platform::Result<std::vector<std::string>> writers(const std::string& db) {
        return router->GetOrUpdateWriters(Context::Background(), nullptr, DatabaseSelection{db, false}, {}, nullptr,
                                          nullptr);
    }
};

// Brace order is time to live, database, routers, readers, writers, as the assertions show:
// readers yields rd1 and rd2, writers yields w1, and r1 is the first router asked.
RoutingTable cluster(const std::string& db, int64_t ttl = 300) {
    return RoutingTable{ttl, db, {"r1:7687", "r2:7687"}, {"rd1:7687", "rd2:7687"}, {"w1:7687"}};
}

TEST_F(RouterFixture, CreatedLogsItsContext) { EXPECT_TRUE(logger->Has("info router: Created {context: map[region:eu]}")); }

TEST_F(RouterFixture, TableValidUntilItsDueSecond) {
    lender.script = [](const std::string&, const std::string& db) { return table(cluster(db)); };
    auto r = readers("movies");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r.value(), (std::vector<std::string>{"rd1:7687", "rd2:7687"}));
    EXPECT_EQ(lender.Asked(), std::vector<std::string>{"root:7687/movies"});
    EXPECT_EQ(lender.Borrowed(), lender.Returned());

    // At 1299.99 the whole second is 1299, below the due second 1300, so the cached table answers.
    // At 1300.0 the due second is reached and a refresh starts at the stored table's first router.
    clock.SetUnix(1299.99);
    ASSERT_TRUE(readers("movies").ok());
    EXPECT_EQ(lender.Asked().size(), 1u) << "still valid 299.29 s later";
    clock.SetUnix(1300.0);
    ASSERT_TRUE(writers("movies").ok());
    ASSERT_EQ(lender.Asked().size(), 2u);
    EXPECT_EQ(lender.Asked()[1], "r1:7687/movies") << "the known routers are asked first";
}

// With a time to live of 0, a table fetched in second 1000 is due at 1000, which is already
// reached. Each of the three calls therefore makes its own request.
TEST_F(RouterFixture, ZeroTimeToLiveRefreshesEveryTime) {
    lender.script = [](const std::string&, const std::string& db) { return table(cluster(db, 0)); };
    for (int i = 0; i < 3; i++) ASSERT_TRUE(readers("movies").ok());
    EXPECT_EQ(lender.Asked().size(), 3u);
}

// Holds the first routing request until Release; `firstFails` makes that request fail.
struct GatedRefresh {
    // The first request waits on `gate` until `release` is set. `entered` counts all routing
    // requests, so a test can tell whether a later caller asked for itself.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> entered{0};

    void Script(FakeLender& lender, bool firstFails = false) {
        lender.script = [this, firstFails](const std::string&, const std::string& db) -> Answer {
            // Only the request that sees 0 is held; later ones answer at once.
            if (entered++ == 0) {
                gate.wait();
                if (firstFails) return platform::NewError("first fails");
            }
            return table(cluster(db));
        };
    }
    // Starts the first caller and returns once its request is held.
    template <class F>
    auto StartFirst(F f) {
        // The first caller runs on its own thread. The poll on `entered` below returns only once
        // its request is held, so the refresh is under way before other callers start.
        auto fut = std::async(std::launch::async, std::move(f));
        while (entered == 0) std::this_thread::sleep_for(1ms);
        return fut;
    }
};

TEST_F(RouterFixture, ConcurrentCallersShareOneRefresh) {
    GatedRefresh g;
    g.Script(lender);
    auto first = g.StartFirst([&] { return readers("movies"); });
    auto second = std::async(std::launch::async, [&] { return writers("movies"); });
    // The 20 ms pause lets the second caller find the refresh under way and wait on it. `entered
    // == 1` then shows that it reused the first caller's table instead of asking.
    std::this_thread::sleep_for(20ms);
    g.release.set_value();
    ASSERT_TRUE(first.get().ok());
    auto w = second.get();
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.value(), std::vector<std::string>{"w1:7687"});
    EXPECT_EQ(g.entered, 1);
}

TEST_F(RouterFixture, WaiterWhoseContextEndsGetsLockTimeout) {
    GatedRefresh g;
    g.Script(lender);
    auto first = g.StartFirst([&] { return readers("movies"); });
    // The waiter's 30 ms deadline passes while the first request is still held, so it gives up
    // with LockTimeoutError rather than the context's own error. Release comes afterwards, so the
    // first caller still succeeds.
    auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 30ms);
    auto r = readers("movies", ctx);
    cancel();
    g.release.set_value();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().As<racing::LockTimeoutError>()) << r.error().Message();
    ASSERT_TRUE(first.get().ok());
}

TEST_F(RouterFixture, FailedRefreshLetsAWaiterTryItself) {
    GatedRefresh g;
    // The held request fails once released. The waiting caller then refreshes itself, and its own
    // request (the second one) gets a table.
    g.Script(lender, true);
    auto first = g.StartFirst([&] { return readers("movies"); });
    auto second = std::async(std::launch::async, [&] { return readers("movies"); });
    std::this_thread::sleep_for(20ms);
    g.release.set_value();
    EXPECT_FALSE(first.get().ok());
    EXPECT_TRUE(second.get().ok());
}

TEST_F(RouterFixture, RouterFallbacks) {
    struct Case {
        std::string name;
        bool withResolver;
        std::function<Answer(const std::string&)> answer;
        std::vector<std::string> wantAsked;
        std::string wantErr;  // empty: success
    } cases[] = {
        {"known routers fail, root fails, no resolver: root's error",
         false,
         [](const std::string& r) -> Answer { return platform::NewError("down " + r); },
         {"r1:7687", "r2:7687", "root:7687"},
         "Unable to retrieve routing table from root:7687: down root:7687"},
        {"known routers fail, root answers",
         false,
         [](const std::string& r) -> Answer {
             if (r == "root:7687") return table(cluster("movies"));
             return platform::NewError("down");
         },
         {"r1:7687", "r2:7687", "root:7687"},
         ""},
        {"security failure stops at once",
         true,
         [](const std::string&) -> Answer { return serverFailure("Tavo.ClientError.Security.Unauthorized"); },
         {"r1:7687"},
         "VyrnaError: Tavo.ClientError.Security.Unauthorized (failure)"},
        {"root fails, resolver's address answers",
         true,
         [](const std::string& r) -> Answer {
             // custom:7687 is asked only after root fails, showing that resolver addresses come
             // last.
             if (r == "custom:7687") return table(cluster("movies"));
             return platform::NewError("down");
         },
         {"r1:7687", "r2:7687", "root:7687", "custom:7687"},
         ""},
        {"server failures stay unwrapped",
         false,
         [](const std::string&) -> Answer { return serverFailure("Tavo.TransientError.General.DatabaseUnavailable"); },
         {"r1:7687", "r2:7687", "root:7687"},
         "VyrnaError: Tavo.TransientError.General.DatabaseUnavailable (failure)"},
    };
    // Each case gets its own lender and router so request lists and stored tables do not mix. The
    // shared logger collects lines from all cases and is checked after the loop.
    for (const auto& c : cases) {
        FakeLender l;
        std::function<std::vector<std::string>()> res;
        if (c.withResolver) res = [] { return std::vector<std::string>{"custom:7687"}; };
        // `res` stays empty unless `withResolver` is set, and then no custom routers are asked.
        Router rt("root:7687", res, {}, l, std::chrono::nanoseconds::max(), logger, "3");
        auto read = [&] {
            return rt.GetOrUpdateReaders(Context::Background(), nullptr, DatabaseSelection{"movies", false}, {},
                                         nullptr, nullptr);
        };
        // A known, expired table whose routers are r1 and r2.
        l.script = [](const std::string&, const std::string& db) { return table(cluster(db)); };
        // The first read stores a table with routers r1 and r2. Invalidate expires it without
        // dropping it, so the next refresh asks r1 and r2 before root.
        ASSERT_TRUE(read().ok());
        rt.Invalidate("movies");
        size_t before = l.Asked().size();
        // Captures `c` by reference, which holds because read() runs within this iteration.
        l.script = [&](const std::string& r, const std::string&) { return c.answer(r); };
        auto got = read();
        auto asked = l.Asked();
        std::vector<std::string> routers;
        // Only the router part of requests made after `before` is compared; for example,
        // "r2:7687/movies" becomes "r2:7687".
        for (size_t i = before; i < asked.size(); i++) routers.push_back(asked[i].substr(0, asked[i].find('/')));
        EXPECT_EQ(routers, c.wantAsked) << c.name;
        if (c.wantErr.empty()) {
            EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
        } else {
            EXPECT_EQ(got.error().Message(), c.wantErr) << c.name;
        }
        EXPECT_EQ(l.Borrowed(), l.Returned()) << c.name;
    }
    // Different cases log these lines, so they are checked once, on the shared logger.
    EXPECT_TRUE(logger->Has("Reading routing table for 'movies' from custom routers: [custom:7687]"));
    EXPECT_TRUE(logger->Has("Reading routing table for 'movies' from previously known routers: [r1:7687 r2:7687]"));
    EXPECT_TRUE(logger->Has("Reading routing table from initial router: root:7687"));
}

TEST_F(RouterFixture, BorrowFailureAfterTheContextEndedStopsTheRead) {
    auto [ctx, cancel] = platform::WithCancel(Context::Background());
    // The borrow cancels the context and fails in the same call. The result names root:7687 but
    // carries Canceled rather than "pool timeout".
    lender.borrowFails = [&, cancel = cancel](const std::string&) {
        cancel();
        return platform::NewError("pool timeout");
    };
    auto r = readers("movies", ctx);
    ASSERT_FALSE(r.ok());
    auto* rt = r.error().As<errorutil::ReadRoutingTableError>();
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->Server, "root:7687");
    EXPECT_EQ(rt->Err, platform::Canceled());
}

TEST_F(RouterFixture, NoReadersIsRetriedThenFails) {
    std::vector<std::chrono::nanoseconds> pauses;
    // The replaced pause records durations and returns no error, so the test never waits. Tracing
    // it: 100 requests with 99 pauses between them, the first pause 100 ms, ending in root's "no
    // readers" error.
    router->sleep = [&](const Context&, std::chrono::nanoseconds d) {
        pauses.push_back(d);
        return platform::Error();
    };
    lender.script = [](const std::string&, const std::string& db) {
        auto t = cluster(db);
        t.Readers.clear();
        return table(t);
    };
    auto r = readers("movies");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "Unable to retrieve routing table from root:7687: no readers");
    EXPECT_EQ(pauses.size(), 99u);
    EXPECT_EQ(pauses.at(0), 100ms);
    EXPECT_EQ(lender.Asked().size(), 100u);
    EXPECT_TRUE(logger->Has("Invalidating routing table, no readers"));
}

// Here the pause is not replaced. The 250 ms deadline must end the wait with DeadlineExceeded well
// before the retries could run out.
TEST_F(RouterFixture, NoWritersWaitEndsWithTheContext) {
    lender.script = [](const std::string&, const std::string& db) {
        auto t = cluster(db);
        t.Writers.clear();
        return table(t);
    };
    auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 250ms);
    auto t0 = std::chrono::steady_clock::now();
    auto r = router->GetOrUpdateWriters(ctx, nullptr, DatabaseSelection{"movies", false}, {}, nullptr, nullptr);
    auto took = std::chrono::steady_clock::now() - t0;
    cancel();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), platform::DeadlineExceeded());
    EXPECT_LT(took, 2s) << "the pause must not run on to the 100th attempt";
}

TEST_F(RouterFixture, InvalidationsChangeTheStoredTableOnly) {
    lender.script = [](const std::string&, const std::string& db) {
        // Reader x appears twice and x is also a writer, so the test shows how removing a server
        // treats duplicates and both lists.
        return table(RoutingTable{300, db, {"r1:7687"}, {"x:7687", "y:7687", "x:7687"}, {"x:7687", "w:7687"}});
    };
    auto held = readers("movies");
    ASSERT_TRUE(held.ok());
    router->InvalidateServer("x:7687");
    auto t = router->StoredTable("movies");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Readers, (std::vector<std::string>{"y:7687", "x:7687"})) << "only the first occurrence goes";
    EXPECT_EQ(t->Writers, std::vector<std::string>{"w:7687"});
    // `held` was copied out before the invalidation and keeps all three readers.
    EXPECT_EQ(held.value().size(), 3u) << "a list handed out is a snapshot";
    router->InvalidateWriter("movies", "w:7687");
    // For a database without a stored table, the call leaves the stored tables of other databases
    // unchanged.
    router->InvalidateWriter("other", "w:7687");
    EXPECT_TRUE(router->StoredTable("movies")->Writers.empty());
}

// A 10 s table fetched in second 1000 is due at 1010. CleanUp keeps "b" throughout second 1010 and
// drops it at 1011.0, while the invalidated "a" goes at the first clean-up.
TEST_F(RouterFixture, CleanUpDropsExpiredTables) {
    lender.script = [](const std::string&, const std::string& db) { return table(cluster(db, 10)); };
    ASSERT_TRUE(readers("a").ok());
    ASSERT_TRUE(readers("b").ok());
    router->Invalidate("a");
    router->CleanUp();
    EXPECT_FALSE(router->StoredTable("a"));
    EXPECT_TRUE(router->StoredTable("b"));
    clock.SetUnix(1010.5);  // due second 1010 has begun but not passed
    router->CleanUp();
    EXPECT_TRUE(router->StoredTable("b"));
    clock.SetUnix(1011.0);
    router->CleanUp();
    EXPECT_FALSE(router->StoredTable("b"));
}

// A guess sends the request with an empty database name. The table is stored under the name the
// server returned, and the callback receives that name too.
TEST_F(RouterFixture, HomeDatabaseGuessIsStoredUnderTheServersName) {
    lender.script = [](const std::string&, const std::string& db) { return table(cluster(db.empty() ? "home" : db)); };
    std::string updated;
    auto r = readers("guess", Context::Background(), true, [&](const std::string& name) { updated = name; });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(lender.Asked(), std::vector<std::string>{"root:7687/"}) << "a guess asks for the home database";
    EXPECT_EQ(updated, "home");
    EXPECT_TRUE(router->StoredTable("home"));
    EXPECT_FALSE(router->StoredTable("guess"));
}

// The name comes from the returned table, which is also stored. The later readers("neo") is
// therefore answered from the cache without a second request.
TEST_F(RouterFixture, NameOfDefaultDatabase) {
    lender.script = [](const std::string&, const std::string&) { return table(cluster("neo")); };
    auto name = router->GetNameOfDefaultDatabase(Context::Background(), {"bm"}, "alice", {}, nullptr);
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(name.value(), "neo");
    EXPECT_TRUE(router->StoredTable("neo"));
    ASSERT_TRUE(readers("neo").ok());
    EXPECT_EQ(lender.Asked().size(), 1u);
}

// With no routers, ReadTable returns no table and its own error. The lender's "unused" message
// never appears, showing that nothing was borrowed.
TEST(RouterReadTable, EmptyRouterList) {
    class NoLender : public pool::Lender {
    public:
        platform::Result<pool::ConnPtr> Borrow(const Context&, const pool::ServerNames&, bool, log::VornLogger*,
                                               std::chrono::nanoseconds, const idb::ReAuthToken&) override {
            return platform::NewError("unused");
        }
        void Return(const Context&, const pool::ConnPtr&) override {}
    } none;
    auto r = ReadTable(Context::Background(), none, {}, {}, 0ns, {}, "", "", {}, nullptr);
    EXPECT_FALSE(r.table);
    EXPECT_EQ(r.err.Message(), "Unable to retrieve routing table, no router provided");
}

}  // namespace
}  // namespace vyrna::internal::router
