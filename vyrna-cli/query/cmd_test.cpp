/*
 * Drives the `query` command end to end through a root command that carries the output and `--rw`
 * flags, with the package's hooks (statement runners, driver opener, embedding provider factory,
 * TTY, password and terminal checks) replaced by fakes in SetUp and restored in TearDown. The fake
 * runners log every statement with its read-only flag and parameter names, so each test asserts
 * the exact order of EXPLAIN preflights and real executions. A separate table test covers the
 * keyword split done by executionMode.
 */
#include "vyrna-cli/query/cmd.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/clicfg/credentials/fakekeyring_test.h"
#include "common/clicfg/testenv_test.h"
#include "common/clierr/clierr.h"
#include "common/flags/flags.h"
#include "common/output/output.h"
#include "platform/cli/command.h"
#include "vyrna-cli/internal/dbconn/dbconn.h"
#include "vyrna-cli/query/embed/embed.h"

using namespace vyrnacli::query;
using namespace common::clicfg;
using namespace common::clicfg::testing;
namespace dbt = vyrna::dbtype;
namespace embed = vyrnacli::query::embed;
namespace dbconn = vyrnacli::internal::dbconn;

namespace {

// The keyword is matched without regard to case after any leading whitespace, including \r, \n and
// \t. It must be followed by whitespace or the end of the text, so "EXPLAINED" and "PROFILE_x"
// give two empty strings.
TEST(ExecutionMode, Keywords) {
    struct Case {
        std::string text, keyword, rest;
    };
    const std::vector<Case> cases = {
        {"EXPLAIN MATCH (n) RETURN n", "EXPLAIN", "MATCH (n) RETURN n"},
        {"  \r\n\texplain\tCREATE ()", "EXPLAIN", "CREATE ()"},
        {"profile\nMATCH (n) RETURN n", "PROFILE", "MATCH (n) RETURN n"},
        {"PROFILE", "PROFILE", ""},
        {"EXPLAINED MATCH", "", ""},
        {"PROFILE_x RETURN 1", "", ""},
        {"MATCH (n) RETURN n", "", ""},
        {"EXPL", "", ""},
    };
    for (const auto& tc : cases) {
        auto [kw, rest] = executionMode(tc.text);
        EXPECT_EQ(kw, tc.keyword) << tc.text;
        EXPECT_EQ(rest, tc.rest) << tc.text;
    }
}

// One call the fake session received.
struct Call {
    std::string statement;
    // The read-only flag the command passed to the session. With `--rw` it is false even for
    // reads.
    bool readOnly;
    // Joined with commas in the map's iteration order, for example "name,v". A null map gives "".
    std::string params;  // the parameter names, joined
};

// The saved* members copy the global hooks when the fixture is built, before SetUp swaps them.
// TearDown puts them back so one test's fakes never reach the next.
struct QueryCmdTest : ::testing::Test {
    FakeEnv env;
    ScopedConfigPrefix prefix{kRoot};
    ScopedKeyring keyring;
    platform::fs::FsPtr mem = platform::fs::NewMemFs();
    ConfigPtr cfg;
    std::vector<Call> calls;
    // Counts driverOpener calls. The embedding test uses it to prove that no connection is opened
    // when an embedding fails.
    int opens = 0;
    decltype(runStatementResponseFn) savedOne = runStatementResponseFn;
    decltype(runStatementsResponseFn) savedMany = runStatementsResponseFn;
    decltype(driverOpener) savedOpener = driverOpener;
    decltype(embed::providerFactory) savedFactory = embed::providerFactory;
    decltype(dbconn::StdinIsTTY) savedTty = dbconn::StdinIsTTY;
    decltype(dbconn::PasswordReader) savedReader = dbconn::PasswordReader;
    decltype(common::output::StdoutIsTerminal) savedStdout = common::output::StdoutIsTerminal;
    decltype(common::output::IsAgent) savedAgent = common::output::IsAgent;

    static std::string names(const dbt::Map* p) {
        std::string out;
        if (p)
            for (const auto& e : *p) out += (out.empty() ? "" : ",") + e.first;
        return out;
    }

    // A statement that creates something is a write; "FAIL" fails on the server.
    queryResponse answer(const std::string& statement) {
        queryResponse r;
        // Type 2 marks a write and 1 a read. The guard rejects a statement when its EXPLAIN answer
        // comes back with type 2, so "EXPLAIN CREATE (:A)" triggers the rejection.
        r.QueryType = statement.find("CREATE") != std::string::npos ? 2 : 1;
        r.Data.Fields = {"x"};
        r.Data.Values = {{dbt::Value(int64_t(1))}};
        return r;
    }

    void SetUp() override {
        cfg = NewConfig(mem, "1.2.3");
        common::output::StdoutIsTerminal = [] { return false; };
        common::output::IsAgent = [] { return false; };
        dbconn::StdinIsTTY = [] { return false; };
        driverOpener = [this](const std::string&, const std::string&, const std::string&, const std::string&, bool) {
            ++opens;
            return platform::Result<DriverPtr>(DriverPtr());
        };
        runStatementResponseFn = [this](const platform::Context&, conn*, const std::string& s, const dbt::Map* p,
                                        bool ro) -> platform::Result<queryResponse> {
            calls.push_back({s, ro, names(p)});
            // Only the single-statement runner can fail this way. The transactional fake below
            // answers every statement.
            if (s.find("FAIL") != std::string::npos) return platform::NewError("boom");
            return answer(s);
        };
        runStatementsResponseFn = [this](const platform::Context&, conn*, const std::vector<std::string>& ss,
                                         const dbt::Map* p, bool ro) -> platform::Result<std::vector<queryResponse>> {
            std::vector<queryResponse> out;
            for (const auto& s : ss) {
                // The "[tx] " prefix tells the tests which statements went through the
                // multi-statement runner used by `--atomic`.
                calls.push_back({"[tx] " + s, ro, names(p)});
                out.push_back(answer(s));
            }
            return out;
        };
    }
    void TearDown() override {
        runStatementResponseFn = savedOne;
        runStatementsResponseFn = savedMany;
        driverOpener = savedOpener;
        embed::providerFactory = savedFactory;
        dbconn::StdinIsTTY = savedTty;
        dbconn::PasswordReader = savedReader;
        common::output::StdoutIsTerminal = savedStdout;
        common::output::IsAgent = savedAgent;
    }

    struct Outcome {
        platform::Error err;
        std::string out, errOut;
        // Returns 0 when there is no error, the CLI error's own code when there is one, and 1 for
        // any other error.
        int code() const {
            if (!err) return 0;
            auto* c = common::clierr::AsCLIError(err);
            return c ? c->Code : 1;
        }
    };

    Outcome run(std::vector<std::string> args) {
        auto root = std::make_unique<platform::cli::Command>("vyrna-cli");
        root->SilenceErrors = true;
        common::flags::RegisterOutputFlag(*root, cfg);
        common::flags::RegisterRwFlag(*root);
        root->AddCommand(NewCmd(cfg));
        std::ostringstream out, err;
        std::istringstream in;
        root->SetOut(out);
        root->SetErr(err);
        root->SetIn(in);
        // The password flag keeps the command from prompting, and JSON output gives the assertions
        // a stable text to search.
        args.insert(args.begin(), {"query", "--password", "pw", "--format", "json"});
        root->SetArgs(args);
        Outcome o;
        o.err = root->Execute();
        o.out = out.str();
        o.errOut = err.str();
        return o;
    }
};

// Only the second of the three statements writes.
const std::string kThree = "RETURN 1;\nCREATE (:A);\nRETURN 3";

// Trace: the EXPLAIN of RETURN 1 reads, so RETURN 1 runs read-only. The EXPLAIN of CREATE then
// comes back as a write and the command stops with usage code 2. RETURN 3 is never sent and
// nothing is printed.
TEST_F(QueryCmdTest, GuardPerStatementFailsFast) {
    auto o = run({kThree});
    EXPECT_EQ(o.code(), 2);
    EXPECT_EQ(o.err.Message(), "this command writes; pass --rw to allow it");
    EXPECT_EQ(o.out, "");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].statement, "EXPLAIN RETURN 1");
    EXPECT_EQ(calls[1].statement, "RETURN 1");
    EXPECT_TRUE(calls[1].readOnly);
    EXPECT_EQ(calls[2].statement, "EXPLAIN CREATE (:A)");
}

// The rejected statement is reported on stderr as "statement 2: …" and as an "error" entry in the
// JSON array, and execution goes on to RETURN 3. The run ends with code 6 and a failure count.
TEST_F(QueryCmdTest, ContinueOnErrorReportsAndEndsWithValidationError) {
    auto o = run({kThree, "--continue-on-error"});
    EXPECT_EQ(o.code(), 6);
    EXPECT_EQ(o.err.Message(), "1 of 3 statements failed");
    EXPECT_NE(o.errOut.find("statement 2: this command writes; pass --rw to allow it\n"), std::string::npos) << o.errOut;
    EXPECT_NE(o.out.find("\"error\": \"this command writes; pass --rw to allow it\""), std::string::npos) << o.out;
    EXPECT_EQ(o.out.front(), '[');
    EXPECT_EQ(calls.back().statement, "RETURN 3");

    // A server failure is reported the same way, with --rw no guard runs.
    calls.clear();
    // With `--rw` no EXPLAIN is sent, so exactly three calls remain. The server-side FAIL is
    // counted the same way the guard rejection was.
    o = run({"CREATE (:A);\nFAIL;\nCREATE (:B)", "--continue-on-error", "--rw"});
    EXPECT_EQ(o.code(), 6);
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& c : calls) EXPECT_FALSE(c.readOnly) << c.statement;
    EXPECT_EQ(calls[0].statement, "CREATE (:A)");
}

// Atomic mode preflights every statement before running any. The first write stops it after two
// EXPLAINs, so no "[tx]" call occurs.
TEST_F(QueryCmdTest, AtomicGuardsEverythingFirst) {
    auto o = run({kThree, "--atomic"});
    EXPECT_EQ(o.code(), 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].statement, "EXPLAIN RETURN 1");
    EXPECT_EQ(calls[1].statement, "EXPLAIN CREATE (:A)");

    calls.clear();
    // With `--rw` all three statements go through the transactional runner and none is read-only.
    o = run({kThree, "--atomic", "--rw"});
    ASSERT_FALSE(o.err) << o.err.Message();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].statement, "[tx] RETURN 1");
    EXPECT_FALSE(calls[0].readOnly);

    // Combining `--atomic` and `--continue-on-error` is a usage error with code 2, raised before
    // anything is sent.
    o = run({kThree, "--atomic", "--continue-on-error"});
    EXPECT_EQ(o.code(), 2);
    EXPECT_EQ(o.err.Message().rfind("--atomic and --continue-on-error are mutually exclusive", 0), 0u);
}

// A statement that is already an EXPLAIN is sent as-is and read-only, with no preflight, even when
// it is a CREATE. PROFILE is preflighted by an EXPLAIN of the text after the keyword, and then the
// original text is sent. So "PROFILE CREATE" is rejected.
TEST_F(QueryCmdTest, ExplainAndProfile) {
    auto o = run({"EXPLAIN CREATE (:A)"});
    ASSERT_FALSE(o.err) << o.err.Message();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].statement, "EXPLAIN CREATE (:A)");
    EXPECT_TRUE(calls[0].readOnly);

    calls.clear();
    o = run({"profile MATCH (n) RETURN n"});
    ASSERT_FALSE(o.err) << o.err.Message();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].statement, "EXPLAIN MATCH (n) RETURN n");
    EXPECT_EQ(calls[1].statement, "profile MATCH (n) RETURN n");

    calls.clear();
    o = run({"PROFILE CREATE (:A)"});
    EXPECT_EQ(o.code(), 2);
}

// Records every text it receives, then returns either a fixed two-element vector or an error,
// depending on `fail`.
struct FakeEmbedder : embed::Provider {
    bool fail = false;
    std::vector<std::string> texts;
    platform::Result<std::vector<float>> Embed(const platform::Context&, const std::string& text) override {
        texts.push_back(text);
        if (fail) return platform::NewError("fake: HTTP 500: down");
        return std::vector<float>{0.5f, 0.25f};
    }
};

TEST_F(QueryCmdTest, EmbeddingParametersComeFirst) {
    auto fake = std::make_shared<FakeEmbedder>();
    embed::Config seen;
    embed::providerFactory = [&](const embed::Config& c) {
        seen = c;
        return platform::Result<embed::ProviderPtr>(fake);
    };
    // The later "v:embed" overrides the plain "v", so only "hello world" reaches the provider. The
    // two calls are the EXPLAIN preflight and the run, and both carry the embedded "v" alongside
    // "name".
    auto o = run({"RETURN $v, $name", "--param", "v=plain", "--param", "v:embed=hello world", "--param", "name=Al",
                  "--embed-provider", "ollama", "--embed-model", "nomic"});
    ASSERT_FALSE(o.err) << o.err.Message();
    EXPECT_EQ(seen.Provider, "ollama");
    EXPECT_EQ(seen.Model, "nomic");
    EXPECT_EQ(fake->texts, std::vector<std::string>{"hello world"});
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].params, "name,v");

    // A failing provider: no password prompt, no connection.
    fake->fail = true;
    // A TTY would allow a password prompt if the command got that far. The counts below show that
    // embedding is resolved before any prompt or connection.
    dbconn::StdinIsTTY = [] { return true; };
    int prompts = 0;
    dbconn::PasswordReader = [&] {
        ++prompts;
        return platform::Result<std::string>(std::string("pw"));
    };
    calls.clear();
    opens = 0;
    o = run({"RETURN $v", "--param", "v:embed=x", "--embed-provider", "ollama"});
    // The provider's error is wrapped with the parameter name and has no CLI code, hence exit code
    // 1.
    EXPECT_EQ(o.err.Message(), "query: embed \"v\": fake: HTTP 500: down");
    EXPECT_EQ(o.code(), 1);
    EXPECT_EQ(opens, 0);
    EXPECT_EQ(prompts, 0);
    EXPECT_TRUE(calls.empty());
}

}  // namespace
