// The process entry's pieces: running the command line, the failure path and the fault report.
#pragma once

#include <exception>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "common/clierr/clierr.h"
#include "platform/base/error.h"
#include "platform/cli/command.h"

namespace common::clicfg {
class Config;
}

namespace vyrnacli::app {

using Args = std::vector<std::string>;

// Runs the whole entry on the process's arguments (without the program's name); gives the exit status.
// Faults are not caught here.
int Run(const Args& args);

// Saves the failed command's output and gives the error to render.
common::clierr::CLIErrorRef handleFailure(const std::shared_ptr<common::clicfg::Config>& cfg, platform::cli::Command& root,
                                          const Args& args, const std::string& captured, const platform::Error& err);
// "nimb-instance-list" for `vyrna-cli nimb instance list ...`; "root" when nothing is named.
std::string commandSlug(platform::cli::Command& root, const Args& args);
// The captured output followed by the error's trimmed text and a newline (when it has any).
std::string teeContent(const std::string& captured, const platform::Error& err);
// The format of a rendered failure: the bound setting, or the command line's first valid --format.
std::string resolveFormatForRender(const Args& args, const std::string& bound);
std::string peekFormatFromArgs(const Args& args);
// The Code of the first CLIError in the chain, else 1.
int exitCodeFor(const platform::Error& err);
// Writes the report of a caught fault (redacted) to w.
void recoverPanic(std::ostream& w, const Args& args, const std::exception* fault);
}  // namespace vyrnacli::app
