// Feature flags: named boolean switches declared once in a process-wide registry.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/clicfg/settings.h"
#include "platform/base/error.h"
#include "platform/fs/fs.h"

namespace common::clicfg {

struct Flag {
    std::string Name;  // the whole key, "flag.<name>"
    bool Default = false;
    std::string Owner;
    std::string Gates;
    std::string IntroducedIn;
    std::string RemovalCondition;
    std::string LegacyKey;  // an older key read when the flag has no value; empty for none
};

inline constexpr const char* kFlagMcpServer = "flag.mcp-server";

// The registry of every flag, keyed by name; fixed for the life of the process.
const std::map<std::string, Flag>& Registry();
// "flag.mcp-server" -> "VYRNA_CLI_FLAG_MCP_SERVER".
std::string FlagNameToEnv(const std::string& name);

class FlagSet {
public:
    FlagSet(std::shared_ptr<SettingsStore> store, platform::fs::FsPtr fs, std::string configPath);

    // The flag's value: test override, then environment, then settings file, then legacy key, then default.
    bool Enabled(const std::string& name) const;
    // Validates and writes the flag into the settings file as a JSON boolean; the run-time value stays.
    platform::Error SetFromConfigCmd(const std::string& name, const std::string& value);
    // An in-memory override for this set; a name outside the registry is a fault.
    void SetForTest(const std::string& name, bool value);

private:
    std::shared_ptr<SettingsStore> store_;
    platform::fs::FsPtr fs_;
    std::string configPath_;
    mutable std::mutex mu_;
    std::map<std::string, bool> overrides_;
    mutable std::set<std::string> legacyLogged_;
};

}  // namespace common::clicfg
