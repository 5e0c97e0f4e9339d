/*
 * Upgrades the settings file's text through an ordered list of schema migrations. It reads the
 * file, takes the recorded _schema_version, and applies each migration with a higher Version in
 * turn, stamping the version after each one. The file is written once at the end, and only if a
 * migration ran. Every failure goes to warn as a warning and returns an empty Outcome with the
 * file left as it was. The list is checked for contiguity once, on first use.
 */
#include "common/clicfg/configmigrate/configmigrate.h"

#include <nlohmann/json.hpp>
#include <ostream>

#include "common/clicfg/fileutils/fileutils.h"
#include "platform/base/format.h"
#include "platform/jsonpath/jsonpath.h"

namespace common::clicfg::configmigrate {

namespace {

const char* const kVersionKey = "_schema_version";

platform::Result<std::string> removeRetiredBetaKeys(const std::string& text) {
    // EscapeName makes "flag.nimb-beta" one top-level member name rather than a path, while
    // "nimb.beta-enabled" is a path into the nimb object.
    auto step = platform::jsonpath::Delete(text, platform::jsonpath::EscapeName("flag.nimb-beta"));
    if (!step.ok()) return step;
    return platform::jsonpath::Delete(*step, "nimb.beta-enabled");
}

// The recorded version: the top-level member when it is a JSON number, else 0.
int64_t currentVersion(const std::string& text) {
    // Parses without exceptions; text that fails to parse is not an object, so its version is 0.
    nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (!root.is_object()) return 0;
    auto it = root.find(kVersionKey);
    if (it == root.end() || !it->is_number()) return 0;
    // A fractional version is truncated, so 1.9 counts as 1.
    if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
    return it->get<int64_t>();
}

}  // namespace

void checkContiguous(const std::vector<Migration>& list) {
    for (size_t i = 0; i < list.size(); i++) {
        // For example, a list holding Versions 1 and 3 panics at index 1 with Version=3, want 2.
        if (list[i].Version != static_cast<int64_t>(i) + 1)
            platform::Panic(platform::Sprintf(
                "configmigrate: migrations slice must be contiguous and ascending starting at 1; index %d has "
                "Version=%d, want %d",
                static_cast<int64_t>(i), list[i].Version, static_cast<int64_t>(i) + 1));
    }
}

const std::vector<Migration>& Migrations() {
    // A function-local static, so the list is built and checked only on the first call.
    static const std::vector<Migration> list = [] {
        std::vector<Migration> l = {
            {1, "remove retired flag.nimb-beta and nimb.beta-enabled keys", removeRetiredBetaKeys},
        };
        checkContiguous(l);
        return l;
    }();
    return list;
}

Outcome runWith(platform::fs::FileSystem& fs, const std::string& path, std::ostream& warn,
                const std::vector<Migration>& list) {
    if (list.empty()) return {};
    auto read = fs.ReadFile(path);
    if (!read.ok()) {
        // A missing file is passed over silently; any other read error becomes a warning.
        if (!platform::fs::IsNotExist(read.error()))
            warn << platform::Sprintf("Warning: config migration could not read %s: %v; continuing with un-migrated config",
                                      path, read.error())
                 << "\n";
        return {};
    }
    std::string text = std::move(read.value());
    const int64_t current = currentVersion(text);
    bool ran = false;
    for (const auto& m : list) {
        // A file without a version (0) runs migration 1; a file already at 1 skips it, so ran
        // stays false and nothing is written.
        if (m.Version <= current) continue;
        auto fail = [&](const platform::Error& err) {
            warn << platform::Sprintf("Warning: config migration v%d (%s) failed: %v; continuing with un-migrated config",
                                      m.Version, m.Description, err)
                 << "\n";
        };
        auto applied = m.Apply(text);
        if (!applied.ok()) {
            fail(applied.error());
            // Returning here discards every step already applied in memory, so the file is never
            // left half-migrated.
            return {};
        }
        // Stamping after each step means the written text records the last migration applied.
        auto stamped = platform::jsonpath::Set(*applied, kVersionKey, std::to_string(m.Version));
        if (!stamped.ok()) {
            fail(stamped.error());
            return {};
        }
        text = std::move(stamped.value());
        ran = true;
    }
    if (!ran) return {};
    if (platform::Error err = fileutils::WriteFileErr(fs, path, text)) {
        warn << platform::Sprintf("Warning: config migration write failed: %v; continuing with un-migrated config", err)
             << "\n";
        return {};
    }
    return {true, {}};
}

Outcome Run(platform::fs::FileSystem& fs, const std::string& path, std::ostream& warn) {
    return runWith(fs, path, warn, Migrations());
}

}  // namespace common::clicfg::configmigrate
