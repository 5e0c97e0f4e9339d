// The `credential dbms` subtree: stored database connection profiles.
#pragma once

#include <memory>

#include "common/clicfg/clicfg.h"
#include "platform/cli/command.h"

namespace vyrnacli::subcommands::credential::dbms {

// The `dbms` group: add, list, remove, use, set-embed.
std::unique_ptr<platform::cli::Command> NewCmd(common::clicfg::ConfigPtr cfg);

}  // namespace vyrnacli::subcommands::credential::dbms
