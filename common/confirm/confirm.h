// Confirmation of destructive actions: --yes together with --force, or a "y" at a terminal.
#pragma once

#include <functional>
#include <string>

#include "platform/base/error.h"
#include "platform/term/term.h"

namespace platform::cli {
class Command;
}

namespace common::confirm {

// The declined-prompt sentinel ("confirmation cancelled"); the entry ends with status 0 on it.
extern const platform::Error ErrCancelled;

// Whether standard input is a terminal. Replaceable (process-wide).
inline std::function<bool()> stdinIsTerminal = [] { return platform::term::IsTerminal(0); };

// Adds --yes and --force to cmd.
void Register(platform::cli::Command& cmd);

// RequireTyped with the parent command's name as the resource type.
platform::Error Require(platform::cli::Command& cmd, const std::string& resourceID);

// No error when both flags are given, or when the user answers "y"/"yes" at the terminal prompt;
// ErrCancelled after a declined prompt; without a terminal, the usage error naming both flags.
platform::Error RequireTyped(platform::cli::Command& cmd, const std::string& resourceType,
                             const std::string& resourceID);

// "this <type>", or "<type> <quoted id>"; the type defaults to "resource".
std::string Target(const std::string& resourceType, const std::string& resourceID);

// The declined path: "cancelled." on the error stream, no error or usage printing, ErrCancelled.
platform::Error cancel(platform::cli::Command& cmd);

}  // namespace common::confirm
