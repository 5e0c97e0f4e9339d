// The `query` command: statements from the argument or standard input, parameters (embedding
// vectors included), the write guard per statement, execution in the chosen mode and the rendering.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "vyrna-cli/query/execute.h"
#include "vyrna-cli/query/params.h"

namespace platform::cli {
class Command;
}
namespace common::clicfg {
class Config;
}

namespace vyrnacli::query {

// The query command; its leaves are added by their own packages.
std::unique_ptr<platform::cli::Command> NewCmd(std::shared_ptr<common::clicfg::Config> cfg);

platform::Error runQuery(platform::cli::Command& cmd, const std::vector<std::string>& args,
                         const std::shared_ptr<common::clicfg::Config>& cfg);

// The leading "EXPLAIN" or "PROFILE" (upper-cased) and the text after it; two empty texts otherwise.
std::pair<std::string, std::string> executionMode(std::string_view text);

// Nothing when the statement may run read-only; the usage error "this command writes; pass --rw to
// allow it" when the server's plan says it writes.
platform::Error rejectWriteKorvex(platform::cli::Command& cmd, conn* c, const std::string& statement,
                                  const vyrna::dbtype::Map& params);
platform::Error preflightAll(platform::cli::Command& cmd, conn* c, const std::vector<std::string>& statements,
                             const vyrna::dbtype::Map& params);
platform::Result<queryResult> runOneStatement(platform::cli::Command& cmd, conn* c, const std::string& statement,
                                              const vyrna::dbtype::Map& params, bool allowWrite);

// Computes the vectors of the jobs, in order, into params; touches nothing without jobs.
platform::Error resolveEmbedJobs(platform::cli::Command& cmd, const std::shared_ptr<common::clicfg::Config>& cfg,
                                 vyrna::dbtype::Map& params, const std::vector<EmbedJob>& jobs);

}  // namespace vyrnacli::query
