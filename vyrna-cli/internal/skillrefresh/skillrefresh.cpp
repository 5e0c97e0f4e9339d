/*
 * Re-installs the program's agent skill once per released version, off the main path. MaybeRefresh
 * gates on the config, the setting read by autoRefreshEnabled, and the version recorded by
 * readCache. Only then does it start a background task that lists agents through listFn,
 * re-installs into each one that has the skill through installFn, and records the version with
 * writeCache. The cache file under the config directory is the only state kept between runs; a
 * missing or unreadable cache just means the refresh runs again.
 */
#include <nlohmann/json.hpp>

#include "vyrna-cli/internal/skillrefresh/skillrefresh.h"

#include <ostream>
#include <variant>

#include "common/clicfg/clicfg.h"
#include "common/clicfg/fileutils/fileutils.h"
#include "platform/base/format.h"
#include "platform/cli/command.h"
#include "platform/json/json.h"
#include "vyrna-cli/internal/background/background.h"

namespace vyrnacli::internal::skillrefresh {

// A missing config turns the refresh off, but an unset key turns it on. A string counts as on only
// when it is exactly "true", and any other value type counts as on.
bool autoRefreshEnabled(const common::clicfg::Config* cfg) {
    if (!cfg || !cfg->Global) return false;
    auto v = cfg->Global->Get("skill-auto-refresh");
    if (!common::clicfg::HasValue(v)) return true;
    if (auto* b = std::get_if<bool>(&v)) return *b;
    if (auto* s = std::get_if<std::string>(&v)) return *s == "true";
    return true;
}

std::string cachePath() { return platform::fs::Join({common::clicfg::ConfigDir(), "skill-refresh.json"}); }

// Any failure yields no entry: no file system, an unreadable file, bad JSON, a non-object, or a
// missing, non-string or empty field. MaybeRefresh treats no entry as never refreshed.
std::optional<cacheEntry> readCache(platform::fs::FileSystem* fs) {
    if (!fs) return std::nullopt;
    auto text = fs->ReadFile(cachePath());
    if (!text.ok()) return std::nullopt;
    auto v = platform::json::Parse(*text);
    if (!v.ok() || !v->is_object()) return std::nullopt;
    auto it = v->find("last_refreshed_version");
    if (it == v->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return cacheEntry{it->get<std::string>()};
}

void writeCache(platform::fs::FileSystem* fs, const std::string& version) {
    if (!fs) return;
    // Errors are swallowed; a failed write only means the refresh repeats on the next start.
    try {
        platform::json::Ordered o;
        o["last_refreshed_version"] = version;
        common::clicfg::fileutils::WriteFile(*fs, cachePath(), platform::json::Marshal(o));
    } catch (...) {
    }
}

void MaybeRefresh(platform::Context ctx, platform::cli::Command* cmd, const common::clicfg::Config* cfg,
                  BundlePtr bundle, const std::string& programName) {
    if (!cfg || !cfg->Nimb || !autoRefreshEnabled(cfg)) return;
    const std::string version = cfg->Version;
    // Builds that report "dev" or no version are never refreshed.
    if (version.empty() || version == "dev") return;
    platform::fs::FsPtr fs = cfg->Nimb->Fs();
    auto cached = readCache(fs.get());
    if (cached && cached->LastRefreshedVersion == version) return;
    // The hooks are copied now, so the task keeps the functions seen at start even if the globals
    // are reassigned later.
    auto list = listFn;
    auto install = installFn;
    if (!list || !install || !fs || !cmd) return;
    std::ostream* errOut = &cmd->ErrOrStderr();
    // Used only in the success message; with no cache the message reads as a change from "dev".
    std::string previous = cached ? cached->LastRefreshedVersion : "dev";
    background::Start([ctx, fs, list, install, bundle, programName, version, previous, errOut] {
        if (ctx.Done()) return;
        auto agents = list(*fs, programName);
        // A failed listing writes no cache, so the next start tries again.
        if (!agents.ok()) return;
        int refreshed = 0;
        for (const auto& a : *agents) {
            if (!a.Installed) continue;
            if (ctx.Done()) {
                // On cancellation the version is recorded only if some agent was already
                // refreshed; otherwise the next start retries.
                if (refreshed > 0) writeCache(fs.get(), version);
                return;
            }
            if (auto err = install(*fs, bundle, programName, version, a.Name)) {
                background::Write(*errOut, platform::Sprintf("Warning: vyrna-cli skill auto-refresh failed for %s: %v\n",
                                                             a.DisplayName, err));
            } else {
                ++refreshed;
            }
        }
        // Written even when installs failed or no agent had the skill, so failed agents are not
        // retried until the version changes.
        writeCache(fs.get(), version);
        if (refreshed > 0)
            background::Write(*errOut, platform::Sprintf("Refreshed vyrna-cli skill for %d agent(s) (%s → %s)\n",
                                                         refreshed, previous, version));
    });
}

}  // namespace vyrnacli::internal::skillrefresh
