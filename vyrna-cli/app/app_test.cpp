/*
 * Tests the root command's building blocks on small hand-built trees. The cases cover the
 * suggestion rule of groups, which invocations go into history, how flag errors become usage
 * errors, the shape of the real tree and the credential environment hint. The hand-built trees
 * need no configuration. Only the tests that call NewCmd or the hint build one, using a fake
 * environment and an in-memory filesystem.
 */
#include "vyrna-cli/app/app.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/clicfg/clicfg.h"
#include "common/clicfg/testenv_test.h"
#include "common/clierr/clierr.h"

namespace vyrnacli::app {
namespace {

namespace cli = platform::cli;

// A command whose run step does nothing, standing in for a real subcommand.
std::unique_ptr<cli::Command> leaf(const std::string& name) {
    auto c = std::make_unique<cli::Command>(name);
    c->RunE = [](cli::Command&, const cli::Args&) { return platform::Error(); };
    return c;
}

TEST(RootApp, SuggestSubcommandNamesTheGroupAndTheCloseChildren) {
    cli::Command root("vyrna-cli");
    auto& g = root.AddCommand(std::make_unique<cli::Command>("nimb"));
    g.AddCommand(leaf("instance"));
    g.AddCommand(leaf("project"));
    // nimb has children but no run step or argument rule, so it receives both here. Root also has
    // a child and gets them as well.
    ApplySuggestionsToParents(root);
    ASSERT_TRUE(g.Args);
    ASSERT_TRUE(g.RunE);
    EXPECT_FALSE(SuggestSubcommand(g, {}));
    auto err = SuggestSubcommand(g, {"instnce"});
    auto* ce = common::clierr::AsCLIError(err);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Code, 2);
    EXPECT_EQ(ce->Message, "unknown command \"instnce\" for \"vyrna-cli nimb\"\n\nDid you mean this?\n\tinstance\n");
    // zzz is far from both child names, so the message ends without a suggestion block.
    EXPECT_EQ(SuggestSubcommand(g, {"zzz"}).Message(), "unknown command \"zzz\" for \"vyrna-cli nimb\"");
    // Disabling suggestions on the group drops the block even for a close name.
    g.DisableSuggestions = true;
    EXPECT_EQ(SuggestSubcommand(g, {"instnce"}).Message(), "unknown command \"instnce\" for \"vyrna-cli nimb\"");
}

TEST(RootApp, ShouldRecordHistory) {
    cli::Command root("vyrna-cli");
    auto& h = root.AddCommand(std::make_unique<cli::Command>("history"));
    auto& list = h.AddCommand(leaf("list"));
    auto& comp = root.AddCommand(leaf("completion"));
    auto& complete = root.AddCommand(leaf("__complete"));
    auto& noDesc = root.AddCommand(leaf("__completeNoDesc"));
    auto& help = root.AddCommand(leaf("help"));
    // The root and completion are recorded. History itself, anything under it, both completion
    // entry points and help are not.
    EXPECT_TRUE(shouldRecordHistory(root));
    EXPECT_TRUE(shouldRecordHistory(comp));
    for (cli::Command* c : {&h, &list, &complete, &noDesc, &help}) EXPECT_FALSE(shouldRecordHistory(*c)) << c->Name();
}

TEST(RootApp, FlagErrorsBecomeUsageErrorsWithTheParserText) {
    cli::Command root("vyrna-cli");
    auto err = flagErrorHandler(root, platform::NewError("unknown flag: --x"));
    auto* ce = common::clierr::AsCLIError(err);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Code, 2);
    EXPECT_EQ(ce->Message, "unknown flag: --x");
}

TEST(RootApp, TreeHasTheChildrenBuiltSoFar) {
    common::clicfg::testing::FakeEnv env;
    common::clicfg::ScopedConfigPrefix prefix(common::clicfg::testing::kRoot);
    auto cfg = common::clicfg::NewConfig(platform::fs::NewMemFs(), "v1.0.0");
    auto root = NewCmd(cfg);
    EXPECT_EQ(root->Name(), "vyrna-cli");
    EXPECT_EQ(root->Version, "v1.0.0");
    EXPECT_TRUE(root->SilenceErrors);
    // SilenceUsage stays false, so the framework may still print usage on errors, while
    // SilenceErrors leaves the error text to the entry.
    EXPECT_FALSE(root->SilenceUsage);
    EXPECT_TRUE(root->EnableTraverseRunHooks);
    std::vector<std::string> names;
    for (auto* c : root->Commands()) names.push_back(c->Name());
    // Commands() gives the names sorted alphabetically, not in the order NewCmd adds them.
    EXPECT_EQ(names, (std::vector<std::string>{"agent-context", "config", "credential", "history", "query"}));
    // agent-context has no subcommands in this tree.
    EXPECT_EQ(root->Commands()[0]->Commands().size(), 0u);
}

// Runs twice. Without accept-env-vars the hint must print; with it set, even to false, the hint
// must stay empty.
TEST(RootApp, EnvVarHint) {
    common::clicfg::ScopedConfigPrefix prefix(common::clicfg::testing::kRoot);
    for (bool acceptSet : {false, true}) {
        std::map<std::string, std::string> vars = {{"VYRNA_URI", "vyrna://x"}};
        if (acceptSet) vars["VYRNA_CLI_ACCEPT_ENV_VARS"] = "false";
        common::clicfg::testing::FakeEnv env(vars);
        auto cfg = common::clicfg::NewConfig(platform::fs::NewMemFs(), "dev");
        ::setenv("VYRNA_URI", "vyrna://x", 1);
        std::ostringstream w;
        maybeEmitEnvVarHint(*cfg, w);
        ::unsetenv("VYRNA_URI");
        EXPECT_EQ(w.str().empty(), acceptSet) << w.str();
    }
}

}  // namespace
}  // namespace vyrnacli::app
