// Short commands with settled plaintext storage and usage events off load none of the heavy
// libraries (TLS, HTTP, keyring with GLib and D-Bus): each is loaded only by the work that needs it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/run_binary.h"

namespace {

using vyrna::testsupport::RunOptions;
using vyrna::testsupport::Sandbox;
namespace fs = std::filesystem;

// The libraries the loader reported opening ("file=<name> [0];  needed by ..." or "dynamically
// loaded by ...") that belong to the heavy set.
std::vector<std::string> heavyLibrariesLoaded(const std::string& loaderLog) {
    static const char* heavy[] = {"libcrypto", "libssl", "libcurl", "libsecret", "libglib", "libgio", "libdbus"};
    std::vector<std::string> found;
    std::istringstream in(loaderLog);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find("file=");
        if (at == std::string::npos) continue;
        for (const char* lib : heavy)
            if (line.compare(at + 5, std::strlen(lib), lib) == 0) found.push_back(line.substr(at));
    }
    return found;
}

TEST(StartupLibraries, ShortCommandsLoadNoHeavyLibrary) {
    struct Case {
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {{"--version"}}, {{"config", "get", "format"}}, {{"agent-context"}}, {{"query", "--help"}}, {{}},
        {{"history", "list"}},
    };
    for (const auto& c : cases) {
        Sandbox sb;
        fs::create_directories(sb.ConfigDir() + "/vyrna/cli");
        std::ofstream(sb.ConfigDir() + "/vyrna/cli/config.json")
            << "{\"credential-storage\": \"insecure\", \"telemetry\": \"false\"}\n";
        RunOptions opts;
        opts.env["LD_DEBUG"] = "files";
        auto r = sb.Run(c.args, opts);
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        ASSERT_EQ(r.exitCode, 0) << line << r.err;
        ASSERT_NE(r.err.find("file="), std::string::npos) << "no loader log for " << line;
        EXPECT_EQ(heavyLibrariesLoaded(r.err), std::vector<std::string>{}) << line;
    }
}

}  // namespace
