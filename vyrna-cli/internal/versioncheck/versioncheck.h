// The start-up hint that a newer release exists, read from a cache that a sampled background task
// refreshes now and then; neither ever waits for the network or fails a command.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/fs/fs.h"

namespace platform::cli {
class Command;
}
namespace common::clicfg {
class Config;
}

namespace vyrnacli::internal::versioncheck {

inline constexpr std::chrono::hours kCacheTTL{24};
inline constexpr std::chrono::seconds kCheckTimeout{5};
inline constexpr double kSampleProbability = 0.05;

struct cacheEntry {
    std::chrono::system_clock::time_point CheckedAt;
    std::string LatestStable;
};

// A release as the lookup reports it.
struct Release {
    std::string Tag;
};

// A uniform draw in [0, 1) from the secure random source; 1 when the source fails.
double defaultRandFloat();

inline std::function<double()> randFloat = defaultRandFloat;
inline std::function<std::chrono::system_clock::time_point()> nowFn = [] { return std::chrono::system_clock::now(); };
// The latest release lookup (pre-releases off). The release lookup of the update command replaces it;
// until then there is nothing to look up and the background check ends at once.
inline std::function<platform::Result<std::optional<Release>>(platform::Context, bool includePrerelease)> latestFn =
    [](platform::Context, bool) -> platform::Result<std::optional<Release>> {
    return platform::NewError("release lookup unavailable");
};

// "v" followed by MAJOR.MINOR.PATCH with optional pre-release and build parts.
bool IsValidVersion(const std::string& v);
// Negative, zero or positive as a ranks below, equal to or above b (both valid).
int CompareVersions(const std::string& a, const std::string& b);

// Writes the newer-version hint on the command's error stream when it applies.
void MaybeHint(platform::cli::Command* cmd, const common::clicfg::Config* cfg, const std::string& current);
// At most once per process, with a 5 % chance and a stale cache, starts the background lookup.
void Schedule(platform::Context ctx, const common::clicfg::Config* cfg, const std::string& current);

std::string cachePath();
std::optional<cacheEntry> readCache(platform::fs::FileSystem* fs);
void writeCache(platform::fs::FileSystem* fs, const cacheEntry& entry);
bool disabled(const std::string& current);
bool shouldSuppress(platform::cli::Command& cmd, const common::clicfg::Config& cfg);
// Lets the next Schedule decide again (tests).
void resetOnceForTest();

}  // namespace vyrnacli::internal::versioncheck
