// `vyrna-cli query` end to end: the built binary against the scripted Vorn server (and a fake
// embedding provider), checking what the user sees on each stream and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/testserver.h"
#include "tests/fakes/vornserver/fake_server.h"
#include "tests/support/run_binary.h"

namespace {

using vyrna::testsupport::RunResult;
using vyrna::testsupport::Sandbox;

// Every server script starts here: the handshake, then a basic logon whose principal and
// credentials mirror the `-u neo -p pw` flags that `query()` appends, so the two must change
// together.
const std::string kGreeting = R"S(
!: VERSION 5.8
C: HELLO {"user_agent": *, ...}
S: SUCCESS {"server": "Vyrna/5.20.0", "connection_id": "c-1"}
C: LOGON {"scheme": "basic", "principal": "neo", "credentials": "pw"}
S: SUCCESS {}
)S";

// Wraps a string in double quotes for a script line. Quotes and backslashes get a backslash before
// them, and a newline becomes the two characters backslash and n. For example, a"b becomes "a\"b".
// Other characters pass through as they are.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        // This check follows the escape check and skips the final append, so a raw newline never
        // reaches the output; a line break would split the script line in two.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// One managed transaction running one statement: BEGIN (read or write), RUN with PULL, the
// answers given, COMMIT.
std::string tx(bool read, const std::string& korvex, const std::string& answers, const std::string& params = "{}") {
    // The mode entry is added only for a read, so a write BEGIN carries just the database.
    // `params` (default `{}`) goes right after the quoted statement, and `answers` is pasted
    // between PULL and COMMIT, so it must end with a newline of its own.
    return std::string("C: BEGIN {\"db\": \"neo\"") + (read ? ", \"mode\": \"r\"" : "") +
           "}\nS: SUCCESS {}\nC: RUN " + quoted(korvex) + " " + params + " {}\nC: PULL {\"n\": 1000}\n" + answers +
           "C: COMMIT\nS: SUCCESS {}\n";
}

// The write guard's EXPLAIN of a statement, answered with the statement type given.
std::string guard(const std::string& korvex, const std::string& type, const std::string& params = "{}") {
    // The guard always runs in a read transaction, whatever the statement does. Its answers are an
    // empty field list, then a summary with the given type; the tests use "r" for a read and "w"
    // for a write. `params` is passed on so the EXPLAIN carries the same values as the real run.
    return tx(true, "EXPLAIN " + korvex, "S: SUCCESS {\"fields\": []}\nS: SUCCESS {\"type\": \"" + type + "\"}\n",
              params);
}

// A statement that fails inside its transaction: no COMMIT, the connection is reset.
std::string failingTx(bool read, const std::string& korvex, const std::string& code, const std::string& message) {
    // Unlike `tx`, the parameters are fixed to `{}`, so this suits only statements without
    // `--param`. After FAILURE the PULL gets IGNORED, and a RESET closes the transaction instead
    // of a COMMIT.
    return std::string("C: BEGIN {\"db\": \"neo\"") + (read ? ", \"mode\": \"r\"" : "") +
           "}\nS: SUCCESS {}\nC: RUN " + quoted(korvex) + " {} {}\nC: PULL {\"n\": 1000}\nS: FAILURE {\"code\": " +
           quoted(code) + ", \"message\": " + quoted(message) + "}\nS: IGNORED\nC: RESET\nS: SUCCESS {}\n";
}

const std::string kOneRow = "S: SUCCESS {\"fields\": [\"x\", \"s\"]}\nS: RECORD [1, \"a<b\"]\nS: SUCCESS {\"type\": \"r\"}\n";

// A fixture that keeps credential storage quiet and runs the binary against one server.
class QueryCliTest : public ::testing::Test {
protected:
    // Every test has a fresh sandbox. Settling storage to insecure here keeps the first-run
    // storage message out of the later runs, which expect an empty error stream. ASSERT aborts the
    // test if this setup run fails.
    void SetUp() override {
        auto r = sb_.Run({"config", "set", "credential-storage", "insecure", "--rw"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // Builds argv as `query`, then the caller's arguments in order, then the connection flags
    // pointing at this fake server's address. Tests that need another URI call `sb_.Run` directly.
    RunResult query(const vornfake::FakeServer& server, std::vector<std::string> args) {
        std::vector<std::string> argv = {"query"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--uri", "vorn://" + server.Address(), "-u", "neo", "-p", "pw", "-d", "neo"});
        return sb_.Run(argv);
    }

    // The structured error document that follows the results on standard output, when any.
    static std::string beforeErrorDoc(const std::string& out) {
        // Cuts the output at the first `{"error":` so the results before it can be compared
        // exactly. Without an error document the whole output comes back unchanged.
        auto at = out.find("{\"error\":");
        return at == std::string::npos ? out : out.substr(0, at);
    }

    Sandbox sb_;
};

// The default output equals `--format json`. In both json and toon, row objects list their keys
// alphabetically (s before x), while `columns` keeps statement order.
TEST_F(QueryCliTest, ReadStatementInEachFormat) {
    struct Case {
        std::vector<std::string> format;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{},
         "{\n\t\"columns\": [\n\t\t\"x\",\n\t\t\"s\"\n\t],\n\t\"rows\": [\n\t\t{\n\t\t\t\"s\": \"a\\u003cb\",\n"
         "\t\t\t\"x\": 1\n\t\t}\n\t],\n\t\"truncated\": false,\n\t\"arrays_truncated\": 0\n}\n"},
        {{"--format", "json"},
         "{\n\t\"columns\": [\n\t\t\"x\",\n\t\t\"s\"\n\t],\n\t\"rows\": [\n\t\t{\n\t\t\t\"s\": \"a\\u003cb\",\n"
         "\t\t\t\"x\": 1\n\t\t}\n\t],\n\t\"truncated\": false,\n\t\"arrays_truncated\": 0\n}\n"},
        {{"--format", "toon"},
         "arrays_truncated: 0\ncolumns[#2]: x,s\nrows[#1]{s,x}:\n  a<b,1\ntruncated: false\n"},
        {{"--format", "table"},
         "┌───┬─────┐\n│ X │ S   │\n├───┼─────┤\n│ 1 │ a<b │\n└───┴─────┘\n"},
    };
    const std::string stmt = "RETURN 1 AS x, 'a<b' AS s";
    for (const auto& c : cases) {
        // A new server per case, scripted for one full run: greeting, the guard's EXPLAIN answered
        // as a read, then the statement in a read transaction.
        vornfake::FakeServer server(kGreeting + guard(stmt, "r") + tx(true, stmt, kOneRow) + "C?: GOODBYE\n");
        std::vector<std::string> args = {stmt};
        args.insert(args.end(), c.format.begin(), c.format.end());
        auto r = query(server, args);
        // `c.format[1]` is the value after `--format`; the empty vector is the default case.
        std::string label = c.format.empty() ? "default" : c.format[1];
        EXPECT_EQ(r.exitCode, 0) << label << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, "") << label;
        EXPECT_TRUE(server.Wait()) << label << ": " << server.Report();
    }
}

TEST_F(QueryCliTest, WritesNeedRwAndThenShowTheirCounters) {
    const std::string stmt = "CREATE (n:P {v: 1})";
    {
        // Without --rw the guard's EXPLAIN reports a write: nothing else runs.
        vornfake::FakeServer server(kGreeting + guard(stmt, "w") + "C?: GOODBYE\n");
        auto r = query(server, {stmt, "--format", "table"});
        // A refused write exits with 2 and leaves standard output empty. Only the error stream
        // explains why.
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Error: this command writes; pass --rw to allow it (exit 2)\n"), std::string::npos)
            << r.err;
        EXPECT_TRUE(server.Wait()) << server.Report();
    }
    // The write summary uses hyphenated stat names. JSON output renames them with underscores
    // (nodes-created becomes nodes_created) inside a `stats` object. Table output prints one
    // sentence after a blank line instead.
    const std::string created =
        "S: SUCCESS {\"fields\": []}\n"
        "S: SUCCESS {\"type\": \"w\", \"stats\": {\"nodes-created\": 1, \"properties-set\": 1, \"labels-added\": 1}}\n";
    struct Case {
        std::string format, out;
    };
    const std::vector<Case> cases = {
        {"table", "\n1 node created, 1 property set, 1 label added\n"},
        {"json",
         "{\n\t\"columns\": [],\n\t\"rows\": [],\n\t\"truncated\": false,\n\t\"arrays_truncated\": 0,\n\t\"stats\": {\n"
         "\t\t\"nodes_created\": 1,\n\t\t\"properties_set\": 1,\n\t\t\"labels_added\": 1\n\t}\n}\n"},
    };
    for (const auto& c : cases) {
        // With --rw there is no EXPLAIN: the statement runs in a write transaction at once.
        vornfake::FakeServer server(kGreeting + tx(false, stmt, created) + "C?: GOODBYE\n");
        auto r = query(server, {stmt, "--rw", "--format", c.format});
        EXPECT_EQ(r.exitCode, 0) << c.format << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.format;
        EXPECT_TRUE(server.Wait()) << c.format << ": " << server.Report();
    }
}

// Three statements split by semicolons, with the middle one misspelled. Each flag set decides how
// far the run goes and what it prints.
TEST_F(QueryCliTest, FailureInTheMiddleOfSeveralStatements) {
    const std::string text = "RETURN 1 AS a;\nRETRUN 2;\nRETURN 3 AS c";
    const std::string syntax = "Tavo.ClientError.Statement.SyntaxError";
    const std::string failure = "query: VyrnaError: Tavo.ClientError.Statement.SyntaxError (Invalid input)";
    auto row = [](const std::string& col, int v) {
        return "S: SUCCESS {\"fields\": [\"" + col + "\"]}\nS: RECORD [" + std::to_string(v) +
               "]\nS: SUCCESS {\"type\": \"r\"}\n";
    };
    // With `--rw` there is no guard, so the working statements each run in their own write
    // transaction (`tx(false, …)`).
    const std::string first = tx(false, "RETURN 1 AS a", row("a", 1));
    const std::string second = failingTx(false, "RETRUN 2", syntax, "Invalid input");
    const std::string third = tx(false, "RETURN 3 AS c", row("c", 3));
    // The `--continue-on-error` JSON is an array with one result per statement. The failed one has
    // empty columns and rows plus an `error` field holding the same text as the stderr message.
    const std::string three =
        "[\n\t{\n\t\t\"columns\": [\n\t\t\t\"a\"\n\t\t],\n\t\t\"rows\": [\n\t\t\t{\n\t\t\t\t\"a\": 1\n\t\t\t}\n\t\t],\n"
        "\t\t\"truncated\": false,\n\t\t\"arrays_truncated\": 0\n\t},\n\t{\n\t\t\"columns\": [],\n\t\t\"rows\": [],\n"
        "\t\t\"truncated\": false,\n\t\t\"arrays_truncated\": 0,\n\t\t\"error\": \"" +
        failure +
        "\"\n\t},\n\t{\n\t\t\"columns\": [\n\t\t\t\"c\"\n\t\t],\n\t\t\"rows\": [\n\t\t\t{\n\t\t\t\t\"c\": 3\n\t\t\t}\n"
        "\t\t],\n\t\t\"truncated\": false,\n\t\t\"arrays_truncated\": 0\n\t}\n]\n";
    // The atomic batch: one transaction, nothing committed after the failure.
    const std::string atomic =
        "C: BEGIN {\"db\": \"neo\"}\nS: SUCCESS {}\nC: RUN \"RETURN 1 AS a\" {} {}\nC: PULL {\"n\": 1000}\n" +
        row("a", 1) + "C: RUN \"RETRUN 2\" {} {}\nC: PULL {\"n\": 1000}\nS: FAILURE {\"code\": \"" + syntax +
        "\", \"message\": \"Invalid input\"}\nS: IGNORED\nC: RESET\nS: SUCCESS {}\n";

    struct Case {
        std::string name;
        std::vector<std::string> flags;
        std::string script, out, err;
        int exit;
    };
    // The default case stops at the failure, so its script has no third transaction and nothing
    // precedes the error document. Atomic runs all statements in one BEGIN with no COMMIT.
    // Continue runs all three and adds a "1 of 3" summary. Every case exits with 6.
    const std::vector<Case> cases = {
        {"default", {"--rw"}, first + second, "", "Error: " + failure + " (exit 6)\n", 6},
        {"atomic", {"--rw", "--atomic"}, atomic, "", "Error: " + failure + " (exit 6)\n", 6},
        {"continue",
         {"--rw", "--continue-on-error"},
         first + second + third,
         three,
         "statement 2: " + failure + "\nError: 1 of 3 statements failed (exit 6)\n",
         6},
    };
    for (const auto& c : cases) {
        vornfake::FakeServer server(kGreeting + c.script + "C?: GOODBYE\n");
        std::vector<std::string> args = {text, "--format", "json"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto r = query(server, args);
        EXPECT_EQ(r.exitCode, c.exit) << c.name << ": " << r.err;
        EXPECT_EQ(beforeErrorDoc(r.out), c.out) << c.name;
        // Only a prefix of the error stream is compared, so text after the expected lines does not
        // fail the test.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.name;
        // Whatever the flags, the error document on standard output carries exit code 6 in compact
        // form.
        EXPECT_NE(r.out.find("\"exit_code\":6"), std::string::npos) << c.name << ": " << r.out;
        EXPECT_TRUE(server.Wait()) << c.name << ": " << server.Report();
    }
}

// Without --rw a refused statement in the middle is reported like a failure and the rest still runs.
TEST_F(QueryCliTest, RefusedWriteInTheMiddleUnderContinueOnError) {
    // A read needs its guard EXPLAIN and then its transaction. The CREATE below gets only a guard
    // answered "w" and no transaction, because without `--rw` it is refused before running.
    auto read = [](const std::string& stmt, const std::string& col) {
        return guard(stmt, "r") + tx(true, stmt,
                                     "S: SUCCESS {\"fields\": [\"" + col +
                                         "\"]}\nS: RECORD [1]\nS: SUCCESS {\"type\": \"r\"}\n");
    };
    vornfake::FakeServer server(kGreeting + read("RETURN 1 AS a", "a") + guard("CREATE (n)", "w") +
                                read("RETURN 1 AS c", "c") + "C?: GOODBYE\n");
    // No `--rw` here, which is what makes the middle statement refused rather than run.
    auto r = query(server, {"RETURN 1 AS a;\nCREATE (n);\nRETURN 1 AS c", "--continue-on-error", "--format", "toon"});
    EXPECT_EQ(r.exitCode, 6) << r.err;
    // The output is cut where the toon error document begins. The refused statement still takes
    // the second list slot, with empty columns and rows and its reason as `error`.
    EXPECT_EQ(r.out.substr(0, r.out.find("error:\n")),
              "[#3]:\n  - arrays_truncated: 0\n    columns[#1]: a\n    rows[#1]{a}:\n      1\n    truncated: false\n"
              "  - arrays_truncated: 0\n    columns[#0]:\n    error: this command writes; pass --rw to allow it\n"
              "    rows[#0]:\n    truncated: false\n"
              "  - arrays_truncated: 0\n    columns[#1]: c\n    rows[#1]{c}:\n      1\n    truncated: false\n");
    const std::string err =
        "statement 2: this command writes; pass --rw to allow it\nError: 1 of 3 statements failed (exit 6)\n";
    EXPECT_EQ(r.err.substr(0, err.size()), err);
    EXPECT_TRUE(server.Wait()) << server.Report();
}

// Every JSON kind of --param reaches the server as that kind: an integer stays an Integer, a
// float with no fraction stays a Float.
TEST_F(QueryCliTest, ParametersKeepTheirKindOnTheWire) {
    // Nine parameters, one per JSON kind plus nesting. In the expected object, `g` is written 2.0
    // so the script expects a Float, and `t` is the plain string "not json".
    const std::string stmt = "RETURN $i, $g, $f, $s, $b, $z, $l, $m, $t";
    const std::string params =
        R"({"i": 42, "g": 2.0, "f": 1.5, "s": "hello", "b": true, "z": null, "l": [1, "two", 3.5], )"
        R"("m": {"k": -7, "n": [false]}, "t": "not json"})";
    vornfake::FakeServer server(kGreeting + guard(stmt, "r", params) +
                                tx(true, stmt, "S: SUCCESS {\"fields\": []}\nS: SUCCESS {\"type\": \"r\"}\n", params) +
                                "C?: GOODBYE\n");
    // Each value after `name=` is read as JSON. So `s` needs inner quotes to be a string, while
    // `t=not json`, which does not parse, still arrives as the string shown in `params`.
    auto r = query(server, {stmt, "--param", "i=42", "--param", "g=2.0", "--param", "f=1.5", "--param", "s=\"hello\"",
                            "--param", "b=true", "--param", "z=null", "--param", "l=[1,\"two\",3.5]", "--param",
                            "m={\"k\":-7,\"n\":[false]}", "--param", "t=not json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(server.Wait()) << server.Report();
}

// An embedding parameter is computed before the connection and goes to the guard and the run alike.
TEST_F(QueryCliTest, EmbeddingParameterFromTheProvider) {
    // A local HTTP server stands in for the embedding provider. Its handler keeps the request body
    // so the test can check exactly what the binary sent.
    platform::http::TestServer provider;
    std::string received;
    provider.srv.Post("/api/embed", [&](const httplib::Request& req, httplib::Response& w) {
        received = req.body;
        // One embedding of three numbers. The same list appears in `params`, so the guard and the
        // run both expect the provider's vector.
        w.set_content(R"({"embeddings": [[0.5, 0.25, -1.0]]})", "application/json");
    });
    const std::string stmt = "RETURN $v AS v";
    const std::string params = R"({"v": [0.5, 0.25, -1.0]})";
    vornfake::FakeServer server(
        kGreeting + guard(stmt, "r", params) +
        tx(true, stmt, "S: SUCCESS {\"fields\": [\"v\"]}\nS: RECORD [[0.5, 0.25, -1.0]]\nS: SUCCESS {\"type\": \"r\"}\n",
           params) +
        "C?: GOODBYE\n");
    auto r = query(server, {stmt, "--param", "v:embed=hello", "--embed-provider", "ollama", "--embed-model", "nomic",
                            "--embed-base-url", provider.url(), "--format", "table"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The table cell shows -1.0 as -1, so whole numbers in the vector lose their fraction on
    // display.
    EXPECT_NE(r.out.find("│ [0.5,0.25,-1] │"), std::string::npos) << r.out;
    // The body must be exactly model and input, in that key order, with no other fields.
    EXPECT_EQ(received, R"({"model":"nomic","input":"hello"})");
    EXPECT_TRUE(server.Wait()) << server.Report();
}

// Each server code maps to an exit status and category. The two client errors give 6 and
// validation_error; the database error gives 8 and upstream_error. Only the transaction-type error
// adds a suggestion.
TEST_F(QueryCliTest, ServerFailuresMapToTheirCategory) {
    struct Case {
        std::string code;
        int exit;
        std::string category, suggestion;
    };
    const std::vector<Case> cases = {
        {"Tavo.ClientError.Statement.SyntaxError", 6, "validation_error", ""},
        {"Tavo.ClientError.Transaction.ForbiddenDueToTransactionType", 6, "validation_error",
         "schema changes (CREATE/DROP CONSTRAINT or INDEX) cannot share a transaction"},
        {"Tavo.DatabaseError.General.UnknownError", 8, "upstream_error", ""},
    };
    const std::string stmt = "CREATE INDEX i FOR (n:P) ON (n.v)";
    for (const auto& c : cases) {
        vornfake::FakeServer server(kGreeting + failingTx(false, stmt, c.code, "it went wrong") + "C?: GOODBYE\n");
        auto r = query(server, {stmt, "--rw", "--format", "json"});
        EXPECT_EQ(r.exitCode, c.exit) << c.code << ": " << r.err;
        // The error document is compact JSON with keys in the order code, exit_code, message. The
        // message joins the server code and, in parentheses, the server's own text.
        EXPECT_NE(r.out.find("{\"error\":{\"code\":\"" + c.category + "\",\"exit_code\":" + std::to_string(c.exit) +
                             ",\"message\":\"query: VyrnaError: " + c.code + " (it went wrong)\""),
                  std::string::npos)
            << c.code << ": " << r.out;
        // An empty expected suggestion means the key must be absent, not just empty.
        if (c.suggestion.empty()) {
            EXPECT_EQ(r.out.find("\"suggestion\""), std::string::npos) << c.code << ": " << r.out;
        } else {
            EXPECT_NE(r.out.find("\"suggestion\":\"" + c.suggestion), std::string::npos) << c.code << ": " << r.out;
        }
        EXPECT_TRUE(server.Wait()) << c.code << ": " << server.Report();
    }
}

// LOGON itself fails, so the script has no BEGIN. The exit is still 6, and the error stream names
// the server code and a hint about the username and password.
TEST_F(QueryCliTest, WrongPasswordSuggestsStoredCredentials) {
    vornfake::FakeServer server(R"S(
!: VERSION 5.8
C: HELLO {"user_agent": *, ...}
S: SUCCESS {"server": "Vyrna/5.20.0", "connection_id": "c-1"}
C: LOGON {"scheme": "basic", "principal": "neo", "credentials": "pw"}
S: FAILURE {"code": "Tavo.ClientError.Security.Unauthorized", "message": "The client is unauthorized"}
C?: GOODBYE
)S");
    auto r = query(server, {"RETURN 1", "--rw"});
    EXPECT_EQ(r.exitCode, 6) << r.err;
    EXPECT_NE(r.err.find("Tavo.ClientError.Security.Unauthorized"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("authentication failed: check the username/password"), std::string::npos) << r.err;
    EXPECT_TRUE(server.Wait()) << server.Report();
}

// No fake server is involved. A refused connection gives exit 8, the system's "Connection refused"
// text on the error stream, and an upstream_error document with a reachability suggestion on
// standard output.
TEST_F(QueryCliTest, RefusedConnectionCouldNotReach) {
    // Port 9 on the loopback has no listener.
    auto r = sb_.Run(
        {"query", "RETURN 1", "--format", "json", "--uri", "vorn://127.0.0.1:9", "-u", "neo", "-p", "pw", "-d", "neo"});
    EXPECT_EQ(r.exitCode, 8) << r.err;
    EXPECT_NE(r.err.find("Connection refused"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"suggestion\":\"could not reach Vyrna: verify the connection URI and that the database "
                         "is running"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"code\":\"upstream_error\""), std::string::npos) << r.out;
}

}  // namespace

namespace {

// Zoned date-times need the host's time-zone database, reached through the program's time-zone module.
TEST_F(QueryCliTest, ZonedDateTimesShowTheirZonesOffset) {
    // `QueryCliTest` can be reused from a second anonymous namespace because this is the same
    // file.
    const std::string stmt = "RETURN $t AS t";
    // 2026-03-29 01:00 UTC, the first instant of summer time in Paris, and one second before.
    const std::string rows = "S: SUCCESS {\"fields\": [\"t\"]}\n"
                             "S: RECORD [datetimezone(1774746000, 0, \"Europe/Paris\")]\n"
                             "S: RECORD [datetimezone(1774745999, 0, \"Europe/Paris\")]\n"
                             "S: SUCCESS {\"type\": \"r\"}\n";
    vornfake::FakeServer server(kGreeting + guard(stmt, "r") + tx(true, stmt, rows) + "C?: GOODBYE\n");
    auto r = query(server, {stmt, "--format", "toon"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The first instant shows 03:00 local time at +02:00; the instant one second before shows
    // 01:59:59 at +01:00. The wall clock skips an hour, so both the time and the offset must come
    // from the zone's rules at each instant, not from one fixed offset.
    EXPECT_EQ(r.out,
              "arrays_truncated: 0\ncolumns[#1]: t\nrows[#2]{t}:\n  \"2026-03-29T03:00:00+02:00\"\n"
              "  \"2026-03-29T01:59:59+01:00\"\ntruncated: false\n")
        << r.err;
    EXPECT_TRUE(server.Wait()) << server.Report();
}

}  // namespace
