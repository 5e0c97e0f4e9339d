/*
 * Implements the settings store. Keys are lower-cased on every bind and lookup, and Get tries the
 * run-time value, then a bound command-line flag, then a bound non-empty environment variable,
 * then the settings file, then the default. The file is held as a JSON tree that only ReadInConfig
 * fills, so until it succeeds file lookups find nothing. File members match without regard to
 * case, and a dotted key is tried first as one member, then as a nested path. InitialFileText goes
 * the other way and nests defaults and environment values into a new JSON document.
 */
#include "common/clicfg/settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/base/format.h"

namespace common::clicfg {

using nlohmann::json;

struct SettingsStore::FileData {
    // Starts as an empty object, so lookups made before ReadInConfig find nothing in the file.
    json root = json::object();
};

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The member of obj named key, compared without regard to case.
const json* member(const json& obj, const std::string& key) {
    // An exact match is tried first; only then comes a linear scan with lower-cased keys, which
    // returns the first match in the object's iteration order when several names differ only by
    // case.
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it != obj.end()) return &*it;
    const std::string want = lower(key);
    for (auto i = obj.begin(); i != obj.end(); ++i)
        if (lower(i.key()) == want) return &i.value();
    return nullptr;
}

SettingValue fromJSON(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>();
    // Integers are tested before the general number check, so 3 stays an int64_t and 3.5 becomes a
    // double; null, arrays and objects give no value.
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number()) return v.get<double>();
    return {};
}

json toJSON(const SettingValue& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<int64_t>(&v)) return *i;
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* b = std::get_if<bool>(&v)) return *b;
    return nullptr;
}

}  // namespace

bool ToBool(const SettingValue& v) {
    if (auto* s = std::get_if<std::string>(&v))
        return *s == "1" || *s == "t" || *s == "T" || *s == "TRUE" || *s == "true" || *s == "True";
    if (auto* i = std::get_if<int64_t>(&v)) return *i != 0;
    if (auto* d = std::get_if<double>(&v)) return *d != 0;
    if (auto* b = std::get_if<bool>(&v)) return *b;
    return false;
}

int64_t ToInt(const SettingValue& v) {
    if (auto* s = std::get_if<std::string>(&v)) {
        if (s->empty()) return 0;
        errno = 0;
        char* end = nullptr;
        long long n = std::strtoll(s->c_str(), &end, 10);
        // Empty, partly numeric ("12a"), out-of-range and leading-space text all give 0; strtoll
        // alone would skip leading spaces, hence the explicit check.
        if (errno != 0 || *end != '\0' || std::isspace(static_cast<unsigned char>((*s)[0]))) return 0;
        return n;
    }
    if (auto* i = std::get_if<int64_t>(&v)) return *i;
    // NaN and infinities give 0; 2.9 gives 2 and -2.9 gives -2.
    if (auto* d = std::get_if<double>(&v)) return std::isfinite(*d) ? static_cast<int64_t>(std::trunc(*d)) : 0;
    if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    return 0;
}

std::string ToString(const SettingValue& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&v)) return platform::FormatFloatShortest(*d);
    if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
    return {};
}

SettingsStore::SettingsStore(platform::fs::FsPtr fs, std::string configPath)
    : fs_(std::move(fs)), path_(std::move(configPath)), file_(std::make_unique<FileData>()) {}

SettingsStore::~SettingsStore() = default;

void SettingsStore::BindEnv(const std::string& key, const std::string& envVar) { env_[lower(key)] = envVar; }
void SettingsStore::BindFlag(const std::string& key, FlagLookup flag) { flags_[lower(key)] = std::move(flag); }
void SettingsStore::SetDefault(const std::string& key, SettingValue v) { defaults_[lower(key)] = std::move(v); }
void SettingsStore::Set(const std::string& key, SettingValue v) { overrides_[lower(key)] = std::move(v); }

std::optional<std::string> SettingsStore::fromEnv(const std::string& key) const {
    auto it = env_.find(key);
    if (it == env_.end()) return std::nullopt;
    auto v = lookupEnv(it->second);
    // A bound variable that is unset or set to empty counts as absent, so the file or the default
    // can still supply the key.
    if (!v || v->empty()) return std::nullopt;
    return v;
}

SettingValue SettingsStore::fromFile(const std::string& key) const {
    // The whole key as one member first (feature flags keep their dots), then through nested objects.
    if (const json* v = member(file_->root, key)) return fromJSON(*v);
    const json* cur = &file_->root;
    size_t start = 0;
    for (;;) {
        size_t dot = key.find('.', start);
        // For "a.b.c" the segments are "a" (start 0, dot 1), "b" (start 2, dot 3), then "c" once
        // no dot remains.
        cur = member(*cur, key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        // A missing segment, or a path that runs through a non-object, ends the search with no
        // value.
        if (!cur) return {};
        if (dot == std::string::npos) return fromJSON(*cur);
        start = dot + 1;
    }
}

SettingValue SettingsStore::Get(const std::string& rawKey) const {
    const std::string key = lower(rawKey);
    if (auto it = overrides_.find(key); it != overrides_.end()) return it->second;
    // A bound flag wrapping an empty function is skipped, and a flag not given on this command
    // line returns none, so the lookup continues.
    if (auto it = flags_.find(key); it != flags_.end() && it->second)
        if (auto v = it->second()) return *v;
    if (auto v = fromEnv(key)) return *v;
    // A file member holding null, an array or an object has no value and does not hide the
    // default.
    if (SettingValue v = fromFile(key); HasValue(v)) return v;
    if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
    return {};
}

bool SettingsStore::IsSet(const std::string& key) const { return HasValue(Get(key)); }

platform::Error SettingsStore::ReadInConfig() {
    auto data = fs_->ReadFile(path_);
    // A read failure, including a missing file, is returned unchanged, and the previously loaded
    // tree stays.
    if (!data.ok()) return data.error();
    json root;
    try {
        root = json::parse(*data);
    } catch (const json::parse_error& e) {
        return platform::Errorf("While parsing config: %s", e.what());
    }
    // Only an object root is accepted, and on any failure the old tree is kept.
    if (!root.is_object()) return platform::Errorf("While parsing config: the settings are not a JSON object");
    file_->root = std::move(root);
    return {};
}

std::string SettingsStore::InitialFileText() const {
    // Environment values replace defaults key by key; run-time values and command-line flags are
    // not included.
    std::map<std::string, SettingValue> all = defaults_;
    for (const auto& [key, var] : env_)
        if (auto v = fromEnv(key)) all[key] = *v;
    json root = json::object();
    for (const auto& [key, v] : all) {
        json* cur = &root;
        size_t start = 0;
        // Keys are visited in sorted order, and each dot opens or reuses an object. A non-object
        // already at that name is replaced, so "a"=1 followed by "a.b"=2 yields {"a":{"b":2}}.
        for (size_t dot; (dot = key.find('.', start)) != std::string::npos; start = dot + 1) {
            json& next = (*cur)[key.substr(start, dot - start)];
            if (!next.is_object()) next = json::object();
            cur = &next;
        }
        (*cur)[key.substr(start)] = toJSON(v);
    }
    // With ensure_ascii false and the replace handler, invalid UTF-8 is substituted instead of
    // throwing.
    return root.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace common::clicfg
