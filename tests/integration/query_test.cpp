// `vyrna-cli query` through the built binary: the paths that settle before any database connection,
// against a fake embedding provider on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/testserver.h"
#include "tests/support/run_binary.h"

namespace {

using vyrna::testsupport::BinaryPath;
using vyrna::testsupport::RunProgram;
using vyrna::testsupport::RunResult;
using vyrna::testsupport::Sandbox;

// Runs the binary in the sandbox from the directory dir.
RunResult runIn(const Sandbox& sb, const std::string& dir, std::vector<std::string> args) {
    std::vector<std::string> argv = {"sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir, BinaryPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {{"HOME", sb.Home()}, {"XDG_CONFIG_HOME", sb.ConfigDir()}, {"DO_NOT_TRACK", "1"}}, nullptr,
                      std::chrono::seconds(60));
}

// An embedding provider that fails every request and records what it received.
struct FailingProvider {
    platform::http::TestServer server;
    std::mutex mu;
    std::vector<std::string> bodies;
    FailingProvider() {
        server.srv.Post(".*", [this](const httplib::Request& r, httplib::Response& w) {
            std::lock_guard lock(mu);
            bodies.push_back(r.target + " " + r.body);
            w.status = 500;
            w.set_content("model not loaded\n", "text/plain");
        });
    }
};

// A port with nothing behind it: a connection attempt there would fail differently.
const std::vector<std::string> kConn = {"--uri", "vorn://127.0.0.1:9", "-u", "vyrna"};

TEST(QueryCommand, EmbeddingFailureEndsBeforeAnyConnection) {
    Sandbox sb;
    FailingProvider provider;
    std::vector<std::string> args = {"query", "RETURN $v", "--param", "v:embed=hello world", "--embed-provider",
                                     "ollama", "--embed-model", "nomic", "--embed-base-url", provider.server.url()};
    args.insert(args.end(), kConn.begin(), kConn.end());
    auto r = sb.Run(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("query: embed \"v\": ollama: HTTP 500: model not loaded"), std::string::npos) << r.err;
    // No password was asked for and no database was reached.
    EXPECT_EQ(r.err.find("password"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("could not reach"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(provider.bodies.size(), 1u);
    EXPECT_EQ(provider.bodies[0], "/api/embed {\"model\":\"nomic\",\"input\":\"hello world\"}");
}

// A .env file cannot redirect a stored key to an address it was not stored for.
TEST(QueryCommand, StoredEmbeddingKeyStaysWithItsAddress) {
    Sandbox sb;
    FailingProvider provider;
    auto add = sb.Run({"credential", "embed", "add", "--name", "e1", "--provider", "openai", "--model", "m",
                       "--api-key", "sk-stored-secret", "--base-url", provider.server.url("/v1"), "--rw"});
    ASSERT_EQ(add.exitCode, 0) << add.err;

    const std::string project = sb.Home() + "/proj";
    std::filesystem::create_directories(project + "/.git");
    FailingProvider other;
    std::ofstream(project + "/.env") << "VYRNA_EMBED_BASE_URL=" << other.server.url("/v1") << "\n";

    std::vector<std::string> args = {"query", "RETURN $v", "--param", "v:embed=x"};
    args.insert(args.end(), kConn.begin(), kConn.end());
    auto r = runIn(sb, project, args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("embed credential \"e1\": its API key is stored for " + provider.server.url("/v1")),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(other.bodies.empty());
    EXPECT_TRUE(provider.bodies.empty());

    // Named on the command line, the address receives the key.
    args.insert(args.end(), {"--embed-base-url", other.server.url("/v1")});
    r = runIn(sb, project, args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("query: embed \"v\": openai: HTTP 500: model not loaded"), std::string::npos) << r.err;
    EXPECT_EQ(other.bodies.size(), 1u);
}

TEST(QueryCommand, UsageErrorsBeforeAnything) {
    Sandbox sb;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"query"}, "no Korvex provided on stdin"},
        {{"query", "RETURN 1", "--atomic", "--continue-on-error", "--param", "bad"},
         "--atomic and --continue-on-error are mutually exclusive"},
    };
    for (const auto& tc : cases) {
        auto r = sb.Run(tc.args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(tc.err), std::string::npos) << r.err;
    }
    auto extra = sb.Run({"query", "a", "b"});
    EXPECT_NE(extra.exitCode, 0);
    EXPECT_NE(extra.err.find("accepts at most 1 arg(s), received 2"), std::string::npos) << extra.err;
}

}  // namespace
