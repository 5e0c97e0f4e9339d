// The `config` command group: list, get and set settings and feature flags.
#pragma once

#include <memory>

#include "common/clicfg/clicfg.h"
#include "platform/cli/command.h"

namespace vyrnacli::internal::subcommands::config {

std::unique_ptr<platform::cli::Command> NewCmd(common::clicfg::ConfigPtr cfg);

}  // namespace vyrnacli::internal::subcommands::config
