// The root command: the whole command tree of one configuration object, its global flags, the
// suggestion of subcommands for mistyped names, and the hooks every invocation runs through.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/cli/command.h"

namespace common::clicfg {
class Config;
}

namespace vyrnacli::app {

using ConfigPtr = std::shared_ptr<common::clicfg::Config>;
using RootConstructor = std::function<std::unique_ptr<platform::cli::Command>(ConfigPtr)>;

// The root command with every child. Never fails.
std::unique_ptr<platform::cli::Command> NewCmd(ConfigPtr cfg);

// Gives every command group without a run step or argument rule the suggestion behaviour.
void ApplySuggestionsToParents(platform::cli::Command& c);
// The argument rule of a group: no arguments, or the usage error naming the unknown subcommand.
platform::Error SuggestSubcommand(platform::cli::Command& cmd, const platform::cli::Args& args);
// "\n\nDid you mean this?\n\t<name>\n..." or empty text.
std::string suggestionsSuffix(platform::cli::Command& cmd, const std::string& typedName);
// Every flag parsing error becomes a usage error with the parser's own text.
platform::Error flagErrorHandler(platform::cli::Command& cmd, platform::Error err);

// Settles credential-storage on the first run; notices go to w.
void initCredentialStorageDefault(common::clicfg::Config& cfg, std::ostream& w);
// The hint about credential environment variables that accept-env-vars leaves unread.
void maybeEmitEnvVarHint(common::clicfg::Config& cfg, std::ostream& w);
// Whether the invocation goes into the history.
bool shouldRecordHistory(const platform::cli::Command& cmd);

// The whole pre-run chain of the root, for the invoked command.
platform::cli::Hook rootPersistentPreRun(ConfigPtr cfg);

}  // namespace vyrnacli::app
