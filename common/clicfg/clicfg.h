// The configuration object: settings file, global and cloud keys, feature flags, credential store
// and usage-event service of one invocation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clicfg/credentials/credentials.h"
#include "common/clicfg/flags.h"
#include "common/clicfg/settings.h"
#include "common/clievents/service.h"
#include "common/output/output.h"
#include "platform/base/error.h"
#include "platform/fs/fs.h"
#include "platform/json/fwd.h"

namespace platform::cli {
class Command;
struct Flag;
}  // namespace platform::cli

namespace common::clicfg {

using ConfigScope = std::string;
inline constexpr const char* kScopeGlobal = "global";

// The four output format names, in order.
const std::vector<std::string>& ValidFormatValues();
// The global keys whose reads are booleans.
bool IsBooleanGlobalKey(const std::string& key);

// The configuration root: XDG_CONFIG_HOME when set and not empty, else "~/.config", with a leading
// "~/" taken from the home directory. Fixed at the first call.
const std::string& ConfigPrefix();
// The program's own directory, <ConfigPrefix>/vyrna/cli.
std::string ConfigDir();
// The rule behind ConfigPrefix, for a given XDG_CONFIG_HOME value and home directory.
std::string computeConfigPrefix(const std::optional<std::string>& xdgConfigHome, const std::string& home);
// Replaces the configuration root for the life of the guard (tests).
class ScopedConfigPrefix {
public:
    explicit ScopedConfigPrefix(std::string prefix);
    ~ScopedConfigPrefix();
    ScopedConfigPrefix(const ScopedConfigPrefix&) = delete;
    ScopedConfigPrefix& operator=(const ScopedConfigPrefix&) = delete;

private:
    std::string saved_;
};

struct PrintableConfigEntry : output::ResponseData {
    PrintableConfigEntry(std::string key = {}, SettingValue value = {}) : Key(std::move(key)), Value(std::move(value)) {}
    std::string Key;
    SettingValue Value;
    // One row with the columns "key" and "value".
    platform::json::Value AsArray() const override;
    // {Key: Value}.
    platform::json::Value ToJSON() const;
    void WriteJSON(platform::json::Writer& w) const override;
};

struct PrintableConfigData : output::ResponseData {
    std::vector<PrintableConfigEntry> Entries;
    platform::json::Value AsArray() const override;
    // One object from key to value, members in ascending name order.
    platform::json::Value ToJSON() const;
    void WriteJSON(platform::json::Writer& w) const override;
};

// A setting's value as JSON: none is null.
platform::json::Value SettingToJSON(const SettingValue& v);

struct PollingConfig {
    int64_t Interval = 20;   // seconds between polls
    int64_t MaxRetries = 60;  // number of polls
};

class GlobalConfig {
public:
    GlobalConfig(std::shared_ptr<SettingsStore> store, platform::fs::FsPtr fs, std::string configPath);

    // A boolean key's value read as a boolean; other keys as stored; none when unset.
    SettingValue Get(const std::string& key) const;
    // Validates the value by key (usage errors) and writes it; it is also the run-time value from now on.
    platform::Error Set(const std::string& key, const std::string& value);
    // The value check of Set alone.
    platform::Error ValidateValue(const std::string& key, const std::string& value) const;
    bool IsValidConfigKey(const std::string& key) const;
    PrintableConfigEntry GetPrintable(const std::string& key) const;

    std::string Format() const;
    // Binds the --format flag: lookup yields its value when the command line set it.
    void BindFormat(FlagLookup lookup);
    void BindFormat(std::shared_ptr<platform::cli::Flag> flag);
    bool AcceptEnvVars() const;
    bool AcceptEnvVarsIsSet() const;
    std::string CredentialStorage() const;
    bool CredentialStorageIsSet() const;
    bool HistoryEnabled() const;
    int64_t HistoryLimit() const;
    bool TeeEnabled() const;
    int64_t TeeLimit() const;

    const std::vector<std::string> ValidConfigKeys;

private:
    std::shared_ptr<SettingsStore> store_;
    platform::fs::FsPtr fs_;
    std::string configPath_;
};

class NimbConfig {
public:
    NimbConfig(std::shared_ptr<SettingsStore> store, platform::fs::FsPtr fs, PollingConfig polling);

    // The current value of "nimb." + key; a key that is no cloud key has no value.
    SettingValue Get(const std::string& key) const;
    // Writes the cloud key into the settings file (base-url reduced to scheme and host, empty text
    // restoring the default); the run-time value stays. A base address that does not parse is a usage
    // error and writes nothing; a failure to write is a fault.
    platform::Error Set(const std::string& key, const std::string& value);
    bool IsValidConfigKey(const std::string& key) const;
    PrintableConfigEntry GetPrintable(const std::string& key) const;

    // nimb.base-url reduced to scheme, "://" and host; a stored value that does not parse is a fault.
    std::string BaseUrl() const;
    std::string AuthUrl() const;
    std::string DefaultWorkspace() const;
    // Bind a cloud command's --base-url / --auth-url flag.
    void BindBaseUrl(FlagLookup lookup);
    void BindAuthUrl(FlagLookup lookup);
    // The same for the command's flag; a command without it is a fault.
    void BindBaseUrl(platform::cli::Command& cmd);
    void BindAuthUrl(platform::cli::Command& cmd);
    const PollingConfig& GetPollingConfig() const { return pollingOverride_; }
    bool Debug() const { return debug_; }
    void SetDebug(bool on) { debug_ = on; }
    std::shared_ptr<credentials::NimbCredential> ActiveCredential() const { return activeCredential_; }
    void SetActiveCredential(std::shared_ptr<credentials::NimbCredential> c) { activeCredential_ = std::move(c); }
    const platform::fs::FsPtr& Fs() const { return fs_; }

    const std::vector<std::string> ValidConfigKeys;

private:
    std::shared_ptr<SettingsStore> store_;
    platform::fs::FsPtr fs_;
    PollingConfig pollingOverride_;
    std::shared_ptr<credentials::NimbCredential> activeCredential_;
    bool debug_ = false;
};

// The scheme, "://" and host (with port) of a URL; an error when it does not parse or lacks either.
platform::Result<std::string> ReduceBaseURL(const std::string& url);

class Config {
public:
    std::string Version;
    std::shared_ptr<NimbConfig> Nimb;
    std::shared_ptr<GlobalConfig> Global;
    std::shared_ptr<FlagSet> Flags;
    credentials::CredentialsPtr Credentials;
    clievents::ServicePtr Events;

    // The variable's value when accept-env-vars reads true, else empty text.
    std::string GatedGetenv(const std::string& name) const;
    // Every global key, then the three cloud keys, with their current values.
    PrintableConfigData Printable() const;
    // `config set credential-storage <value>`: moves the secrets when the value asks for it and records
    // the setting, in an order where a failure at any step leaves every secret readable.
    platform::Error SetCredentialStorage(const std::string& value);
    const ConfigScope& Scope() const { return scope_; }

    ConfigScope scope_ = kScopeGlobal;
};

using ConfigPtr = std::shared_ptr<Config>;

// Makes the usage-event service of a new configuration (the analytics client over HTTP).
clievents::ServicePtr defaultEventsService(const std::string& version);
inline std::function<clievents::ServicePtr(const std::string& version)> newEventsService = defaultEventsService;
// A command-line flag's value when the command line set it.
FlagLookup LookupFlag(std::shared_ptr<platform::cli::Flag> flag);

// Builds the configuration of one invocation on fs; failures are faults.
ConfigPtr NewConfig(platform::fs::FsPtr fs, const std::string& version, const std::string& scope = kScopeGlobal);

// The scope and key to use for a key typed by the user: "global", "nimb" (key without the prefix)
// or "flag" (the whole key); usage errors for keys that are not accepted.
struct ResolvedKey {
    std::string scope;
    std::string key;
};
platform::Result<ResolvedKey> ResolveConfigKey(const std::string& key, const Config& cfg);

}  // namespace common::clicfg
