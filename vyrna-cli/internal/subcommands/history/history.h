// The local command history: one redacted JSON line per invocation in history.jsonl beside the
// settings file, and the `history` command group that lists and empties it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/fs/fs.h"

namespace platform::cli {
class Command;
}
namespace common::clicfg {
class Config;
}

namespace vyrnacli::internal::subcommands::history {

struct Entry {
    std::chrono::system_clock::time_point Time;
    int OffsetSeconds = 0;  // the zone the time was written in (UTC for recorded entries)
    std::string Command;
    std::string Invoker;
    std::string Version;
    std::string Workspace;
    std::string Credential;
};

// Who runs the program ("agent", "human", "script"). Replaceable.
extern std::function<std::string()> invokerFn;
// The process's arguments without the program's name; the entry sets them once at start-up.
void SetProcessArgs(std::vector<std::string> args);
// The clock of new entries. Replaceable.
extern std::function<std::chrono::system_clock::time_point()> nowFn;

std::string historyPath();
// "vyrna-cli" and the arguments with every secret masked.
std::string CommandLine(const std::vector<std::string>& args);
// One compact JSON line of the file.
std::string EncodeEntry(const Entry& e);

// Appends the current invocation, keeping the last history-limit lines; silent on every failure.
void Record(const common::clicfg::Config* cfg);
// The entries in file order (oldest first); lines that are not entries are skipped.
platform::Result<std::vector<Entry>> Load(const common::clicfg::Config* cfg);
// Leaves the history file empty.
platform::Error Clear(const common::clicfg::Config* cfg);
// Turns the file's text into the next one: blank lines dropped, then the oldest lines, so that with
// `line` added it holds at most `limit` lines (at least the new one).
void AppendLine(std::string& text, const std::string& line, int64_t limit);

// "[time] command {invoker:..., workspace:..., credential:...}".
std::string HumanLine(const Entry& e);

std::unique_ptr<platform::cli::Command> NewCmd(std::shared_ptr<common::clicfg::Config> cfg);

}  // namespace vyrnacli::internal::subcommands::history
