/*
 * Implements the flag registry and the per-set lookup that layers test overrides, the settings
 * store and a legacy key over each flag's default. Enabled consults the registry first, so any
 * name outside it reads false, and SetForTest refuses such names with a fault. SetFromConfigCmd
 * edits the settings file on disk with a JSON path edit and an atomic write. It leaves the store
 * untouched, so the value seen in this process does not change.
 */
#include "common/clicfg/flags.h"

#include "common/clicfg/fileutils/fileutils.h"
#include "common/clierr/clierr.h"
#include "platform/jsonpath/jsonpath.h"

namespace common::clicfg {

const std::map<std::string, Flag>& Registry() {
    // The function-local static is built once, on first call, and never changes afterwards.
    static const std::map<std::string, Flag> registry = {
        {kFlagMcpServer,
         Flag{kFlagMcpServer, false, "agent-integrations",
              "the mcp command group: the MCP server over stdio, its bundle and its install commands; while off "
              "the group is not registered on the root command",
              "1.12.0",
              "delete this entry and the gated branch together when the mcp group becomes generally available; "
              "never switch the default to true",
              ""}},
    };
    return registry;
}

std::string FlagNameToEnv(const std::string& name) {
    // A leading "flag." is dropped and other names are converted whole, so "a-b-c" gives
    // "VYRNA_CLI_FLAG_A_B_C".
    std::string rest = name.rfind("flag.", 0) == 0 ? name.substr(5) : name;
    for (auto& c : rest) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (c == '-') c = '_';
    }
    return "VYRNA_CLI_FLAG_" + rest;
}

FlagSet::FlagSet(std::shared_ptr<SettingsStore> store, platform::fs::FsPtr fs, std::string configPath)
    : store_(std::move(store)), fs_(std::move(fs)), configPath_(std::move(configPath)) {}

bool FlagSet::Enabled(const std::string& name) const {
    auto it = Registry().find(name);
    if (it == Registry().end()) return false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The mutex guards only the override map and the legacy set; the store is read outside it.
        if (auto o = overrides_.find(name); o != overrides_.end()) return o->second;
    }
    // The store applies its own order (run-time value, command-line flag, environment, file,
    // default) under the flag's own name before any legacy key is tried, so a store default also
    // wins over the legacy key.
    if (SettingValue v = store_->Get(name); HasValue(v)) return ToBool(v);
    const Flag& f = it->second;
    if (f.LegacyKey.empty()) return f.Default;
    if (SettingValue v = store_->Get(f.LegacyKey); HasValue(v)) {
        // Deprecated keys are noted once per set; the program's logger does not show debug lines.
        std::lock_guard<std::mutex> lock(mu_);
        legacyLogged_.insert(f.LegacyKey);
        return ToBool(v);
    }
    return f.Default;
}

platform::Error FlagSet::SetFromConfigCmd(const std::string& name, const std::string& value) {
    if (!Registry().count(name)) return clierr::NewUsageError("invalid config key: %q", name);
    if (value != "true" && value != "false")
        return clierr::NewUsageError("invalid value for %q: %s (valid values: true, false)", name, value);
    // An empty configPath_ falls back to the file the store was opened with.
    const std::string path = configPath_.empty() ? store_->ConfigFileUsed() : configPath_;
    std::string text = fileutils::ReadFileSafe(*fs_, path);
    // The name is escaped so that its dot stays inside one member, "flag.mcp-server", instead of
    // nesting under "flag". The value goes in as JSON text, so true and false are written as
    // booleans.
    auto updated = platform::jsonpath::Set(text, platform::jsonpath::EscapeName(name), value);
    if (!updated.ok()) return updated.error();
    // WriteFile turns a write failure into a fault, not into the returned error.
    fileutils::WriteFile(*fs_, path, *updated);
    return {};
}

void FlagSet::SetForTest(const std::string& name, bool value) {
    if (!Registry().count(name))
        platform::Panic(platform::Sprintf(
            "clicfg.SetForTest: %q is not in Registry \xe2\x80\x94 the override would be ignored by Enabled", name));
    std::lock_guard<std::mutex> lock(mu_);
    overrides_[name] = value;
}

}  // namespace common::clicfg
