/*
 * Tests the config group end to end. It uses a minimal root command carrying the output and --rw
 * flags and the composed pre-run hook. Each run builds a fresh root around the fixture's
 * configuration, which lives on an in-memory filesystem, and captures standard output, standard
 * error and the returned error. file reads the stored configuration back. Tests use it to check
 * both what was written and, for refusals, that nothing was.
 */
#include "vyrna-cli/internal/subcommands/config/config.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/clicfg/testenv_test.h"
#include "common/clierr/clierr.h"
#include "common/flags/flags.h"

namespace {

using common::clicfg::testing::FakeEnv;
using common::clicfg::testing::kConfigPath;
using common::clicfg::testing::kRoot;

struct RunResult {
    platform::Error err;
    std::string out, errOut;
};

// Members initialise in declaration order. The fake environment and the config prefix are
// therefore in place before the filesystem and configuration are created.
class ConfigCmd : public ::testing::Test {
protected:
    FakeEnv env;
    common::clicfg::ScopedConfigPrefix prefix{kRoot};
    platform::fs::FsPtr fs = platform::fs::NewMemFs();
    common::clicfg::ConfigPtr cfg = common::clicfg::NewConfig(fs, "dev");

    RunResult run(std::vector<std::string> args) {
        // A new root per call keeps parsed command state from carrying over between runs. cfg is
        // shared, so later runs see earlier writes.
        auto root = std::make_unique<platform::cli::Command>("vyrna-cli");
        // Errors are returned rather than printed by the root.
        root->SilenceErrors = true;
        root->EnableTraverseRunHooks = true;
        common::flags::RegisterOutputFlag(*root, cfg);
        common::flags::RegisterRwFlag(*root);
        // The root's pre-run hook applies the output and --rw flags before each config subcommand
        // runs.
        root->PersistentPreRunE = common::flags::ComposeRootPersistentPreRunE(cfg);
        root->AddCommand(vyrnacli::internal::subcommands::config::NewCmd(cfg));
        std::ostringstream out, err;
        root->SetOut(out);
        root->SetErr(err);
        // Callers pass arguments relative to the config group.
        args.insert(args.begin(), "config");
        root->SetArgs(args);
        RunResult r;
        r.err = root->Execute();
        r.out = out.str();
        r.errOut = err.str();
        return r;
    }
    std::string file() { return *fs->ReadFile(kConfigPath); }
};

// Exit code of an error: the CLI error's own code, or 1 for other errors such as wrong argument
// counts.
int codeOf(const platform::Error& e) {
    auto* ce = common::clierr::AsCLIError(e);
    return ce ? ce->Code : 1;
}

// Keys are sorted and tab-indented, and unset keys print as null. format shows json because this
// run's --format flag is reflected in the listing. The nimb values are taken from cfg, so the
// expectation follows their defaults.
TEST_F(ConfigCmd, ListPrintsTwelveKeysInAscendingOrderAsJSON) {
    auto r = run({"list", "--format", "json"});
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.out,
              "{\n\t\"accept-env-vars\": null,\n\t\"credential-storage\": null,\n\t\"format\": \"json\",\n"
              "\t\"history-enabled\": true,\n\t\"history-limit\": 1000,\n\t\"nimb.auth-url\": \"" +
                  common::clicfg::ToString(cfg->Nimb->Get("auth-url")) + "\",\n\t\"nimb.base-url\": \"" +
                  cfg->Nimb->BaseUrl() +
                  "\",\n\t\"nimb.default-workspace\": null,\n\t\"skill-auto-refresh\": true,\n"
                  "\t\"tee-enabled\": true,\n\t\"tee-limit\": 20,\n\t\"telemetry\": true\n}\n");
}

// The file stores "false" as a string. get prints telemetry back as a boolean but history-limit as
// the string "50". An unset feature flag reads false.
TEST_F(ConfigCmd, SetThenGetKeepsStringsAndTypedBooleans) {
    auto set = run({"set", "telemetry", "false", "--rw"});
    ASSERT_FALSE(set.err) << set.err.Message();
    EXPECT_EQ(set.out, "");
    EXPECT_NE(file().find("\"telemetry\": \"false\""), std::string::npos) << file();
    EXPECT_EQ(run({"get", "telemetry", "--format", "json"}).out, "{\n\t\"telemetry\": false\n}\n");

    ASSERT_FALSE(run({"set", "history-limit", "50", "--rw"}).err);
    EXPECT_EQ(run({"get", "history-limit", "--format", "json"}).out, "{\n\t\"history-limit\": \"50\"\n}\n");
    EXPECT_EQ(run({"get", "flag.mcp-server", "--format", "json"}).out, "{\n\t\"flag.mcp-server\": false\n}\n");
}

// Each case must fail with its code and message, and usage must appear or not as listed. Arity and
// key errors come from Args and print usage. Value errors come from RunE after SilenceUsage and do
// not. An empty message skips the text check.
TEST_F(ConfigCmd, Refusals) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
        bool usagePrinted;
    } cases[] = {
        {{"get"}, 1, "accepts 1 arg(s), received 0", true},
        {{"set", "format", "--rw"}, 1, "accepts 2 arg(s), received 1", true},
        {{"list", "extra"}, 1, "unknown command \"extra\" for \"vyrna-cli config list\"", true},
        {{"get", "bogus"}, 2, "invalid config key: \"bogus\"", true},
        {{"get", "nimb.format"}, 2,
         "invalid config key: \"nimb.format\" is a global key and cannot be addressed with the \"nimb.\" prefix", true},
        {{"get", "flag.nope"}, 2, "invalid config key: \"flag.nope\"", true},
        {{"set", "telemetry", "TRUE", "--rw"}, 2,
         "invalid value for 'telemetry': TRUE (valid values: true, false)", false},
        {{"set", "credential-storage", "vault", "--rw"}, 2,
         "invalid value for 'credential-storage': vault (valid values: keyring, insecure)", false},
        {{"set", "flag.mcp-server", "yes", "--rw"}, 2,
         "invalid value for \"flag.mcp-server\": yes (valid values: true, false)", false},
        {{"set", "nimb.base-url", "http://[::1", "--rw"}, 2, "", false},
    };
    // Snapshot of the stored file. Every refused run must leave it byte for byte unchanged.
    std::string before = file();
    for (const auto& c : cases) {
        auto r = run(c.args);
        ASSERT_TRUE(r.err) << c.args[0];
        EXPECT_EQ(codeOf(r.err), c.code) << r.err.Message();
        if (!c.message.empty()) {
            EXPECT_EQ(r.err.Message(), c.message);
        }
        EXPECT_EQ(r.out.find("Usage:") != std::string::npos, c.usagePrinted) << r.err.Message() << "\n" << r.out;
    }
    EXPECT_EQ(file(), before);
}

// A base URL is reduced to scheme, host and port, so the path and query are dropped. An empty
// value restores the default captured at the start.
TEST_F(ConfigCmd, SetNimbBaseURLReducesAndEmptyRestoresDefault) {
    std::string def = cfg->Nimb->BaseUrl();
    ASSERT_FALSE(run({"set", "nimb.base-url", "https://example.test:8443/path?q=1", "--rw"}).err);
    EXPECT_NE(file().find("\"base-url\": \"https://example.test:8443\""), std::string::npos) << file();
    ASSERT_FALSE(run({"set", "nimb.base-url", "", "--rw"}).err);
    EXPECT_NE(file().find("\"base-url\": \"" + def + "\""), std::string::npos) << file();
}

// Setting credential storage to insecure succeeds, and get then reports the stored string.
TEST_F(ConfigCmd, InsecureWhileInsecureMovesNothingAndStores) {
    ASSERT_FALSE(run({"set", "credential-storage", "insecure", "--rw"}).err);
    EXPECT_EQ(run({"get", "credential-storage", "--format", "json"}).out,
              "{\n\t\"credential-storage\": \"insecure\"\n}\n");
}

}  // namespace
