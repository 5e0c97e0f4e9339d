/*
 * Tests the Command tree runner end to end. Each test builds a small tree of Commands, runs it
 * through `run` with captured output and error streams, and checks the command it ended on, the
 * error message and the captured text. The tests cover the order of run hooks with and without
 * traversal, how persistent and local flags are inherited and shadowed, positional-argument rules,
 * required and grouped flags, suggestions for unknown commands, Find, help and version output,
 * where output goes, context passing and concurrent runs. Flag variables bound with the ...Var
 * calls are plain fields of the test structs, so assertions read parsed values straight from them.
 */
#include "platform/cli/command.h"

#include <gtest/gtest.h>

#include "platform/base/format.h"

#include <sstream>
#include <thread>

namespace platform::cli {
namespace {

// Runs a tree on args with its own streams.
struct Run {
    // The command ExecuteC ended on. When command lookup fails this is the root, as the
    // Suggestions test checks.
    Command* cmd = nullptr;
    // Null on success. Tests use its Message() and Unwrap().
    Error err;
    std::string out, err_text;
};

// Sets the streams and args on the root just before ExecuteC, so earlier calls on the same tree do
// not leak text into this result. The text is taken out with str() while the local streams are
// still alive.
Run run(Command& root, std::vector<std::string> args) {
    std::ostringstream out, err;
    root.SetOut(out);
    root.SetErr(err);
    root.SetArgs(std::move(args));
    auto r = root.ExecuteC();
    return {r.cmd, r.err, out.str(), err.str()};
}

// A hook that does nothing and succeeds. Tests use it as RunE for commands whose run body does not
// matter.
Hook noop() {
    return [](Command&, const Args&) -> Error { return nullptr; };
}

// root -> group -> leaf, each with every hook recording its name into `log`.
std::unique_ptr<Command> hookTree(std::vector<std::string>& log, bool traverse) {
    // Builds a hook that logs its label, the name of the command it was called with, and its
    // positional args. The command passed in is the one being executed, not the hook's owner, so
    // root's persistent hook logs "root.ppre(leaf a1)". The hook holds `log` by reference, so
    // `log` must outlive every run of the tree.
    auto rec = [&log](const std::string& what) {
        return [&log, what](Command& cmd, const Args& args) -> Error {
            std::string a;
            for (const auto& s : args) a += " " + s;
            log.push_back(what + "(" + cmd.Name() + a + ")");
            return nullptr;
        };
    };
    auto root = std::make_unique<Command>("root");
    root->EnableTraverseRunHooks = traverse;
    auto group = std::make_unique<Command>("group");
    // The first word of the use line is the name ("leaf"). The rest only shows in usage, as in
    // "root group leaf [x] [flags]".
    auto leaf = std::make_unique<Command>("leaf [x]");
    // All three levels get persistent hooks, but only the leaf gets PreRunE, RunE and PostRunE, so
    // only the leaf is runnable.
    for (auto* c : {root.get(), group.get(), leaf.get()}) {
        std::string n = c->Name();
        c->PersistentPreRunE = rec(n + ".ppre");
        c->PersistentPostRunE = rec(n + ".ppost");
    }
    leaf->PreRunE = rec("leaf.pre");
    leaf->RunE = rec("leaf.run");
    leaf->PostRunE = rec("leaf.post");
    group->AddCommand(std::move(leaf));
    root->AddCommand(std::move(group));
    return root;
}

// With traversal enabled on the root, every ancestor's PersistentPreRunE runs root first. Then
// come the leaf's pre, run and post hooks, and the persistent post hooks run leaf upward. Each
// hook sees only the positional "a1", with the command names already stripped.
TEST(Hooks, TraversalRunsEveryAncestorRootFirstAndPostRunsUpward) {
    std::vector<std::string> log;
    auto root = hookTree(log, true);
    auto r = run(*root, {"group", "leaf", "a1"});
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.cmd->Name(), "leaf");
    EXPECT_EQ(log, (std::vector<std::string>{"root.ppre(leaf a1)", "group.ppre(leaf a1)", "leaf.ppre(leaf a1)",
                                             "leaf.pre(leaf a1)", "leaf.run(leaf a1)", "leaf.post(leaf a1)",
                                             "leaf.ppost(leaf a1)", "group.ppost(leaf a1)", "root.ppost(leaf a1)"}));
}

// Without traversal, only the nearest PersistentPreRunE found walking up from the leaf runs.
// Clearing the leaf's hook therefore lets group's run and skips root's. On the post side the leaf
// still has its own hook, so only that one runs.
TEST(Hooks, WithoutTraversalOnlyTheNearestPersistentHooksRun) {
    std::vector<std::string> log;
    auto root = hookTree(log, false);
    auto* leaf = root->Commands()[0]->Commands()[0];
    leaf->PersistentPreRunE = nullptr;
    ASSERT_FALSE(run(*root, {"group", "leaf"}).err);
    EXPECT_EQ(log, (std::vector<std::string>{"group.ppre(leaf)", "leaf.pre(leaf)", "leaf.run(leaf)",
                                             "leaf.post(leaf)", "leaf.ppost(leaf)"}));
}

// Group's persistent pre hook fails after root's has already logged. Nothing later runs. Because
// nothing is silenced, the error goes to the error stream as "Error: ..." and the leaf's usage
// goes to the output stream.
TEST(Hooks, AFailingHookStopsTheRest) {
    std::vector<std::string> log;
    auto root = hookTree(log, true);
    auto* group = root->Commands()[0];
    group->PersistentPreRunE = [](Command&, const Args&) -> Error { return NewError("no entry"); };
    auto r = run(*root, {"group", "leaf"});
    EXPECT_EQ(r.err.Message(), "no entry");
    EXPECT_EQ(log, std::vector<std::string>{"root.ppre(leaf)"});
    // the usage text follows the failure on the output stream
    EXPECT_NE(r.out.find("Usage:\n  root group leaf [x] [flags]"), std::string::npos) << r.out;
    EXPECT_EQ(r.err_text, "Error: no entry\n");
}

// A failing RunE leaves the leaf's PreRunE as the last log entry, so PostRunE and every persistent
// post hook are skipped. The silence settings are placed on the root, yet they suppress both usage
// and error text for a failure in the leaf.
TEST(Hooks, FailedRunSkipsPostHooks) {
    std::vector<std::string> log;
    auto root = hookTree(log, true);
    root->SilenceUsage = true;
    root->SilenceErrors = true;
    auto* leaf = root->Commands()[0]->Commands()[0];
    leaf->RunE = [](Command&, const Args&) -> Error { return NewError("boom"); };
    auto r = run(*root, {"group", "leaf"});
    EXPECT_EQ(r.err.Message(), "boom");
    EXPECT_EQ(log.back(), "leaf.pre(leaf)");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err_text, "");
}

// A tree with a persistent flag on the root, a persistent one on a group and local flags.
struct FlagTree {
    // Root "app" has persistent --format and --rw, group "cloud" has persistent -c/--credential,
    // and leaf "create NAME" has local -n/--name and --wait. `group` and `leaf` point at children
    // the root owns, so they are valid only while `root` lives.
    std::unique_ptr<Command> root = std::make_unique<Command>("app");
    std::string format, cred, name;
    bool rw = false, wait = false;
    Command* group = nullptr;
    Command* leaf = nullptr;
    std::vector<std::string> got;

    FlagTree() {
        root->PersistentFlags().StringVar(&format, "format", "", "output format");
        root->PersistentFlags().BoolVar(&rw, "rw", false, "allow writes");
        auto g = std::make_unique<Command>("cloud");
        g->PersistentFlags().StringVarP(&cred, "credential", "c", "", "credential name");
        auto l = std::make_unique<Command>("create NAME");
        l->Flags().StringVarP(&name, "name", "n", "", "the name");
        l->Flags().BoolVar(&wait, "wait", false, "wait for it");
        // The lambda captures `this` to fill `got`, so a FlagTree must not be copied or moved
        // after it is built.
        l->RunE = [this](Command&, const Args& args) -> Error {
            got = args;
            return nullptr;
        };
        // AddCommand returns a reference to the stored child, which is what lets the raw pointers
        // be kept.
        leaf = &g->AddCommand(std::move(l));
        group = &root->AddCommand(std::move(g));
    }
};

// Flags from all three levels are mixed in with command names and positionals. Command lookup
// still finds "cloud create", each flag reaches its own variable, and only "x" and "y" are left as
// args.
TEST(Flags, PersistentFlagsReachSubcommandsAnywhereOnTheLine) {
    FlagTree t;
    auto r = run(*t.root, {"--format", "json", "cloud", "-c", "work", "create", "x", "--rw", "--name=n1", "--wait", "y"});
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.cmd, t.leaf);
    EXPECT_EQ(t.format, "json");
    EXPECT_EQ(t.cred, "work");
    EXPECT_TRUE(t.rw);
    EXPECT_EQ(t.name, "n1");
    EXPECT_TRUE(t.wait);
    EXPECT_EQ(t.got, (std::vector<std::string>{"x", "y"}));
    // the shared flag is the same object everywhere
    EXPECT_TRUE(t.root->PersistentFlags().Changed("format"));
    // The root's persistent flag, seen through the leaf's own set, reports Changed. The leaf's
    // merged set therefore holds the same flag objects as the ancestor that defined them.
    EXPECT_TRUE(t.leaf->Flags().Changed("credential"));
    EXPECT_NE(t.leaf->Flag("rw"), nullptr);
}

// After a run, the leaf's local set is its own flags plus "help", and its inherited set is the
// ancestors' persistent flags. Both are listed by name in sorted order.
TEST(Flags, LocalAndInheritedSets) {
    FlagTree t;
    ASSERT_FALSE(run(*t.root, {"cloud", "create"}).err);
    auto names = [](const FlagSet& fs) {
        std::vector<std::string> v;
        fs.VisitAll([&](Flag& f) { v.push_back(f.Name); });
        return v;
    };
    EXPECT_EQ(names(t.leaf->LocalFlags()), (std::vector<std::string>{"help", "name", "wait"}));
    EXPECT_EQ(names(t.leaf->InheritedFlags()), (std::vector<std::string>{"credential", "format", "rw"}));
    // The leaf's local --name is not visible from its parent group.
    EXPECT_EQ(t.root->Commands()[0]->Flag("name"), nullptr);
}

// A persistent --format declared on the leaf hides the root's flag of the same name. Parsing fills
// the leaf's variable, the root's stays empty, and "format" drops out of the leaf's inherited
// list.
TEST(Flags, ASubcommandsOwnFlagShadowsTheInheritedOne) {
    FlagTree t;
    std::string mine;
    t.leaf->PersistentFlags().StringVar(&mine, "format", "", "leaf format");
    ASSERT_FALSE(run(*t.root, {"cloud", "create", "--format", "toon"}).err);
    EXPECT_EQ(mine, "toon");
    EXPECT_EQ(t.format, "");
    std::vector<std::string> inherited;
    t.leaf->InheritedFlags().VisitAll([&](Flag& f) { inherited.push_back(f.Name); });
    EXPECT_EQ(inherited, (std::vector<std::string>{"credential", "rw"}));
}

TEST(Flags, FlagErrorHandlerIsInherited) {
    FlagTree t;
    t.root->SilenceErrors = true;
    // The handler is set only on the root, yet it wraps the leaf's parse error and names the leaf.
    // %w keeps the original, so Unwrap returns the plain "unknown flag" error.
    t.root->SetFlagErrorFunc([](Command& cmd, Error err) { return Errorf("wrapped in %s: %w", cmd.Name(), err); });
    auto r = run(*t.root, {"cloud", "create", "--bogus"});
    EXPECT_EQ(r.err.Message(), "wrapped in create: unknown flag: --bogus");
    EXPECT_EQ(r.err.Unwrap().Message(), "unknown flag: --bogus");
    // Only errors were silenced, so the usage text still reaches the output stream.
    EXPECT_NE(r.out.find("Usage:"), std::string::npos);
}

TEST(Args, CountRulesAndTheirTexts) {
    // Each case pairs a positional-args rule with the args given after "leaf" and the expected
    // error text. An empty `want` means the rule accepts the args.
    struct Case {
        PositionalArgs rule;
        std::vector<std::string> args;
        std::string want;  // empty: accepted
    };
    const Case cases[] = {
        {NoArgs, {}, ""},
        {NoArgs, {"x"}, "unknown command \"x\" for \"app leaf\""},
        {ArbitraryArgs, {"x", "y"}, ""},
        {ExactArgs(1), {}, "accepts 1 arg(s), received 0"},
        {ExactArgs(2), {"a", "b"}, ""},
        {MaximumNArgs(1), {"a", "b"}, "accepts at most 1 arg(s), received 2"},
        {MinimumNArgs(2), {"a"}, "requires at least 2 arg(s), only received 1"},
        {RangeArgs(1, 2), {"a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
        {RangeArgs(1, 2), {"a"}, ""},
        {MatchAll({MaximumNArgs(2), OnlyValidArgs}), {"red", "blu"}, "invalid argument \"blu\" for \"app leaf\""},
        {MatchAll({MaximumNArgs(2), OnlyValidArgs}), {"red", "blue"}, ""},
    };
    // Each case builds a fresh tree, so hook flags and parsed state do not carry over between
    // cases.
    for (const auto& c : cases) {
        bool ran = false, preRan = false;
        auto root = std::make_unique<Command>("app");
        root->PersistentPreRunE = [&](Command&, const Args&) -> Error {
            preRan = true;
            return nullptr;
        };
        root->EnableTraverseRunHooks = true;
        auto leaf = std::make_unique<Command>("leaf");
        leaf->Args = c.rule;
        leaf->ValidArgs = {"red", "blue"};
        leaf->RunE = [&](Command&, const Args&) -> Error {
            ran = true;
            return nullptr;
        };
        root->AddCommand(std::move(leaf));
        std::vector<std::string> args{"leaf"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run(*root, args);
        EXPECT_EQ(r.err.Message(), c.want);
        // `ran` must be true exactly when the rule accepts the args.
        EXPECT_EQ(ran, c.want.empty());
        // argument rules are checked before the pre-run hooks
        EXPECT_EQ(preRan, c.want.empty());
        // A rejected argument list also prints the leaf's usage.
        if (!c.want.empty()) {
            EXPECT_NE(r.out.find("Usage:\n  app leaf [flags]"), std::string::npos);
        }
    }
}

TEST(FlagGroups, RequiredAndGroupsAreCheckedAfterThePreRunHooks) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    // A missing required flag, a partly set "together" group and a fully set "exclusive" group
    // each fail with their own message. Setting the whole together group, or one flag of the
    // exclusive group, passes.
    const Case cases[] = {
        {{"--id=1"}, ""},
        {{}, "required flag(s) \"id\" not set"},
        {{"--id=1", "--user=u"}, "if any flags in the group [user password] are set they must all be set; missing [password]"},
        {{"--id=1", "--user=u", "--password=p"}, ""},
        {{"--id=1", "--json", "--yaml"}, "if any flags in the group [json yaml] are set none of the others can be; [json yaml] were all set"},
        {{"--id=1", "--json"}, ""},
    };
    for (const auto& c : cases) {
        auto root = std::make_unique<Command>("app");
        auto leaf = std::make_unique<Command>("leaf");
        std::vector<std::string> order;
        leaf->Flags().String("id", "", "");
        leaf->Flags().String("user", "", "");
        leaf->Flags().String("password", "", "");
        leaf->Flags().Bool("json", false, "");
        leaf->Flags().Bool("yaml", false, "");
        // MarkFlagRequired returns an Error, which is null when the named flag exists.
        ASSERT_FALSE(leaf->MarkFlagRequired("id"));
        leaf->MarkFlagsRequiredTogether({"user", "password"});
        leaf->MarkFlagsMutuallyExclusive({"json", "yaml"});
        leaf->PreRunE = [&](Command&, const Args&) -> Error {
            order.push_back("pre");
            return nullptr;
        };
        leaf->RunE = [&](Command&, const Args&) -> Error {
            order.push_back("run");
            return nullptr;
        };
        Command& l = root->AddCommand(std::move(leaf));
        std::vector<std::string> args{"leaf"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run(*root, args);
        EXPECT_EQ(r.err.Message(), c.want);
        const std::vector<std::string> wantOrder =
            c.want.empty() ? std::vector<std::string>{"pre", "run"} : std::vector<std::string>{"pre"};
        EXPECT_EQ(order, wantOrder);
        (void)l;
    }
}

TEST(FlagGroups, OneRequiredAndRequiredMarkedByAHook) {
    auto root = std::make_unique<Command>("app");
    auto leaf = std::make_unique<Command>("leaf");
    leaf->Flags().String("from-a", "", "");
    leaf->Flags().String("from-b", "", "");
    leaf->Flags().String("project", "", "");
    leaf->MarkFlagsOneRequired({"from-a", "from-b"});
    // The hook's Error return becomes the hook's result, so marking an existing flag returns null
    // and the run continues on to the group check.
    leaf->PreRunE = [](Command& cmd, const Args&) { return cmd.MarkFlagRequired("project"); };
    leaf->RunE = noop();
    root->AddCommand(std::move(leaf));
    // The one-required group fails even though the flag the hook marked as required was given.
    EXPECT_EQ(run(*root, {"leaf", "--project=p"}).err.Message(),
              "at least one of the flags in the group [from-a from-b] is required");
    auto root2 = std::make_unique<Command>("app");
    auto leaf2 = std::make_unique<Command>("leaf");
    leaf2->Flags().String("project", "", "");
    leaf2->Flags().String("org", "", "");
    // Both flags are marked by the hook, yet both are reported. The result of the first mark is
    // thrown away.
    leaf2->PreRunE = [](Command& cmd, const Args&) -> Error {
        (void)cmd.MarkFlagRequired("project");
        return cmd.MarkFlagRequired("org");
    };
    leaf2->RunE = noop();
    root2->AddCommand(std::move(leaf2));
    // Missing required flags are listed in sorted name order, each quoted, whatever order they
    // were marked in.
    EXPECT_EQ(run(*root2, {"leaf"}).err.Message(), "required flag(s) \"org\", \"project\" not set");
}

// Four runnable visible commands and one hidden "instant". A hidden command must never be
// suggested. "query" also lists "cypher" in SuggestFor, so that word suggests it even though they
// are far apart by edit distance.
std::unique_ptr<Command> suggestTree() {
    auto root = std::make_unique<Command>("app", "The app");
    for (const char* n : {"instance", "install", "query", "config"}) {
        auto c = std::make_unique<Command>(n, std::string("Do ") + n);
        c->RunE = noop();
        root->AddCommand(std::move(c));
    }
    auto hidden = std::make_unique<Command>("instant");
    hidden->Hidden = true;
    hidden->RunE = noop();
    root->AddCommand(std::move(hidden));
    for (Command* c : root->Commands())
        if (c->Name() == "query") c->SuggestFor = {"cypher"};
    return root;
}

TEST(Suggestions, UnknownCommandsGetDidYouMean) {
    struct Case {
        std::string typed, want;
    };
    // "instnce" and "conifg" are near misses. "INST" matches "install" and "instance" (listed in
    // that order), but not the hidden "instant". "zzzzzz" gets no suggestion block at all.
    const Case cases[] = {
        {"instnce", "unknown command \"instnce\" for \"app\"\n\nDid you mean this?\n\tinstance\n"},
        {"INST", "unknown command \"INST\" for \"app\"\n\nDid you mean this?\n\tinstall\n\tinstance\n"},
        {"cypher", "unknown command \"cypher\" for \"app\"\n\nDid you mean this?\n\tquery\n"},
        {"zzzzzz", "unknown command \"zzzzzz\" for \"app\""},
        {"conifg", "unknown command \"conifg\" for \"app\"\n\nDid you mean this?\n\tconfig\n"},
    };
    for (const auto& c : cases) {
        auto root = suggestTree();
        root->SilenceErrors = true;
        auto r = run(*root, {c.typed, "--flag-after"});
        // the unknown flag is not reached: the command lookup fails first
        EXPECT_EQ(r.err.Message(), c.want);
        // A failed lookup leaves the root as the result command, and the root's usage with its
        // command list is printed.
        EXPECT_EQ(r.cmd, root.get());
        EXPECT_NE(r.out.find("Available Commands:"), std::string::npos);
    }
    auto root = suggestTree();
    root->DisableSuggestions = true;
    // DisableSuggestions makes FindSuggestions return an empty string even for a near miss.
    EXPECT_EQ(root->FindSuggestions("instnce"), "");
    // kitten to sitting takes three edits. With the case-ignoring flag set, "ABC" and "abd" differ
    // only in the last letter, so the distance is 1.
    EXPECT_EQ(LevenshteinDistance("kitten", "sitting", false), 3);
    EXPECT_EQ(LevenshteinDistance("ABC", "abd", true), 1);
}

// Find returns the deepest command reached and the remaining args, with command names removed but
// flags and flag values kept.
TEST(Find, SkipsFlagsAndTheirValues) {
    FlagTree t;
    struct Case {
        std::vector<std::string> args;
        std::string path;
        std::vector<std::string> rest;
    };
    const Case cases[] = {
        {{"--format", "cloud", "cloud", "create"}, "app cloud create", {"--format", "cloud"}},
        {{"--rw", "cloud", "--credential=x", "create", "n"}, "app cloud create", {"--rw", "--credential=x", "n"}},
        {{"cloud", "-c", "create", "create"}, "app cloud create", {"-c", "create"}},
        {{"cloud", "--", "create"}, "app cloud", {"--", "create"}},
        {{}, "app", {}},
    };
    for (const auto& c : cases) {
        auto r = t.root->Find(c.args);
        ASSERT_TRUE(r.cmd);
        EXPECT_FALSE(r.err);
        EXPECT_EQ(r.cmd->CommandPath(), c.path);
        EXPECT_EQ(r.args, c.rest);
    }
    auto bad = t.root->Find({"nope"});
    EXPECT_EQ(bad.err.Message(), "unknown command \"nope\" for \"app\"");
}

// With TraverseChildren the root parses its own local flags before descending, so "--local x"
// fills the root's variable and "ls" is then resolved through the alias to "list".
TEST(Find, AliasesAndTraverse) {
    auto root = std::make_unique<Command>("app");
    root->TraverseChildren = true;
    std::string* v = root->Flags().String("local", "", "");
    auto c = std::make_unique<Command>("list");
    c->Aliases = {"ls"};
    c->RunE = noop();
    root->AddCommand(std::move(c));
    auto r = run(*root, {"--local", "x", "ls"});
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.cmd->Name(), "list");
    EXPECT_EQ(*v, "x");
}

TEST(Help, TextsOfAGroupAndALeaf) {
    FlagTree t;
    t.root->Short = "Manage things";
    t.root->Long = "Manage things. Writes need --rw.";
    t.root->Version = "1.2.3";
    t.group->Short = "Cloud commands";
    t.leaf->Short = "Create one";
    t.leaf->Aliases = {"new", "mk"};
    t.leaf->Example = "  app cloud create x";
    // The root's help uses Long instead of Short. It lists the "completion" and "help" commands,
    // which were never added by hand, and shows the -v/--version flag because Version is set.
    // Flags appear in sorted order. The usage line is "app [command]" because the root has no
    // RunE.
    auto r = run(*t.root, {"--help"});
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.out,
              "Manage things. Writes need --rw.\n"
              "\n"
              "Usage:\n"
              "  app [command]\n"
              "\n"
              "Available Commands:\n"
              "  cloud       Cloud commands\n"
              "  completion  Generate the autocompletion script for the specified shell\n"
              "  help        Help about any command\n"
              "\n"
              "Flags:\n"
              "      --format string   output format\n"
              "  -h, --help            help for app\n"
              "      --rw              allow writes\n"
              "  -v, --version         version for app\n"
              "\n"
              "Use \"app [command] --help\" for more information about a command.\n");

    // Leaf help lists aliases after the name, and shows the leaf's own flags separately from
    // inherited ones under "Global Flags".
    auto r2 = run(*t.root, {"help", "cloud", "create"});
    ASSERT_FALSE(r2.err);
    EXPECT_EQ(r2.out,
              "Create one\n"
              "\n"
              "Usage:\n"
              "  app cloud create NAME [flags]\n"
              "\n"
              "Aliases:\n"
              "  create, new, mk\n"
              "\n"
              "Examples:\n"
              "  app cloud create x\n"
              "\n"
              "Flags:\n"
              "  -h, --help          help for create\n"
              "  -n, --name string   the name\n"
              "      --wait          wait for it\n"
              "\n"
              "Global Flags:\n"
              "  -c, --credential string   credential name\n"
              "      --format string       output format\n"
              "      --rw                  allow writes\n");
}

// A group without RunE prints its help and returns no error. "help" with an unknown topic prints a
// notice, then the root usage, and also succeeds.
TEST(Help, NonRunnableGroupPrintsHelpAndSucceeds) {
    FlagTree t;
    t.group->Short = "Cloud commands";
    auto r = run(*t.root, {"cloud"});
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.out.rfind("Cloud commands\n\nUsage:\n  app cloud [command]\n", 0), 0u) << r.out;
    auto r2 = run(*t.root, {"help", "nonsense"});
    ASSERT_FALSE(r2.err);
    EXPECT_EQ(r2.out.rfind("Unknown help topic [`nonsense`]\nUsage:", 0), 0u) << r2.out;
}

// --version prints "<name> version <Version>". Neither --version nor -h runs the persistent pre
// hook.
TEST(Version, PrintsNameAndVersionAndRunsNoHook) {
    auto root = std::make_unique<Command>("tool");
    root->Version = "dev";
    bool hook = false;
    root->PersistentPreRunE = [&](Command&, const Args&) -> Error {
        hook = true;
        return nullptr;
    };
    root->RunE = noop();
    auto r = run(*root, {"--version"});
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.out, "tool version dev\n");
    EXPECT_FALSE(hook);
    auto r2 = run(*root, {"-h"});
    EXPECT_FALSE(hook);
    EXPECT_NE(r2.out.find("-v, --version   version for tool"), std::string::npos) << r2.out;
}

// The leaf has its own output stream, yet usage for its flag error goes to the root's output and
// the leaf's stream stays empty. SilenceErrors on the leaf alone removes the error text. Usage
// ends with a blank line, and SilenceUsage on the leaf removes it entirely.
TEST(Streams, UsageGoesToTheRootsOutputAndErrorsCanBeSilencedPerCommand) {
    FlagTree t;
    std::ostringstream leafOut;
    t.leaf->SetOut(leafOut);
    t.leaf->SilenceErrors = true;
    auto r = run(*t.root, {"cloud", "create", "--nope"});
    EXPECT_EQ(r.err.Message(), "unknown flag: --nope");
    EXPECT_EQ(r.err_text, "");
    EXPECT_EQ(r.out.rfind("Usage:\n  app cloud create NAME [flags]", 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
    EXPECT_EQ(leafOut.str(), "");
    t.leaf->SilenceUsage = true;
    auto r2 = run(*t.root, {"cloud", "create", "--nope"});
    EXPECT_EQ(r2.out, "");
}

// The context given to ExecuteContext on the root is what the leaf's Context() returns. It is
// canceled before the run, so Done() is already true inside RunE.
TEST(Context, InheritedFromTheRoot) {
    auto root = std::make_unique<Command>("app");
    auto leaf = std::make_unique<Command>("leaf");
    bool canceled = false;
    leaf->RunE = [&](Command& cmd, const Args&) -> Error {
        canceled = cmd.Context().Done();
        return nullptr;
    };
    root->AddCommand(std::move(leaf));
    auto cc = WithCancel(Context::Background());
    cc.cancel();
    root->SetArgs({"leaf"});
    std::ostringstream sink;
    root->SetOut(sink);
    ASSERT_FALSE(root->ExecuteContext(cc.ctx));
    EXPECT_TRUE(canceled);
}

// Eight threads each build and run twenty trees. Shared state between separate trees would show up
// as a wrong parsed name or a missing suggestion. Each thread writes only its own slot of
// `results`, and all threads are joined before the results are read.
TEST(ReEntrancy, TreesBuiltAndRunOnManyThreads) {
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i, &results] {
            for (int k = 0; k < 20; ++k) {
                FlagTree t;
                std::string n = "n" + std::to_string(i) + "-" + std::to_string(k);
                auto r = run(*t.root, {"cloud", "create", "--name", n, "pos"});
                if (r.err || t.name != n) {
                    results[i] = "failed";
                    return;
                }
                auto r2 = run(*suggestTree(), {"instnce"});
                if (r2.err.Message().find("\tinstance\n") == std::string::npos) {
                    results[i] = "no suggestion";
                    return;
                }
            }
            results[i] = "ok";
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& s : results) EXPECT_EQ(s, "ok");
}

}  // namespace
}  // namespace platform::cli
