// `.env` files: finding the nearest one within the current project, and reading one named by --env.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/base/error.h"
#include "platform/fs/fs.h"

namespace common::clicfg::envfile {

// The operating system's home directory (HOME); nullopt when it cannot be told.
std::optional<std::string> OsUserHomeDir();
// Replaceable (process-wide): where the upward walk stops at the latest.
inline std::function<std::optional<std::string>()> userHomeDir = OsUserHomeDir;

struct FindResult {
    std::string path;
    bool found = false;
    bool foundAbove = false;  // found in a directory above startDir
};

// Walks up from startDir to the nearest ".env", searching a directory that holds ".git" and the
// home directory but nothing above them, and ending at the root. Never fails.
FindResult Find(platform::fs::FileSystem& fs, const std::string& startDir);

// Whether dir holds a ".git" entry (directory or file).
bool hasGit(platform::fs::FileSystem& fs, const std::string& dir);

struct ParseResult {
    std::map<std::string, std::string> values;
    std::set<std::string> present;
};

// Reads the file named with --env; a file that cannot be read is the usage error "--env %q: %s".
platform::Result<ParseResult> Parse(platform::fs::FileSystem& fs, const std::string& path);

}  // namespace common::clicfg::envfile
