#include "vyrna-cli/internal/subcommands/agentcontext/agentcontext.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/clicfg/clicfg.h"
#include "common/clicfg/testenv_test.h"
#include "platform/json/json.h"
#include "vyrna-cli/app/app.h"

namespace {

using namespace vyrnacli::internal::subcommands::agentcontext;

// The text written member by member is byte for byte the marshalled value, for the real tree and
// for edge cases of the writer (escapes, empty collections, nesting).
TEST(AgentContextJSON, DirectTextMatchesTheMarshalledValue) {
    common::clicfg::ScopedConfigPrefix prefix(common::clicfg::testing::kRoot);
    auto cfg = common::clicfg::NewConfig(platform::fs::NewMemFs(), "v1.0.0");
    auto root = vyrnacli::app::NewCmd(cfg);
    Context real = BuildContext(*root, "v1.0.0");
    ASSERT_FALSE(real.Commands.empty());

    Context edge;
    edge.CliVersion = "v<1>&\"2\"\n\u2028";
    Command leaf;
    leaf.Use = "leaf \t<x>";
    leaf.Aliases = {"l", "ä"};
    leaf.Hidden = true;
    leaf.Flags = {Flag{"name", "n", "string", "a\\b", "the \x01 name", true}};
    Command mid;
    mid.Subcommands["leaf"] = leaf;
    edge.Commands["mid"] = mid;
    edge.Commands["empty"] = Command{};
    edge.ExitCodes = {{"0", "ok"}};

    Context empty;
    for (const Context* c : {&real, &edge, &empty})
        EXPECT_EQ(MarshalJSON(*c), platform::json::Marshal(ToJSON(*c)));
}

}  // namespace
