// The program's root command as a user meets it: version, help, unknown commands, shell completion.
#include <gtest/gtest.h>

#include <fstream>

#include "buildinfo.h"
#include "tests/support/run_binary.h"

namespace {

using vyrna::testsupport::BinaryPath;
using vyrna::testsupport::RunProgram;
using vyrna::testsupport::Sandbox;

// --version prints one line containing the build's version and nothing on standard error. Both -h
// and --help print the same help text, checked by its opening and three fixed lines.
TEST(Root, VersionAndHelp) {
    Sandbox sb;
    auto v = sb.Run({"--version"});
    EXPECT_EQ(v.exitCode, 0);
    EXPECT_EQ(v.out, std::string("vyrna-cli version ") + buildinfo::kVersion + "\n");
    EXPECT_EQ(v.err, "");

    for (const char* flag : {"--help", "-h"}) {
        auto h = sb.Run({flag});
        EXPECT_EQ(h.exitCode, 0) << flag;
        EXPECT_EQ(h.out.rfind("Allows you to manage Vyrna resources. Write operations require --rw.\n\nUsage:\n"
                              "  vyrna-cli [flags]\n  vyrna-cli [command]\n",
                              0),
                  0u)
            << h.out;
        EXPECT_NE(h.out.find("  -v, --version "), std::string::npos) << h.out;
        EXPECT_NE(h.out.find(" version for vyrna-cli\n"), std::string::npos) << h.out;
        EXPECT_NE(h.out.find("Use \"vyrna-cli [command] --help\" for more information about a command.\n"),
                  std::string::npos);
        EXPECT_EQ(h.err, "");
    }
}

// A misspelled top-level command exits 2 with the root usage on stdout. Standard error begins with
// the error and the suggestion, followed by the exit marker.
TEST(Root, UnknownSubcommandFailsWithUsage) {
    Sandbox sb;
    auto r = sb.Run({"completon"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out.rfind("Usage:\n  vyrna-cli [flags]\n  vyrna-cli [command]\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err.rfind(
                  "Error: unknown command \"completon\" for \"vyrna-cli\"\n\nDid you mean this?\n\tcompletion\n (exit 2)\n",
                  0),
              0u)
        << r.err;
}

// Bash sources the generated script. The word list is the binary's path followed by "comp", and
// the script's completion function calls back into that binary. completion is the only match, so
// COMPREPLY holds exactly that.
TEST(Root, BashCompletesWithTheRealBinary) {
    Sandbox sb;
    auto script = sb.Run({"completion", "bash"});
    ASSERT_EQ(script.exitCode, 0) << script.err;
    std::string path = sb.Home() + "/vyrna-cli.bash";
    std::ofstream(path) << script.out;
    // After the "bash" argument, which becomes $0, $1 is the script's path and $2 is the binary's
    // path.
    auto r = RunProgram({"bash", "-c",
                         "source \"$1\" && COMP_WORDS=(\"$2\" comp) COMP_CWORD=1 && __vyrna_cli_complete && "
                         "printf '<%s>' \"${COMPREPLY[@]}\"",
                         "bash", path, BinaryPath()},
                        {{"HOME", sb.Home()}, {"XDG_CONFIG_HOME", sb.ConfigDir()}}, nullptr,
                        std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "<completion>");

    // The hidden __complete request with an empty last word lists the candidates with
    // tab-separated descriptions, then a directive line. Standard error names that directive.
    auto c = sb.Run({"__complete", "completion", ""});
    EXPECT_EQ(c.exitCode, 0);
    EXPECT_EQ(c.out,
              "bash\tGenerate the autocompletion script for bash\n"
              "fish\tGenerate the autocompletion script for fish\n"
              "powershell\tGenerate the autocompletion script for powershell\n"
              "zsh\tGenerate the autocompletion script for zsh\n"
              ":4\n");
    EXPECT_EQ(c.err, "Completion ended with directive: ShellCompDirectiveNoFileComp\n");
}

}  // namespace
