// Saved output of failed commands: one redacted file per failure under <config>/tee, the newest
// tee-limit files of each command kept.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/fs/fs.h"

namespace common::clicfg {
class Config;
}

namespace common::tee {

// The clock of the file names. Replaceable (process-wide).
inline std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

// "2006-01-02T15-04-05Z" in UTC: names that sort by time.
std::string TimeStamp(std::chrono::system_clock::time_point t);

// Writes content, redacted, to dir/<time stamp>_<slug>.log through the atomic writer (mode 0600,
// directory 0700), first deleting the oldest files of the slug so that at most `limit` remain.
// Gives the path; an empty path and no error when limit is 0 or below or content is empty.
platform::Result<std::string> SaveIn(platform::fs::FileSystem& fs, const std::string& dir, int64_t limit,
                                     const std::string& commandSlug, std::string_view content);

// SaveIn for <config dir>/tee with the tee-enabled and tee-limit settings and the configuration's
// file system; an empty path and no error when saving is off or there is nothing to save.
platform::Result<std::string> Save(const std::shared_ptr<clicfg::Config>& cfg, const std::string& commandSlug,
                                   std::string_view content);

// Deletes the oldest files of one slug in dir so that at most keep remain; silent on failures.
void rotate(platform::fs::FileSystem& fs, const std::string& dir, const std::string& slug, int64_t keep);

}  // namespace common::tee
