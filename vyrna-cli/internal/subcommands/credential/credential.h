// The `credential` command group: cloud API clients, database connection profiles and embedding
// credentials kept in the credential store.
#pragma once

#include <memory>

#include "common/clicfg/clicfg.h"
#include "platform/cli/command.h"

namespace vyrnacli::subcommands::credential {

// The `credential` group with its `nimb-client`, `dbms` and `embed` subtrees.
std::unique_ptr<platform::cli::Command> NewCredentialCmd(common::clicfg::ConfigPtr cfg);

// The `nimb-client` subtree: add, list, remove, use.
std::unique_ptr<platform::cli::Command> NewNimbClientCredentialCmd(common::clicfg::ConfigPtr cfg);

}  // namespace vyrnacli::subcommands::credential
