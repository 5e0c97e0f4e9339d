/*
 * Tests the quip hook end to end on a small command tree, and tests its helpers directly. Guard
 * replaces the dice, the terminal test and the suppression variable for one scope and counts dice
 * rolls. runTree builds a root with the hook as its persistent post-run and a create child, runs
 * it with the given arguments, and returns the error stream and the error. The roll count lets
 * tests check that the dice are asked only after a trigger matched.
 */
#include "vyrna-cli/internal/quip/quip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace vyrnacli::internal::quip {
namespace {

using platform::cli::Args;
using platform::cli::Command;

// Replaces the dice and the terminal test, and sets VYRNA_CLI_NO_QUIPS, for one test.
class Guard {
public:
    // The saved functions are taken before they are replaced, and the destructor restores them
    // along with the variable's prior presence, so tests do not leak state into one another. The
    // dice lambda captures this, so the guard must outlive any call to dice.
    Guard(bool diceAnswer, bool tty, const char* noQuips = nullptr) : dice_(dice), tty_(stderrIsTerminal) {
        dice = [this, diceAnswer] {
            ++rolls;
            return diceAnswer;
        };
        stderrIsTerminal = [tty] { return tty; };
        if (const char* v = std::getenv("VYRNA_CLI_NO_QUIPS")) saved_ = v, hadEnv_ = true;
        if (noQuips) setenv("VYRNA_CLI_NO_QUIPS", noQuips, 1);
        else unsetenv("VYRNA_CLI_NO_QUIPS");
    }
    ~Guard() {
        dice = dice_;
        stderrIsTerminal = tty_;
        if (hadEnv_) setenv("VYRNA_CLI_NO_QUIPS", saved_.c_str(), 1);
        else unsetenv("VYRNA_CLI_NO_QUIPS");
    }
    // Incremented by each call to the replacement dice; tests compare it with 0 or 1.
    int rolls = 0;

private:
    std::function<bool()> dice_, tty_;
    std::string saved_;
    bool hadEnv_ = false;
};

struct Outcome {
    std::string err;
    platform::Error error;
};

// root (with the quip hook) -> create, which has --name and --plugin and fails when told to.
Outcome runTree(std::vector<std::string> args, bool fail = false) {
    // EnableTraverseRunHooks lets the root's persistent post-run hook fire for the create child.
    // Silencing errors and usage keeps the error stream to quip text only.
    auto root = std::make_unique<Command>("vyrna-cli");
    root->EnableTraverseRunHooks = true;
    root->SilenceErrors = true;
    root->SilenceUsage = true;
    // --name is a persistent root flag and --plugin a local flag of create, so cmd.Flag finds both
    // scanned flags from the child; --other is never scanned.
    root->PersistentFlags().String("name", "", "");
    auto c = std::make_unique<Command>("create");
    c->Flags().String("plugin", "", "");
    c->Flags().String("other", "", "");
    c->RunE = [fail](Command&, const Args&) -> platform::Error {
        return fail ? platform::NewError("failed") : platform::Error();
    };
    root->AddCommand(std::move(c));
    root->PersistentPostRunE = WrapPostRun(root->PersistentPostRunE);
    std::ostringstream out, err;
    root->SetOut(out);
    root->SetErr(err);
    // Every case runs the create subcommand, so callers pass only what follows it.
    args.insert(args.begin(), "create");
    root->SetArgs(args);
    platform::Error e = root->Execute();
    return {err.str(), e};
}

TEST(Quip, PrintsForTriggersInArgumentsAndScannedFlags) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    const Case cases[] = {
        {{"graph"}, "Graphs all the way down.\n"},
        {{"G-r_A p H"}, "Graphs all the way down.\n"},
        {{"--name", "VERTEX"}, "Every node tells a story.\n"},
        {{"--plugin", "coffee"}, "Shortest path found: coffee.\n"},
        {{"--other", "coffee"}, ""},
        {{"plain", "--name=hello", "cycle"}, "No cycles were harmed.\n"},  // arguments come before flags
        {{"-", "__", "edge", "node"}, "Edges are where the fun is.\n"},
        {{"Ship-It"}, "Ship it. Then ship it again.\n"},
        {{"nothing", "here"}, ""},
    };
    // A fresh guard per case resets the roll count and restores the replaced functions after each
    // case.
    for (const auto& c : cases) {
        Guard g(true, true);
        Outcome o = runTree(c.args);
        EXPECT_FALSE(o.error);
        EXPECT_EQ(o.err, c.want) << c.args[0];
        // the dice are asked only after a match
        EXPECT_EQ(g.rolls, c.want.empty() ? 0 : 1) << c.args[0];
    }
}

TEST(Quip, SilentWhenNotATerminalSuppressedUnluckyOrFailed) {
    {
        Guard g(true, false);
        EXPECT_EQ(runTree({"graph"}).err, "");
    }
    // Any non-empty value suppresses quips, even values that read as false.
    for (const char* v : {"1", "0", "no"}) {
        Guard g(true, true, v);
        EXPECT_EQ(runTree({"graph"}).err, "") << v;
    }
    {
        // An unlucky roll still counts as one roll, which shows the match was found before the
        // dice refused.
        Guard g(false, true);
        EXPECT_EQ(runTree({"graph"}).err, "");
        EXPECT_EQ(g.rolls, 1);
    }
    {
        // A failing RunE must leave the error stream empty and never reach the dice.
        Guard g(true, true);
        Outcome o = runTree({"graph"}, true);
        EXPECT_EQ(o.error.Message(), "failed");
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(g.rolls, 0);
    }
}

TEST(Quip, PriorHookRunsFirstAndItsErrorStopsTheQuip) {
    Guard g(true, true);
    Command cmd("x");
    std::ostringstream err;
    cmd.SetErr(err);
    std::vector<std::string> order;
    // The prior hook fails, so the wrapper must return its error unchanged and print nothing.
    // order records that the prior hook ran exactly once.
    auto hook = WrapPostRun([&](Command&, const Args&) -> platform::Error {
        order.push_back("prior");
        return platform::NewError("prior failed");
    });
    EXPECT_EQ(hook(cmd, {"graph"}).Message(), "prior failed");
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(order.size(), 1u);
}

TEST(Quip, NormaliseAndLookup) {
    // Checks lower-casing beyond ASCII, the dropping of '-', '_' and spaces, and that an invalid
    // byte passes through untouched.
    EXPECT_EQ(normalise("Ä-B_c d"), "äbcd");
    EXPECT_EQ(normalise("\xff" "A"), "\xff" "a");
    EXPECT_EQ(lookup({"nope", "Relationship", "graph"}), "Edges are where the fun is.");
    EXPECT_EQ(lookup({"--"}), "");
    std::ostringstream w;
    Guard g(true, true);
    // A null stream must be ignored without writing. The next call shows that Emit prints when
    // stream, terminal, trigger and dice all agree.
    Emit(nullptr, true, false, {"graph"});
    Emit(&w, true, false, {"turtles"});
    EXPECT_EQ(w.str(), "Graphs all the way down.\n");
}

}  // namespace
}  // namespace vyrnacli::internal::quip
