// The file-system interface: the operating system's, or an in-memory one (for throw-away command trees).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::fs {

enum class ErrKind { NotExist, Exist, Permission, Invalid, IsDir, NotDir, NotEmpty, Other };

// A failed file operation: "<op> <path>: <reason>", with the errno when it came from the OS.
class PathError : public ErrorBase {
public:
    PathError(std::string op, std::string path, ErrKind kind, int sysErrno, std::string reason)
        : op(std::move(op)), path(std::move(path)), kind(kind), sysErrno(sysErrno), reason(std::move(reason)) {}
    std::string Text() const override { return op + " " + path + ": " + reason; }
    std::string op, path;
    ErrKind kind;
    int sysErrno;  // 0 when not from the OS
    std::string reason;
};

Error MakePathError(const std::string& op, const std::string& path, int sysErrno);
Error MakePathError(const std::string& op, const std::string& path, ErrKind kind, const std::string& reason);
bool IsNotExist(const Error& e);
bool IsExist(const Error& e);
bool IsInvalid(const Error& e);  // EINVAL, or the in-memory variant's "cannot sync"
bool IsPermission(const Error& e);

struct FileInfo {
    std::string name;  // base name
    uint64_t size = 0;
    uint32_t mode = 0;  // permission bits (0777)
    bool isDir = false;
    bool isSymlink = false;
    std::chrono::system_clock::time_point modTime{};
};

enum OpenFlag : int {
    kRead = 1 << 0,
    kWrite = 1 << 1,
    kCreate = 1 << 2,
    kExclusive = 1 << 3,
    kTruncate = 1 << 4,
    kAppend = 1 << 5,
    kNoFollow = 1 << 6,  // fail when the last path element is a symbolic link
};

class File {
public:
    virtual ~File() = default;
    virtual const std::string& Name() const = 0;
    // Reads up to n bytes; 0 with no error at the end.
    virtual Result<size_t> Read(char* buf, size_t n) = 0;
    virtual Error Write(std::string_view data) = 0;
    virtual Error Sync() = 0;
    virtual Error Close() = 0;
    virtual Result<FileInfo> Stat() = 0;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, uint32_t perm) = 0;
    virtual Result<FileInfo> Stat(const std::string& path) = 0;
    virtual Result<FileInfo> Lstat(const std::string& path) = 0;
    virtual Error Mkdir(const std::string& path, uint32_t perm) = 0;
    // Creates every missing directory of the chain with perm; existing ones keep their modes.
    virtual Error MkdirAll(const std::string& path, uint32_t perm) = 0;
    virtual Error Rename(const std::string& from, const std::string& to) = 0;
    virtual Error Remove(const std::string& path) = 0;
    virtual Error RemoveAll(const std::string& path) = 0;
    // Entries in ascending name order.
    virtual Result<std::vector<FileInfo>> ReadDir(const std::string& path) = 0;
    virtual Error Chmod(const std::string& path, uint32_t perm) = 0;
    // Flushes a directory's entries (after a rename); a no-op where it means nothing.
    virtual Error SyncDir(const std::string& path) = 0;
    // Whether this is the operating system's file system.
    virtual bool IsOS() const = 0;

    // Conveniences over the above.
    // The whole file; `spare` bytes of room are left after it, for a caller that appends to it.
    Result<std::string> ReadFile(const std::string& path, size_t spare = 0);
    // Plain (not atomic) write: create or truncate with perm.
    Error WriteFile(const std::string& path, std::string_view data, uint32_t perm);
    // Creates a new file in dir named prefix + random + suffix, exclusively, with mode 0600, not following links.
    Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, const std::string& prefix,
                                             const std::string& suffix = "");
};

using FsPtr = std::shared_ptr<FileSystem>;

FsPtr OsFs();
FsPtr NewMemFs();

// Slash-separated path helpers with the usual cleaning rules ("a//b/../c" -> "a/c").
std::string Clean(std::string_view p);
std::string Join(std::initializer_list<std::string_view> parts);
std::string Dir(std::string_view p);
std::string Base(std::string_view p);
bool IsAbs(std::string_view p);

}  // namespace platform::fs
