// Quips: now and then a one-line remark on standard error after a successful command whose arguments
// hold a trigger word. Triggers are kept only as hashes.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/command.h"

namespace vyrnacli::internal::quip {

// Answers true one time in five.
bool rollDice();
bool stderrTerminal();

// Replaceable for tests (set back by a guard).
inline std::function<bool()> dice = rollDice;
inline std::function<bool()> stderrIsTerminal = stderrTerminal;

// Lower-cased (Unicode case mapping), with blanks, "-" and "_" dropped.
std::string normalise(std::string_view text);
// The quip of the first candidate that is a trigger, or empty text.
std::string lookup(const std::vector<std::string>& candidates);
// Writes the quip and a newline to w when w is set, isTTY, not suppressed, a candidate matches and the dice agree.
void Emit(std::ostream* w, bool isTTY, bool suppressed, const std::vector<std::string>& candidates);

// A post-run hook that runs `prior` (when set) and then may print a quip on the command's error stream;
// quips are off when VYRNA_CLI_NO_QUIPS is not empty.
platform::cli::Hook WrapPostRun(platform::cli::Hook prior);

}  // namespace vyrnacli::internal::quip
