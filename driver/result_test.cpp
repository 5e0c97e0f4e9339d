/*
 * Tests the result cursor and the summary accessors against a fake connection that replays
 * scripted streams. A Fixture pushes one FakeStream into the fake, opens it through the fake's Run
 * and wraps the returned stream in a ResultImpl whose hook counts its runs, so each test can check
 * how often the after-consumption hook fired. The summary tests build db::Summary values by hand
 * to check counter fallbacks, statement-type text and how long plan wrappers keep their tree
 * alive.
 */
#include "driver/result.h"

#include <gtest/gtest.h>

#include "driver/internal/errorutil/errors.h"
#include "driver/internal/testutil/fakeconn.h"
#include "driver/result_impl.h"

namespace vyrna {
namespace {

using internal::testutil::FakeConnection;
using internal::testutil::FakeStream;

// The hook captures this, so a Fixture must outlive every result it started; tx is shared by all
// of them.
struct Fixture {
    std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
    std::shared_ptr<TransactionState> tx = std::make_shared<TransactionState>();
    int hookRuns = 0;

    std::shared_ptr<ResultImpl> Start(FakeStream s, bool hook = true) {
        // The scripted stream is put into the fake's runs list before Run is called, so Run has a
        // stream to hand out.
        conn->runs.push_back(std::move(s));
        auto stream = conn->Run(platform::Context::Background(), {"RETURN 1", {}, 0}, {});
        EXPECT_TRUE(stream.ok());
        return std::make_shared<ResultImpl>(conn, stream.value(), "RETURN 1", dbtype::Map{}, tx,
                                            hook ? std::function<void()>([this] { hookRuns++; }) : nullptr);
    }
};

// The first column of each row is its index as an int64 and the second the text 'v', so tests
// check order by reading Values[0].
FakeStream Rows(int n) {
    FakeStream s;
    s.keys = {"x", "y"};
    for (int i = 0; i < n; i++) s.rows.push_back({dbtype::Value(int64_t(i)), dbtype::Value("v")});
    return s;
}

TEST(ResultTest, CollectGivesAllRowsThenNothing) {
    Fixture f;
    auto r = f.Start(Rows(3));
    EXPECT_EQ(r->Keys().value(), (std::vector<std::string>{"x", "y"}));
    auto recs = r->Collect(platform::Context::Background());
    ASSERT_TRUE(recs.ok());
    ASSERT_EQ(recs->size(), 3u);
    // The third record holds 2, showing records arrive in stream order.
    EXPECT_EQ(*(*recs)[2].Values[0].Get<int64_t>(), 2);
    EXPECT_EQ((*recs)[1].keys(), (std::vector<std::string>{"x", "y"}));
    // Collect read to the end, so the hook ran exactly once and the cursor reports closed.
    EXPECT_EQ(f.hookRuns, 1);
    EXPECT_FALSE(r->IsOpen());

    // A second Collect and a Consume after the end return success without running the hook again:
    // hookRuns stays 1.
    auto again = r->Collect(platform::Context::Background());
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->empty());
    EXPECT_TRUE(r->Consume(platform::Context::Background()).ok());
    EXPECT_EQ(f.hookRuns, 1);
    EXPECT_TRUE(r->Err().ok());
}

TEST(ResultTest, EmptyStreamRunsTheHookOnce) {
    Fixture f;
    auto r = f.Start(Rows(0));
    // With no rows the first step brings no record but the summary, so Collect breaks at once and
    // still runs the hook.
    auto recs = r->Collect(platform::Context::Background());
    ASSERT_TRUE(recs.ok());
    EXPECT_TRUE(recs->empty());
    EXPECT_EQ(f.hookRuns, 1);
}

TEST(ResultTest, CollectAfterConsumeIsEmpty) {
    Fixture f;
    auto r = f.Start(Rows(5));
    // Consume drains all five rows without returning them, so the later Collect sees the summary
    // and gives an empty list.
    ASSERT_TRUE(r->Consume(platform::Context::Background()).ok());
    EXPECT_EQ(f.hookRuns, 1);
    auto recs = r->Collect(platform::Context::Background());
    ASSERT_TRUE(recs.ok());
    EXPECT_TRUE(recs->empty());
}

TEST(ResultTest, FailureWhileStreamingStaysWithTheCursor) {
    Fixture f;
    std::vector<std::string> seen;
    f.tx->resultErrorHandlers.push_back([&](const platform::Error& e) { seen.push_back(e.Message()); });
    FakeStream s = Rows(2);
    // The scripted stream fails with an end-of-stream error; Collect returns that error, not the
    // rows read before it.
    s.failure = internal::errorutil::EndOfStream();
    auto r = f.Start(s);
    auto recs = r->Collect(platform::Context::Background());
    ASSERT_FALSE(recs.ok());
    // Err and the returned error carry the 'ConnectivityError: ' prefix, while the transaction
    // handler below receives the bare message 'EOF'.
    EXPECT_EQ(recs.error().Message(), "ConnectivityError: EOF");
    EXPECT_EQ(r->Err().Message(), "ConnectivityError: EOF");
    EXPECT_EQ(r->Consume(platform::Context::Background()).error().Message(), "ConnectivityError: EOF");
    EXPECT_EQ(seen, std::vector<std::string>{"EOF"});
    // The stream never ended normally, so the hook never ran.
    EXPECT_EQ(f.hookRuns, 0);
}

TEST(ResultTest, NextWalksTheRecords) {
    Fixture f;
    // Started without a hook, to show the cursor works when afterConsumptionHook_ is null.
    auto r = f.Start(Rows(2), false);
    int n = 0;
    while (r->Next(platform::Context::Background())) {
        ASSERT_NE(r->Record(), nullptr);
        EXPECT_EQ(*r->Record()->Values[0].Get<int64_t>(), n++);
    }
    EXPECT_EQ(n, 2);
    // Once Next has returned false, the current record is cleared.
    EXPECT_EQ(r->Record(), nullptr);
    EXPECT_TRUE(r->Err().ok());
}

TEST(ResultTest, FailedTransactionInvalidatesTheResult) {
    Fixture f;
    auto r = f.Start(Rows(2));
    // Calls the handler directly, as the transaction state does when the transaction fails.
    r->ErrorHandler(platform::NewError("tx failed"));
    EXPECT_EQ(r->Err().Message(), "result failed due to invalid transaction");
    // Collect returns the stored error before touching the stream.
    EXPECT_EQ(r->Collect(platform::Context::Background()).error().Message(), "result failed due to invalid transaction");
}

TEST(ResultTest, BufferRunsTheHook) {
    Fixture f;
    auto r = f.Start(Rows(2));
    r->Buffer(platform::Context::Background());
    EXPECT_EQ(f.hookRuns, 1);
    // The fake logs each command it receives; 'BUFFER' as the last entry shows Buffer reached the
    // connection.
    EXPECT_EQ(f.conn->log.back(), "BUFFER");
}

TEST(SummaryTest, CountersAndUpdates) {
    // The cases cover the fallbacks: system-updates alone is no update, any data counter is, and
    // the server flag wins either way, so labels-added 2 with flag false gives false.
    struct Case {
        std::string name;
        std::map<std::string, int64_t> counters;
        std::optional<bool> flag;
        bool wantUpdates;
        int64_t wantNodes, wantSystem;
    } cases[] = {
        {"no counters", {}, std::nullopt, false, 0, 0},
        {"system updates only", {{"system-updates", 3}}, std::nullopt, false, 0, 3},
        {"a node created", {{"nodes-created", 1}, {"properties-set", 1}}, std::nullopt, true, 1, 0},
        {"server flag wins", {}, true, true, 0, 0},
        {"server flag false wins", {{"labels-added", 2}}, false, false, 0, 0},
    };
    for (const auto& c : cases) {
        auto sum = std::make_shared<db::Summary>();
        sum->Counters = c.counters;
        sum->ContainsUpdates = c.flag;
        ResultSummary rs(sum, "q", {});
        EXPECT_EQ(rs.Counters().ContainsUpdates(), c.wantUpdates) << c.name;
        EXPECT_EQ(rs.Counters().NodesCreated(), c.wantNodes) << c.name;
        EXPECT_EQ(rs.Counters().SystemUpdates(), c.wantSystem) << c.name;
        // A counter that is never sent reads as 0.
        EXPECT_EQ(rs.Counters().RelationshipsDeleted(), 0) << c.name;
    }
}

TEST(SummaryTest, StatementTypeText) {
    struct Case {
        int v;
        std::string want;
    } cases[] = {{0, ""}, {1, "r"}, {2, "rw"}, {3, "w"}, {4, "s"}, {9, ""}};
    for (const auto& c : cases) EXPECT_EQ(String(static_cast<StatementType>(c.v)), c.want) << c.v;
    auto sum = std::make_shared<db::Summary>();
    sum->StmntType = db::StatementType::SchemaWrite;
    // The db-level kind converts to the public one by numeric value.
    EXPECT_EQ(ResultSummary(sum, "q", {}).QueryType(), StatementType::SchemaWrite);
}

TEST(SummaryTest, PlansAndProfiles) {
    auto sum = std::make_shared<db::Summary>();
    EXPECT_FALSE(ResultSummary(sum, "q", {}).Plan().has_value());
    EXPECT_FALSE(ResultSummary(sum, "q", {}).Profile().has_value());

    db::Plan leaf{"AllNodesScan", dbtype::Map{{"EstimatedRows", dbtype::Value(1.0)}}, {"n"}, {}};
    sum->Plan = db::Plan{"ProduceResults", std::nullopt, {"n"}, {leaf}};
    db::ProfiledPlan pleaf;
    pleaf.Operator = "Scan";
    pleaf.DbHits = 7;
    db::ProfiledPlan proot;
    proot.Operator = "Root";
    proot.Records = 3;
    proot.Children = {pleaf};
    sum->ProfiledPlan = proot;

    std::optional<Plan> plan;
    std::optional<ProfiledPlan> prof;
    {
        ResultSummary rs(sum, "q", {});
        plan = rs.Plan();
        prof = rs.Profile();
    }
    // Once the local pointer and the ResultSummary are gone, the aliasing pointers inside plan and
    // prof are the only owners of the summary.
    sum.reset();  // the wrappers keep the tree alive
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->Operator(), "ProduceResults");
    EXPECT_TRUE(plan->Arguments().empty());
    // Children are built on demand, each sharing the same summary ownership.
    auto kids = plan->Children();
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(kids[0].Operator(), "AllNodesScan");
    EXPECT_EQ(kids[0].Identifiers(), std::vector<std::string>{"n"});
    EXPECT_TRUE(kids[0].Arguments().Contains("EstimatedRows"));
    EXPECT_TRUE(kids[0].Children().empty());
    ASSERT_TRUE(prof.has_value());
    EXPECT_EQ(prof->Records(), 3);
    EXPECT_EQ(prof->Children().at(0).DbHits(), 7);
}

}  // namespace
}  // namespace vyrna
