/*
 * Tests the flag registry, the environment-variable naming and the order in which a FlagSet
 * resolves a value, using an in-memory file system and a fake environment. The fixture points the
 * configuration root at a fixed test path. It builds a new Config for every lookup, so each case
 * reads the settings file afresh.
 */
#include "common/clicfg/flags.h"

#include <gtest/gtest.h>

#include "common/clicfg/clicfg.h"
#include "common/clicfg/testenv_test.h"
#include "common/clierr/clierr.h"

namespace fs = platform::fs;
using namespace common::clicfg;
using namespace common::clicfg::testing;

namespace {

struct FlagsTest : ::testing::Test {
    FakeEnv env;
    ScopedConfigPrefix prefix{kRoot};
    fs::FsPtr mem = fs::NewMemFs();
    // Each call builds a new Config that reads the current file; an older Config keeps the values
    // it had when it was built.
    ConfigPtr make() { return NewConfig(mem, "dev"); }
    std::string file() { return *mem->ReadFile(kConfigPath); }
    void setFile(const std::string& text) {
        ASSERT_FALSE(mem->MkdirAll(kDir, 0700));
        ASSERT_FALSE(mem->WriteFile(kConfigPath, text, 0600));
    }
};

}  // namespace

TEST(FeatureFlags, NameToEnv) {
    EXPECT_EQ(FlagNameToEnv("flag.mcp-server"), "VYRNA_CLI_FLAG_MCP_SERVER");
    EXPECT_EQ(FlagNameToEnv("a-b-c"), "VYRNA_CLI_FLAG_A_B_C");
    ASSERT_TRUE(Registry().count("flag.mcp-server"));
    EXPECT_FALSE(Registry().at("flag.mcp-server").Default);
}

TEST_F(FlagsTest, EnvironmentThenFileThenDefault) {
    struct Case {
        std::optional<std::string> env;
        std::string fileMember;  // added to the settings file when not empty
        bool want;
    };
    // An empty environment value counts as unset, so the file decides. "yes" is not a true
    // spelling. A nested string "1" under "flag" reads true. The dotted whole-key member wins over
    // the nested one.
    const Case cases[] = {
        {std::nullopt, "", false},
        {"1", "", true},
        {"true", "", true},
        {"T", "", true},
        {"yes", "", false},
        {"", "\"flag.mcp-server\": true", true},
        {"0", "\"flag.mcp-server\": true", false},
        {std::nullopt, "\"flag\": {\"mcp-server\": \"1\"}", true},
        {std::nullopt, "\"flag.mcp-server\": false, \"flag\": {\"mcp-server\": true}", false},
    };
    for (const auto& c : cases) {
        env.vars.clear();
        if (c.env) env.vars["VYRNA_CLI_FLAG_MCP_SERVER"] = *c.env;
        // The "_schema_version" member keeps the object valid whether or not a flag member is
        // joined in front of it with a comma.
        setFile("{" + c.fileMember + (c.fileMember.empty() ? "" : ", ") + "\"_schema_version\": 1}");
        EXPECT_EQ(make()->Flags->Enabled("flag.mcp-server"), c.want) << c.env.value_or("<unset>") << " " << c.fileMember;
    }
}

TEST_F(FlagsTest, UnregisteredIsOff) {
    setFile("{\"flag.other\": true, \"_schema_version\": 1}");
    auto cfg = make();
    EXPECT_FALSE(cfg->Flags->Enabled("flag.other"));
    EXPECT_THROW(cfg->Flags->SetForTest("flag.other", true), platform::Fault);
}

TEST_F(FlagsTest, OverrideWins) {
    env.vars["VYRNA_CLI_FLAG_MCP_SERVER"] = "0";
    auto cfg = make();
    cfg->Flags->SetForTest("flag.mcp-server", true);
    EXPECT_TRUE(cfg->Flags->Enabled("flag.mcp-server"));
}

TEST_F(FlagsTest, SetFromConfigCmd) {
    auto cfg = make();
    const std::string before = file();
    ASSERT_FALSE(cfg->Flags->SetFromConfigCmd("flag.mcp-server", "true"));
    // before.size() - 2 strips the trailing newline and closing brace, so the new member must
    // appear appended after the existing members.
    EXPECT_EQ(file(), before.substr(0, before.size() - 2) + ",\n  \"flag.mcp-server\": true\n}");
    // The same FlagSet still reports false after the write; only a newly built Config sees the
    // stored value.
    EXPECT_FALSE(cfg->Flags->Enabled("flag.mcp-server")) << "the run-time value stays";
    EXPECT_TRUE(make()->Flags->Enabled("flag.mcp-server"));
    ASSERT_FALSE(cfg->Flags->SetFromConfigCmd("flag.mcp-server", "false"));
    EXPECT_EQ(file(), before.substr(0, before.size() - 2) + ",\n  \"flag.mcp-server\": false\n}");

    const std::string now = file();
    platform::Error err = cfg->Flags->SetFromConfigCmd("flag.mcp-server", "yes");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "invalid value for \"flag.mcp-server\": yes (valid values: true, false)");
    // The usage errors for a bad value or key carry exit code 2.
    EXPECT_EQ(common::clierr::AsCLIError(err)->Code, 2);
    err = cfg->Flags->SetFromConfigCmd("flag.nope", "true");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "invalid config key: \"flag.nope\"");
    // Refused calls leave the file byte for byte unchanged.
    EXPECT_EQ(file(), now);
}
