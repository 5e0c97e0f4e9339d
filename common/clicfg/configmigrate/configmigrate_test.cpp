/*
 * Tests for the config migration runner, driven through an in-memory filesystem. A run rewrites a
 * file whose `_schema_version` is missing, text, null or below 1: it drops the retired keys and
 * appends the version as a number. A file already at version 1 or higher stays byte for byte as it
 * was. Read, step and write failures become one "Warning:" line, and the file is left untouched.
 * `checkContiguous` throws a `platform::Fault` unless the versions run 1, 2, 3 and so on.
 */
#include "common/clicfg/configmigrate/configmigrate.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/clicfg/fileutils/failingfs_test.h"

namespace fs = platform::fs;
using namespace common::clicfg::configmigrate;
namespace configmigrate = common::clicfg::configmigrate;
using common::clicfg::testing::FailingFs;

namespace {
// Every test uses this one path; each creates the parent directory before writing to it.
const std::string kPath = "/c/vyrna/cli/config.json";
}

// Each case starts from a fresh memory filesystem, so no case sees another case's file.
TEST(ConfigMigrate, BringsOlderFilesCurrentAndLeavesCurrentOnesAlone) {
    struct Case {
        std::string name, in, want;
        bool written;
    };
    // "current" keeps its odd spacing and "from the future" (version 7) keeps a retired key, which
    // shows that neither is reparsed or rewritten.
    const Case cases[] = {
        {"new file", "{\n  \"format\": \"default\",\n  \"telemetry\": true\n}",
         "{\n  \"format\": \"default\",\n  \"telemetry\": true,\n  \"_schema_version\": 1\n}", true},
        {"both retired keys", "{\n  \"flag.nimb-beta\": true,\n  \"format\": \"json\",\n  \"nimb\": {\n    \"beta-enabled\": true,\n    \"base-url\": \"u\"\n  }\n}",
         "{\n  \"format\": \"json\",\n  \"nimb\": {\n    \"base-url\": \"u\"\n  },\n  \"_schema_version\": 1\n}", true},
        {"version as text", "{\"_schema_version\": \"1\", \"a\": 1}", "{\"_schema_version\": 1, \"a\": 1}", true},
        {"version null", "{\"_schema_version\": null}", "{\"_schema_version\": 1}", true},
        {"current", "{ \"a\" : 1,\n\t\"_schema_version\": 1 }", "{ \"a\" : 1,\n\t\"_schema_version\": 1 }", false},
        {"from the future", "{\"_schema_version\": 7, \"flag.nimb-beta\": true}", "{\"_schema_version\": 7, \"flag.nimb-beta\": true}", false},
    };
    for (const auto& c : cases) {
        auto m = fs::NewMemFs();
        // These filesystem calls return an error that is empty on success, hence ASSERT_FALSE.
        ASSERT_FALSE(m->MkdirAll(fs::Dir(kPath), 0700));
        ASSERT_FALSE(m->WriteFile(kPath, c.in, 0600));
        std::ostringstream warn;
        Outcome out = configmigrate::Run(*m, kPath, warn);
        EXPECT_EQ(out.written, c.written) << c.name;
        EXPECT_FALSE(out.err);
        EXPECT_EQ(*m->ReadFile(kPath), c.want) << c.name;
        // A run that succeeds, or has nothing to do, writes nothing to the warning stream.
        EXPECT_EQ(warn.str(), "") << c.name;
    }
}

// Three failures run in sequence on one filesystem: a missing file, a directory in the file's
// place, and truncated JSON.
TEST(ConfigMigrate, FailuresAreWarningsAndLeaveTheFile) {
    auto m = fs::NewMemFs();
    std::ostringstream warn;
    EXPECT_FALSE(configmigrate::Run(*m, kPath, warn).written);
    EXPECT_EQ(warn.str(), "") << "a missing file is silent";

    // A directory at the file path makes the read fail, instead of looking like a missing file, so
    // it warns.
    ASSERT_FALSE(m->MkdirAll(kPath, 0700));
    EXPECT_FALSE(configmigrate::Run(*m, kPath, warn).written);
    // `rfind(prefix, 0) == 0` is a prefix check on the warning text.
    EXPECT_EQ(warn.str().rfind("Warning: config migration could not read " + kPath + ": ", 0), 0u) << warn.str();
    EXPECT_NE(warn.str().find("; continuing with un-migrated config\n"), std::string::npos);

    ASSERT_FALSE(m->Remove(kPath));
    ASSERT_FALSE(m->WriteFile(kPath, "{\"a\": ", 0600));
    // Clears the stream so the exact comparison below sees only this run's output.
    warn.str("");
    EXPECT_FALSE(configmigrate::Run(*m, kPath, warn).written);
    EXPECT_EQ(warn.str(),
              "Warning: config migration v1 (remove retired flag.nimb-beta and nimb.beta-enabled keys) failed: "
              "jsonpath: invalid json; continuing with un-migrated config\n");
    EXPECT_EQ(*m->ReadFile(kPath), "{\"a\": ");
}

TEST(ConfigMigrate, WriteFailureWarns) {
    FailingFs f;
    ASSERT_FALSE(f.base->MkdirAll(fs::Dir(kPath), 0700));
    ASSERT_FALSE(f.base->WriteFile(kPath, "{}", 0600));
    // The injected failure hits the rename step of the write, after every migration step has
    // succeeded.
    f.fail = FailingFs::Step::Rename;
    std::ostringstream warn;
    EXPECT_FALSE(configmigrate::Run(f, kPath, warn).written);
    EXPECT_EQ(warn.str().rfind("Warning: config migration write failed: ", 0), 0u) << warn.str();
    EXPECT_EQ(*f.base->ReadFile(kPath), "{}");
}

TEST(ConfigMigrate, AFailingStepWritesNothingOfTheRun) {
    auto m = fs::NewMemFs();
    ASSERT_FALSE(m->MkdirAll(fs::Dir(kPath), 0700));
    ASSERT_FALSE(m->WriteFile(kPath, "{}", 0600));
    // Step 1 passes its input through and step 2 fails, yet the file stays "{}". A run's output is
    // written only once every step has succeeded.
    std::vector<Migration> list = {
        {1, "one", [](const std::string& t) -> platform::Result<std::string> { return t; }},
        {2, "two", [](const std::string&) -> platform::Result<std::string> { return platform::NewError("boom"); }},
    };
    std::ostringstream warn;
    EXPECT_FALSE(runWith(*m, kPath, warn, list).written);
    EXPECT_EQ(warn.str(), "Warning: config migration v2 (two) failed: boom; continuing with un-migrated config\n");
    EXPECT_EQ(*m->ReadFile(kPath), "{}");
}

TEST(ConfigMigrate, ListMustBeContiguous) {
    // Versions 1 then 3: index 1 expects 2, which is what the message reports.
    std::vector<Migration> bad = {{1, "a", nullptr}, {3, "b", nullptr}};
    try {
        checkContiguous(bad);
        FAIL() << "no fault";
    } catch (const platform::Fault& f) {
        EXPECT_STREQ(f.what(),
                     "configmigrate: migrations slice must be contiguous and ascending starting at 1; index 1 has "
                     "Version=3, want 2");
    }
    // The shipped migration list must pass the same check.
    EXPECT_NO_THROW(checkContiguous(Migrations()));
}
