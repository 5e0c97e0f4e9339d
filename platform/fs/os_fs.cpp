// The operating system's file system over POSIX calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs/fs.h"

namespace platform::fs {

namespace {

// Builds a FileInfo from a stat result. The name is the last element of the given path, and the
// mode keeps only the nine permission bits, so 0100644 becomes 0644. The modification time joins
// st_mtim's seconds and nanoseconds. isSymlink can be true only when st came from lstat, because
// stat and fstat follow links.
FileInfo infoFrom(const std::string& path, const struct stat& st) {
    FileInfo fi;
    fi.name = Base(path);
    fi.size = static_cast<uint64_t>(st.st_size);
    fi.mode = st.st_mode & 0777;
    fi.isDir = S_ISDIR(st.st_mode);
    fi.isSymlink = S_ISLNK(st.st_mode);
    fi.modTime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return fi;
}

// Wraps a POSIX descriptor that this object owns. An fd_ of -1 marks the file as closed, and every
// method checks it first so that it reports "file already closed" instead of touching a stale
// descriptor number.
class OsFile : public File {
public:
    OsFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
    // Closes only when Close has not run, so an explicit Close followed by destruction closes the
    // descriptor once.
    ~OsFile() override {
        if (fd_ >= 0) ::close(fd_);
    }
    const std::string& Name() const override { return name_; }

    // Returns as soon as a single read succeeds. It may return fewer than n bytes, and it returns
    // 0 at end of file. A read interrupted by a signal (EINTR) is retried.
    Result<size_t> Read(char* buf, size_t n) override {
        if (fd_ < 0) return MakePathError("read", name_, ErrKind::Other, "file already closed");
        for (;;) {
            ssize_t r = ::read(fd_, buf, n);
            if (r >= 0) return static_cast<size_t>(r);
            if (errno == EINTR) continue;
            return MakePathError("read", name_, errno);
        }
    }

    // Loops because write may take only part of the data. If 10 of 25 bytes go out, remove_prefix
    // leaves 15 for the next call. On EINTR the same remaining range is retried.
    Error Write(std::string_view data) override {
        if (fd_ < 0) return MakePathError("write", name_, ErrKind::Other, "file already closed");
        while (!data.empty()) {
            ssize_t r = ::write(fd_, data.data(), data.size());
            if (r < 0) {
                if (errno == EINTR) continue;
                return MakePathError("write", name_, errno);
            }
            data.remove_prefix(static_cast<size_t>(r));
        }
        return nullptr;
    }

    Error Sync() override {
        if (fd_ < 0) return MakePathError("sync", name_, ErrKind::Other, "file already closed");
        if (::fsync(fd_) != 0) return MakePathError("sync", name_, errno);
        return nullptr;
    }

    // fd_ is set to -1 before close is called. A second Close then reports "already closed"
    // instead of closing a descriptor number that may already be reused. An EINTR from close
    // counts as success, and the descriptor is not closed again.
    Error Close() override {
        if (fd_ < 0) return MakePathError("close", name_, ErrKind::Other, "file already closed");
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) return MakePathError("close", name_, errno);
        return nullptr;
    }

    Result<FileInfo> Stat() override {
        if (fd_ < 0) return MakePathError("stat", name_, ErrKind::Other, "file already closed");
        struct stat st;
        if (::fstat(fd_, &st) != 0) return MakePathError("stat", name_, errno);
        return infoFrom(name_, st);
    }

private:
    std::string name_;
    int fd_;
};

class OsFileSystem : public FileSystem {
public:
    // Read plus write or append opens O_RDWR, write or append alone opens O_WRONLY, and anything
    // else opens O_RDONLY, so kAppend by itself is write-only. O_CLOEXEC is always set. perm
    // matters only together with kCreate. The returned file keeps the path exactly as given as its
    // name.
    Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, uint32_t perm) override {
        int of = O_CLOEXEC;
        bool w = flags & (kWrite | kAppend);
        if ((flags & kRead) && w) {
            of |= O_RDWR;
        } else if (w) {
            of |= O_WRONLY;
        } else {
            of |= O_RDONLY;
        }
        if (flags & kCreate) of |= O_CREAT;
        if (flags & kExclusive) of |= O_EXCL;
        if (flags & kTruncate) of |= O_TRUNC;
        if (flags & kAppend) of |= O_APPEND;
        if (flags & kNoFollow) of |= O_NOFOLLOW;
        int fd;
        do {
            fd = ::open(path.c_str(), of, static_cast<mode_t>(perm));
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return MakePathError("open", path, errno);
        return std::unique_ptr<File>(new OsFile(path, fd));
    }

    Result<FileInfo> Stat(const std::string& path) override {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return MakePathError("stat", path, errno);
        return infoFrom(path, st);
    }

    Result<FileInfo> Lstat(const std::string& path) override {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return MakePathError("lstat", path, errno);
        return infoFrom(path, st);
    }

    Error Mkdir(const std::string& path, uint32_t perm) override {
        if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) return MakePathError("mkdir", path, errno);
        return nullptr;
    }

    // An existing directory counts as success, and an existing non-directory fails with ENOTDIR.
    // Otherwise the parents are created first, recursively: "a/b/c" with none present makes "a",
    // then "a/b", then "a/b/c".
    Error MkdirAll(const std::string& path, uint32_t perm) override {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return nullptr;
            return MakePathError("mkdir", path, ENOTDIR);
        }
        std::string parent = Dir(path);
        // The recursion stops at "." or "/", or when Dir returns the path unchanged, which keeps
        // it from looping forever.
        if (parent != path && parent != "." && parent != "/") {
            if (Error e = MkdirAll(parent, perm)) return e;
        }
        if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) {
            // Saved because the lstat below overwrites errno.
            int err = errno;
            // Another process may have made it meanwhile.
            if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
            return MakePathError("mkdir", path, err);
        }
        return nullptr;
    }

    Error Rename(const std::string& from, const std::string& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) return MakePathError("rename", from + " " + to, errno);
        return nullptr;
    }

    // unlink fails on a directory and rmdir fails on a non-directory, so trying both removes
    // either kind. For a missing path both give ENOENT.
    Error Remove(const std::string& path) override {
        if (::unlink(path.c_str()) == 0) return nullptr;
        int e1 = errno;
        if (::rmdir(path.c_str()) == 0) return nullptr;
        int e2 = errno;
        // unlink's answer is the one that matters unless the path is a directory.
        return MakePathError("remove", path, e2 == ENOTDIR ? e1 : e2);
    }

    // An empty or missing path counts as success. lstat is used so that a symlink to a directory
    // is unlinked rather than followed. Children are removed depth-first in ReadDir's sorted
    // order, and the first error stops the walk. ENOENT on the final rmdir or unlink is ignored,
    // so something removed concurrently is no error.
    Error RemoveAll(const std::string& path) override {
        if (path.empty()) return nullptr;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return nullptr;
            return MakePathError("lstat", path, errno);
        }
        if (S_ISDIR(st.st_mode)) {
            auto entries = ReadDir(path);
            if (!entries) return entries.error();
            for (const auto& e : *entries)
                if (Error err = RemoveAll(Join({path, e.name}))) return err;
            if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return MakePathError("remove", path, errno);
            return nullptr;
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return MakePathError("remove", path, errno);
        return nullptr;
    }

    Result<std::vector<FileInfo>> ReadDir(const std::string& path) override {
        DIR* d = ::opendir(path.c_str());
        if (!d) return MakePathError("open", path, errno);
        std::vector<std::string> names;
        // readdir returns null both at the end and on error, and only a changed errno tells the
        // two apart.
        errno = 0;
        while (struct dirent* de = ::readdir(d)) {
            std::string n = de->d_name;
            if (n != "." && n != "..") names.push_back(std::move(n));
        }
        // Saved before closedir can change errno.
        int err = errno;
        ::closedir(d);
        if (err != 0) return MakePathError("readdir", path, err);
        // Sorting is by byte order, so the output does not depend on the directory's own order.
        // Each FileInfo's name is the entry's base name, because infoFrom applies Base to the full
        // path.
        std::sort(names.begin(), names.end());
        std::vector<FileInfo> out;
        out.reserve(names.size());
        for (const auto& n : names) {
            std::string full = Join({path, n});
            struct stat st;
            if (::lstat(full.c_str(), &st) != 0) {
                if (errno == ENOENT) continue;  // removed while listing
                return MakePathError("lstat", full, errno);
            }
            out.push_back(infoFrom(full, st));
        }
        return out;
    }

    Error Chmod(const std::string& path, uint32_t perm) override {
        if (::chmod(path.c_str(), static_cast<mode_t>(perm)) != 0) return MakePathError("chmod", path, errno);
        return nullptr;
    }

    // Opens the directory itself and fsyncs it. errno is saved before close can overwrite it.
    Error SyncDir(const std::string& path) override {
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return MakePathError("open", path, errno);
        int rc = ::fsync(fd);
        int err = errno;
        ::close(fd);
        if (rc != 0) return MakePathError("sync", path, err);
        return nullptr;
    }

    bool IsOS() const override { return true; }
};

}  // namespace

// One shared instance is created on the first call; C++ guarantees that this static is initialised
// only once, even across threads.
FsPtr OsFs() {
    static FsPtr fs = std::make_shared<OsFileSystem>();
    return fs;
}

}  // namespace platform::fs
