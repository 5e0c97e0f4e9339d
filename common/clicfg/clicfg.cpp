/*
 * Holds the command-line tool's settings in a SettingsStore that combines defaults, a JSON file
 * under the configuration root, bound environment variables and flag lookups. GlobalConfig and
 * NimbConfig are typed views over the plain keys and the "nimb."-prefixed keys. NewConfig builds
 * everything in order: it resolves the root, creates the file exclusively or waits for another
 * process writing it, reads and migrates it, then wires credentials, telemetry and the views
 * together. Writes are validated per key and go straight to the file through a JSON-path edit.
 * ResolveConfigKey maps a key given by the user to the view that owns it.
 */
#include "common/clicfg/clicfg.h"

#include <curl/curl.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "buildinfo.h"
#include "common/clicfg/configmigrate/configmigrate.h"
#include "common/clicfg/fileutils/fileutils.h"
#include "common/clierr/clierr.h"
#include "common/clievents/analytics.h"
#include "platform/cli/command.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/cli/flag.h"
#include "platform/jsonpath/jsonpath.h"

namespace common::clicfg {

namespace fs = platform::fs;
using platform::Error;

// The accepted values of "format", checked by ValidateValue.
const std::vector<std::string>& ValidFormatValues() {
    static const std::vector<std::string> v = {"default", "json", "table", "toon"};
    return v;
}

// Keys whose values must be "true" or "false". ValidateValue and GlobalConfig::Get both use this
// list, so a key added here gets both the check and the conversion.
bool IsBooleanGlobalKey(const std::string& key) {
    return key == "telemetry" || key == "skill-auto-refresh" || key == "history-enabled" || key == "tee-enabled" ||
           key == "accept-env-vars";
}

// ---- configuration root

namespace {

// Prefers the account entry for the real uid, with 16 KiB of room for its strings; an entry with
// an empty home counts as missing. Panics when neither the entry nor a non-empty HOME gives an
// answer.
std::string homeDir() {
    std::vector<char> buf(16384);
    struct passwd pw{};
    struct passwd* res = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir)
        return res->pw_dir;
    // No account entry (a container's arbitrary uid): the login's HOME is the best remaining answer.
    if (auto h = lookupEnv("HOME"); h && !h->empty()) return *h;
    platform::Panic("cannot determine the current user's home directory for the configuration root");
}

// prefixMu guards the cached prefix in prefixSlot. std::mutex is not recursive, so nothing may
// call ConfigPrefix while holding it.
std::mutex prefixMu;
std::optional<std::string>& prefixSlot() {
    static std::optional<std::string> slot;
    return slot;
}

}  // namespace

// A missing or empty XDG value falls back to "~/.config", and a leading "~/" is replaced by home.
// With no XDG and home "/home/u" the result is "/home/u/.config", while XDG "/srv/cfg" is returned
// as is. Only "~/" is expanded, never a bare "~".
std::string computeConfigPrefix(const std::optional<std::string>& xdg, const std::string& home) {
    std::string p = xdg && !xdg->empty() ? *xdg : "~/.config";
    if (p.size() >= 2 && p.compare(0, 2, "~/") == 0) p = fs::Join({home, p.substr(2)});
    return p;
}

const std::string& ConfigPrefix() {
    std::lock_guard<std::mutex> lock(prefixMu);
    auto& slot = prefixSlot();
    if (!slot) {
        auto xdg = lookupEnv("XDG_CONFIG_HOME");
        std::string p = xdg && !xdg->empty() ? *xdg : "~/.config";
        // homeDir, which can panic, is reached only when the prefix starts with "~/", so an
        // absolute XDG_CONFIG_HOME never needs a home directory. The result is cached for the
        // process until a ScopedConfigPrefix replaces it.
        slot = p.rfind("~/", 0) == 0 ? computeConfigPrefix(xdg, homeDir()) : p;
    }
    return *slot;
}

// For example, the prefix "/home/u/.config" gives "/home/u/.config/vyrna/cli".
std::string ConfigDir() { return fs::Join({ConfigPrefix(), "vyrna", "cli"}); }

ScopedConfigPrefix::ScopedConfigPrefix(std::string prefix) {
    // ConfigPrefix takes prefixMu itself, so it must run before the lock here; the call also
    // computes and saves the real prefix.
    saved_ = ConfigPrefix();
    std::lock_guard<std::mutex> lock(prefixMu);
    prefixSlot() = std::move(prefix);
}

ScopedConfigPrefix::~ScopedConfigPrefix() {
    std::lock_guard<std::mutex> lock(prefixMu);
    // Restores the prefix seen at construction, so nested scopes must end in reverse order.
    prefixSlot() = saved_;
}

// ---- printable forms

platform::json::Value SettingToJSON(const SettingValue& v) {
    // Tries each alternative the printable forms can show; any other alternative of SettingValue
    // becomes JSON null.
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<int64_t>(&v)) return *i;
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* b = std::get_if<bool>(&v)) return *b;
    return nullptr;
}

platform::json::Value PrintableConfigEntry::AsArray() const {
    platform::json::Value rows = platform::json::Value::array();
    // A single row {"key", "value"}; PrintableConfigData::AsArray takes element 0 of each entry to
    // build its table.
    rows.push_back(platform::json::Value{{"key", Key}, {"value", SettingToJSON(Value)}});
    return rows;
}

void PrintableConfigEntry::WriteJSON(platform::json::Writer& w) const { w.Write(ToJSON()); }
void PrintableConfigData::WriteJSON(platform::json::Writer& w) const { w.Write(ToJSON()); }

// An object with the key as its member name, such as {"format": "json"}.
platform::json::Value PrintableConfigEntry::ToJSON() const {
    platform::json::Value o = platform::json::Value::object();
    o[Key] = SettingToJSON(Value);
    return o;
}

platform::json::Value PrintableConfigData::AsArray() const {
    platform::json::Value rows = platform::json::Value::array();
    for (const auto& e : Entries) rows.push_back(e.AsArray()[0]);
    return rows;
}

platform::json::Value PrintableConfigData::ToJSON() const {
    platform::json::Value o = platform::json::Value::object();
    // A repeated key would keep the last value. The entries from Printable are distinct because
    // global keys carry no prefix and cloud keys carry "nimb.".
    for (const auto& e : Entries) o[e.Key] = SettingToJSON(e.Value);
    return o;
}

// ---- global keys

namespace {

// Every key GlobalConfig accepts; ResolveConfigKey also uses this list to refuse the same names
// under "nimb.".
const std::vector<std::string> kGlobalKeys = {"format",          "telemetry",     "skill-auto-refresh",
                                              "credential-storage", "history-enabled", "history-limit",
                                              "tee-enabled",     "tee-limit",     "accept-env-vars"};
// Cloud keys, which are stored and printed with the "nimb." prefix.
const std::vector<std::string> kNimbKeys = {"auth-url", "base-url", "default-workspace"};

bool contains(const std::vector<std::string>& l, const std::string& s) {
    for (const auto& x : l)
        if (x == s) return true;
    return false;
}

// A base-10 integer in the 64-bit range, with an optional sign, that is not negative.
bool isNonNegativeInt(const std::string& v) {
    size_t i = 0;
    bool neg = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
    if (i == v.size()) return false;
    for (size_t j = i; j < v.size(); j++)
        if (v[j] < '0' || v[j] > '9') return false;
    // Cleared first because strtoll sets errno only on failure.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    if (errno == ERANGE) return false;
    return !(neg && n != 0) && n >= 0;
}

// Reads the whole file, sets the member at jsonPath to value as a JSON string, and writes the file
// back; a failed edit panics instead of returning an error.
void setJSONMember(fs::FileSystem& fsys, const std::string& path, const std::string& jsonPath,
                    const std::string& value) {
    std::string text = fileutils::ReadFileSafe(fsys, path);
    auto updated = platform::jsonpath::SetString(text, jsonPath, value);
    if (!updated.ok()) platform::Panic(updated.error());
    fileutils::WriteFile(fsys, path, *updated);
}

}  // namespace

GlobalConfig::GlobalConfig(std::shared_ptr<SettingsStore> store, fs::FsPtr fs, std::string configPath)
    : ValidConfigKeys(kGlobalKeys), store_(std::move(store)), fs_(std::move(fs)), configPath_(std::move(configPath)) {}

// Set writes every value as a JSON string, so boolean keys go through ToBool whenever the store
// holds a value; an unset boolean key is returned unchanged.
SettingValue GlobalConfig::Get(const std::string& key) const {
    SettingValue v = store_->Get(key);
    if (IsBooleanGlobalKey(key) && HasValue(v)) return ToBool(v);
    return v;
}

Error GlobalConfig::ValidateValue(const std::string& key, const std::string& value) const {
    // Matches exactly and case-sensitively, so "True" or "1" is rejected.
    auto boolean = [&]() -> Error {
        if (value == "true" || value == "false") return {};
        return clierr::NewUsageError("invalid value for '%s': %s (valid values: true, false)", key, value);
    };
    if (key == "format") {
        if (contains(ValidFormatValues(), value)) return {};
        return clierr::NewUsageError("invalid value for 'format': %s (valid values: %s)", value,
                                     "default, json, table, toon");
    }
    if (IsBooleanGlobalKey(key)) return boolean();
    if (key == "credential-storage") {
        if (value == credentials::kModeKeyring || value == credentials::kModeInsecure) return {};
        return clierr::NewUsageError("invalid value for 'credential-storage': %s (valid values: %s, %s)", value,
                                     credentials::kModeKeyring, credentials::kModeInsecure);
    }
    if (key == "history-limit" || key == "tee-limit") {
        if (isNonNegativeInt(value)) return {};
        return clierr::NewUsageError("invalid value for '%s': %s (must be a non-negative integer)", key, value);
    }
    // Keys without a rule pass here, including keys that are not in ValidConfigKeys.
    return {};
}

// Validates first, then updates the file, and only then the in-memory store, so a rejected value
// changes neither. The key is escaped before it is used as a JSON-path member name.
Error GlobalConfig::Set(const std::string& key, const std::string& value) {
    if (Error err = ValidateValue(key, value)) return err;
    setJSONMember(*fs_, configPath_, platform::jsonpath::EscapeName(key), value);
    store_->Set(key, value);
    return {};
}

bool GlobalConfig::IsValidConfigKey(const std::string& key) const { return contains(ValidConfigKeys, key); }
PrintableConfigEntry GlobalConfig::GetPrintable(const std::string& key) const { return {key, Get(key)}; }
// Reads the raw store value without validation; BindFormat attaches a flag lookup to the "format"
// key.
std::string GlobalConfig::Format() const { return ToString(store_->Get("format")); }
void GlobalConfig::BindFormat(FlagLookup lookup) { store_->BindFlag("format", std::move(lookup)); }
void GlobalConfig::BindFormat(std::shared_ptr<platform::cli::Flag> flag) { BindFormat(LookupFlag(std::move(flag))); }

// Builds the analytics client from the build-time token and endpoint, using the default logger.
clievents::ServicePtr defaultEventsService(const std::string& version) {
    return clievents::NewAnalytics(buildinfo::kAnalyticsToken, buildinfo::kAnalyticsEndpoint, "VYRNA-CLI",
                                   platform::log::Default(), version);
}

// Yields a value only when the flag was changed on the command line and has a value, so the flag's
// own default never takes part. The captured shared_ptr keeps the flag alive inside the closure.
FlagLookup LookupFlag(std::shared_ptr<platform::cli::Flag> flag) {
    return [flag]() -> std::optional<std::string> {
        if (!flag || !flag->Changed || !flag->Value) return std::nullopt;
        return flag->Value->String();
    };
}

namespace {
// Persistent flags are searched before the command's own flags; a name defined on neither panics.
std::shared_ptr<platform::cli::Flag> commandFlag(platform::cli::Command& cmd, const std::string& name) {
    auto f = cmd.PersistentFlags().LookupShared(name);
    if (!f) f = cmd.Flags().LookupShared(name);
    if (!f) platform::Panic(platform::Sprintf("flag %q is not defined on the command %q", name, cmd.Name()));
    return f;
}
}  // namespace
// These typed getters read the store directly and convert through ToBool, ToInt or ToString,
// without Get's has-value check.
bool GlobalConfig::AcceptEnvVars() const { return ToBool(store_->Get("accept-env-vars")); }
bool GlobalConfig::AcceptEnvVarsIsSet() const { return store_->IsSet("accept-env-vars"); }
std::string GlobalConfig::CredentialStorage() const { return ToString(store_->Get("credential-storage")); }
bool GlobalConfig::CredentialStorageIsSet() const { return store_->IsSet("credential-storage"); }
bool GlobalConfig::HistoryEnabled() const { return ToBool(store_->Get("history-enabled")); }
int64_t GlobalConfig::HistoryLimit() const { return ToInt(store_->Get("history-limit")); }
bool GlobalConfig::TeeEnabled() const { return ToBool(store_->Get("tee-enabled")); }
int64_t GlobalConfig::TeeLimit() const { return ToInt(store_->Get("tee-limit")); }

// ---- cloud keys

platform::Result<std::string> ReduceBaseURL(const std::string& url) {
    CURLU* h = curl_url();
    if (!h) return platform::NewError("out of memory");
    // The guard frees the handle on every return path.
    std::unique_ptr<CURLU, void (*)(CURLU*)> guard(h, curl_url_cleanup);
    CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return platform::Errorf("parse %q: %s", url, curl_url_strerror(rc));
    auto part = [&](CURLUPart p) {
        char* s = nullptr;
        std::string out;
        // curl_url_get fails for a part the URL lacks, such as a port that was not written, which
        // leaves out empty; curl_free accepts null.
        if (curl_url_get(h, p, &s, 0) == CURLUE_OK && s) out = s;
        curl_free(s);
        return out;
    };
    std::string scheme = part(CURLUPART_SCHEME), host = part(CURLUPART_HOST), port = part(CURLUPART_PORT);
    // A URL that parsed without a scheme or host is refused.
    if (scheme.empty() || host.empty()) return platform::Errorf("parse %q: missing scheme or host", url);
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

NimbConfig::NimbConfig(std::shared_ptr<SettingsStore> store, fs::FsPtr fs, PollingConfig polling)
    : ValidConfigKeys(kNimbKeys), store_(std::move(store)), fs_(std::move(fs)), pollingOverride_(polling) {}

// Cloud keys live in the shared store under the "nimb." prefix, so "base-url" is read as
// "nimb.base-url".
SettingValue NimbConfig::Get(const std::string& key) const { return store_->Get("nimb." + key); }

Error NimbConfig::Set(const std::string& key, const std::string& value) {
    std::string stored = value;
    if (key == "base-url") {
        if (value.empty()) {
            stored = buildinfo::kNimbBaseURL;
        } else {
            auto reduced = ReduceBaseURL(value);
            if (!reduced.ok())
                return clierr::NewUsageError("invalid value for 'nimb.base-url': %s (%v)", value, reduced.error());
            stored = *reduced;
        }
    }
    // The path is the file the store read, not a path kept by this object.
    setJSONMember(*fs_, store_->ConfigFileUsed(), "nimb." + platform::jsonpath::EscapeName(key), stored);
    return {};
}

bool NimbConfig::IsValidConfigKey(const std::string& key) const { return contains(ValidConfigKeys, key); }
PrintableConfigEntry NimbConfig::GetPrintable(const std::string& key) const { return {"nimb." + key, Get(key)}; }

// Reduces again on every read because the bound environment variable or flag can supply an
// unreduced value; a value that does not parse panics.
std::string NimbConfig::BaseUrl() const {
    auto reduced = ReduceBaseURL(ToString(Get("base-url")));
    if (!reduced.ok()) platform::Panic(reduced.error());
    return *reduced;
}

std::string NimbConfig::AuthUrl() const { return ToString(Get("auth-url")); }
std::string NimbConfig::DefaultWorkspace() const { return ToString(Get("default-workspace")); }
void NimbConfig::BindBaseUrl(FlagLookup lookup) { store_->BindFlag("nimb.base-url", std::move(lookup)); }
void NimbConfig::BindAuthUrl(FlagLookup lookup) { store_->BindFlag("nimb.auth-url", std::move(lookup)); }
void NimbConfig::BindBaseUrl(platform::cli::Command& cmd) { BindBaseUrl(LookupFlag(commandFlag(cmd, "base-url"))); }
void NimbConfig::BindAuthUrl(platform::cli::Command& cmd) { BindAuthUrl(LookupFlag(commandFlag(cmd, "auth-url"))); }

// ---- the configuration object

std::string Config::GatedGetenv(const std::string& name) const {
    if (!Global || !Global->AcceptEnvVars()) return {};
    return lookupEnv(name).value_or("");
}

// Global keys come first, then cloud keys, each in list order.
PrintableConfigData Config::Printable() const {
    PrintableConfigData d;
    for (const auto& k : Global->ValidConfigKeys) d.Entries.push_back(Global->GetPrintable(k));
    for (const auto& k : Nimb->ValidConfigKeys) d.Entries.push_back(Nimb->GetPrintable(k));
    return d;
}

// The value is validated before any migration starts. The write is wrapped as commit and handed to
// the migration routine instead of being done here. A switch to insecure migrates only when the
// current mode is not already insecure; otherwise the setting is just written.
Error Config::SetCredentialStorage(const std::string& value) {
    if (Error err = Global->ValidateValue("credential-storage", value)) return err;
    auto commit = [&] { return Global->Set("credential-storage", value); };
    if (value == credentials::kModeKeyring) return Credentials->MigrateToKeyring(commit);
    if (Credentials->StorageMode() != credentials::kModeInsecure) return Credentials->MigrateToInsecure(commit);
    return commit();
}

namespace {

// Another process that created the settings file may still be writing it: wait a moment for
// content that parses, so that the file is read whole. The read that follows reports what is there.
void waitForWriter(fs::FileSystem& fsys, const std::string& path) {
    // Makes up to 100 reads 20 ms apart, about two seconds in all. A read error or non-empty
    // parseable JSON ends the wait early, and after the last try the caller reads whatever is
    // there.
    for (int i = 0; i < 100; i++) {
        auto data = fsys.ReadFile(path);
        if (!data.ok() || (!data->empty() && nlohmann::json::accept(*data))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Creates the settings file exclusively; the loser of a race with another process reads the
// winner's file.
void createSettingsFile(fs::FileSystem& fsys, const std::string& dir, const std::string& path,
                        const std::string& text) {
    // The directory is created owner-only. kExclusive makes the open fail when the file already
    // exists, and that IsExist failure is how the losing process finds out.
    if (Error err = fsys.MkdirAll(dir, 0700)) platform::Panic(err);
    auto f = fsys.OpenFile(path, fs::kWrite | fs::kCreate | fs::kExclusive | fs::kNoFollow, 0600);
    if (!f.ok()) {
        if (!fs::IsExist(f.error())) platform::Panic(f.error());
        waitForWriter(fsys, path);
        return;
    }
    // Write and Sync errors are held until Close has run, so the file is closed on every path. The
    // first error wins, and an error that Sync reports as invalid is ignored.
    Error err = (*f)->Write(text);
    if (!err) {
        err = (*f)->Sync();
        if (fs::IsInvalid(err)) err = {};
    }
    Error closeErr = (*f)->Close();
    if (err || closeErr) platform::Panic(err ? err : closeErr);
}

// The line goes to standard output and is flushed before the panic.
void readOrDie(SettingsStore& store, const char* line) {
    if (Error err = store.ReadInConfig()) {
        std::cout << line << "\n" << std::flush;
        platform::Panic(err);
    }
}

}  // namespace

// Environment bindings and defaults are set up before the file is read. Every registered flag is
// bound to the environment name that FlagNameToEnv gives it.
ConfigPtr NewConfig(fs::FsPtr fsys, const std::string& version, const std::string& scope) {
    const std::string dir = ConfigDir();
    const std::string path = fs::Join({dir, "config.json"});

    auto store = std::make_shared<SettingsStore>(fsys, path);
    store->BindEnv("nimb.base-url", "NIMB_BASE_URL");
    store->BindEnv("nimb.auth-url", "NIMB_AUTH_URL");
    store->BindEnv("accept-env-vars", "VYRNA_CLI_ACCEPT_ENV_VARS");
    for (const auto& [name, flag] : Registry()) store->BindEnv(name, FlagNameToEnv(name));

    store->SetDefault("nimb.base-url", std::string(buildinfo::kNimbBaseURL));
    store->SetDefault("nimb.auth-url", std::string(buildinfo::kNimbAuthURL));
    store->SetDefault("format", std::string("default"));
    store->SetDefault("telemetry", true);
    store->SetDefault("skill-auto-refresh", true);
    store->SetDefault("history-enabled", true);
    store->SetDefault("history-limit", int64_t{1000});
    store->SetDefault("tee-enabled", true);
    store->SetDefault("tee-limit", int64_t{20});

    // A missing file is created from the store's initial text. An existing empty file may belong
    // to a writer that created it but has not yet filled it, so the reader waits.
    if (!fileutils::FileExists(*fsys, path)) {
        createSettingsFile(*fsys, dir, path, store->InitialFileText());
    } else if (auto st = fsys->Stat(path); st.ok() && !st->isDir && st->size == 0) {
        waitForWriter(*fsys, path);
    }
    readOrDie(*store, "Cannot read config file.");
    // Migration can rewrite the file, and the store is read again only when it did.
    if (configmigrate::Run(*fsys, path, std::cerr).written)
        readOrDie(*store, "Cannot re-read config file after migration.");

    auto creds = credentials::NewCredentials(fsys, ConfigPrefix());

    auto cfg = std::make_shared<Config>();
    cfg->Version = version;
    cfg->Events = newEventsService(version);
    // Telemetry is off when the setting is false or DO_NOT_TRACK is exactly "1"; any other
    // DO_NOT_TRACK value leaves it on.
    const bool telemetryOff = !ToBool(store->Get("telemetry")) || lookupEnv("DO_NOT_TRACK").value_or("") == "1";
    if (cfg->Events && telemetryOff) cfg->Events->Disable();

    auto global = std::make_shared<GlobalConfig>(store, fsys, path);
    // The storage mode is applied only when the user set it, and an empty value counts as
    // insecure. Keyring mode loads the sensitive fields at once, with standard error passed in for
    // messages.
    if (global->CredentialStorageIsSet()) {
        std::string mode = global->CredentialStorage();
        if (mode.empty()) mode = credentials::kModeInsecure;
        creds->SetStorageMode(mode);
        if (mode == credentials::kModeKeyring) creds->loadSensitiveFieldsFromKeyring(std::cerr);
    }

    cfg->Nimb = std::make_shared<NimbConfig>(store, fsys, PollingConfig{20, 60});
    cfg->Global = global;
    cfg->Flags = std::make_shared<FlagSet>(store, fsys, path);
    cfg->Credentials = creds;
    cfg->scope_ = scope;
    return cfg;
}

// Plain global keys resolve to "global", and "nimb.base-url" resolves to {"nimb", "base-url"}.
// "nimb.format" is refused with its own message because format is a global key. "flag." keys must
// be registered and keep their full name. cfg is not consulted.
platform::Result<ResolvedKey> ResolveConfigKey(const std::string& key, const Config& cfg) {
    (void)cfg;
    if (key.rfind("flag.", 0) == 0) {
        if (Registry().count(key)) return ResolvedKey{"flag", key};
        return Error(clierr::NewUsageError("invalid config key: %q", key));
    }
    if (key.rfind("nimb.", 0) == 0) {
        std::string rest = key.substr(5);
        if (contains(kGlobalKeys, rest))
            return Error(clierr::NewUsageError(
                "invalid config key: %q is a global key and cannot be addressed with the \"nimb.\" prefix", key));
        if (contains(kNimbKeys, rest)) return ResolvedKey{"nimb", rest};
        return Error(clierr::NewUsageError("invalid config key: %q", key));
    }
    if (contains(kGlobalKeys, key)) return ResolvedKey{"global", key};
    return Error(clierr::NewUsageError("invalid config key: %q", key));
}

}  // namespace common::clicfg
