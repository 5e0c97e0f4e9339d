/*
 * Tests Find on an in-memory file system across its walk bounds. It also tests Parse on an
 * in-memory file and on real paths that cannot be read. HomeGuard replaces userHomeDir for one
 * case and restores it when it leaves scope. Each Find case gets a fresh file system, so no case
 * sees another's files.
 */
#include "common/clicfg/envfile/envfile.h"

#include <gtest/gtest.h>

#include "common/clierr/clierr.h"

namespace common::clicfg::envfile {
namespace {

namespace fs = platform::fs;

struct HomeGuard {
    decltype(userHomeDir) saved = userHomeDir;
    explicit HomeGuard(std::optional<std::string> home) {
        // home is captured by value; nullopt stands for an unknown home directory.
        userHomeDir = [home] { return home; };
    }
    ~HomeGuard() { userHomeDir = saved; }
};

class FindTest : public ::testing::Test {
protected:
    fs::FsPtr mem = fs::NewMemFs();
    // A failed ASSERT inside this helper returns only from the helper, not from the test that
    // called it.
    void dir(const std::string& p) { ASSERT_FALSE(mem->MkdirAll(p, 0755)); }
    void file(const std::string& p) {
        ASSERT_FALSE(mem->MkdirAll(fs::Dir(p), 0755));
        // Every file gets the same one-line content; only its existence matters to Find.
        ASSERT_FALSE(mem->WriteFile(p, "A=1\n", 0600));
    }
};

TEST_F(FindTest, Walk) {
    struct Case {
        std::string name;
        std::vector<std::string> dirs, files;
        std::string home, start;
        FindResult want;
    } cases[] = {
        {"in the start directory", {}, {"/w/p/.env"}, "/home/u", "/w/p", {"/w/p/.env", true, false}},
        {"in the parent", {"/w/p/sub"}, {"/w/p/.env"}, "/home/u", "/w/p/sub", {"/w/p/.env", true, true}},
        {"project root is searched", {"/w/p/.git", "/w/p/a/b"}, {"/w/p/.env"}, "", "/w/p/a/b", {"/w/p/.env", true, true}},
        {"nothing above the project root", {"/w/p/.git", "/w/p/a"}, {"/w/.env"}, "", "/w/p/a", {}},
        {".git as a file bounds the walk too", {"/w/p/a"}, {"/w/p/.git", "/w/.env"}, "", "/w/p/a", {}},
        {"home is searched", {"/home/u/x/y"}, {"/home/u/.env"}, "/home/u", "/home/u/x/y", {"/home/u/.env", true, true}},
        {"nothing above home", {"/home/u/x"}, {"/home/.env"}, "/home/u", "/home/u/x", {}},
        {"home with a trailing slash", {"/home/u/x"}, {"/home/.env"}, "/home/u/", "/home/u/x", {}},
        {"walk ends at the root", {"/a/b/c"}, {"/.env"}, "/home/u", "/a/b/c", {"/.env", true, true}},
        {"root without a file", {"/a/b/c"}, {}, "/home/u", "/a/b/c", {}},
        {"a directory named .env counts", {"/a/.env", "/a/b"}, {}, "", "/a/b", {"/a/.env", true, true}},
        {"empty start", {}, {"/.env"}, "", "", {}},
    };
    for (const auto& c : cases) {
        // Replaces the fixture's file system so that each case starts empty.
        mem = fs::NewMemFs();
        for (const auto& d : c.dirs) dir(d);
        for (const auto& f : c.files) file(f);
        // An empty home in the table means there is no home directory at all.
        HomeGuard hg(c.home.empty() ? std::nullopt : std::optional<std::string>(c.home));
        FindResult got = Find(*mem, c.start);
        EXPECT_EQ(got.path, c.want.path) << c.name;
        EXPECT_EQ(got.found, c.want.found) << c.name;
        EXPECT_EQ(got.foundAbove, c.want.foundAbove) << c.name;
    }
}

TEST(EnvfileParse, ReadsValuesAndNames) {
    auto mem = fs::NewMemFs();
    ASSERT_FALSE(mem->MkdirAll("/p", 0755));
    // BROKEN ends the strict reading, so X=1 after it is absent. The single-quoted secret keeps
    // its '$' as literal text.
    ASSERT_FALSE(mem->WriteFile("/p/creds.env", "CLIENT_ID=abc\nexport CLIENT_SECRET='s3$cret'\nBROKEN\nX=1\n", 0600));
    auto r = Parse(*mem, "/p/creds.env");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->values, (std::map<std::string, std::string>{{"CLIENT_ID", "abc"}, {"CLIENT_SECRET", "s3$cret"}}));
    EXPECT_EQ(r->present, (std::set<std::string>{"CLIENT_ID", "CLIENT_SECRET"}));
}

TEST(EnvfileParse, UnreadableFileIsUsageError) {
    // The real file system is used here. One path has missing parent directories, and the other is
    // a directory, and the test expects both reads to fail.
    auto os = fs::OsFs();
    struct Case {
        std::string path, wantPrefix;
    } cases[] = {
        {"/nonexistent/dir/x.env", "--env \"/nonexistent/dir/x.env\": "},
        {"/", "--env \"/\": "},
    };
    for (const auto& c : cases) {
        auto r = Parse(*os, c.path);
        ASSERT_FALSE(r.ok()) << c.path;
        auto* ce = clierr::AsCLIError(r.error());
        ASSERT_NE(ce, nullptr);
        EXPECT_EQ(ce->Code, clierr::kUsage);
        // rfind at position 0 checks for a prefix. The next check requires the underlying error
        // text to follow the prefix.
        EXPECT_EQ(ce->Message.rfind(c.wantPrefix, 0), 0u) << ce->Message;
        EXPECT_GT(ce->Message.size(), c.wantPrefix.size()) << ce->Message;
    }
}

}  // namespace
}  // namespace common::clicfg::envfile
