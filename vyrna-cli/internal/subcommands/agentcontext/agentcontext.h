// The agent-context document: the live command tree, exit statuses, error categories, output formats
// and the asynchronous-wait flag, for AI agents discovering the program.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/fwd.h"

namespace platform::cli {
class Command;
}
namespace common::clicfg {
class Config;
}

namespace vyrnacli::internal::subcommands::agentcontext {

inline constexpr int kSchemaVersion = 1;
inline constexpr int kMaxDepth = 10;

struct Flag {
    std::string Name, Shorthand, Type, Default, Description;
    bool Inherited = false;
};

struct Command {
    std::string Use, Short, Long, Example;
    std::vector<std::string> Aliases;
    bool Hidden = false;
    std::string Deprecated;
    std::vector<Flag> Flags;
    std::map<std::string, Command> Subcommands;
};

struct Context {
    int SchemaVersion = kSchemaVersion;
    std::string CliVersion;
    std::string Binary;
    std::map<std::string, Command> Commands;
    std::map<std::string, std::string> ExitCodes;
    std::map<std::string, std::string> ErrorCodes;
    std::vector<std::string> OutputFormats;
    std::string AsyncFlag;
};

const std::map<std::string, std::string>& exitCodes();
const std::map<std::string, std::string>& errorCodes();

Context BuildContext(platform::cli::Command& root, const std::string& cliVersion);
std::map<std::string, Command> walkChildren(platform::cli::Command& parent, int depth);
Command walkCommand(platform::cli::Command& cmd, int depth);
std::vector<Flag> collectFlags(platform::cli::Command& cmd);
std::string firstToken(const std::string& use);
// The document as an ordered JSON value (records in declared order, maps in ascending key order).
platform::json::Ordered ToJSON(const Context& ctx);
// The same document as compact JSON text, written member by member (the command's json output:
// it runs at every agent's discovery, so it skips the intermediate value).
std::string MarshalJSON(const Context& ctx);
// Rows of (path, aliases joined by ",", short), a command's row before its subcommands' rows.
std::vector<std::vector<std::string>> flattenCommands(const std::string& prefix,
                                                      const std::map<std::string, Command>& commands);

std::unique_ptr<platform::cli::Command> NewCmd(std::string version, std::shared_ptr<common::clicfg::Config> cfg);

}  // namespace vyrnacli::internal::subcommands::agentcontext
