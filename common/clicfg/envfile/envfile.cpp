/*
 * Finds and reads .env files. Find walks from a start directory toward the root and returns the
 * first .env it meets. It stops after a directory holding .git, or after the home directory given
 * by the replaceable userHomeDir. Parse reads a named file and turns a read failure into a usage
 * error.
 */
#include "common/clicfg/envfile/envfile.h"

#include <cstdlib>

#include "common/clicfg/dotenv/dotenv.h"
#include "common/clierr/clierr.h"

namespace common::clicfg::envfile {

namespace fs = platform::fs;

std::optional<std::string> OsUserHomeDir() {
    const char* h = std::getenv("HOME");
    // An unset or empty HOME counts as unknown.
    if (!h || !*h) return std::nullopt;
    return std::string(h);
}

bool hasGit(fs::FileSystem& fsys, const std::string& dir) { return fsys.Lstat(fs::Join({dir, ".git"})).ok(); }

FindResult Find(fs::FileSystem& fsys, const std::string& startDir) {
    if (startDir.empty()) return {};
    // Compared cleaned, so that a HOME written with a trailing slash still bounds the walk.
    std::optional<std::string> home = userHomeDir();
    const std::string homeDir = home ? fs::Clean(*home) : std::string();
    std::string dir = startDir;
    for (;;) {
        std::string candidate = fs::Join({dir, ".env"});
        // Any entry named .env counts, directories included. foundAbove is true when the entry is
        // not in startDir itself.
        if (fsys.Stat(candidate).ok()) return {candidate, true, dir != startDir};
        // The directory is searched before this bound is checked, so a project root or the home
        // directory is itself searched, but nothing above it.
        if (hasGit(fsys, dir) || (!homeDir.empty() && fs::Clean(dir) == homeDir)) return {};
        const std::string clean = fs::Clean(dir);
        std::string parent = fs::Dir(clean);
        if (parent == clean) return {};  // the root
        dir = std::move(parent);
    }
}

platform::Result<ParseResult> Parse(fs::FileSystem& fsys, const std::string& path) {
    auto content = fsys.ReadFile(path);
    if (!content) return clierr::NewUsageError("--env %q: %s", path, content.error().Message()).err();
    ParseResult out;
    // The complete flag is dropped. A bad line ends the reading without an error, and only the
    // entries before it are returned.
    out.values = dotenv::Parse(*content).values;
    for (const auto& [name, _] : out.values) out.present.insert(name);
    return out;
}

}  // namespace common::clicfg::envfile
