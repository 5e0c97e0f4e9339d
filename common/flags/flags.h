// The write guard and the flags many commands share: --format, --rw, --wait and --credential.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/cli/command.h"

namespace common::clicfg {
class Config;
}

namespace common::flags {

using ConfigPtr = std::shared_ptr<clicfg::Config>;

// The annotation that marks a command that writes; only the exact value "true" counts.
inline constexpr const char* kWriteAnnotation = "write";

// The guard's agent test (agent detection by default). Replaceable (process-wide).
extern std::function<bool()> detectAgent;
// The guard's terminal test: whether standard output is a terminal. Replaceable (process-wide).
extern std::function<bool()> stdoutIsTerminal;

bool IsWriteCommand(const platform::cli::Command& cmd);
// RequireWriteAccess for a write command; no error for any other.
platform::Error EnforceWriteGate(platform::cli::Command& cmd);
// Allowed with --rw, or without an agent harness when standard output is a terminal; otherwise the
// usage error "this command writes; pass --rw to allow it".
platform::Error RequireWriteAccess(platform::cli::Command& cmd);
// From now on the guard sees no terminal on standard output (the output layer still does).
void ForceNonInteractive();

// --format (persistent) and a persistent pre-run hook that checks and binds it.
void RegisterOutputFlag(platform::cli::Command& cmd, ConfigPtr cfg);
// Checks --format ("default", "json", "table", "toon") and binds it to the format setting.
platform::Error BindFormatFromFlag(platform::cli::Command& cmd, const ConfigPtr& cfg);
// --rw (persistent).
void RegisterRwFlag(platform::cli::Command& cmd);
// --wait, local to cmd, bound to *target.
void RegisterWait(platform::cli::Command& cmd, bool* target, const std::string& helpText);
// --credential/-c (persistent) and a wrapping hook that makes the named cloud client active.
void RegisterNimbCredentialFlag(platform::cli::Command& cmd, ConfigPtr cfg);
// Format binding, then the write guard; usage printing off for the invoked command on a refusal.
platform::cli::Hook ComposeRootPersistentPreRunE(ConfigPtr cfg);

// Turns usage printing off for cmd when err is an error; returns err.
platform::Error silenceUsageOnError(platform::cli::Command& cmd, platform::Error err);

}  // namespace common::flags
