// Start-up refresh of the program's own agent skill: once per program version, re-installs it into
// every agent that already has it, on a background task that nobody awaits.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/fs/fs.h"

namespace platform::cli {
class Command;
}
namespace common::clicfg {
class Config;
}

namespace vyrnacli::internal::skillrefresh {

// The embedded documentation bundle: a read-only file tree (none until the skill bundle is built in).
using BundlePtr = platform::fs::FsPtr;

// One agent of the registry as the refresh sees it.
// Set once at start-up by the embedded skill bundle; none until it is built into the program.
inline BundlePtr Bundle;

struct AgentStatus {
    std::string Name;
    std::string DisplayName;
    bool Installed = false;
};

struct cacheEntry {
    std::string LastRefreshedVersion;
};

// Lists the agents with whether the named skill is installed. Empty (the default until the agent
// registry is part of the program) turns the refresh off.
inline std::function<platform::Result<std::vector<AgentStatus>>(platform::fs::FileSystem&, const std::string& skillName)>
    listFn;
// Installs the bundle, stamped with the version, as the named skill into one agent.
inline std::function<platform::Error(platform::fs::FileSystem&, const BundlePtr&, const std::string& skillName,
                                     const std::string& version, const std::string& agentName)>
    installFn;

void MaybeRefresh(platform::Context ctx, platform::cli::Command* cmd, const common::clicfg::Config* cfg,
                  BundlePtr bundle, const std::string& programName);

bool autoRefreshEnabled(const common::clicfg::Config* cfg);
std::string cachePath();
std::optional<cacheEntry> readCache(platform::fs::FileSystem* fs);
void writeCache(platform::fs::FileSystem* fs, const std::string& version);

}  // namespace vyrnacli::internal::skillrefresh
