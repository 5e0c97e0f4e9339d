// What the credential commands share: --env import, required fields, secret prompts and list output.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clicfg/clicfg.h"
#include "platform/base/error.h"
#include "platform/cli/command.h"

namespace vyrnacli::subcommands::credential::credcommon {

using common::clicfg::ConfigPtr;
using platform::Error;
using platform::cli::Command;

// Reads a secret typed at the terminal without echo. Replaceable (process-wide).
extern std::function<platform::Result<std::string>()> readSecret;

// One field of an add command that an --env file can fill.
struct EnvField {
    std::string flag;    // flag name without dashes
    std::string key;     // key in the --env file
    std::string* value;  // the flag's variable
    bool secret = false;  // prompted for at a terminal when still empty
};

// Fills the fields that the command line left unset from the --env file at path (nothing when the
// path is empty); a recognised key with an empty value is a usage error unless its flag was given.
Error ApplyEnvFile(Command& cmd, const ConfigPtr& cfg, const std::string& path, const std::vector<EnvField>& fields);

// Each of the required fields, in order, must hold a value; a secret still empty is asked for when
// standard input is a terminal. Every secret value is registered for redaction.
Error RequireFields(Command& cmd, const std::vector<const EnvField*>& required);

// Marks cmd as a command that changes the store.
void MarkWrite(Command& cmd);

}  // namespace vyrnacli::subcommands::credential::credcommon
