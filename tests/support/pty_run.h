// Runs the built binary with its standard input on a pseudo-terminal, to type answers at its
// prompts; standard output and standard error stay pipes and are captured as usual.
#pragma once

#include <string>
#include <vector>

#include "tests/support/run_binary.h"

namespace vyrna::testsupport {

// One answer: typed with a newline once `prompt` has appeared on standard error (and the terminal's
// echo is off, or two seconds have passed with it on).
struct PtyAnswer {
    std::string prompt;
    std::string text;
};

struct PtyResult : RunResult {
    std::string terminal;  // what the terminal itself showed: echoed input
    size_t answered = 0;   // answers typed
};

PtyResult RunWithTerminal(const Sandbox& sb, const std::vector<std::string>& args,
                          const std::vector<PtyAnswer>& answers, const RunOptions& opts = {});

}  // namespace vyrna::testsupport
