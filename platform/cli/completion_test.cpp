/*
 * Checks shell completion end to end against one fixed command tree. Most tests run the hidden
 * request command with a word list. They compare the candidate lines and the trailing
 * ":<directive>" line on stdout, and check that stderr names the directive. Other tests check that
 * the completion command prints a script for each of four shells. The last test sources the bash
 * script in a real bash, with a fake executable that logs each request it receives.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/cli/command.h"

namespace platform::cli {
namespace {

// Builds a fresh tree on each call. Parsing sets Changed flags and slice contents, so no state can
// leak from one case into the next. Root carries persistent format/rw flags. docker/create mixes
// shorthand, slice, bool and hidden flags plus an edition completion function. delete has
// ValidArgs, query has a required flag, and internal is hidden.
std::unique_ptr<Command> compTree() {
    auto root = std::make_unique<Command>("demo-app", "Demo");
    root->PersistentFlags().String("format", "", "Output format");
    root->PersistentFlags().Bool("rw", false, "Allow writes");
    auto noop = [](Command&, const Args&) -> Error { return nullptr; };
    auto docker = std::make_unique<Command>("docker", "Local containers");
    auto create = std::make_unique<Command>("create", "Create a container");
    create->Flags().StringP("edition", "e", "community", "Edition");
    create->Flags().StringSlice("plugin", {}, "Plugins");
    create->Flags().Bool("wait", false, "Wait");
    create->Flags().String("secret", "", "Hidden");
    (void)create->Flags().MarkHidden("secret");
    create->RunE = noop;
    Command& c = docker->AddCommand(std::move(create));
    (void)c.RegisterFlagCompletionFunc("edition", [](Command&, const Args&, const std::string& tc) {
        Completions out{{}, ShellCompDirectiveNoFileComp};
        for (const char* e : {"community", "enterprise"})
            if (std::string(e).rfind(tc, 0) == 0) out.candidates.push_back(e);
        return out;
    });
    // The cases below expect only "delete" to be offered, so the word after the first space is not
    // part of the completion name.
    auto del = std::make_unique<Command>("delete NAME", "Delete a container");
    del->ValidArgs = {"alpha", "beta"};
    del->RunE = noop;
    docker->AddCommand(std::move(del));
    root->AddCommand(std::move(docker));
    auto q = std::make_unique<Command>("query", "Run a statement");
    q->Flags().String("uri", "", "Address");
    (void)q->MarkFlagRequired("uri");
    q->RunE = noop;
    root->AddCommand(std::move(q));
    auto hidden = std::make_unique<Command>("internal", "Hidden");
    hidden->Hidden = true;
    hidden->RunE = noop;
    root->AddCommand(std::move(hidden));
    return root;
}

struct Answer {
    std::string out, err;
};

// Prepends the request command (default "__complete") and executes a new tree. It expects no error
// even when the words contain an unknown flag, because such errors are written to the err stream
// instead (see NoDescriptionsAndErrors).
Answer complete(std::vector<std::string> words, const char* req = "__complete") {
    auto root = compTree();
    std::ostringstream out, err;
    root->SetOut(out);
    root->SetErr(err);
    words.insert(words.begin(), req);
    root->SetArgs(words);
    EXPECT_FALSE(root->Execute());
    return {out.str(), err.str()};
}

TEST(Completion, RequestCommandAnswers) {
    struct Case {
        std::vector<std::string> words;
        std::string want;
    };
    const Case cases[] = {
        {{""}, "completion\tGenerate the autocompletion script for the specified shell\ndocker\tLocal containers\n"
               "help\tHelp about any command\nquery\tRun a statement\n:4\n"},
        {{"do"}, "docker\tLocal containers\n:4\n"},
        {{"docker", ""}, "create\tCreate a container\ndelete\tDelete a container\n:4\n"},
        {{"docker", "create", "--"},
         "--format\tOutput format\n--rw\tAllow writes\n--edition\tEdition\n--help\thelp for create\n"
         "--plugin\tPlugins\n--wait\tWait\n:4\n"},
        {{"docker", "create", "--wait", "--w"}, ":4\n"},
        {{"docker", "create", "--plugin=a", "--pl"}, "--plugin\tPlugins\n:4\n"},
        {{"docker", "create", "--edition", "e"}, "enterprise\n:4\n"},
        {{"docker", "create", "-e", ""}, "community\nenterprise\n:4\n"},
        {{"docker", "create", "--edition=c"}, "community\n:4\n"},
        {{"docker", "delete", ""}, "alpha\nbeta\n:4\n"},
        {{"docker", "delete", "x", ""}, ":0\n"},
        {{"query", ""}, "--uri\tAddress\n:0\n"},
        {{"query", "--uri", ""}, ":0\n"},
        {{"docker", "create", "--help", ""}, ":4\n"},
    };
    for (const auto& c : cases) {
        Answer a = complete(c.words);
        std::string line;
        // Wraps each word in brackets so empty words stay visible in a failure message.
        for (const auto& w : c.words) line += "[" + w + "]";
        EXPECT_EQ(a.out, c.want) << line;
        EXPECT_NE(a.err.find("Completion ended with directive: "), std::string::npos) << line;
    }
}

TEST(Completion, NoDescriptionsAndErrors) {
    // The NoDesc request drops the tab and description but keeps the same directive line.
    Answer a = complete({"docker", ""}, "__completeNoDesc");
    EXPECT_EQ(a.out, "create\ndelete\n:4\n");
    EXPECT_EQ(a.err, "Completion ended with directive: ShellCompDirectiveNoFileComp\n");
    // An unknown flag yields no candidates and the default directive. The parse error text goes to
    // stderr, before the directive note.
    Answer b = complete({"docker", "create", "--nope", ""});
    EXPECT_EQ(b.out, ":0\n");
    EXPECT_EQ(b.err,
              "Error: Error while parsing flags from args [--nope]: unknown flag: --nope\n"
              "Completion ended with directive: ShellCompDirectiveDefault\n");
    // Each set bit is named, joined by ", ".
    EXPECT_EQ(DirectiveText(ShellCompDirectiveNoSpace | ShellCompDirectiveNoFileComp),
              "ShellCompDirectiveNoSpace, ShellCompDirectiveNoFileComp");
}

// For every shell, the plain script must call "__complete" and never "__completeNoDesc", and must
// name the program. With --no-descriptions, the NoDesc request must appear instead.
TEST(Completion, CompletionCommandPrintsScripts) {
    for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
        auto root = compTree();
        std::ostringstream out, err;
        root->SetOut(out);
        root->SetErr(err);
        root->SetArgs({"completion", shell});
        ASSERT_FALSE(root->Execute()) << shell;
        EXPECT_NE(out.str().find("__complete"), std::string::npos) << shell;
        EXPECT_EQ(out.str().find("__completeNoDesc"), std::string::npos) << shell;
        EXPECT_NE(out.str().find("demo-app"), std::string::npos) << shell;
        auto root2 = compTree();
        std::ostringstream out2;
        root2->SetOut(out2);
        root2->SetArgs({"completion", shell, "--no-descriptions"});
        ASSERT_FALSE(root2->Execute());
        EXPECT_NE(out2.str().find("__completeNoDesc"), std::string::npos) << shell;
    }
    auto root = compTree();
    std::ostringstream out;
    root->SetOut(out);
    // Both streams go to one buffer, so the help text is checked wherever the command writes it.
    root->SetErr(out);
    root->SetArgs({"completion", "tcsh"});
    // an unknown shell shows the group's help
    EXPECT_FALSE(root->Execute());
    EXPECT_EQ(out.str().rfind("Generate the autocompletion script for demo-app", 0), 0u) << out.str();
}

// Runs cmd through popen and returns all of its stdout. A failed popen returns the text "popen
// failed", so the caller's EXPECT_EQ fails with a readable value. The exit status from pclose is
// ignored.
std::string shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "popen failed";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A real bash sources the script and its function turns a stand-in program's answers into COMPREPLY.
TEST(Completion, BashSourcesTheScriptAndCompletes) {
    auto root = compTree();
    auto script = root->GenCompletionScript("bash");
    ASSERT_TRUE(script.ok());
    std::string dir = ::testing::TempDir();
    std::string path = dir + "/demo-app.bash";
    std::ofstream(path) << *script;
    // The stand-in answers like the request command does: candidates, then the directive.
    std::string fake = dir + "/demo-app";
    // The fake program appends its arguments to a requests file and always answers with two
    // candidates, one with a description, followed by ":4".
    std::ofstream(fake) << "#!/bin/bash\n"
                           "echo \"$*\" >> \"" + dir + "/requests\"\n"
                           "printf 'docker\\tLocal containers\\ndelete\\n:4\\n'\n";
    // Removes any old requests file so the later cat sees only this run's call.
    shell("chmod +x '" + fake + "'; rm -f '" + dir + "/requests'");
    // COMP_WORDS[0] is the fake program, so the generated function runs it with the request name
    // and the words before the cursor word. printf shows each COMPREPLY entry in angle brackets,
    // which proves the descriptions were stripped.
    std::string got = shell("bash -c 'source \"" + path + "\" && complete -p demo-app && "
                            "COMP_WORDS=(\"" + fake + "\" --rw d) COMP_CWORD=2 && __demo_app_complete && "
                            "printf \"<%s>\" \"${COMPREPLY[@]}\"' 2>&1");
    EXPECT_EQ(got, "complete -o default -F __demo_app_complete demo-app\n<docker><delete>");
    EXPECT_EQ(shell("cat '" + dir + "/requests'"), "__complete --rw d\n");
    // "--flag=value" arrives split at "="; the request gets it whole.
    shell("rm -f '" + dir + "/requests'");
    // Bash splits "--edition=ent" into three words at "=". COMP_CWORD=4 points at "ent", and the
    // function must rejoin the pieces into one request word.
    shell("bash -c 'source \"" + path + "\" && COMP_WORDS=(\"" + fake +
          "\" create --edition = ent) COMP_CWORD=4 && __demo_app_complete'");
    EXPECT_EQ(shell("cat '" + dir + "/requests'"), "__complete create --edition=ent\n");
}

}  // namespace
}  // namespace platform::cli
