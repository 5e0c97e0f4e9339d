// Schema migrations of the settings file: each rewrites the file's text and stamps its version.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/fs/fs.h"

namespace common::clicfg::configmigrate {

struct Migration {
    int64_t Version = 0;
    std::string Description;
    std::function<platform::Result<std::string>(const std::string&)> Apply;
};

// The program's migrations, checked once: position i holds Version i + 1 (a fault otherwise).
const std::vector<Migration>& Migrations();
// A fault naming the first position whose Version is not its position + 1.
void checkContiguous(const std::vector<Migration>& list);

struct Outcome {
    bool written = false;
    platform::Error err;  // stays empty: failures are warnings
};

// Runs the program's migrations over the settings file; failures are warnings on warn.
Outcome Run(platform::fs::FileSystem& fs, const std::string& path, std::ostream& warn);
Outcome runWith(platform::fs::FileSystem& fs, const std::string& path, std::ostream& warn,
                const std::vector<Migration>& list);

}  // namespace common::clicfg::configmigrate
