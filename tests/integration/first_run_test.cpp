// The first run of the program on a machine that already holds a credentials file (left by an
// earlier install, or copied over) but no settings file yet: the storage mode is settled once, and
// the stored credentials stay readable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/run_binary.h"

namespace {

using vyrna::testsupport::RunOptions;
using vyrna::testsupport::RunResult;
using vyrna::testsupport::Sandbox;
namespace fs = std::filesystem;

const char* const kNotice =
    "Notice: your Vyrna CLI credentials are stored in plaintext.\n"
    "To migrate them to the OS keyring, run:\n"
    "  vyrna-cli config set credential-storage keyring --rw\n";

std::string cliDir(const Sandbox& sb) { return sb.ConfigDir() + "/vyrna/cli"; }

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return "<missing>";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeCredentials(const Sandbox& sb, const std::string& json) {
    fs::create_directories(cliDir(sb));
    std::ofstream(cliDir(sb) + "/credentials.json") << json;
}

nlohmann::json settings(const Sandbox& sb) { return nlohmann::json::parse(readFile(cliDir(sb) + "/config.json")); }

// A session bus that is not there: any keyring probe fails.
RunOptions noKeyring() {
    RunOptions o;
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}, {"VYRNA_TEST_KEYRING", ""}};
    return o;
}

bool keyringAvailable() {
    const char* v = std::getenv("VYRNA_TEST_KEYRING");
    return v && std::string(v) == "1";
}

const std::string kOneProfile =
    R"({"nimb":{"default-credential":"","credentials":[]},"dbms":{"default-credential":"old","credentials":[)"
    R"({"name":"old","username":"vyrna","password":"earlier-install-pw","database-name":"vyrna",)"
    R"("uri":"vorn://localhost:7687"}]},"embed":{"default-credential":"","credentials":[]}})";

// Stored credentials decide for plaintext whatever the keyring could do: the notice appears once,
// on the error stream, and the output of the command stays clean.
TEST(FirstRun, StoredCredentialsSettlePlaintextWithOneNotice) {
    for (bool keyringReachable : {false, true}) {
        if (keyringReachable && !keyringAvailable()) continue;
        Sandbox sb;
        writeCredentials(sb, kOneProfile);
        const RunOptions opts = keyringReachable ? RunOptions{} : noKeyring();
        ASSERT_FALSE(fs::exists(cliDir(sb) + "/config.json"));

        auto first = sb.Run({"credential", "dbms", "list", "--format", "json"}, opts);
        ASSERT_EQ(first.exitCode, 0) << first.err;
        EXPECT_EQ(first.err, kNotice);
        auto rows = nlohmann::json::parse(first.out);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["name"], "old");
        EXPECT_EQ(rows[0]["default"], true);
        auto cfg = settings(sb);
        EXPECT_EQ(cfg.value("credential-storage", ""), "insecure");
        EXPECT_TRUE(cfg.contains("_schema_version"));
        EXPECT_EQ(cfg.value("format", ""), "default");
        // The mode did not move anything: the password stays where the earlier install left it.
        EXPECT_NE(readFile(cliDir(sb) + "/credentials.json").find("earlier-install-pw"), std::string::npos);

        auto second = sb.Run({"config", "get", "credential-storage", "--format", "json"}, opts);
        EXPECT_EQ(second.exitCode, 0);
        EXPECT_EQ(second.err, "");
        EXPECT_EQ(nlohmann::json::parse(second.out), nlohmann::json::parse(R"({"credential-storage":"insecure"})"));
    }
}

// Help and version run no hook: nothing is settled until a real command runs.
TEST(FirstRun, HelpAndVersionSettleNothing) {
    Sandbox sb;
    writeCredentials(sb, kOneProfile);
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"--version"}, {"credential", "--help"}}) {
        auto r = sb.Run(args, noKeyring());
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "") << args[0];
    }
    EXPECT_FALSE(settings(sb).contains("credential-storage"));
    EXPECT_EQ(sb.Run({"history", "list"}, noKeyring()).err, kNotice);
    EXPECT_EQ(sb.Run({"history", "list"}, noKeyring()).err, "");
}

// A file of an older version (no embedding credentials) and a file with empty collections.
TEST(FirstRun, OlderAndEmptyCredentialFiles) {
    {
        Sandbox sb;
        writeCredentials(sb, R"({"nimb":{"default-credential":"w","credentials":[{"name":"w","client-id":"cid",)"
                             R"("client-secret":"older-secret","access-token":"","token-expiry":0}]}})");
        auto r = sb.Run({"credential", "embed", "list", "--format", "json"}, noKeyring());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "[]\n");
        EXPECT_EQ(r.err, kNotice);
        EXPECT_EQ(sb.Run({"credential", "nimb-client", "use", "w", "--rw"}, noKeyring()).exitCode, 0);
        auto stored = nlohmann::json::parse(readFile(cliDir(sb) + "/credentials.json"));
        EXPECT_TRUE(stored.contains("embed"));
        EXPECT_TRUE(stored.contains("dbms"));
        EXPECT_EQ(stored["nimb"]["credentials"][0]["client-secret"], "older-secret");
    }
    {
        // Nothing stored: the keyring is probed, and without one plaintext is chosen with the warning.
        Sandbox sb;
        writeCredentials(sb, R"({"nimb":null,"dbms":{"default-credential":"","credentials":[]}})");
        auto r = sb.Run({"credential", "dbms", "list", "--format", "json"}, noKeyring());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "[]\n");
        EXPECT_EQ(r.err.rfind("Warning: OS keyring is unavailable (", 0), 0u) << r.err;
        EXPECT_EQ(settings(sb).value("credential-storage", ""), "insecure");
    }
}

// Nothing stored and a working keyring: the keyring is chosen silently, and what is added next
// keeps its secret there.
TEST(FirstRun, EmptyStoreWithAWorkingKeyringChoosesTheKeyring) {
    if (!keyringAvailable()) GTEST_SKIP() << "VYRNA_TEST_KEYRING is not set";
    Sandbox sb;
    writeCredentials(sb, R"({"nimb":{"default-credential":"","credentials":[]}})");
    auto r = sb.Run({"credential", "dbms", "list", "--format", "json"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(settings(sb).value("credential-storage", ""), "keyring");
    const std::string name = "first-run-" + std::to_string(getpid());
    ASSERT_EQ(sb.Run({"credential", "dbms", "add", "--name", name, "--username", "u", "--password", "kr-first-pw",
                      "--uri", "vorn://h:7687", "--rw"})
                  .exitCode,
              0);
    EXPECT_EQ(readFile(cliDir(sb) + "/credentials.json").find("kr-first-pw"), std::string::npos);
    EXPECT_EQ(sb.Run({"credential", "dbms", "remove", name, "--yes", "--force", "--rw"}).exitCode, 0);
}

// The first command a user runs may be the migration the notice names: the notice comes first,
// then the secrets move into the keyring.
TEST(FirstRun, MigratingAsTheFirstCommand) {
    if (!keyringAvailable()) GTEST_SKIP() << "VYRNA_TEST_KEYRING is not set";
    Sandbox sb;
    const std::string name = "first-mig-" + std::to_string(getpid());
    std::string creds = kOneProfile;
    creds.replace(creds.find("\"old\""), 5, "\"" + name + "\"");
    creds.replace(creds.find("\"old\""), 5, "\"" + name + "\"");
    writeCredentials(sb, creds);
    auto r = sb.Run({"config", "set", "credential-storage", "keyring", "--rw"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, kNotice);
    EXPECT_EQ(settings(sb).value("credential-storage", ""), "keyring");
    EXPECT_EQ(readFile(cliDir(sb) + "/credentials.json").find("earlier-install-pw"), std::string::npos);
    auto list = sb.Run({"credential", "dbms", "list", "--format", "json"});
    EXPECT_EQ(list.err, "");
    EXPECT_NE(list.out.find(name), std::string::npos);
    EXPECT_EQ(sb.Run({"credential", "dbms", "remove", name, "--yes", "--force", "--rw"}).exitCode, 0);
}

// A credentials file that does not parse ends the first run with the fault report and a copy of
// the file; the run after it starts from an empty store.
TEST(FirstRun, CorruptCredentialsFile) {
    Sandbox sb;
    writeCredentials(sb, "{ not json");
    auto r = sb.Run({"credential", "dbms", "list"}, noKeyring());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("is corrupt and could not be parsed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Unexpected error running CLI with args credential dbms list"), std::string::npos);
    size_t copies = 0;
    for (const auto& e : fs::directory_iterator(cliDir(sb)))
        if (e.path().filename().string().rfind("credentials.json.corrupt-", 0) == 0) {
            ++copies;
            EXPECT_EQ(readFile(e.path().string()), "{ not json");
        }
    EXPECT_EQ(copies, 1u);
    auto next = sb.Run({"credential", "dbms", "list", "--format", "json"}, noKeyring());
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(next.out, "[]\n");
}

}  // namespace
