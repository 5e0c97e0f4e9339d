#include "common/tee/save.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "common/clicfg/clicfg.h"
#include "common/clicfg/fileutils/fileutils.h"
#include "common/redact/redact.h"
#include "platform/base/format.h"

namespace common::tee {

namespace fs = platform::fs;

namespace {

std::string safeSlug(std::string slug) {
    std::replace(slug.begin(), slug.end(), '/', '-');
    std::replace(slug.begin(), slug.end(), '\\', '-');
    return slug;
}

}  // namespace

std::string TimeStamp(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%SZ", &tm);
    return buf;
}

void rotate(fs::FileSystem& fsys, const std::string& dir, const std::string& slug, int64_t keep) {
    auto entries = fsys.ReadDir(dir);
    if (!entries) return;
    const std::string suffix = "_" + slug + ".log";
    std::vector<std::string> names;
    for (const auto& e : *entries) {
        if (e.isDir || e.name.size() <= suffix.size()) continue;
        if (e.name.compare(e.name.size() - suffix.size(), suffix.size(), suffix) == 0) names.push_back(e.name);
    }
    if (static_cast<int64_t>(names.size()) <= keep) return;
    std::sort(names.begin(), names.end());
    const size_t drop = names.size() - static_cast<size_t>(std::max<int64_t>(keep, 0));
    for (size_t i = 0; i < drop; ++i) (void)fsys.Remove(fs::Join({dir, names[i]}));
}

platform::Result<std::string> SaveIn(fs::FileSystem& fsys, const std::string& dir, int64_t limit,
                                     const std::string& commandSlug, std::string_view content) {
    if (limit <= 0 || content.empty()) return std::string();
    const std::string slug = safeSlug(commandSlug);
    const std::string path = fs::Join({dir, TimeStamp(now()) + "_" + slug + ".log"});
    rotate(fsys, dir, slug, limit - 1);
    if (platform::Error err = clicfg::fileutils::WriteFileErr(fsys, path, redact::RedactText(content))) return err;
    return path;
}

platform::Result<std::string> Save(const std::shared_ptr<clicfg::Config>& cfg, const std::string& commandSlug,
                                   std::string_view content) {
    if (!cfg || !cfg->Global || !cfg->Nimb || !cfg->Nimb->Fs() || !cfg->Global->TeeEnabled()) return std::string();
    return SaveIn(*cfg->Nimb->Fs(), fs::Join({clicfg::ConfigDir(), "tee"}), cfg->Global->TeeLimit(), commandSlug,
                  content);
}

}  // namespace common::tee
