// The settings store: one JSON settings file with defaults, environment and flag bindings,
// looked up as run-time value, flag, environment, file, default.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/base/error.h"
#include "platform/fs/fs.h"

namespace common::clicfg {

// A stored value: none, text, integer, floating-point number or boolean.
using SettingValue = std::variant<std::monostate, std::string, int64_t, double, bool>;

inline bool HasValue(const SettingValue& v) { return !std::holds_alternative<std::monostate>(v); }
// Typed reads: "1", "t", "T", "TRUE", "true", "True" and non-zero numbers are true.
bool ToBool(const SettingValue& v);
// Text parsed as a base-10 integer (0 when it is none), numbers truncated.
int64_t ToInt(const SettingValue& v);
// Text unchanged, numbers and booleans in their usual form, none as empty text.
std::string ToString(const SettingValue& v);

// The environment reader of the settings (replaceable in tests); none when the variable is unset.
inline std::function<std::optional<std::string>(const std::string&)> lookupEnv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
};

// The value a command-line flag was given on this command line, or none when it was not set.
using FlagLookup = std::function<std::optional<std::string>()>;

class SettingsStore {
public:
    SettingsStore(platform::fs::FsPtr fs, std::string configPath);
    ~SettingsStore();

    void BindEnv(const std::string& key, const std::string& envVar);
    void BindFlag(const std::string& key, FlagLookup flag);
    void SetDefault(const std::string& key, SettingValue v);
    // The run-time value, above every other source.
    void Set(const std::string& key, SettingValue v);

    SettingValue Get(const std::string& key) const;
    bool IsSet(const std::string& key) const;

    // Reads and decodes the settings file; "While parsing config: %s" for malformed content.
    platform::Error ReadInConfig();
    const std::string& ConfigFileUsed() const { return path_; }

    // Every setting with a value from a default or a bound environment variable, dotted keys nested,
    // members sorted, indented by two spaces: the content of a new settings file.
    std::string InitialFileText() const;

private:
    struct FileData;
    SettingValue fromFile(const std::string& key) const;
    std::optional<std::string> fromEnv(const std::string& key) const;

    platform::fs::FsPtr fs_;
    std::string path_;
    std::map<std::string, SettingValue> defaults_, overrides_;
    std::map<std::string, std::string> env_;
    std::map<std::string, FlagLookup> flags_;
    std::unique_ptr<FileData> file_;
};

}  // namespace common::clicfg
