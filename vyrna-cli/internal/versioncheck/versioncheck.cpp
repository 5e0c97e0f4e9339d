/*
 * Decides whether to tell the user about a newer release, and keeps the cached answer fresh.
 * Versions are parsed into three numeric core parts plus pre-release identifiers and ranked by
 * semantic-version rules. MaybeHint only reads the cache file in the config directory and prints
 * to the command's error stream. Schedule acts once per process, is sampled through randFloat, and
 * starts a background lookup through latestFn only when the cache is missing or older than
 * kCacheTTL; that task writes a new entry on success. The replaceable randFloat, nowFn and
 * latestFn, together with resetOnceForTest, let tests steer both paths.
 */
#include <nlohmann/json.hpp>

#include "vyrna-cli/internal/versioncheck/versioncheck.h"

#include <sys/random.h>

#include <cstdlib>
#include <atomic>
#include <cctype>
#include <ostream>

#include "common/clicfg/clicfg.h"
#include "common/clicfg/fileutils/fileutils.h"
#include "platform/cli/command.h"
#include "platform/json/json.h"
#include "vyrna-cli/internal/background/background.h"
#include "vyrna-cli/internal/timefmt/timefmt.h"

namespace vyrnacli::internal::versioncheck {
namespace {

// The once-guard: the first Schedule of the process decides, later ones do nothing.
std::atomic<bool> scheduled{false};

// A parsed version: exactly three core numbers, plus the dot-separated pre-release identifiers,
// which are empty for a release.
struct Semver {
    std::vector<uint64_t> core;
    std::vector<std::string> pre;
};

bool numeric(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Empty pieces are kept, so "a..b" gives three parts and "" gives one empty part, which the
// callers' checks then refuse.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

bool identOk(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    return true;
}

// Build metadata after '+' is validated and then discarded, so it never affects ranking. The first
// '-' starts the pre-release, so "v1.0.0-rc-1" has the single identifier "rc-1". Numeric parts
// with a leading zero are refused, and core parts are capped at 18 digits so stoull cannot
// overflow.
std::optional<Semver> parse(const std::string& v) {
    if (v.size() < 2 || v[0] != 'v') return std::nullopt;
    std::string rest = v.substr(1);
    if (size_t plus = rest.find('+'); plus != std::string::npos) {
        for (const auto& id : split(rest.substr(plus + 1), '.'))
            if (!identOk(id)) return std::nullopt;
        rest.resize(plus);
    }
    Semver out;
    if (size_t dash = rest.find('-'); dash != std::string::npos) {
        out.pre = split(rest.substr(dash + 1), '.');
        for (const auto& id : out.pre) {
            if (!identOk(id) || (numeric(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
        }
        rest.resize(dash);
    }
    auto parts = split(rest, '.');
    if (parts.size() != 3) return std::nullopt;
    for (const auto& p : parts) {
        if (!numeric(p) || (p.size() > 1 && p[0] == '0') || p.size() > 18) return std::nullopt;
        out.core.push_back(std::stoull(p));
    }
    return out;
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

platform::fs::FileSystem* fsOf(const common::clicfg::Config* cfg) {
    if (!cfg || !cfg->Nimb) return nullptr;
    return cfg->Nimb->Fs().get();
}

// Walks up through the parents, so any subcommand of update counts as well.
bool isUpdateCmd(const platform::cli::Command& cmd) {
    for (const auto* c = &cmd; c; c = c->Parent())
        if (c->Name() == "update") return true;
    return false;
}

}  // namespace

bool IsValidVersion(const std::string& v) { return parse(v).has_value(); }

int CompareVersions(const std::string& a, const std::string& b) {
    auto x = parse(a), y = parse(b);
    // An unparsable side makes the two versions compare as equal, so callers validate first.
    if (!x || !y) return 0;
    for (size_t i = 0; i < 3; ++i)
        if (x->core[i] != y->core[i]) return x->core[i] < y->core[i] ? -1 : 1;
    // A release ranks above any pre-release of the same core: "v1.0.0" beats "v1.0.0-alpha".
    if (x->pre.empty() || y->pre.empty()) return x->pre.empty() == y->pre.empty() ? 0 : (x->pre.empty() ? 1 : -1);
    for (size_t i = 0; i < x->pre.size() && i < y->pre.size(); ++i) {
        const auto &p = x->pre[i], &q = y->pre[i];
        if (p == q) continue;
        bool pn = numeric(p), qn = numeric(q);
        // Numeric identifiers compare by length first and then by text, so "10" ranks above "9"
        // without any conversion. A numeric identifier ranks below an alphanumeric one.
        if (pn && qn) return p.size() != q.size() ? (p.size() < q.size() ? -1 : 1) : (p < q ? -1 : 1);
        if (pn != qn) return pn ? -1 : 1;
        return p < q ? -1 : 1;
    }
    // When all shared identifiers are equal, the longer list ranks higher, so "alpha.1" ranks
    // above "alpha".
    return x->pre.size() == y->pre.size() ? 0 : (x->pre.size() < y->pre.size() ? -1 : 1);
}

double defaultRandFloat() {
    unsigned char b[8];
    // A short or failed read yields 1, which is never below the sample probability, so a failing
    // source skips the lookup.
    if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return 1;
    uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    // The top 53 bits divided by 2^53 give a value in [0, 1); all ones yields (2^53 − 1)/2^53.
    return static_cast<double>(v >> 11) / static_cast<double>(uint64_t{1} << 53);
}

std::string cachePath() { return platform::fs::Join({common::clicfg::ConfigDir(), "version-check.json"}); }

std::optional<cacheEntry> readCache(platform::fs::FileSystem* fs) {
    if (!fs) return std::nullopt;
    auto text = fs->ReadFile(cachePath());
    if (!text.ok()) return std::nullopt;
    auto v = platform::json::Parse(*text);
    if (!v.ok() || !v->is_object()) return std::nullopt;
    cacheEntry e;
    // An entry counts only with a non-empty latest_stable and a parsable checked_at. Anything else
    // reads as no cache, which lets Schedule refresh it.
    if (auto it = v->find("latest_stable"); it != v->end() && it->is_string()) e.LatestStable = it->get<std::string>();
    if (e.LatestStable.empty()) return std::nullopt;
    auto it = v->find("checked_at");
    if (it == v->end() || !it->is_string()) return std::nullopt;
    auto t = timefmt::ParseRFC3339(it->get<std::string>());
    if (!t) return std::nullopt;
    e.CheckedAt = t->time;
    return e;
}

void writeCache(platform::fs::FileSystem* fs, const cacheEntry& entry) {
    if (!fs) return;
    // Any exception while building or writing the file is dropped, so a cache failure never
    // reaches the command.
    try {
        platform::json::Ordered o;
        o["checked_at"] = timefmt::FormatRFC3339Nano(entry.CheckedAt);
        o["latest_stable"] = entry.LatestStable;
        common::clicfg::fileutils::WriteFile(*fs, cachePath(), platform::json::Marshal(o));
    } catch (...) {
    }
}

bool disabled(const std::string& current) {
    // Any non-empty value of this variable turns off both the hint and the lookup.
    if (auto v = env("VYRNA_CLI_NO_UPDATE_NAG"); v && !v->empty()) return true;
    return current.empty() || current == "dev" || !IsValidVersion(current);
}

bool shouldSuppress(platform::cli::Command& cmd, const common::clicfg::Config& cfg) {
    // JSON output, --help, --version on the root command, and the update command itself stay free
    // of the hint.
    if (cfg.Global && cfg.Global->Format() == "json") return true;
    if (auto* f = cmd.Flags().Lookup("help"); f && f->Changed) return true;
    auto& root = cmd.Root();
    for (auto* set : {&root.PersistentFlags(), &root.Flags()})
        if (auto* f = set->Lookup("version"); f && f->Changed) return true;
    return isUpdateCmd(cmd);
}

void MaybeHint(platform::cli::Command* cmd, const common::clicfg::Config* cfg, const std::string& current) {
    if (disabled(current) || !cmd || !cfg || shouldSuppress(*cmd, *cfg)) return;
    auto entry = readCache(fsOf(cfg));
    if (!entry || !IsValidVersion(entry->LatestStable)) return;
    // Only a cached release strictly above the running version prints; an equal or older one stays
    // silent.
    if (CompareVersions(entry->LatestStable, current) <= 0) return;
    cmd->ErrOrStderr() << ("A newer vyrna-cli is available: " + entry->LatestStable + " (you have " + current +
                           "). Run `vyrna-cli update` to upgrade.\n");
}

void Schedule(platform::Context ctx, const common::clicfg::Config* cfg, const std::string& current) {
    (void)ctx;  // the lookup runs on a fresh context of its own
    if (disabled(current)) return;
    // The flag is set before sampling, so a process that loses the draw or finds a fresh cache
    // still uses up its one chance.
    if (scheduled.exchange(true)) return;
    {
        if (!(randFloat() < kSampleProbability)) return;
        if (!cfg || !cfg->Nimb) return;
        platform::fs::FsPtr fs = cfg->Nimb->Fs();
        if (auto e = readCache(fs.get()); e && nowFn() - e->CheckedAt < kCacheTTL) return;
        // The task captures its own copies of latestFn, nowFn and the file-system handle, so
        // reassigning them later does not affect a lookup already under way.
        auto lookup = latestFn;
        auto now = nowFn;
        background::Start([fs, lookup, now] {
            // The lookup gets its own deadline of kCheckTimeout, detached from the command's
            // context.
            auto [tctx, cancel] = platform::WithTimeout(platform::Context::Background(), kCheckTimeout);
            auto rel = lookup(tctx, false);
            // Only a valid tag is cached, stamped with the time at which the lookup finished.
            if (rel.ok() && rel->has_value() && IsValidVersion((*rel)->Tag))
                writeCache(fs.get(), cacheEntry{now(), (*rel)->Tag});
            cancel();
        });
    }
}

void resetOnceForTest() { scheduled.store(false); }

}  // namespace vyrnacli::internal::versioncheck
