/*
 * Tests the whole-file writers and readers against the in-memory file system and against the real
 * one under a temporary directory. FailingFs supplies the failure injection: its fail field picks
 * one step of the atomic write to break. Each case then checks the returned error, that the target
 * keeps its old content, and that the directory lists only the target, so no temporary sibling is
 * left behind. Two tests fork writer processes to check atomicity under SIGKILL and under two
 * concurrent writers. A counting subclass checks which writer flushes the directory.
 */
#include "common/clicfg/fileutils/fileutils.h"
#include "common/clicfg/fileutils/failingfs_test.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = platform::fs;
using common::clicfg::fileutils::FileExists;
using common::clicfg::fileutils::ReadFileSafe;
using common::clicfg::fileutils::WriteFile;
using common::clicfg::fileutils::WriteFileErr;
using common::clicfg::fileutils::writeFileAtomic;
using platform::Error;

using common::clicfg::testing::FailingFs;

namespace {

// Gives the entry names of dir, or an empty list when the directory cannot be read; the tests
// compare it with a one-name list to prove that no temporary sibling remains.
std::vector<std::string> names(fs::FileSystem& f, const std::string& dir) {
    std::vector<std::string> out;
    auto r = f.ReadDir(dir);
    if (r.ok())
        for (auto& e : *r) out.push_back(e.name);
    return out;
}

// A throw-away directory on the real file system.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp fills in the six X characters of this writable array in place and creates the
        // directory.
        char tmpl[] = "/tmp/fileutils-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    // Removal errors are ignored, so the destructor never throws.
    ~TempDir() { (void)fs::OsFs()->RemoveAll(path); }
};

}  // namespace

// The memory file system starts empty, so the write must create every missing parent: the parents
// get mode 0700 and the file gets 0600.
TEST(WriteFile, CreatesDirectoryChainAndPrivateFile) {
    auto m = fs::NewMemFs();
    ASSERT_FALSE(WriteFileErr(*m, "/home/u/.config/vyrna/cli/config.json", "{}"));
    EXPECT_EQ(*m->ReadFile("/home/u/.config/vyrna/cli/config.json"), "{}");
    EXPECT_EQ(m->Stat("/home/u/.config/vyrna/cli/config.json")->mode & 0777, 0600u);
    EXPECT_EQ(m->Stat("/home/u/.config/vyrna/cli")->mode & 0777, 0700u);
    EXPECT_EQ(names(*m, "/home/u/.config/vyrna/cli"), std::vector<std::string>{"config.json"});
}

// A pre-existing 0644 file is replaced rather than rewritten in place, so the result carries 0600
// whatever the old mode was.
TEST(WriteFile, ReplacesWorldReadableFileWithPrivateOne) {
    TempDir d;
    auto os = fs::OsFs();
    std::string p = d.path + "/f.json";
    ASSERT_FALSE(os->WriteFile(p, "old", 0644));
    ASSERT_FALSE(WriteFileErr(*os, p, "new"));
    EXPECT_EQ(*os->ReadFile(p), "new");
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names(*os, d.path), std::vector<std::string>{"f.json"});
}

TEST(WriteFile, FailedStepsLeaveOldContentAndNoTemporary) {
    struct Case {
        FailingFs::Step step;
        bool fails;
        std::string msgPart;
    };
    // SyncInvalid is the one broken step that is tolerated: the write succeeds and the new content
    // lands. Every other broken step must return an error naming the step and leave "old". For
    // SyncOther the message must hold the path followed by a period.
    const Case cases[] = {
        {FailingFs::Step::Write, true, "no space"},
        {FailingFs::Step::SyncInvalid, false, ""},
        {FailingFs::Step::SyncOther, true, "sync /d/f.json."},
        {FailingFs::Step::Close, true, "close"},
        {FailingFs::Step::Rename, true, "rename"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh FailingFs, so one case's injected failure cannot leak into the
        // next; the fixture is set up through base, which bypasses the injection.
        FailingFs f;
        ASSERT_FALSE(f.base->MkdirAll("/d", 0700));
        ASSERT_FALSE(f.base->WriteFile("/d/f.json", "old", 0600));
        f.fail = c.step;
        Error err = WriteFileErr(f, "/d/f.json", "new");
        EXPECT_EQ(bool(err), c.fails) << int(c.step);
        EXPECT_EQ(*f.base->ReadFile("/d/f.json"), c.fails ? "old" : "new") << int(c.step);
        EXPECT_EQ(names(*f.base, "/d"), std::vector<std::string>{"f.json"}) << int(c.step);
        if (c.fails) {
            EXPECT_NE(err.Message().find(c.msgPart), std::string::npos) << err.Message();
            // The same failure through WriteFile must surface as a thrown platform::Fault instead
            // of a returned error.
            EXPECT_THROW(WriteFile(f, "/d/f.json", "new"), platform::Fault);
        }
        if (c.step == FailingFs::Step::SyncOther) {
            // The underlying sync error must still be reachable through Unwrap, not only folded
            // into the message text.
            EXPECT_TRUE(bool(err.Unwrap())) << "sync cause is kept";
        }
    }
}

TEST(ReadFileSafe, MissingIsEmptyDirectoryIsFault) {
    auto m = fs::NewMemFs();
    // A missing parent directory also counts as missing and yields empty text.
    EXPECT_EQ(ReadFileSafe(*m, "/nope/x"), "");
    ASSERT_FALSE(m->MkdirAll("/dir", 0700));
    EXPECT_TRUE(FileExists(*m, "/dir"));
    EXPECT_FALSE(FileExists(*m, "/dir/x"));
    // Reading a directory is a failure other than "does not exist", so it throws instead of
    // returning empty text.
    EXPECT_THROW((void)ReadFileSafe(*m, "/dir"), platform::Fault);
    ASSERT_FALSE(m->WriteFile("/dir/x", "abc", 0600));
    EXPECT_EQ(ReadFileSafe(*m, "/dir/x"), "abc");
}

TEST(FileExists, StatFailureOtherThanMissingIsFault) {
    TempDir d;
    auto os = fs::OsFs();
    // A path through a regular file fails with "not a directory", which is no "does not exist".
    ASSERT_FALSE(os->WriteFile(d.path + "/file", "x", 0600));
    EXPECT_THROW((void)FileExists(*os, d.path + "/file/sub"), platform::Fault);
}

// A writer killed at any point leaves the target with its old or its new content, never a mix.
TEST(WriteFile, KilledWriterLeavesOldOrNewContent) {
    TempDir d;
    auto os = fs::OsFs();
    const std::string p = d.path + "/config.json";
    // Bodies of 256 KiB make each write long enough that a random kill often lands in the middle
    // of one.
    const std::string oldContent(256 * 1024, 'o');
    const std::string newContent(256 * 1024, 'n');
    // A fixed seed makes the kill delays, 0 to 19999 microseconds, repeat from run to run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 25; round++) {
        ASSERT_FALSE(WriteFileErr(*os, p, oldContent));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child alternates old and new content forever, so only the parent's SIGKILL ends it;
        // exit code 2 marks a write error, which the WIFSIGNALED check then reports.
        if (pid == 0) {
            for (;;) {
                if (writeFileAtomic(*os, p, newContent)) _exit(2);
                if (writeFileAtomic(*os, p, oldContent)) _exit(2);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
        auto got = os->ReadFile(p);
        ASSERT_TRUE(got.ok());
        // The whole file must equal one of the two bodies; a torn write would show a size or a
        // byte mix that matches neither.
        ASSERT_TRUE(*got == oldContent || *got == newContent) << "round " << round << " size " << got->size();
    }
}

// Two processes replacing one target at once never disturb each other's temporary file.
TEST(WriteFile, ConcurrentWritersBothSucceed) {
    TempDir d;
    auto os = fs::OsFs();
    const std::string p = d.path + "/credentials.json";
    const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
    pid_t kids[2];
    for (int i = 0; i < 2; i++) {
        kids[i] = fork();
        ASSERT_GE(kids[i], 0);
        if (kids[i] == 0) {
            // Each child writes 200 times and exits with 3 on the first failed write; both
            // children must exit with 0.
            for (int n = 0; n < 200; n++)
                if (writeFileAtomic(*os, p, i == 0 ? a : b)) _exit(3);
            _exit(0);
        }
    }
    for (pid_t k : kids) {
        int status = 0;
        waitpid(k, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto got = os->ReadFile(p);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(*got == a || *got == b);
    // No temporary file from either writer remains once both have finished.
    EXPECT_EQ(names(*os, d.path), std::vector<std::string>{"credentials.json"});
}

namespace {

// Counts the flushes of directories on top of the in-memory file system.
struct DirSyncCountingFs : FailingFs {
    int dirSyncs = 0;
    // Counts every directory flush and then delegates, so failure injection still works on top of
    // the count.
    Error SyncDir(const std::string& p) override {
        ++dirSyncs;
        return FailingFs::SyncDir(p);
    }
};

}  // namespace

TEST(FileutilsDirSync, OnlyTheBestEffortWriterSkipsTheDirectoryFlush) {
    using common::clicfg::fileutils::WriteBestEffortFile;
    struct Case {
        const char* name;
        Error (*write)(fs::FileSystem&, const std::string&, std::string_view);
        int dirSyncs;
    };
    // WriteFileErr must flush the directory exactly once per replacement, and the best-effort
    // writer must never flush it.
    const Case cases[] = {
        {"WriteFileErr", WriteFileErr, 1},
        {"WriteBestEffortFile", WriteBestEffortFile, 0},
    };
    for (const auto& c : cases) {
        DirSyncCountingFs f;
        const std::string path = "/home/u/.config/vyrna/cli/history.jsonl";
        ASSERT_FALSE(c.write(f, path, "old\n")) << c.name;
        // The first write may create directories and flush them, so the count is reset before the
        // measured replacement of an existing file.
        f.dirSyncs = 0;
        ASSERT_FALSE(c.write(f, path, "new\n")) << c.name;
        EXPECT_EQ(f.dirSyncs, c.dirSyncs) << c.name;
        EXPECT_EQ(*f.ReadFile(path), "new\n") << c.name;
        EXPECT_EQ(f.Stat(path)->mode & 0777, 0600u) << c.name;
        EXPECT_EQ(names(f, "/home/u/.config/vyrna/cli"), std::vector<std::string>{"history.jsonl"}) << c.name;
    }
    // The content is still flushed, and a failed flush still fails the write and keeps the old file.
    DirSyncCountingFs f;
    const std::string path = "/home/u/.config/vyrna/cli/history.jsonl";
    ASSERT_FALSE(WriteBestEffortFile(f, path, "old\n"));
    // Breaking the content flush must still fail the best-effort write; rfind with position 0
    // checks that the message starts with "sync ".
    f.fail = FailingFs::Step::SyncOther;
    Error err = WriteBestEffortFile(f, path, "new\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("sync ", 0), 0u) << err.Message();
    EXPECT_EQ(*f.ReadFile(path), "old\n");
    EXPECT_EQ(names(f, "/home/u/.config/vyrna/cli"), std::vector<std::string>{"history.jsonl"});
}
