/*
 * Gathers the pieces every file system shares: errno values become PathErrors with a kind and
 * lower-cased system text, and the Is* predicates test that kind. ReadFile, WriteFile and
 * CreateTemp are built only on the virtual OpenFile and File methods, so they serve the OS and the
 * in-memory file system alike. The path helpers are purely lexical; Join and Dir finish through
 * Clean, and CreateTemp builds its names with Join.
 */
#include "platform/fs/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace platform::fs {

namespace {
// EACCES and EPERM both map to Permission; any code not listed becomes Other.
ErrKind kindOf(int e) {
    switch (e) {
        case ENOENT: return ErrKind::NotExist;
        case EEXIST: return ErrKind::Exist;
        case EACCES:
        case EPERM: return ErrKind::Permission;
        case EINVAL: return ErrKind::Invalid;
        case EISDIR: return ErrKind::IsDir;
        case ENOTDIR: return ErrKind::NotDir;
        case ENOTEMPTY: return ErrKind::NotEmpty;
        default: return ErrKind::Other;
    }
}

// The system's text in the lower-case form the messages use ("no such file or directory").
std::string errnoText(int e) {
    std::string s = std::strerror(e);
    // Only a leading capital followed by a non-capital is lowered, so "No such file or directory"
    // becomes "no such file or directory" while text opening with two capitals is kept.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// An error that is not a PathError never matches any kind.
bool hasKind(const Error& e, ErrKind k) {
    auto* pe = e.As<PathError>();
    return pe && pe->kind == k;
}
}  // namespace

Error MakePathError(const std::string& op, const std::string& path, int sysErrno) {
    return MakeError<PathError>(op, path, kindOf(sysErrno), sysErrno, errnoText(sysErrno));
}

Error MakePathError(const std::string& op, const std::string& path, ErrKind kind, const std::string& reason) {
    return MakeError<PathError>(op, path, kind, 0, reason);
}

bool IsNotExist(const Error& e) { return hasKind(e, ErrKind::NotExist); }
// NotEmpty counts as existing, so a refused replace or remove of a non-empty directory also tests
// as IsExist.
bool IsExist(const Error& e) { return hasKind(e, ErrKind::Exist) || hasKind(e, ErrKind::NotEmpty); }
bool IsInvalid(const Error& e) { return hasKind(e, ErrKind::Invalid); }
bool IsPermission(const Error& e) { return hasKind(e, ErrKind::Permission); }

Result<std::string> FileSystem::ReadFile(const std::string& path, size_t spare) {
    auto f = OpenFile(path, kRead, 0);
    if (!f) return f.error();
    // Reads straight into the text, sized by the file's length when known (one byte over, so that
    // the end shows in the same read, and the spare room on top); a file that grows meanwhile is
    // still read whole.
    size_t room = 4096;
    // A zero or implausibly large size (as /proc files report) leaves the 4096-byte first read.
    // Example: a 10-byte file with spare 100 gets room 111; the read returns 10, room becomes 101,
    // the next read returns 0 and the loop stops with capacity already past 110.
    if (auto st = (*f)->Stat(); st.ok() && !st->isDir && st->size > 0 && st->size < (uint64_t{1} << 40))
        room = static_cast<size_t>(st->size) + 1 + spare;
    std::string out;
    for (;;) {
        const size_t have = out.size();
        out.resize(have + room);
        auto n = (*f)->Read(out.data() + have, room);
        if (!n) {
            (void)(*f)->Close();
            return n.error();
        }
        out.resize(have + *n);
        if (*n == 0) break;
        // A short read leaves the rest of the planned room for the next read; a full one grows by
        // the larger of 4096 and the text so far, so unknown-length files double: 4096, 8192,
        // 16384.
        room = *n < room ? room - *n : std::max<size_t>(4096, out.size());
    }
    (void)(*f)->Close();
    // Shrinking with resize keeps capacity, so this only allocates when the reads left less than
    // spare bytes.
    if (spare > 0) out.reserve(out.size() + spare);
    return out;
}

Error FileSystem::WriteFile(const std::string& path, std::string_view data, uint32_t perm) {
    auto f = OpenFile(path, kWrite | kCreate | kTruncate, perm);
    if (!f) return f.error();
    Error werr = (*f)->Write(data);
    Error cerr = (*f)->Close();
    // Close is attempted even after a failed write; the write's error wins when both fail.
    return werr ? werr : cerr;
}

Result<std::unique_ptr<File>> FileSystem::CreateTemp(const std::string& dir, const std::string& prefix,
                                                     const std::string& suffix) {
    // A slash in the pattern would place the file outside dir; the error names the pattern as
    // prefix*suffix.
    if (prefix.find('/') != std::string::npos || suffix.find('/') != std::string::npos)
        return MakePathError("createtemp", prefix + "*" + suffix, ErrKind::Invalid, "pattern contains path separator");
    std::string d = dir;
    if (d.empty()) {
        const char* t = std::getenv("TMPDIR");
        d = (t && *t) ? t : "/tmp";
    }
    // One generator per thread, seeded once; the name part is its value reduced below 2^32,
    // printed in decimal.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    Error last;
    // Only a name collision triggers another try; any other error returns at once, and after 10000
    // collisions the last one is returned.
    for (int i = 0; i < 10000; ++i) {
        std::string name = Join({d, prefix + std::to_string(rng() % 4294967296ULL) + suffix});
        auto f = OpenFile(name, kRead | kWrite | kCreate | kExclusive | kNoFollow, 0600);
        if (f) return f;
        last = f.error();
        if (!IsExist(last)) return last;
    }
    return last;
}

// ".." removes the previous real element; at the root of a rooted path it is dropped ("/../x"
// gives "/x"), while leading ones of a relative path stay ("../../x"). An empty result becomes
// ".".
std::string Clean(std::string_view p) {
    if (p.empty()) return ".";
    bool rooted = p[0] == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view el = p.substr(i, j - i);
        i = j + 1;
        if (el.empty() || el == ".") continue;
        if (el == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(el);
            }
            continue;
        }
        parts.push_back(el);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    if (out.empty()) return ".";
    return out;
}

// Empty parts are skipped and all-empty input gives "" rather than "."; {"a", "", "b/", "../c"}
// joins to "a/b//../c" and cleans to "a/c".
std::string Join(std::initializer_list<std::string_view> parts) {
    std::string s;
    bool any = false;
    for (auto p : parts) {
        if (p.empty()) continue;
        if (any) s += '/';
        s += p;
        any = true;
    }
    if (!any) return "";
    return Clean(s);
}

// Keeps everything through the last slash and cleans it: "/a/b/" gives "/a/b", and a path with no
// slash gives ".".
std::string Dir(std::string_view p) {
    size_t i = p.rfind('/');
    std::string_view d = i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1);
    return Clean(d);
}

// Trailing slashes go first, so "/a/b/" gives "b", and a path of only slashes shrinks to "/".
std::string Base(std::string_view p) {
    if (p.empty()) return ".";
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "/") return "/";
    size_t i = p.rfind('/');
    if (i != std::string_view::npos) p = p.substr(i + 1);
    return std::string(p);
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

}  // namespace platform::fs
