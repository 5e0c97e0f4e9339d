// An in-memory file system: absolute slash paths, directories with modes, no links, one lock for all.
#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "platform/fs/fs.h"

namespace platform::fs {

namespace {

// One file or directory; data is unused for directories, and modTime starts at creation.
struct Node {
    bool isDir = false;
    uint32_t mode = 0;
    std::string data;
    std::chrono::system_clock::time_point modTime = std::chrono::system_clock::now();
};

// Shared through shared_ptr by the file system and every open MemFile; the one mutex guards the
// map and every node's fields.
struct State {
    std::mutex mu;
    // Ordered keys let subtree scans start at lower_bound(k), but keys such as "k-x" sort between
    // k and its "k/..." descendants, so scans must skip them rather than stop.
    std::map<std::string, std::shared_ptr<Node>> nodes;  // clean absolute path -> node
};

// A relative path gets a leading slash, so "a/b" and "/a/b" reach the same node.
std::string key(const std::string& p) { return Clean(IsAbs(p) ? p : "/" + p); }

// Requires a '/' right after the prefix, so "/ab" is not under "/a"; every path except "/" itself
// is under "/".
bool isUnder(const std::string& path, const std::string& dir) {
    if (dir == "/") return path != "/";
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Directories report size 0, the mode is cut to permission bits, and isSymlink stays false.
FileInfo infoOf(const std::string& k, const Node& n) {
    FileInfo fi;
    fi.name = Base(k);
    fi.size = n.isDir ? 0 : n.data.size();
    fi.mode = n.mode & 0777;
    fi.isDir = n.isDir;
    fi.modTime = n.modTime;
    return fi;
}

// Holds the node rather than the path, so a rename or remove of the path leaves the handle working
// on the same node; each handle keeps its own position.
class MemFile : public File {
public:
    MemFile(std::shared_ptr<State> st, std::shared_ptr<Node> node, std::string name, int flags)
        : st_(std::move(st)), node_(std::move(node)), name_(std::move(name)), flags_(flags) {}
    const std::string& Name() const override { return name_; }

    Result<size_t> Read(char* buf, size_t n) override {
        std::lock_guard<std::mutex> l(st_->mu);
        if (closed_) return MakePathError("read", name_, ErrKind::Other, "file already closed");
        if (node_->isDir) return MakePathError("read", name_, EISDIR);
        // Only a handle opened for writing or appending without kRead is refused; one opened with
        // none of these flags can still read.
        if (!(flags_ & kRead) && (flags_ & (kWrite | kAppend))) return MakePathError("read", name_, EBADF);
        if (pos_ >= node_->data.size()) return size_t{0};
        size_t k = std::min(n, node_->data.size() - pos_);
        node_->data.copy(buf, k, pos_);
        pos_ += k;
        return k;
    }

    Error Write(std::string_view data) override {
        std::lock_guard<std::mutex> l(st_->mu);
        if (closed_) return MakePathError("write", name_, ErrKind::Other, "file already closed");
        if (!(flags_ & (kWrite | kAppend))) return MakePathError("write", name_, EBADF);
        std::string& d = node_->data;
        // Appending moves to the current end before every write.
        if (flags_ & kAppend) pos_ = d.size();
        if (pos_ > d.size()) d.resize(pos_);
        // If another handle shrank the data, the gap up to pos_ is zero-filled first. The
        // overlapping part is overwritten and the rest appended: "hello" at pos 3 with "XYZ"
        // replaces 2 bytes, giving "helXYZ" and pos 6.
        d.replace(pos_, std::min(data.size(), d.size() - pos_), data);
        pos_ += data.size();
        node_->modTime = std::chrono::system_clock::now();
        return nullptr;
    }

    // Nothing to flush: callers may ignore this invalid-argument answer.
    Error Sync() override { return MakePathError("sync", name_, EINVAL); }

    // Closing only marks the handle; the node stays wherever it is.
    Error Close() override {
        std::lock_guard<std::mutex> l(st_->mu);
        if (closed_) return MakePathError("close", name_, ErrKind::Other, "file already closed");
        closed_ = true;
        return nullptr;
    }

    Result<FileInfo> Stat() override {
        std::lock_guard<std::mutex> l(st_->mu);
        if (closed_) return MakePathError("stat", name_, ErrKind::Other, "file already closed");
        // Uses the name given at open, so after a rename the old base name is reported.
        return infoOf(key(name_), *node_);
    }

private:
    std::shared_ptr<State> st_;
    std::shared_ptr<Node> node_;
    std::string name_;
    int flags_;
    size_t pos_ = 0;
    bool closed_ = false;
};

class MemFileSystem : public FileSystem {
public:
    // The root is the only node at the start, and the parent walks end at it.
    MemFileSystem() : st_(std::make_shared<State>()) {
        auto root = std::make_shared<Node>();
        root->isDir = true;
        root->mode = 0755;
        st_->nodes["/"] = root;
    }

    // An existing node: exclusive creation fails, a directory may be opened without write or
    // append, and truncation needs a write or append flag. A new node needs kCreate and an
    // existing parent directory, and its mode is perm cut to 0777.
    Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, uint32_t perm) override {
        std::lock_guard<std::mutex> l(st_->mu);
        std::string k = key(path);
        auto it = st_->nodes.find(k);
        std::shared_ptr<Node> node;
        if (it != st_->nodes.end()) {
            if ((flags & kCreate) && (flags & kExclusive)) return MakePathError("open", path, EEXIST);
            node = it->second;
            if (node->isDir && (flags & (kWrite | kAppend))) return MakePathError("open", path, EISDIR);
            if ((flags & kTruncate) && (flags & (kWrite | kAppend))) {
                node->data.clear();
                node->modTime = std::chrono::system_clock::now();
            }
        } else {
            if (!(flags & kCreate)) return MakePathError("open", path, ENOENT);
            if (Error e = parentDir("open", path, k)) return e;
            node = std::make_shared<Node>();
            node->mode = perm & 0777;
            st_->nodes[k] = node;
        }
        return std::unique_ptr<File>(new MemFile(st_, node, path, flags));
    }

    Result<FileInfo> Stat(const std::string& path) override { return stat("stat", path); }
    // With no links in this file system, Lstat answers exactly like Stat.
    Result<FileInfo> Lstat(const std::string& path) override { return stat("lstat", path); }

    Error Mkdir(const std::string& path, uint32_t perm) override {
        std::lock_guard<std::mutex> l(st_->mu);
        std::string k = key(path);
        // Any existing node, file or directory, gives EEXIST, so Mkdir over a file reports Exist.
        if (st_->nodes.count(k)) return MakePathError("mkdir", path, EEXIST);
        if (Error e = parentDir("mkdir", path, k)) return e;
        addDir(k, perm);
        return nullptr;
    }

    // Walks up from k collecting missing paths until one exists; a file there fails with ENOTDIR
    // naming that path. The rest are created top-down: with /work present, "/work/d/sub/deep"
    // collects deep, sub and d, then makes d, sub and deep. An existing k keeps its mode.
    Error MkdirAll(const std::string& path, uint32_t perm) override {
        std::lock_guard<std::mutex> l(st_->mu);
        std::string k = key(path);
        std::vector<std::string> missing;
        for (std::string p = k;; p = Dir(p)) {
            auto it = st_->nodes.find(p);
            if (it != st_->nodes.end()) {
                if (!it->second->isDir) return MakePathError("mkdir", p, ENOTDIR);
                break;
            }
            missing.push_back(p);
            if (p == "/") break;
        }
        for (auto i = missing.rbegin(); i != missing.rend(); ++i) addDir(*i, perm);
        return nullptr;
    }

    // Errors name both paths, "from to". Renaming a path to itself succeeds without change; the
    // root or a move into the source's own subtree gives EINVAL. Only file over file, or directory
    // over empty directory, replaces the target.
    Error Rename(const std::string& from, const std::string& to) override {
        std::lock_guard<std::mutex> l(st_->mu);
        std::string op = "rename", both = from + " " + to;
        std::string kf = key(from), kt = key(to);
        auto src = st_->nodes.find(kf);
        if (src == st_->nodes.end()) return MakePathError(op, both, ENOENT);
        if (kf == kt) return nullptr;
        if (kf == "/" || isUnder(kt, kf)) return MakePathError(op, both, EINVAL);
        if (Error e = parentDir(op, both, kt)) return e;
        auto dst = st_->nodes.find(kt);
        if (dst != st_->nodes.end()) {
            bool srcDir = src->second->isDir, dstDir = dst->second->isDir;
            if (srcDir && !dstDir) return MakePathError(op, both, ENOTDIR);
            if (!srcDir && dstDir) return MakePathError(op, both, EISDIR);
            if (dstDir && hasChildren(kt)) return MakePathError(op, both, ENOTEMPTY);
            st_->nodes.erase(dst);
        }
        // Entries are collected first and reinserted after the scan, so new keys cannot land
        // inside the range still being walked. Keys that share the prefix but lie outside kf are
        // skipped, and the scan stops at the first key without it: renaming "/d" to "/e" turns
        // "/d/sub/deep" into "/e/sub/deep".
        std::vector<std::pair<std::string, std::shared_ptr<Node>>> moved;
        for (auto it = st_->nodes.lower_bound(kf); it != st_->nodes.end();) {
            if (it->first != kf && !isUnder(it->first, kf)) {
                if (it->first.compare(0, kf.size(), kf) != 0) break;
                ++it;
                continue;
            }
            moved.emplace_back(kt + it->first.substr(kf.size()), it->second);
            it = st_->nodes.erase(it);
        }
        for (auto& [k, n] : moved) st_->nodes[k] = n;
        return nullptr;
    }

    // The root gives EBUSY and a directory with children ENOTEMPTY; open handles keep a removed
    // node alive.
    Error Remove(const std::string& path) override {
        std::lock_guard<std::mutex> l(st_->mu);
        std::string k = key(path);
        auto it = st_->nodes.find(k);
        if (it == st_->nodes.end()) return MakePathError("remove", path, ENOENT);
        if (k == "/") return MakePathError("remove", path, EBUSY);
        if (it->second->isDir && hasChildren(k)) return MakePathError("remove", path, ENOTEMPTY);
        st_->nodes.erase(it);
        return nullptr;
    }

    // An empty or missing path is no error; the scan erases k and its descendants, passing over
    // siblings such as "k-x".
    Error RemoveAll(const std::string& path) override {
        if (path.empty()) return nullptr;
        std::lock_guard<std::mutex> l(st_->mu);
        std::string k = key(path);
        if (k == "/") return MakePathError("remove", path, EBUSY);
        for (auto it = st_->nodes.lower_bound(k); it != st_->nodes.end();) {
            if (it->first.compare(0, k.size(), k) != 0) break;
            if (it->first == k || isUnder(it->first, k)) {
                it = st_->nodes.erase(it);
            } else {
                ++it;
            }
        }
        return nullptr;
    }

    // Scans past the directory's own key, keeping only keys whose Dir is k; the name sort gives
    // the ascending order the interface promises.
    Result<std::vector<FileInfo>> ReadDir(const std::string& path) override {
        std::lock_guard<std::mutex> l(st_->mu);
        std::string k = key(path);
        auto it = st_->nodes.find(k);
        if (it == st_->nodes.end()) return MakePathError("open", path, ENOENT);
        if (!it->second->isDir) return MakePathError("readdir", path, ENOTDIR);
        std::vector<FileInfo> out;
        // Keys sharing the prefix but not under it ("/a-b" beside "/a/b") sort among the children.
        for (auto c = std::next(it); c != st_->nodes.end() && c->first.compare(0, k.size(), k) == 0; ++c) {
            if (isUnder(c->first, k) && Dir(c->first) == k) out.push_back(infoOf(c->first, *c->second));
        }
        std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
        return out;
    }

    Error Chmod(const std::string& path, uint32_t perm) override {
        std::lock_guard<std::mutex> l(st_->mu);
        auto it = st_->nodes.find(key(path));
        if (it == st_->nodes.end()) return MakePathError("chmod", path, ENOENT);
        it->second->mode = perm & 0777;
        return nullptr;
    }

    // Checks only that the path exists; there is nothing to flush.
    Error SyncDir(const std::string& path) override {
        std::lock_guard<std::mutex> l(st_->mu);
        auto it = st_->nodes.find(key(path));
        if (it == st_->nodes.end()) return MakePathError("open", path, ENOENT);
        return nullptr;
    }

    bool IsOS() const override { return false; }

private:
    // For a missing path, a file in place of a parent gives ENOTDIR rather than ENOENT.
    Result<FileInfo> stat(const char* op, const std::string& path) {
        std::lock_guard<std::mutex> l(st_->mu);
        std::string k = key(path);
        auto it = st_->nodes.find(k);
        if (it == st_->nodes.end()) {
            if (Error e = parentDir(op, path, k)) return e;
            return MakePathError(op, path, ENOENT);
        }
        return infoOf(k, *it->second);
    }

    // The parent of k must exist and be a directory.
    Error parentDir(const std::string& op, const std::string& path, const std::string& k) {
        std::string p = Dir(k);
        for (std::string q = p;; q = Dir(q)) {
            auto it = st_->nodes.find(q);
            if (it != st_->nodes.end()) {
                if (!it->second->isDir) return MakePathError(op, path, ENOTDIR);
                if (q == p) return nullptr;
                return MakePathError(op, path, ENOENT);
            }
            if (q == "/") break;
        }
        return MakePathError(op, path, ENOENT);
    }

    // The first key under k means true; keys that share k's prefix but are not under it, such as
    // "k-x", are skipped, and the first key without the prefix ends the search.
    bool hasChildren(const std::string& k) {
        auto it = st_->nodes.upper_bound(k);
        for (; it != st_->nodes.end(); ++it) {
            if (isUnder(it->first, k)) return true;
            if (it->first.compare(0, k.size(), k) != 0) return false;
        }
        return false;
    }

    // Inserts a new directory node, or replaces whatever node k held.
    void addDir(const std::string& k, uint32_t perm) {
        auto n = std::make_shared<Node>();
        n->isDir = true;
        n->mode = perm & 0777;
        st_->nodes[k] = n;
    }

    std::shared_ptr<State> st_;
};

}  // namespace

// Each call makes a separate tree holding only the root.
FsPtr NewMemFs() { return std::make_shared<MemFileSystem>(); }

}  // namespace platform::fs
