// Runs the built vyrna-cli binary for integration tests: a throw-away HOME and XDG_CONFIG_HOME,
// standard input from /dev/null (or given text), both output streams captured.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vyrna::testsupport {

// The binary under test: $VYRNA_TEST_BIN, else the path the build compiled in.
std::string BinaryPath();

struct RunResult {
    int exitCode = -1;  // -1 when the process did not exit normally (signal, time-out)
    std::string out, err;
    bool timedOut = false;
};

struct RunOptions {
    // Extra environment entries; an empty value removes the variable.
    std::map<std::string, std::string> env;
    // Written to standard input when set; /dev/null otherwise.
    const std::string* stdinText = nullptr;
    std::chrono::milliseconds timeout{60000};
};

// A temporary home directory (HOME and XDG_CONFIG_HOME=HOME/.config), removed when it goes away.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& Home() const { return home_; }
    std::string ConfigDir() const { return home_ + "/.config"; }

    // Runs the binary with args in this sandbox.
    RunResult Run(const std::vector<std::string>& args, const RunOptions& opts = {}) const;

    // The environment entries a run in this sandbox adds to the cleaned environment.
    std::map<std::string, std::string> Env(const RunOptions& opts = {}) const;

private:
    std::string home_;
};

// Runs a program (argv[0] is looked up as given) with a cleaned environment: only PATH, LANG and the
// given entries; the agent-harness markers of the caller's environment never leak in.
RunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::string* stdinText, std::chrono::milliseconds timeout);

// The "NAME=value" entries of that cleaned environment with the given entries applied.
std::vector<std::string> CleanEnvironment(const std::map<std::string, std::string>& extra);

}  // namespace vyrna::testsupport
