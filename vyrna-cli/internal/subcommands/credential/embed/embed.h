// The `credential embed` subtree: stored embedding-provider credentials.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/clicfg/clicfg.h"
#include "platform/cli/command.h"

namespace vyrnacli::subcommands::credential::embed {

// The accepted providers, in order.
const std::vector<std::string>& validProviders();

// The `embed` group: add, list, remove, use.
std::unique_ptr<platform::cli::Command> NewCmd(common::clicfg::ConfigPtr cfg);

}  // namespace vyrnacli::subcommands::credential::embed
