/*
 * Table and example tests of the entry's pure helpers and of its failure path. They pin how
 * --format is read from raw arguments, and when that overrides the saved format. They also check
 * how the saved tee text and the exit code are derived, and how commands map to slugs. Finally
 * they check which error object a failure renders, what file it saves, and that a fault report
 * masks secrets.
 */
#include "vyrna-cli/app/entry.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "buildinfo.h"
#include "common/clicfg/clicfg.h"
#include "common/clicfg/testenv_test.h"
#include "common/clierr/clierr.h"
#include "vyrna-cli/app/app.h"

namespace vyrnacli::app {
namespace {

namespace cli = platform::cli;

TEST(Entry, PeekFormatFromArgs) {
    struct Case {
        Args args;
        std::string want;
    };
    // yaml and JSON are not valid values, so they are passed over. default is valid and is
    // returned even after --.
    const std::vector<Case> cases = {
        {{}, ""},
        {{"--format=json"}, "json"},
        {{"--format=yaml", "--format", "toon", "--bad"}, "toon"},
        {{"--format"}, ""},
        {{"x", "--format"}, ""},
        {{"--format="}, ""},
        {{"--format", "--format", "table"}, "table"},  // the offered "--format" is passed over, then scanned
        {{"--", "--format=default"}, "default"},
        {{"--format=JSON"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(peekFormatFromArgs(c.args), c.want) << ::testing::PrintToString(c.args);
}

TEST(Entry, ResolveFormatForRender) {
    EXPECT_EQ(resolveFormatForRender({"--format", "toon"}, "default"), "toon");
    EXPECT_EQ(resolveFormatForRender({"--format", "toon"}, ""), "toon");
    // A saved format other than default wins over the command line.
    EXPECT_EQ(resolveFormatForRender({"--format", "toon"}, "json"), "json");
    EXPECT_EQ(resolveFormatForRender({}, "default"), "default");
}

TEST(Entry, TeeContentAndExitCode) {
    // Whitespace around the error text is trimmed, and text that is only whitespace adds nothing.
    EXPECT_EQ(teeContent("out\n", platform::NewError("  boom \n")), "out\nboom\n");
    EXPECT_EQ(teeContent("out\n", platform::NewError(" \n\t")), "out\n");
    auto nf = common::clierr::NewNotFoundError("missing");
    // The not-found code 3 survives wrapping; a plain error gives 1.
    EXPECT_EQ(exitCodeFor(platform::WrapError("context: missing", nf)), 3);
    EXPECT_EQ(exitCodeFor(platform::NewError("plain")), 1);
}

TEST(Entry, CommandSlug) {
    cli::Command root("vyrna-cli");
    auto& g = root.AddCommand(std::make_unique<cli::Command>("nimb"));
    auto& inst = g.AddCommand(std::make_unique<cli::Command>("instance"));
    auto& list = inst.AddCommand(std::make_unique<cli::Command>("list"));
    list.RunE = [](cli::Command&, const cli::Args&) { return platform::Error(); };
    list.Flags().String("output", "", "");
    // The flag and its value are not part of the command path.
    EXPECT_EQ(commandSlug(root, {"nimb", "instance", "list", "--output", "x"}), "nimb-instance-list");
    EXPECT_EQ(commandSlug(root, {}), "root");
}

TEST(Entry, HandleFailureKeepsTheCLIErrorOfTheChainAndSavesTheWrappingText) {
    common::clicfg::testing::FakeEnv env;
    common::clicfg::ScopedConfigPrefix prefix(common::clicfg::testing::kRoot);
    auto fs = platform::fs::NewMemFs();
    auto cfg = common::clicfg::NewConfig(fs, "dev");
    cli::Command root("vyrna-cli");
    auto inner = common::clierr::NewConflictError("already exists");
    auto err = platform::WrapError("creating thing: already exists", inner);
    auto out = handleFailure(cfg, root, {}, "printed\n", err);
    // Pointer equality: the very conflict error in the chain is rendered, not a copy.
    EXPECT_EQ(out.get(), inner.get());
    // The rendered message is the inner one, while the saved file below keeps the outer wrapping
    // text.
    EXPECT_EQ(out->Message, "already exists");
    ASSERT_FALSE(out->TeePath.empty());
    auto saved = fs->ReadFile(out->TeePath);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(*saved, "printed\ncreating thing: already exists\n");

    auto plain = handleFailure(cfg, root, {}, "", platform::NewError("disk on fire"));
    // An error that is not a CLI error renders as fatal_error with code 1 and its own text.
    EXPECT_EQ(plain->Code, 1);
    EXPECT_EQ(plain->CodeName, "fatal_error");
    EXPECT_EQ(plain->Message, "disk on fire");
}

TEST(Entry, RecoverPanicRedactsTheFaultText) {
    std::ostringstream w;
    // The fault's text holds a URL with a user and a password.
    platform::Fault f(platform::NewError("connect vyrna://neo:s3cretpass@db:7687 failed"));
    recoverPanic(w, {"query", "--password", "hunter22"}, &f);
    // The password in the URL and the --password value are both masked, while the URL's user
    // stays.
    EXPECT_EQ(w.str(), std::string("connect vyrna://neo:***@db:7687 failed\nUnexpected error running CLI with args "
                                   "query --password ***, please report an issue in ") +
                           buildinfo::kIssueTracker + "\n\n");
    std::ostringstream w2;
    // Without a fault, only the report line is written, here with an empty argument list.
    recoverPanic(w2, {}, nullptr);
    EXPECT_EQ(w2.str().rfind("Unexpected error running CLI with args , please", 0), 0u);
}

}  // namespace
}  // namespace vyrnacli::app
