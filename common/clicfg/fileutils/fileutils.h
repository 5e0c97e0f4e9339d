// Whole-file replacement of the program's own files, and reads that treat a missing file as empty.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/fs/fs.h"

namespace common::clicfg::fileutils {

// Replaces path with data atomically; a failure is a fault.
void WriteFile(platform::fs::FileSystem& fs, const std::string& path, std::string_view data);
// Replaces path with data atomically; a failure is returned and leaves the target as it was.
platform::Error WriteFileErr(platform::fs::FileSystem& fs, const std::string& path, std::string_view data);
// The shared body: a uniquely named sibling is written, flushed and renamed over the target.
platform::Error writeFileAtomic(platform::fs::FileSystem& fs, const std::string& path, std::string_view data);
// As WriteFileErr, but the rename is not made durable by a flush of the directory: after a crash the
// target holds the old content or the new, both whole. For files whose last update may be lost (the
// history), where that flush would cost every command a second journal commit.
platform::Error WriteBestEffortFile(platform::fs::FileSystem& fs, const std::string& path, std::string_view data);

// The whole file, or empty text when it does not exist; any other failure is a fault.
std::string ReadFileSafe(platform::fs::FileSystem& fs, const std::string& path);
// Whether path exists (file or directory); a stat failure other than "does not exist" is a fault.
bool FileExists(platform::fs::FileSystem& fs, const std::string& path);

}  // namespace common::clicfg::fileutils
