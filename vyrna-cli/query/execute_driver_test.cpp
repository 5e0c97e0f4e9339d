// Statement execution over a fake driver: what reaches the session and what comes back.
#include <gtest/gtest.h>

#include <any>

#include "common/clierr/clierr.h"
#include "driver/db/errors.h"
#include "driver/db/summary.h"
#include "driver/driver.h"
#include "driver/result.h"
#include "driver/session.h"
#include "vyrna-cli/query/execute.h"

namespace vyrnacli::query {
namespace {

namespace dbt = vyrna::dbtype;
using platform::Context;

// A scripted reply to one statement text: its keys, its rows and its summary. When runErr is set,
// Run returns that error instead of a result.
struct Statement {
    std::vector<std::string> keys;
    std::vector<std::vector<dbt::Value>> rows;
    vyrna::db::Summary summary;
    platform::Error runErr;
};

// Serves a scripted Statement. runOne calls Collect, Consume and Keys on it; the streaming members
// simply report no data.
class FakeResult final : public vyrna::Result {
public:
    FakeResult(Statement s, std::string korvex) : s_(std::move(s)), korvex_(std::move(korvex)) {}
    platform::Result<std::vector<vyrna::db::Record>> Collect(const Context&) override {
        auto keys = std::make_shared<const std::vector<std::string>>(s_.keys);
        std::vector<vyrna::db::Record> out;
        // Every record shares the same key vector, as records from one result would.
        for (const auto& r : s_.rows) out.push_back(vyrna::db::Record{r, keys});
        return out;
    }
    platform::Result<vyrna::ResultSummary> Consume(const Context&) override {
        // The summary is built from a copy of the scripted summary together with the statement
        // text.
        return vyrna::ResultSummary(std::make_shared<const vyrna::db::Summary>(s_.summary), korvex_, {});
    }
    platform::Error Err() const override { return {}; }
    bool IsOpen() const override { return false; }
    platform::Result<std::vector<std::string>> Keys() override { return s_.keys; }
    bool Next(const Context&) override { return false; }
    const vyrna::db::Record* Record() const override { return nullptr; }

private:
    Statement s_;
    std::string korvex_;
};

// State shared by every fake and the test. It records the statement texts and parameters that were
// run, the transaction mode, the database name and whether the session was closed. attempts sets
// how many times the work function is invoked.
struct Script {
    std::map<std::string, Statement> statements;
    std::vector<std::string> ran;
    std::vector<dbt::Map> params;
    std::string mode, database;
    int attempts = 1;
    bool closed = false;
};

class FakeTx final : public vyrna::ManagedTransaction {
public:
    explicit FakeTx(Script& s) : s_(s) {}
    // The text and parameters are recorded before the lookup, so unscripted and failing statements
    // are counted too.
    platform::Result<vyrna::ResultPtr> Run(const Context&, std::string_view korvex, dbt::Map params) override {
        s_.ran.emplace_back(korvex);
        s_.params.push_back(std::move(params));
        auto it = s_.statements.find(std::string(korvex));
        if (it == s_.statements.end()) return platform::NewError("unscripted statement");
        if (it->second.runErr) return it->second.runErr;
        // The Statement is copied into the result, so later changes to the script do not affect a
        // result already returned.
        return vyrna::ResultPtr(std::make_shared<FakeResult>(it->second, std::string(korvex)));
    }

private:
    Script& s_;
};

// Records which managed transaction mode was used and whether the session was closed. Auto-commit
// Run fails on purpose, so any use of it shows up as an error.
class FakeSession final : public vyrna::Session {
public:
    explicit FakeSession(Script& s) : s_(s) {}
    platform::Error Close(const Context&) override {
        s_.closed = true;
        return {};
    }
    platform::Result<std::any> ExecuteRead(const Context&, const vyrna::ManagedTransactionWork& work,
                                           const std::vector<vyrna::TransactionConfigurer>&) override {
        s_.mode = "read";
        return attempt(work);
    }
    platform::Result<std::any> ExecuteWrite(const Context&, const vyrna::ManagedTransactionWork& work,
                                            const std::vector<vyrna::TransactionConfigurer>&) override {
        s_.mode = "write";
        return attempt(work);
    }
    std::vector<std::string> LastBookmarks() const override { return {}; }
    platform::Result<vyrna::ResultPtr> Run(const Context&, std::string_view, dbt::Map,
                                           const std::vector<vyrna::TransactionConfigurer>&) override {
        return platform::NewError("auto-commit not expected");
    }

private:
    // Calls the work function attempts times, each time with a fresh FakeTx, and keeps only the
    // last result. This mimics a driver that retries. With attempts at 0 it returns the "no
    // attempt" error.
    platform::Result<std::any> attempt(const vyrna::ManagedTransactionWork& work) {
        platform::Result<std::any> r = platform::NewError("no attempt");
        for (int i = 0; i < s_.attempts; ++i) {
            FakeTx tx(s_);
            r = work(tx);
        }
        return r;
    }
    Script& s_;
};

class FakeDriver final : public vyrna::Driver {
public:
    explicit FakeDriver(Script& s) : s_(s) {}
    platform::Error Close(const Context&) override { return {}; }
    bool IsEncrypted() const override { return false; }
    // Records the database name of each new session, so tests can check which database was used.
    vyrna::SessionPtr NewSession(const Context&, const vyrna::SessionConfig& config) override {
        s_.database = config.DatabaseName;
        return std::make_shared<FakeSession>(s_);
    }
    std::string Target() const override { return "vorn://fake:7687"; }

private:
    Script& s_;
};

// Each test starts with a connection to "movies" that already holds a fake driver, so no driver
// has to be opened first.
struct ExecuteTest : ::testing::Test {
    Script script;
    conn c;
    Context ctx = Context::Background();
    void SetUp() override {
        c.Database = "movies";
        c.driver = std::make_shared<FakeDriver>(script);
    }
};

TEST_F(ExecuteTest, RecordsColumnsAndStats) {
    Statement create;
    create.keys = {"n", "d"};
    create.rows = {{dbt::Value(1), dbt::Value(dbt::Date{*dbt::TimeValue::FromInstant(0, 0, dbt::Zone::Utc())})}};
    create.summary.StmntType = vyrna::db::StatementType::ReadWrite;
    create.summary.Counters = {{"nodes-created", 1}, {"properties-set", 1}};
    Statement empty;
    empty.keys = {"x"};
    empty.summary.StmntType = vyrna::db::StatementType::ReadOnly;
    Statement admin;  // only a system update: no data change
    admin.summary.Counters = {{"system-updates", 1}};
    admin.summary.ContainsUpdates = false;
    script.statements = {{"CREATE", create}, {"EMPTY", empty}, {"ADMIN", admin}};
    // The work function runs twice, once per attempt, and only the second attempt's responses are
    // returned.
    script.attempts = 2;  // a retried work function starts afresh

    dbt::Map params{{"p", 5}};
    auto r = runStatementsWithMode(ctx, &c, {"CREATE", "EMPTY", "ADMIN"}, &params, false);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(script.mode, "write");
    EXPECT_EQ(script.database, "movies");
    EXPECT_TRUE(script.closed);
    // Three statements times two attempts gives 6 runs.
    EXPECT_EQ(script.ran.size(), 6u);
    // The caller's parameter map reaches the transaction as given.
    EXPECT_EQ(script.params[0], params);
    ASSERT_EQ(r->size(), 3u);

    const auto& first = (*r)[0];
    EXPECT_EQ(first.Columns, (std::vector<std::string>{"n", "d"}));
    ASSERT_EQ(first.Rows.size(), 1u);
    // The Date at instant 0 in UTC comes back as ISO text.
    EXPECT_EQ(*first.Rows[0][1].Get<std::string>(), "1970-01-01");
    ASSERT_TRUE(first.Stats);
    writeStats want;
    want.NodesCreated = 1;
    want.PropertiesSet = 1;
    EXPECT_EQ(*first.Stats, want);

    EXPECT_EQ((*r)[1].Columns, (std::vector<std::string>{"x"}));  // from the result's keys
    EXPECT_TRUE((*r)[1].Rows.empty());
    EXPECT_FALSE((*r)[1].Stats);
    // ADMIN has no keys and no rows, so Columns is empty. It has no stats because ContainsUpdates
    // is false.
    EXPECT_TRUE((*r)[2].Columns.empty());
    EXPECT_FALSE((*r)[2].Stats);

    auto one = runStatementResponse(ctx, &c, "EMPTY", nullptr, true);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(script.mode, "read");
    // A read-only statement type maps to QueryType 1.
    EXPECT_EQ(one->QueryType, 1);
}

TEST_F(ExecuteTest, PlansAndProfiles) {
    Statement explained;
    vyrna::db::Plan child{"AllNodesScan", dbt::Map{{"Details", "n"}}, {"n"}, {}};
    explained.summary.Plan = vyrna::db::Plan{"ProduceResults", std::nullopt, {"n"}, {child}};
    Statement profiled;
    profiled.summary.ProfiledPlan =
        vyrna::db::ProfiledPlan{"ProduceResults", std::nullopt, {"n"}, 7, 3, {}, 1, 2, 0.5, 4000};
    script.statements = {{"EXPLAIN X", explained}, {"PROFILE X", profiled}};

    auto plan = runStatement(ctx, &c, "EXPLAIN X", nullptr);
    ASSERT_TRUE(plan.ok());
    ASSERT_TRUE(plan->Plan);
    EXPECT_FALSE(plan->Profile);
    EXPECT_EQ(plan->Plan->Operator, "ProduceResults");
    ASSERT_EQ(plan->Plan->Children.size(), 1u);
    EXPECT_EQ(plan->Plan->Children[0].Identifiers, (std::vector<std::string>{"n"}));
    // The child's Details map survives redaction as a non-null argument object.
    ASSERT_TRUE(plan->Plan->Children[0].Arguments);

    auto prof = runStatement(ctx, &c, "PROFILE X", nullptr);
    ASSERT_TRUE(prof.ok());
    EXPECT_FALSE(prof->Plan);
    ASSERT_TRUE(prof->Profile);
    EXPECT_EQ(prof->Profile->Rows, 3);
    EXPECT_EQ(prof->Profile->DbHits, 7);
    EXPECT_EQ(prof->Profile->Time, 4000);
    EXPECT_EQ(prof->Profile->PageCacheHits, 2);
    EXPECT_EQ(prof->Profile->PageCacheMisses, 1);
}

// A driver error from Run comes back with the "query: " prefix, and the expectation pins CLI code
// 6 for it. The session is still closed on this failure path.
TEST_F(ExecuteTest, FailuresArePrefixedAndCategorised) {
    Statement bad;
    auto e = platform::MakeError<vyrna::db::VyrnaError>();
    e.As<vyrna::db::VyrnaError>()->Code = "Tavo.ClientError.Statement.SyntaxError";
    e.As<vyrna::db::VyrnaError>()->Msg = "Invalid input";
    bad.runErr = e;
    script.statements = {{"BAD", bad}};
    auto r = runStatementWrite(ctx, &c, "BAD", nullptr);
    ASSERT_FALSE(r.ok());
    // rfind at position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(r.error().Message().rfind("query: ", 0), 0u) << r.error().Message();
    auto* ce = common::clierr::AsCLIError(r.error());
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Code, 6);
    EXPECT_TRUE(script.closed);
}

}  // namespace
}  // namespace vyrnacli::query
