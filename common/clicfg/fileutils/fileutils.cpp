#include "common/clicfg/fileutils/fileutils.h"

#include "platform/base/format.h"

namespace common::clicfg::fileutils {

namespace fs = platform::fs;
using platform::Error;

namespace {

Error replaceWhole(fs::FileSystem& fsys, const std::string& path, std::string_view data, bool durableRename) {
    const std::string dir = fs::Dir(path);
    if (Error err = fsys.MkdirAll(dir, 0700)) return err;

    // A name of its own per write: concurrent writers of one target never share a temporary file,
    // and an existing file or link of that name is never opened (exclusive create, no follow).
    auto created = fsys.CreateTemp(dir, fs::Base(path) + ".", ".tmp");
    if (!created.ok()) return created.error();
    std::unique_ptr<fs::File> f = std::move(created.value());
    const std::string tmp = f->Name();
    auto discard = [&] { (void)fsys.Remove(tmp); };

    if (Error err = f->Write(data)) {
        (void)f->Close();
        discard();
        return err;
    }
    if (Error err = f->Sync(); err && !fs::IsInvalid(err)) {
        (void)f->Close();
        discard();
        return platform::Errorf("sync %s: %w", tmp, err);
    }
    if (Error err = f->Close()) {
        discard();
        return err;
    }
    if (Error err = fsys.Rename(tmp, path)) {
        discard();
        return err;
    }
    // Makes the rename itself durable; the new content is already in place, so this is best effort.
    if (durableRename) (void)fsys.SyncDir(dir);
    return {};
}

}  // namespace

Error writeFileAtomic(fs::FileSystem& fsys, const std::string& path, std::string_view data) {
    return replaceWhole(fsys, path, data, true);
}

Error WriteBestEffortFile(fs::FileSystem& fsys, const std::string& path, std::string_view data) {
    return replaceWhole(fsys, path, data, false);
}

void WriteFile(fs::FileSystem& fsys, const std::string& path, std::string_view data) {
    if (Error err = writeFileAtomic(fsys, path, data)) platform::Panic(err);
}

Error WriteFileErr(fs::FileSystem& fsys, const std::string& path, std::string_view data) {
    return writeFileAtomic(fsys, path, data);
}

bool FileExists(fs::FileSystem& fsys, const std::string& path) {
    auto st = fsys.Stat(path);
    if (st.ok()) return true;
    if (fs::IsNotExist(st.error())) return false;
    platform::Panic(st.error());
}

std::string ReadFileSafe(fs::FileSystem& fsys, const std::string& path) {
    if (!FileExists(fsys, path)) return {};
    auto data = fsys.ReadFile(path);
    if (!data.ok()) platform::Panic(data.error());
    return std::move(data.value());
}

}  // namespace common::clicfg::fileutils
