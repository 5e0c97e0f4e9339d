/*
 * Checks the file-system layer. A parameterised suite runs each case on the OS file system, in a
 * fresh mkdtemp directory removed afterwards, and on the in-memory one under /work, covering
 * content, modes, error kinds and message text, listing order, rename and remove, and temporary
 * files. Separate cases cover what only one side has: links, Sync, double Close and /proc on the
 * OS, and Sync's answer, handles surviving rename and concurrent threads in memory. A table of
 * cases pins down the path helpers.
 */
#include "platform/fs/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

using namespace platform;
using namespace platform::fs;

namespace {

// Each case runs against both file systems under a fresh root directory.
class FsTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            fs_ = OsFs();
            // mkdtemp overwrites the X's in place, so tmpl ends up holding the created directory's
            // path.
            char tmpl[] = "/tmp/vyrna-fs-test-XXXXXX";
            ASSERT_NE(::mkdtemp(tmpl), nullptr);
            root_ = tmpl;
        } else {
            fs_ = NewMemFs();
            root_ = "/work";
            // An Error is false when there is none, so ASSERT_FALSE and EXPECT_FALSE on an Error
            // assert success throughout.
            ASSERT_FALSE(fs_->MkdirAll(root_, 0755));
        }
    }
    void TearDown() override {
        // Only the OS root needs removing; the in-memory tree goes with fs_.
        if (GetParam()) (void)fs_->RemoveAll(root_);
    }
    // Goes through Join, so the result is cleaned.
    std::string P(const std::string& rel) { return Join({root_, rel}); }

    FsPtr fs_;
    std::string root_;
};

TEST_P(FsTest, WriteReadStatAndModes) {
    ASSERT_FALSE(fs_->WriteFile(P("a.txt"), "hello", 0600));
    auto data = fs_->ReadFile(P("a.txt"));
    ASSERT_TRUE(data.ok()) << data.error().Message();
    EXPECT_EQ(*data, "hello");
    auto st = fs_->Stat(P("a.txt"));
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->name, "a.txt");
    EXPECT_EQ(st->size, 5u);
    EXPECT_EQ(st->mode, 0600u);
    EXPECT_FALSE(st->isDir);
    ASSERT_FALSE(fs_->Chmod(P("a.txt"), 0644));
    EXPECT_EQ(fs_->Stat(P("a.txt"))->mode, 0644u);
    // Truncating rewrite, then append.
    ASSERT_FALSE(fs_->WriteFile(P("a.txt"), "hi", 0600));
    // kAppend without kTruncate keeps "hi", and the write lands after it.
    auto f = fs_->OpenFile(P("a.txt"), kWrite | kAppend, 0);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE((*f)->Write("!!"));
    ASSERT_FALSE((*f)->Close());
    EXPECT_EQ(*fs_->ReadFile(P("a.txt")), "hi!!");
}

// Whole files come back byte for byte, around the sizes where reads are split, with room after
// them when asked.
TEST_P(FsTest, ReadFileReturnsTheWholeFile) {
    // Sizes sit on both sides of ReadFile's 4096-byte first read and of larger chunk boundaries; 0
    // covers the empty file.
    for (size_t size : {0, 1, 4095, 4096, 4097, 65536, 65537, 300001}) {
        std::string content(size, '\0');
        // A letter pattern that varies with the offset, so a chunk copied to the wrong place would
        // not compare equal.
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7919) % 26);
        ASSERT_FALSE(fs_->WriteFile(P("r.bin"), content, 0600));
        auto got = fs_->ReadFile(P("r.bin"));
        ASSERT_TRUE(got.ok()) << size;
        EXPECT_EQ(got->size(), size);
        EXPECT_TRUE(*got == content) << size;
        auto spare = fs_->ReadFile(P("r.bin"), 100);
        ASSERT_TRUE(spare.ok()) << size;
        EXPECT_TRUE(*spare == content) << size;
        // Capacity shows the spare room was left after the content.
        EXPECT_GE(spare->capacity(), size + 100) << size;
    }
}

TEST_P(FsTest, ErrorsCarryKindAndText) {
    auto missing = fs_->ReadFile(P("nope"));
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(IsNotExist(missing.error()));
    // Both file systems must give the same "op path: reason" text with the lower-cased system
    // reason.
    EXPECT_EQ(missing.error().Message(), "open " + P("nope") + ": no such file or directory");
    auto* pe = missing.error().As<PathError>();
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->sysErrno, ENOENT);

    ASSERT_FALSE(fs_->WriteFile(P("x"), "1", 0600));
    auto ex = fs_->OpenFile(P("x"), kWrite | kCreate | kExclusive, 0600);
    ASSERT_FALSE(ex.ok());
    EXPECT_TRUE(IsExist(ex.error()));
    // Mkdir over an existing file reports Exist, not NotDir.
    EXPECT_TRUE(IsExist(fs_->Mkdir(P("x"), 0700)));
    // A file in the way of a directory chain.
    Error e = fs_->MkdirAll(P("x/y/z"), 0700);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.As<PathError>()->kind, ErrKind::NotDir);
    // A missing parent makes Mkdir fail with NotExist; it does not create the chain.
    EXPECT_TRUE(IsNotExist(fs_->Mkdir(P("no/such"), 0700)));
    EXPECT_TRUE(IsNotExist(fs_->Remove(P("gone"))));
    EXPECT_TRUE(IsNotExist(fs_->Stat(P("gone")).error()));
}

TEST_P(FsTest, DirectoriesListRenameRemove) {
    ASSERT_FALSE(fs_->MkdirAll(P("d/sub/deep"), 0700));
    ASSERT_FALSE(fs_->MkdirAll(P("d/sub"), 0755));  // existing chain is fine and keeps its mode
    EXPECT_EQ(fs_->Stat(P("d/sub"))->mode, 0700u);
    ASSERT_FALSE(fs_->WriteFile(P("d/b"), "b", 0600));
    ASSERT_FALSE(fs_->WriteFile(P("d/a"), "a", 0600));
    // '-' sorts before '/', so in the in-memory map "d-x" falls between "d" and the keys under
    // "d/"; ReadDir, Rename and RemoveAll must all pass over it.
    ASSERT_FALSE(fs_->WriteFile(P("d-x"), "", 0600));  // sorts between "d" and "d/..." by bytes
    auto ls = fs_->ReadDir(P("d"));
    ASSERT_TRUE(ls.ok());
    std::vector<std::string> names;
    for (auto& fi : *ls) names.push_back(fi.name);
    // Only direct children are listed, so "deep" is absent, and names come back in ascending
    // order.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "sub"}));
    EXPECT_TRUE((*ls)[2].isDir);

    // Non-empty directory cannot be removed plainly.
    Error e = fs_->Remove(P("d/sub"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.As<PathError>()->kind, ErrKind::NotEmpty);

    // Renaming a file over a file replaces it; renaming a directory moves its tree.
    ASSERT_FALSE(fs_->Rename(P("d/a"), P("d/b")));
    EXPECT_EQ(*fs_->ReadFile(P("d/b")), "a");
    EXPECT_TRUE(IsNotExist(fs_->Stat(P("d/a")).error()));
    // The whole tree moves with the directory, while "d-x", which merely shares the prefix, stays
    // where it was.
    ASSERT_FALSE(fs_->Rename(P("d"), P("e")));
    EXPECT_TRUE(fs_->Stat(P("e/sub/deep"))->isDir);
    EXPECT_EQ(*fs_->ReadFile(P("e/b")), "a");
    EXPECT_TRUE(fs_->Stat(P("d-x")).ok());
    EXPECT_FALSE(fs_->SyncDir(P("e")));

    ASSERT_FALSE(fs_->RemoveAll(P("e")));
    EXPECT_TRUE(IsNotExist(fs_->Stat(P("e")).error()));
    EXPECT_TRUE(fs_->Stat(P("d-x")).ok());
    // A second RemoveAll on the removed path still succeeds.
    EXPECT_FALSE(fs_->RemoveAll(P("e")));  // missing is no failure
}

TEST_P(FsTest, CreateTempIsExclusivePrivate) {
    auto a = fs_->CreateTemp(root_, "cfg-", ".tmp");
    auto b = fs_->CreateTemp(root_, "cfg-", ".tmp");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE((*a)->Name(), (*b)->Name());
    // The temporary file lies directly in root.
    EXPECT_EQ(Dir((*a)->Name()), Clean(root_));
    // rfind from position 0 is a starts-with test on the random name.
    EXPECT_EQ(Base((*a)->Name()).rfind("cfg-", 0), 0u);
    EXPECT_EQ((*a)->Stat()->mode, 0600u);
    ASSERT_FALSE((*a)->Write("x"));
    ASSERT_FALSE((*a)->Close());
    ASSERT_FALSE((*b)->Close());
    EXPECT_EQ(*fs_->ReadFile((*a)->Name()), "x");
    // A slash in the prefix is refused before any file is tried.
    EXPECT_FALSE(fs_->CreateTemp(root_, "a/b").ok());
}

// The test names get an Os or Mem suffix instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Both, FsTest, ::testing::Values(true, false),
                         [](const auto& i) { return i.param ? "Os" : "Mem"; });

TEST(OsFs, NoFollowRefusesLinkAndSyncWorks) {
    char tmpl[] = "/tmp/vyrna-fs-link-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    auto fs = OsFs();
    ASSERT_FALSE(fs->WriteFile(dir + "/target", "t", 0600));
    ASSERT_EQ(::symlink((dir + "/target").c_str(), (dir + "/link").c_str()), 0);
    auto f = fs->OpenFile(dir + "/link", kRead | kNoFollow, 0);
    EXPECT_FALSE(f.ok());
    EXPECT_TRUE(fs->Lstat(dir + "/link")->isSymlink);
    // Stat follows the link to the target while Lstat reports the link itself.
    EXPECT_FALSE(fs->Stat(dir + "/link")->isSymlink);
    auto g = fs->OpenFile(dir + "/target", kWrite, 0);
    ASSERT_TRUE(g.ok());
    EXPECT_FALSE((*g)->Sync());
    EXPECT_FALSE((*g)->Close());
    EXPECT_TRUE((*g)->Close());  // twice is an error, not a double close
    EXPECT_TRUE(fs->IsOS());
    (void)fs->RemoveAll(dir);
}

// Files whose length says nothing of their content (as under /proc) are read to their end.
TEST(OsFs, ReadFileReadsPastAZeroLength) {
    // /proc files report size 0, so this only passes if ReadFile keeps reading past the stated
    // length.
    auto got = OsFs()->ReadFile("/proc/self/status");
    ASSERT_TRUE(got.ok());
    EXPECT_NE(got->find("Name:"), std::string::npos);
    EXPECT_EQ(got->back(), '\n');
}

TEST(MemFs, SyncIsInvalidArgumentAndOpenFilesSurviveRename) {
    auto fs = NewMemFs();
    EXPECT_FALSE(fs->IsOS());
    auto f = fs->OpenFile("/f", kRead | kWrite | kCreate, 0644);
    ASSERT_TRUE(f.ok());
    Error s = (*f)->Sync();
    EXPECT_TRUE(IsInvalid(s));
    EXPECT_EQ(s.Message(), "sync /f: invalid argument");
    ASSERT_FALSE(fs->Rename("/f", "/g"));
    // The handle holds the node, not the path, so a write after the rename shows up under the new
    // name.
    ASSERT_FALSE((*f)->Write("late"));
    EXPECT_EQ(*fs->ReadFile("/g"), "late");
    EXPECT_TRUE(fs->Rename("/", "/x"));  // root stays
    ASSERT_FALSE(fs->Mkdir("/a", 0700));
    // Moving a directory into its own subtree is refused with Invalid.
    EXPECT_TRUE(IsInvalid(fs->Rename("/a", "/a/b")));
}

// Eight threads each own one subtree and repeatedly create, write and rename over the same file;
// the single lock must leave exactly eight root entries and each thread's last value, 49.
TEST(MemFs, ConcurrentWritersDoNotCorrupt) {
    auto fs = NewMemFs();
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            std::string d = "/t" + std::to_string(t);
            for (int i = 0; i < 50; ++i) {
                ASSERT_FALSE(fs->MkdirAll(d + "/x", 0700));
                ASSERT_FALSE(fs->WriteFile(d + "/x/f", std::to_string(i), 0600));
                ASSERT_FALSE(fs->Rename(d + "/x/f", d + "/f"));
            }
        });
    for (auto& t : ts) t.join();
    auto ls = fs->ReadDir("/");
    ASSERT_TRUE(ls.ok());
    EXPECT_EQ(ls->size(), 8u);
    EXPECT_EQ(*fs->ReadFile("/t3/f"), "49");
}

TEST(Paths, CleanJoinDirBase) {
    struct Case {
        std::string in, clean, dir, base;
    };
    // The dir column passes through Clean before comparing, so "a/b/.." stands for "a"; Base keeps
    // a trailing "." element, hence "." for "a/./b/.".
    const Case cases[] = {
        {"", ".", ".", "."},
        {"a//b/../c", "a/c", "a/b/..", "c"},
        {"/", "/", "/", "/"},
        {"/a/b/", "/a/b", "/a/b", "b"},
        {"../../x", "../../x", "../..", "x"},
        {"/../x", "/x", "/..", "x"},
        {"a/./b/.", "a/b", "a/./b", "."},
        {"file", "file", ".", "file"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Clean(c.in), c.clean) << c.in;
        EXPECT_EQ(Base(c.in), c.base) << c.in;
        EXPECT_EQ(Dir(c.in), Clean(c.dir)) << c.in;
    }
    // Empty parts are skipped, the trailing slash does not double, and ".." is resolved: the
    // result is "a/c".
    EXPECT_EQ(Join({"a", "", "b/", "../c"}), "a/c");
    EXPECT_EQ(Join({"", ""}), "");
    EXPECT_EQ(Join({"/", "etc"}), "/etc");
    EXPECT_TRUE(IsAbs("/x"));
    EXPECT_FALSE(IsAbs("x"));
}

}  // namespace
