// Failures that the driver really produces against the scripted server, through the query
// layer's runners, reach the user with the right category, exit status and next step.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/clierr/clierr.h"
#include "tests/fakes/vornserver/fake_server.h"
#include "vyrna-cli/query/execute.h"

namespace vyrnacli::query {
namespace {

using namespace std::chrono_literals;
using common::clierr::AsCLIError;

// Opening of every script: the server's version, then the HELLO exchange. C lines are what the
// driver must send, and S lines are what the server answers.
const std::string kHello = R"S(
!: VERSION 5.8
C: HELLO {...}
S: SUCCESS {"server": "Vyrna/5.20.0", "connection_id": "c-1"}
)S";

// Adds a successful basic login as neo with password pw, matching the credentials RunAgainst sets.
const std::string kLogin = kHello + R"S(
C: LOGON {"scheme": "basic", "principal": "neo", "credentials": "pw"}
S: SUCCESS {}
)S";

// A read transaction whose statement the server fails with `code`.
std::string FailedStatement(const std::string& code) {
    // After the FAILURE, the script expects a RESET answered with success before the closing
    // GOODBYE.
    return kLogin + "C: BEGIN {\"db\": \"neo\", \"mode\": \"r\"}\nS: SUCCESS {}\nC: RUN \"RETURN 1\" {} {}\n" +
           "C: PULL {\"n\": 1000}\nS: FAILURE {\"code\": \"" + code +
           "\", \"message\": \"refused by the server\"}\nS: IGNORED\nC: RESET\nS: SUCCESS {}\nC?: GOODBYE\n";
}

// Suggestions the error categories must carry; the test compares them as exact text.
const std::string kAuthHint =
    "authentication failed: check the username/password, store working credentials with `vyrna-cli "
    "credential dbms add`, or select a stored credential with --credential";
const std::string kReachHint =
    "could not reach Vyrna: verify the connection URI and that the database is running (e.g. `vyrna-cli "
    "docker list`)";
const std::string kSchemaHint =
    "schema changes (CREATE/DROP CONSTRAINT or INDEX) cannot share a transaction with data writes; re-run "
    "without --atomic so each statement gets its own transaction, or move the schema statements into a "
    "separate invocation";

// err is empty when the statement ran; report is empty when the server played its whole script.
struct Outcome {
    platform::Error err;
    std::string report;  // the server's, when it did not play its script
};

// Runs `RETURN 1` in a read transaction of database neo, as the query command does.
Outcome RunAgainst(const std::string& script, const std::string& password, std::chrono::milliseconds limit,
                   const std::string& uri = "", bool debug = false) {
    std::unique_ptr<vornfake::FakeServer> server;
    // With an empty script no server starts, so the caller must pass a uri, because otherwise the
    // address comes from the server.
    if (!script.empty()) server = std::make_unique<vornfake::FakeServer>(script);
    conn c;
    c.URI = uri.empty() ? "vorn://" + server->Address() : uri;
    c.Username = "neo";
    c.Password = password;
    c.Database = "neo";
    c.Debug = debug;
    Outcome out;
    // A failure to open is the outcome in itself, and no statement is tried.
    out.err = c.openDriver();
    if (!out.err) {
        // The limit bounds only the statement, not the driver opening, so retried transient
        // failures and a hanging server both end at this deadline.
        auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), limit);
        auto r = runStatementResponse(ctx, &c, "RETURN 1", nullptr, true);
        cancel();
        if (!r.ok()) out.err = r.error();
    }
    // The driver is closed whether or not opening succeeded. This happens before the server is
    // asked whether its script was played through, since the scripts end with the driver's
    // GOODBYE.
    c.closeDriver(platform::Context::Background());
    if (server && !server->Wait()) out.report = server->Report();
    return out;
}

TEST(CategorizeServerTest, RealDriverFailuresGetTheirCategory) {
    struct Case {
        const char* name;
        std::string script;  // empty: nothing listens
        std::string password;
        std::chrono::milliseconds limit;
        int code;
        std::string suggestion;
        std::string text;  // a part of the message
    };
    // Each case gives the expected code, the exact suggestion (empty for none), and a piece of the
    // message the user must see.
    const Case cases[] = {
        {"wrong password",
         kHello + R"S(
C: LOGON {"scheme": "basic", "principal": "neo", "credentials": "wrong"}
S: FAILURE {"code": "Tavo.ClientError.Security.Unauthorized", "message": "authentication failure"}
C?: GOODBYE
)S",
         "wrong", 5s, 6, kAuthHint, "Tavo.ClientError.Security.Unauthorized (authentication failure)"},
        {"syntax error", FailedStatement("Tavo.ClientError.Statement.SyntaxError"), "pw", 5s, 6, "",
         "query: VyrnaError: Tavo.ClientError.Statement.SyntaxError (refused by the server)"},
        {"schema and data in one transaction",
         FailedStatement("Tavo.ClientError.Transaction.ForbiddenDueToTransactionType"), "pw", 5s, 6, kSchemaHint,
         "Tavo.ClientError.Transaction.ForbiddenDueToTransactionType"},
        {"database error", FailedStatement("Tavo.DatabaseError.General.UnknownError"), "pw", 5s, 8, "",
         "VyrnaError: Tavo.DatabaseError.General.UnknownError (refused by the server)"},
        // Retried until the caller's deadline ends the retries.
        {"unavailable database", FailedStatement("Tavo.TransientError.General.DatabaseUnavailable"), "pw", 300ms, 8,
         "", "Tavo.TransientError.General.DatabaseUnavailable"},
        {"web port", "!: HTTP\n", "pw", 5s, 2, "", "server responded HTTP at the Vorn endpoint"},
        {"no answer", kLogin + "C: BEGIN {...}\nS: <HANG>\n", "pw", 300ms, 8, kReachHint, "deadline"},
    };
    // Checking the report first shows a script mismatch alongside any later failure of the same
    // case.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto out = RunAgainst(tc.script, tc.password, tc.limit);
        EXPECT_EQ(out.report, "");
        ASSERT_TRUE(out.err);
        auto* ce = AsCLIError(out.err);
        ASSERT_NE(ce, nullptr) << out.err.Message();
        EXPECT_EQ(ce->Code, tc.code) << out.err.Message();
        EXPECT_EQ(ce->Suggestion, tc.suggestion) << out.err.Message();
        EXPECT_NE(out.err.Message().find(tc.text), std::string::npos) << out.err.Message();
    }
}

TEST(CategorizeServerTest, RefusedConnectionAsksToCheckTheDatabase) {
    // No fake server runs here; port 1 on loopback is expected to refuse the connection.
    auto out = RunAgainst("", "pw", 500ms, "vorn://127.0.0.1:1");
    ASSERT_TRUE(out.err);
    auto* ce = AsCLIError(out.err);
    ASSERT_NE(ce, nullptr) << out.err.Message();
    EXPECT_EQ(ce->Code, 8);
    EXPECT_EQ(ce->Suggestion, kReachHint);
    EXPECT_NE(out.err.Message().find("refused"), std::string::npos) << out.err.Message();
}

// Standard error written while `run` runs.
template <class F>
std::string CaptureStderr(F run) {
    // The process id keeps parallel test processes from sharing the same file.
    const std::string path = ::testing::TempDir() + "categorize-server-stderr-" + std::to_string(::getpid());
    int file = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    // The original stderr descriptor is kept for restoring, and the file's own descriptor can be
    // closed once it has been duplicated onto descriptor 2.
    int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    // Output goes to descriptor 2 itself, so writes that bypass the C++ streams are captured too.
    run();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    ::unlink(path.c_str());
    return text.str();
}

// Under --debug the driver's lines reach standard error, never the password of the URI or of
// the login.
TEST(CategorizeServerTest, DebugLinesOfAUriWithUserInfoHideThePassword) {
    // The same password appears in the URI's user info and in the login, so one search covers both
    // paths.
    const std::string password = "s3cret-Pa55";
    vornfake::FakeServer server(kHello + R"S(
C: LOGON {"scheme": "basic", "principal": "neo", "credentials": "s3cret-Pa55"}
S: SUCCESS {}
C: BEGIN {"db": "neo", "mode": "r"}
S: SUCCESS {}
C: RUN "RETURN 1" {} {}
C: PULL {"n": 1000}
S: SUCCESS {"fields": ["1"]}
S: RECORD [1]
S: SUCCESS {"type": "r"}
C: COMMIT
S: SUCCESS {}
C?: GOODBYE
)S");
    Outcome out;
    std::string err = CaptureStderr([&] {
        // The script argument is empty because this test owns the server itself, and debug is on
        // so the driver writes its lines.
        out = RunAgainst("", password, 5s, "vorn://neo:" + password + "@" + server.Address(), true);
    });
    EXPECT_FALSE(out.err) << out.err.Message();
    EXPECT_TRUE(server.Wait()) << server.Report();
    // These lines prove that driver output did reach stderr, so the absent password means it was
    // hidden, not that nothing was written.
    EXPECT_NE(err.find("   INFO  [pool "), std::string::npos) << err;
    EXPECT_NE(err.find("Connecting to " + server.Address()), std::string::npos) << err;
    EXPECT_EQ(err.find(password), std::string::npos) << err;
}

}  // namespace
}  // namespace vyrnacli::query
