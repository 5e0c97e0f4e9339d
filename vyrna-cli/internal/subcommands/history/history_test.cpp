#include "vyrna-cli/internal/subcommands/history/history.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

#include "common/clicfg/clicfg.h"
#include "common/clicfg/testenv_test.h"
#include "platform/cli/command.h"

namespace vyrnacli::internal::subcommands::history {
namespace {

using namespace std::chrono;
namespace testing_env = common::clicfg::testing;

class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs = platform::fs::NewMemFs();
        cfg = common::clicfg::NewConfig(fs, "v1.2.3");
        invokerFn = [] { return std::string("script"); };
        nowFn = [this] { return now; };
        SetProcessArgs({"query", "RETURN 1"});
    }
    void TearDown() override {
        invokerFn = savedInvoker;
        nowFn = savedNow;
        SetProcessArgs({});
    }
    std::string file() {
        auto t = fs->ReadFile(historyPath());
        return t.ok() ? *t : std::string("<missing>");
    }
    void write(const std::string& text) { ASSERT_FALSE(fs->WriteFile(historyPath(), text, 0600)); }
    // Runs `history <args>` on a fresh tree; gives (error, output).
    std::pair<platform::Error, std::string> run(std::vector<std::string> args) {
        auto cmd = NewCmd(cfg);
        std::ostringstream out;
        cmd->SetOut(out);
        cmd->SetErr(out);
        cmd->SetArgs(std::move(args));
        auto err = cmd->Execute();
        return {err, out.str()};
    }

    testing_env::FakeEnv env;
    common::clicfg::ScopedConfigPrefix prefix{testing_env::kRoot};
    platform::fs::FsPtr fs;
    common::clicfg::ConfigPtr cfg;
    system_clock::time_point now = system_clock::time_point(seconds(1765791354)) + nanoseconds(120000000);
    decltype(invokerFn) savedInvoker = invokerFn;
    decltype(nowFn) savedNow = nowFn;
};

TEST_F(HistoryTest, RecordWritesOneLineWithFractionAndLeavesEmptyKeysOut) {
    Record(cfg.get());
    EXPECT_EQ(file(),
              "{\"time\":\"2025-12-15T09:35:54.12Z\",\"command\":\"vyrna-cli query RETURN 1\",\"invoker\":\"script\","
              "\"version\":\"v1.2.3\"}\n");
    auto st = fs->Stat(historyPath());
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->mode, 0600u);
}

TEST_F(HistoryTest, LimitKeepsTheNewestAndDropsBlankLinesButKeepsCorruptOnes) {
    ASSERT_FALSE(cfg->Global->Set("history-limit", "3"));
    write("{\"command\":\"a\"}\n\n   \nnot json\n{\"command\":\"c\"}\n");
    Record(cfg.get());
    std::string f = file();
    EXPECT_EQ(f.find("{\"command\":\"a\"}"), std::string::npos) << f;
    EXPECT_EQ(f.rfind("not json\n{\"command\":\"c\"}\n{\"time\"", 0), 0u) << f;
    auto loaded = Load(cfg.get());
    ASSERT_TRUE(loaded.ok());
    ASSERT_EQ(loaded->size(), 2u);  // the corrupt line is skipped
    EXPECT_EQ((*loaded)[0].Command, "c");
}

// The next file text: blank lines dropped, the oldest lines cut so that the new one makes the limit.
TEST(AppendLine, KeepsTheNewestLinesWithinTheLimit) {
    struct Case {
        std::string text;
        int64_t limit;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"", 3, "N\n"},
        {"a\nb\n", 3, "a\nb\nN\n"},
        {"a\nb\nc\n", 3, "b\nc\nN\n"},
        {"a\nb\nc\nd\ne\n", 2, "e\nN\n"},
        {"a\nb\n", 1, "N\n"},
        {"a\n\n  \t\r\nb\n\n", 10, "a\nb\nN\n"},
        {"a\nb", 10, "a\nb\nN\n"},          // a last line without its line end
        {"\n\n\n", 10, "N\n"},
        {" a \nb\r\n", 10, " a \nb\r\nN\n"},  // lines are kept as they stand
        {"a\n\nb\n\nc\n", 2, "c\nN\n"},    // blank lines do not count towards the limit
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        AppendLine(text, "N", c.limit);
        EXPECT_EQ(text, c.want) << "text " << testing::PrintToString(c.text) << " limit " << c.limit;
    }
}

// Recordings one after another keep every entry in order.
TEST_F(HistoryTest, SuccessiveRecordingsKeepEveryEntryInOrder) {
    for (int i = 0; i < 4; ++i) {
        SetProcessArgs({"call", std::to_string(i)});
        Record(cfg.get());
    }
    auto loaded = Load(cfg.get());
    ASSERT_TRUE(loaded.ok());
    std::vector<std::string> commands;
    for (const auto& e : *loaded) commands.push_back(e.Command);
    EXPECT_EQ(commands, (std::vector<std::string>{"vyrna-cli call 0", "vyrna-cli call 1", "vyrna-cli call 2",
                                                  "vyrna-cli call 3"}));
}

// A file system whose history file is there but refuses to be read.
class UnreadableHistoryFs : public platform::fs::FileSystem {
public:
    explicit UnreadableHistoryFs(platform::fs::FsPtr inner) : inner_(std::move(inner)) {}
    platform::Result<std::unique_ptr<platform::fs::File>> OpenFile(const std::string& path, int flags,
                                                                   uint32_t perm) override {
        if (path == historyPath() && !(flags & platform::fs::kWrite)) return platform::fs::MakePathError("open", path, EACCES);
        return inner_->OpenFile(path, flags, perm);
    }
    platform::Result<platform::fs::FileInfo> Stat(const std::string& p) override { return inner_->Stat(p); }
    platform::Result<platform::fs::FileInfo> Lstat(const std::string& p) override { return inner_->Lstat(p); }
    platform::Error Mkdir(const std::string& p, uint32_t m) override { return inner_->Mkdir(p, m); }
    platform::Error MkdirAll(const std::string& p, uint32_t m) override { return inner_->MkdirAll(p, m); }
    platform::Error Rename(const std::string& a, const std::string& b) override { return inner_->Rename(a, b); }
    platform::Error Remove(const std::string& p) override { return inner_->Remove(p); }
    platform::Error RemoveAll(const std::string& p) override { return inner_->RemoveAll(p); }
    platform::Result<std::vector<platform::fs::FileInfo>> ReadDir(const std::string& p) override {
        return inner_->ReadDir(p);
    }
    platform::Error Chmod(const std::string& p, uint32_t m) override { return inner_->Chmod(p, m); }
    platform::Error SyncDir(const std::string& p) override { return inner_->SyncDir(p); }
    bool IsOS() const override { return false; }

private:
    platform::fs::FsPtr inner_;
};

TEST_F(HistoryTest, AFileThatCannotBeReadIsNotReplaced) {
    write("{\"command\":\"old\"}\n");
    auto unreadable = std::make_shared<UnreadableHistoryFs>(fs);
    auto c = common::clicfg::NewConfig(unreadable, "v1.2.3");
    Record(c.get());
    EXPECT_EQ(file(), "{\"command\":\"old\"}\n");
}

TEST_F(HistoryTest, NothingIsRecordedWhenTurnedOff) {
    for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{{"history-enabled", "false"},
                                                                              {"history-limit", "0"}}) {
        SetUp();
        ASSERT_FALSE(cfg->Global->Set(key, value));
        Record(cfg.get());
        EXPECT_EQ(file(), "<missing>") << key;
    }
}

TEST_F(HistoryTest, CommandLinesAreRedacted) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{}, "vyrna-cli"},
        {{"query", "--password", "hunter22", "RETURN 1"}, "vyrna-cli query --password *** RETURN 1"},
        {{"nimb", "--client-token=abc123secret"}, "vyrna-cli nimb --client-token=***"},
        {{"x", "--db-token", "abc123secret", "--name", "n"}, "vyrna-cli x --db-token *** --name n"},
        {{"query", "--uri", "vyrna://u:pw1234@host"}, "vyrna-cli query --uri vyrna://u:***@host"},
        {{"query", "ALTER USER bob SET PASSWORD 'p4ssw0rd'"}, "vyrna-cli query ALTER USER bob SET PASSWORD '***'"},
        {{"query", "ALTER CURRENT USER SET PASSWORD FROM 'old1' TO \"new2\""},
         "vyrna-cli query ALTER CURRENT USER SET PASSWORD FROM '***' TO '***'"},
        {{"query", "https://alice:s3cr3tpw@example.com/x"}, "vyrna-cli query https://alice:***@example.com/x"},
        // The keyword in any case, and spelt with a letter that folds to an ASCII one (U+017F).
        {{"query", "alter user bob set Password 'p4ssw0rd'"}, "vyrna-cli query alter user bob set Password '***'"},
        {{"query", "ALTER USER b SET PA\u017FSWORD 'p4ssw0rd'"},
         "vyrna-cli query ALTER USER b SET PA\u017FSWORD '***'"},
    };
    for (const auto& c : cases) {
        std::string got = CommandLine(c.args);
        if (c.want.empty()) {
            EXPECT_EQ(got.find("p4ssw0rd"), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, c.want);
        }
    }
}

TEST_F(HistoryTest, ListShowsNewestFirstWithLimits) {
    for (int i = 0; i < 3; ++i) {
        SetProcessArgs({"cmd" + std::to_string(i)});
        now += seconds(1);
        Record(cfg.get());
    }
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {{"list"}, {"cmd2", "cmd1", "cmd0"}},
        {{"list", "--limit", "0"}, {"cmd2", "cmd1", "cmd0"}},
        {{"list", "--limit", "-1"}, {"cmd2", "cmd1", "cmd0"}},
        {{"list", "--limit", "5"}, {"cmd2", "cmd1", "cmd0"}},
        {{"list", "--limit", "2"}, {"cmd2", "cmd1"}},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(cfg->Global->Set("format", "table"));
        auto [err, out] = run(c.args);
        ASSERT_FALSE(err) << err.Message();
        std::string want;
        for (size_t i = 0; i < c.want.size(); ++i) {
            int sec = 55 + 2 - static_cast<int>(i);
            want += "[2025-12-15T09:35:" + std::to_string(sec) + "Z] vyrna-cli " + c.want[i] + " {invoker:script}\n";
        }
        EXPECT_EQ(out, want);
    }
}

TEST_F(HistoryTest, ListJsonShowsWholeSeconds) {
    Record(cfg.get());
    ASSERT_FALSE(cfg->Global->Set("format", "json"));
    auto [err, out] = run({"list"});
    ASSERT_FALSE(err);
    EXPECT_NE(out.find("\"time\": \"2025-12-15T09:35:54Z\""), std::string::npos) << out;
    EXPECT_EQ(out.find("workspace"), std::string::npos);
    EXPECT_NE(file().find("09:35:54.12Z"), std::string::npos);
}

TEST_F(HistoryTest, EmptyOrMissingFileListsNothing) {
    ASSERT_FALSE(cfg->Global->Set("format", "table"));
    auto [err, out] = run({"list"});
    EXPECT_FALSE(err);
    EXPECT_EQ(out, "");
}

TEST_F(HistoryTest, HumanLineCarriesWorkspaceAndCredential) {
    Entry e{system_clock::time_point(seconds(0)), 7200, "vyrna-cli x", "agent", "v1", "ws", "prod"};
    EXPECT_EQ(HumanLine(e), "[1970-01-01T02:00:00+02:00] vyrna-cli x {invoker:agent, workspace:ws, credential:prod}");
}

TEST_F(HistoryTest, ClearNeedsForceAndLeavesAnEmptyFile) {
    Record(cfg.get());
    auto [err, out] = run({"clear"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "refusing to clear history without confirmation; re-run with --force");
    EXPECT_NE(file(), "");
    auto [err2, out2] = run({"clear", "--force"});
    ASSERT_FALSE(err2) << err2.Message();
    EXPECT_EQ(out2, "History cleared.\n");
    EXPECT_EQ(file(), "");
}

}  // namespace
}  // namespace vyrnacli::internal::subcommands::history
