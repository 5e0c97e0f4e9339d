#include "common/tee/save.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/clicfg/clicfg.h"
#include "common/clicfg/credentials/fakekeyring_test.h"
#include "common/clicfg/testenv_test.h"
#include "common/redact/redact.h"
#include "platform/base/format.h"

namespace common::tee {
namespace {

namespace fs = platform::fs;
using namespace std::chrono;

struct ClockGuard {
    decltype(now) saved = now;
    explicit ClockGuard(system_clock::time_point t) {
        now = [t] { return t; };
    }
    ~ClockGuard() { now = saved; }
};

const system_clock::time_point kT = system_clock::from_time_t(1767225600) + hours(13) + minutes(4) + seconds(5);
const std::string kDir = "/cfg/vyrna/cli/tee";

std::vector<std::string> names(fs::FileSystem& f) {
    std::vector<std::string> out;
    auto es = f.ReadDir(kDir);
    if (es)
        for (const auto& e : *es) out.push_back(e.name);
    return out;
}

void seed(fs::FileSystem& f, const std::string& slug, int n) {
    ASSERT_FALSE(f.MkdirAll(kDir, 0700));
    for (int i = 0; i < n; ++i)
        ASSERT_FALSE(f.WriteFile(kDir + "/" + platform::Sprintf("2025-01-01T00-00-%02dZ_", i) + slug + ".log", "x", 0600));
}

TEST(TeeSave, NameAndContent) {
    EXPECT_EQ(TimeStamp(kT), "2026-01-01T13-04-05Z");
    auto mem = fs::NewMemFs();
    ClockGuard g(kT);
    auto p = SaveIn(*mem, kDir, 20, "nimb/instance\\get", "out\nError: boom\n");
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(*p, kDir + "/2026-01-01T13-04-05Z_nimb-instance-get.log");
    EXPECT_EQ(*mem->ReadFile(*p), "out\nError: boom\n");
    // The same second again replaces the file.
    ASSERT_TRUE(SaveIn(*mem, kDir, 20, "nimb/instance\\get", "second").ok());
    EXPECT_EQ(names(*mem).size(), 1u);
    EXPECT_EQ(*mem->ReadFile(*p), "second");
}

TEST(TeeSave, SavedFileIsRedactedWhatWasPrintedIsNot) {
    redact::RegisterSecretValue("s3cr3t-tee-value");
    auto mem = fs::NewMemFs();
    ClockGuard g(kT);
    const std::string printed =
        "connecting vyrna://ann:pw1@db:7687 with s3cr3t-tee-value\n{\"client_secret\": \"abc\"}\nAuthorization: Bearer tok123\n";
    auto p = SaveIn(*mem, kDir, 20, "query", printed);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*mem->ReadFile(*p),
              "connecting vyrna://ann:***@db:7687 with ***\n{\"client_secret\": \"***\"}\nAuthorization: Bearer ***\n");
    EXPECT_NE(printed.find("s3cr3t-tee-value"), std::string::npos);
}

TEST(TeeSave, NothingToSave) {
    struct Case {
        int64_t limit;
        std::string content;
    } cases[] = {{0, "x"}, {-1, "x"}, {20, ""}};
    for (const auto& c : cases) {
        auto mem = fs::NewMemFs();
        auto p = SaveIn(*mem, kDir, c.limit, "list", c.content);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(*p, "");
        EXPECT_FALSE(mem->Stat(kDir).ok());
    }
}

TEST(TeeSave, Rotation) {
    struct Case {
        std::string name;
        int seedDockerList, seedList;
        int64_t limit;
        size_t wantDockerList, wantList;
    } cases[] = {
        {"25 of one slug, limit 20", 25, 3, 20, 20, 3},
        {"limit 1 keeps only the new file", 4, 2, 1, 1, 2},
        {"under the limit nothing goes", 5, 0, 20, 6, 0},
    };
    for (const auto& c : cases) {
        auto mem = fs::NewMemFs();
        seed(*mem, "docker-list", c.seedDockerList);
        seed(*mem, "list", c.seedList);
        ClockGuard g(kT);
        auto p = SaveIn(*mem, kDir, c.limit, "docker-list", "boom");
        ASSERT_TRUE(p.ok()) << c.name;
        size_t dl = 0, l = 0;
        bool haveNew = false, haveOldest = false;
        for (const auto& n : names(*mem)) {
            if (n.ends_with("_docker-list.log")) ++dl;
            else if (n.ends_with("_list.log")) ++l;
            haveNew |= kDir + "/" + n == *p;
            haveOldest |= n == "2025-01-01T00-00-00Z_docker-list.log";
        }
        EXPECT_EQ(dl, c.wantDockerList) << c.name;
        EXPECT_EQ(l, c.wantList) << c.name;
        EXPECT_TRUE(haveNew) << c.name;
        EXPECT_EQ(haveOldest, static_cast<int64_t>(c.seedDockerList) < c.limit) << c.name;
    }
}

TEST(TeeSave, FromSettings) {
    clicfg::testing::ScopedKeyring keyring;
    clicfg::ScopedConfigPrefix prefix{"/cfg"};
    struct SettingCase {
        std::string key, value;
        bool wantSaved;
    } settings[] = {{"", "", true}, {"tee-enabled", "false", false}, {"tee-limit", "0", false}};
    for (const auto& c : settings) {
        clicfg::testing::FakeEnv env;
        auto mem = fs::NewMemFs();
        auto cfg = clicfg::NewConfig(mem, "dev");
        if (!c.key.empty()) {
            ASSERT_FALSE(cfg->Global->Set(c.key, c.value));
        }
        ClockGuard g(kT);
        auto p = Save(cfg, "docker-list", "boom");
        ASSERT_TRUE(p.ok()) << c.key;
        EXPECT_EQ(*p, c.wantSaved ? kDir + "/2026-01-01T13-04-05Z_docker-list.log" : "") << c.key;
        EXPECT_EQ(names(*mem).size(), c.wantSaved ? 1u : 0u) << c.key;
    }
    EXPECT_EQ(*Save(nullptr, "x", "boom"), "");
}

TEST(TeeSave, ModesOnDisk) {
    char tmpl[] = "/tmp/teesaveXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/vyrna/cli/tee";
    auto p = SaveIn(*fs::OsFs(), dir, 20, "query", "text");
    ASSERT_TRUE(p.ok()) << p.error().Message();
    struct stat st{};
    ASSERT_EQ(stat(p->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_FALSE(fs::OsFs()->RemoveAll(tmpl));
}

}  // namespace
}  // namespace common::tee
