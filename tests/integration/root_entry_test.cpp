// The process entry and the root's hook chain as a user meets them: exit statuses, failure rendering,
// saved output, history, hints, credential-storage settling and the agent-context document.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "buildinfo.h"
#include "tests/support/run_binary.h"

namespace {

using vyrna::testsupport::RunOptions;
using vyrna::testsupport::RunResult;
using vyrna::testsupport::Sandbox;
namespace fs = std::filesystem;

// Settings, history and saved output all live under this directory, and every path helper below is
// built from it.
std::string cliDir(const Sandbox& sb) { return sb.ConfigDir() + "/vyrna/cli"; }

// Returns the marker "<missing>" when the file cannot be opened, so tests can assert that no
// history was written with a single string comparison. An existing empty file returns "" instead.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return "<missing>";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates the directory first, since a fresh sandbox has none. The text is written as given, which
// is what lets a test plant malformed JSON.
void writeSettings(const Sandbox& sb, const std::string& json) {
    fs::create_directories(cliDir(sb));
    std::ofstream(cliDir(sb) + "/config.json") << json;
}

// A sandbox whose credential storage is already settled, so no keyring is probed.
struct Settled : Sandbox {
    // extra is spliced in right after the first key, so it must start with a comma. For example,
    // ", \"format\": \"json\"" produces {"credential-storage": "insecure", "format": "json"}.
    explicit Settled(const std::string& extra = "") {
        writeSettings(*this, "{\"credential-storage\": \"insecure\"" + extra + "}");
    }
};

// With the error_code overload, a missing tee directory leaves ec set, and the loop returns 0
// instead of throwing.
size_t teeFiles(const Sandbox& sb) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(cliDir(sb) + "/tee", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
}

std::string history(const Sandbox& sb) { return readFile(cliDir(sb) + "/history.jsonl"); }

// With no arguments the hooks still run: one history record naming the binary is written, and a
// successful run saves no output file.
TEST(RootEntry, BareInvocationRunsTheHooksAndPrintsHelp) {
    Settled sb;
    auto r = sb.Run({});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Allows you to manage Vyrna resources. Write operations require --rw."), std::string::npos);
    EXPECT_NE(history(sb).find("\"command\":\"vyrna-cli\""), std::string::npos) << history(sb);
    EXPECT_EQ(teeFiles(sb), 0u);
}

// A misspelled subcommand of a group exits 2 and prints usage on stdout. Standard error begins
// with the error, the suggestion, the exit marker and the saved-file notice; rfind(x, 0) == 0 is a
// prefix check.
TEST(RootEntry, UnknownSubcommandOfAGroupIsAUsageErrorWithSuggestion) {
    Settled sb;
    auto r = sb.Run({"history", "lst"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out.rfind("Usage:\n  vyrna-cli history [flags]\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err.rfind("Error: unknown command \"lst\" for \"vyrna-cli history\"\n\nDid you mean this?\n\tlist\n "
                          "(exit 2)\nFull output saved: ",
                          0),
              0u)
        << r.err;
    // The usage error leaves no history record.
    EXPECT_EQ(history(sb), "<missing>");
    // The saved file holds the usage text and the error, not the "Full output saved" line.
    ASSERT_EQ(teeFiles(sb), 1u);
    // Exactly one file was asserted above, so the first directory entry is that file.
    auto saved = readFile(fs::directory_iterator(cliDir(sb) + "/tee")->path());
    EXPECT_EQ(saved.find("Full output saved"), std::string::npos);
    EXPECT_NE(saved.find("unknown command \"lst\""), std::string::npos);
    // The saved file's name contains "_history.log", which ties it to the history command that
    // failed.
    EXPECT_EQ(fs::directory_iterator(cliDir(sb) + "/tee")->path().filename().string().find("_history.log") !=
                  std::string::npos,
              true);
}

// Each case gets a fresh sandbox, so one case's record cannot hide another's absence. These five
// invocations leave no history, while completion bash below is recorded, so the exemption is per
// command.
TEST(RootEntry, HelpVersionHistoryAndHelpCommandRecordNothing) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--help"}, {"--version"}, {"history", "list"}, {"help", "history"}, {"__complete", "hist"}}) {
        Settled sb;
        auto r = sb.Run(args);
        EXPECT_EQ(r.exitCode, 0) << args[0] << r.err;
        EXPECT_EQ(history(sb), "<missing>") << args[0];
    }
    Settled sb;
    EXPECT_EQ(sb.Run({"completion", "bash"}).exitCode, 0);
    EXPECT_NE(history(sb).find("vyrna-cli completion bash"), std::string::npos);
}

// yaml is skipped as an invalid format, so toon, the first valid one, renders the error on stdout.
// Standard error still carries the plain line with the exit marker.
TEST(RootEntry, FlagErrorRendersInTheFirstValidFormatOfTheCommandLine) {
    Settled sb;
    auto r = sb.Run({"--format=yaml", "--format", "toon", "--no-such-flag"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.out.find("error:\n  code: usage_error\n  exit_code: 2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(" (exit 2)\n"), std::string::npos);
}

// A format set in the settings file overrides toon on the command line for this flag error, so the
// error comes out as compact JSON.
TEST(RootEntry, BoundSettingWinsOverTheCommandLineForEarlyFailures) {
    Settled sb(", \"format\": \"json\"");
    auto r = sb.Run({"--format", "toon", "--no-such-flag"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.out.find("{\"error\":{\"code\":\"usage_error\",\"exit_code\":2,"), std::string::npos) << r.out;
}

// A bare trailing --format, with or without the agent-harness variable set, yields no structured
// error on stdout. Only the plain Error line is printed, at the start of standard error.
TEST(RootEntry, TrailingFormatAndAgentHarnessLeaveFailuresAsPlainLines) {
    for (const auto& env : std::vector<std::map<std::string, std::string>>{{}, {{"CLAUDECODE", "1"}}}) {
        Settled sb;
        RunOptions o;
        o.env = env;
        auto r = sb.Run({"--no-such-flag", "--format"}, o);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out.find("error"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.rfind("Error: unknown flag: --no-such-flag (exit 2)\n", 0), 0u) << r.err;
    }
}

// An extra positional argument exits 1, not 2, yet still prints the subcommand's usage.
TEST(RootEntry, ArgumentCountErrorsAreFatalWithUsage) {
    Settled sb;
    auto r = sb.Run({"history", "list", "extra"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("Usage:\n  vyrna-cli history list [flags]"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.rfind("Error: unknown command \"extra\" for \"vyrna-cli history list\" (exit 1)\n", 0), 0u)
        << r.err;
}

// history clear writes, so without --rw it is refused with exit 2: no usage text, no stdout and no
// history record.
TEST(RootEntry, WriteGuardRefusalLeavesNoHistoryAndNoUsage) {
    Settled sb;
    auto r = sb.Run({"history", "clear", "--force"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: this command writes; pass --rw to allow it (exit 2)\n", 0), 0u) << r.err;
    EXPECT_EQ(history(sb), "<missing>");
}

// yaml is rejected as a format value before the hooks run, so nothing is recorded.
TEST(RootEntry, InvalidFormatIsAUsageErrorBeforeAnyHook) {
    Settled sb;
    auto r = sb.Run({"agent-context", "--format", "yaml"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: invalid format value specified: yaml (exit 2)\n", 0), 0u) << r.err;
    EXPECT_EQ(history(sb), "<missing>");
}

TEST(RootEntry, RunTimeUsageErrorOfACommand) {
    Settled sb;
    // With --rw but without --force, the command itself fails while running, with exit 2.
    auto r = sb.Run({"history", "clear", "--rw"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");  // the command turned the usage text off
    EXPECT_EQ(r.err.rfind("Error: refusing to clear history without confirmation; re-run with --force (exit 2)\n", 0),
              0u)
        << r.err;
}

TEST(RootEntry, SavingOffWritesNoFileAndNoSavedLine) {
    // tee-enabled set to false suppresses both the saved file and the notice line.
    Settled sb(", \"tee-enabled\": \"false\"");
    auto r = sb.Run({"--no-such-flag"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err.find("Full output saved"), std::string::npos);
    EXPECT_EQ(teeFiles(sb), 0u);
}

// A plain Sandbox is used because Settled would write valid settings. The broken JSON triggers the
// fault report, which lists the arguments with the --password value shown as ***, and the secret
// appears in neither stream.
TEST(RootEntry, CaughtFaultReportsRedactedArgumentsAndExitsOne) {
    Sandbox sb;
    writeSettings(sb, "{ this is not json");
    auto r = sb.Run({"history", "list", "--password", "hunter22secret"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find(std::string("Unexpected error running CLI with args history list --password ***, please "
                                     "report an issue in ") +
                         buildinfo::kIssueTracker + "\n\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("hunter22secret"), std::string::npos);
    EXPECT_EQ(r.err.find("hunter22secret"), std::string::npos);
}

TEST(RootEntry, RecordedPasswordsAreMasked) {
    Settled sb;
    // Arguments after -- are still masked in the history record, both as a separate value and in
    // the --name=value form.
    sb.Run({"agent-context", "--", "--password", "hunter22secret", "--api-token=tok-abcdef"});
    std::string h = history(sb);
    EXPECT_NE(h.find("vyrna-cli agent-context -- --password *** --api-token=***"), std::string::npos) << h;
    EXPECT_EQ(h.find("hunter22secret"), std::string::npos);
    EXPECT_EQ(h.find("tok-abcdef"), std::string::npos);
}

// With a credential variable set and accept-env-vars unset, the hint appears on every run; the
// loop checks two. Setting accept-env-vars explicitly to false silences it.
TEST(RootEntry, EnvVarHintUntilAcceptEnvVarsIsSet) {
    RunOptions o;
    o.env = {{"VYRNA_URI", "vyrna://localhost"}};
    const std::string hint =
        "hint: credential env vars detected but accept-env-vars is not set — run 'vyrna-cli config set "
        "accept-env-vars true --rw' or set VYRNA_CLI_ACCEPT_ENV_VARS=1\n";
    Settled sb;
    for (int i = 0; i < 2; ++i) EXPECT_NE(sb.Run({"agent-context"}, o).err.find(hint), std::string::npos);
    Settled off(", \"accept-env-vars\": \"false\"");
    EXPECT_EQ(off.Run({"agent-context"}, o).err.find("hint:"), std::string::npos);
}

TEST(RootEntry, FirstRunWithoutKeyringSettlesPlaintextOnce) {
    Sandbox sb;
    RunOptions o;
    // The bus address points at a nonexistent socket, and the empty VYRNA_TEST_KEYRING value
    // removes that variable from the child, so the keyring probe fails. The first run warns and
    // settles plaintext storage; the second run is silent on standard error.
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}, {"VYRNA_TEST_KEYRING", ""}};
    auto first = sb.Run({"agent-context"}, o);
    EXPECT_EQ(first.exitCode, 0);
    EXPECT_NE(first.err.find("Warning: OS keyring is unavailable ("), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("); defaulting to plaintext credential storage.\nTo set up the keyring daemon, run:\n"
                             "  sudo apt-get install gnome-keyring libsecret-1-0\n"
                             "  gnome-keyring-daemon --start --components=secrets\n"),
              std::string::npos)
        << first.err;
    auto cfg = nlohmann::json::parse(readFile(cliDir(sb) + "/config.json"));
    EXPECT_EQ(cfg.value("credential-storage", ""), "insecure");
    EXPECT_EQ(sb.Run({"agent-context"}, o).err, "");
}

TEST(RootEntry, AgentContextDocument) {
    Settled sb;
    // Extra positional words are ignored. The default output is a single JSON line whose version,
    // formats, code counts, commands and flag records are checked below.
    auto r = sb.Run({"agent-context", "ignored", "words"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["schema_version"], 1);
    EXPECT_EQ(doc["binary"], "vyrna-cli");
    EXPECT_EQ(doc["cli_version"], buildinfo::kVersion);
    EXPECT_EQ(doc["async_flag"], "--wait");
    EXPECT_EQ(doc["output_formats"], nlohmann::json::parse(R"(["default","json","table","toon"])"));
    EXPECT_EQ(doc["exit_codes"].size(), 9u);
    EXPECT_EQ(doc["error_codes"].size(), 8u);
    EXPECT_TRUE(doc["error_codes"].contains("fatal_error"));
    EXPECT_TRUE(doc["error_codes"].contains("upstream_error"));
    for (const char* key : {"agent-context", "history", "completion"})
        EXPECT_TRUE(doc["commands"].contains(key)) << key;
    EXPECT_FALSE(doc["commands"].contains("help"));
    EXPECT_FALSE(doc["commands"].contains("__complete"));
    EXPECT_EQ(doc["commands"]["history"]["aliases"], nlohmann::json::array());
    EXPECT_TRUE(doc["commands"]["history"]["subcommands"].contains("list"));

    RunOptions agent;
    agent.env = {{"CLAUDECODE", "1"}};
    // Both with the agent-harness variable and no format, and with an explicit --format toon, the
    // output is toon with sorted keys, so async_flag comes before binary. JSON under the harness
    // starts with schema_version instead.
    for (const auto& [args, opts] : std::vector<std::pair<std::vector<std::string>, RunOptions>>{
             {{"agent-context"}, agent}, {{"agent-context", "--format", "toon"}, {}}}) {
        auto t = sb.Run(args, opts);
        EXPECT_EQ(t.out.rfind("async_flag: \"--wait\"\nbinary: vyrna-cli\n", 0), 0u) << t.out.substr(0, 200);
    }
    auto j = sb.Run({"agent-context", "--format", "json"}, agent);
    EXPECT_EQ(j.out.rfind("{\"schema_version\":1,\"cli_version\":", 0), 0u);

    auto table = sb.Run({"agent-context", "--format", "table"});
    ASSERT_EQ(table.exitCode, 0);
    EXPECT_NE(table.out.find("PATH"), std::string::npos);
    // "vyrna-cli history " also matches the start of the list row, so the strict less-than proves
    // that the group's own row comes earlier.
    auto a = table.out.find("vyrna-cli history "), l = table.out.find("vyrna-cli history list");
    EXPECT_LT(a, l);
    EXPECT_NE(table.out.find("\ncli_version: " + std::string(buildinfo::kVersion) +
                             "\nschema_version: 1\nasync_flag: --wait\n"),
              std::string::npos)
        << table.out;
    // Flags of a command: own ones and inherited ones, each once, sorted.
    auto list = doc["commands"]["history"]["subcommands"]["list"]["flags"];
    // Names are sorted. format, at index 0, is inherited. limit, at index 1, is the subcommand's
    // own int flag with a default of 20.
    std::vector<std::string> names;
    for (const auto& f : list) names.push_back(f["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"format", "limit", "rw"}));
    EXPECT_EQ(list[1]["inherited"], false);
    EXPECT_EQ(list[1]["type"], "int");
    EXPECT_EQ(list[1]["default"], "20");
    EXPECT_EQ(list[0]["inherited"], true);
}

}  // namespace
