// Tells from the environment whether an AI agent harness runs the program, and who invoked it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace common::agent {

// The operating system's answers, the defaults of the function values below.
std::optional<std::string> OsGetenv(const std::string& name);
bool OsStdinIsTerminal();

// Reads one environment variable; nullopt when it is unset. Replaceable (process-wide).
inline std::function<std::optional<std::string>(const std::string&)> getenv = OsGetenv;
// Whether standard input is a terminal. Replaceable (process-wide).
inline std::function<bool()> stdinIsTerminal = OsStdinIsTerminal;

// Whether an agent harness is present.
bool Detect();
// "agent" under an agent harness, else "human" when standard input is a terminal, else "script".
std::string Invoker();

}  // namespace common::agent
