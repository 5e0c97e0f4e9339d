/*
 * Tests the stderr logger through a capturing writer instead of standard error. The tests cover
 * level filtering, the exact line layout, masking of registered secrets, and that concurrent calls
 * each produce one whole line.
 */
#include "vyrna-cli/internal/dbconn/stderrlogger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/redact/redact.h"

namespace vyrnacli::internal::dbconn {
namespace {

// The mutex is needed because the concurrency test calls the writer from four threads at once.
struct Capture {
    std::mutex mu;
    std::vector<std::string> lines;
    LineWriter writer() {
        return [this](std::string_view l) {
            std::lock_guard<std::mutex> g(mu);
            lines.emplace_back(l);
        };
    }
};

// Makes one call at each level from 1 (error) to 4 (debug), so a logger at level N should capture
// exactly N lines.
void logAll(vyrna::log::Logger& l) {
    l.Error("driver", "1", platform::NewError("boom"));
    l.Warnf("pool", "7", "server %s penalised %d times", {"a:7687", 3});
    l.Infof("router", "2", "refreshed", {});
    l.Debugf("session", "3", "begin %q", {"db"});
}

TEST(StderrLogger, Levels) {
    struct Case {
        int level;
        size_t lines;
    };
    // Levels 0 and -1 must suppress everything, not just the debug lines.
    for (auto c : {Case{4, 4}, Case{3, 3}, Case{2, 2}, Case{1, 1}, Case{0, 0}, Case{-1, 0}}) {
        SCOPED_TRACE(c.level);
        Capture cap;
        stderrLoggerImpl l(cap.writer(), c.level);
        logAll(l);
        EXPECT_EQ(cap.lines.size(), c.lines);
    }
}

TEST(StderrLogger, LineFormat) {
    Capture cap;
    stderrLoggerImpl l(cap.writer(), 4);
    logAll(l);
    ASSERT_EQ(cap.lines.size(), 4u);
    const std::string ts = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";
    // Fields are separated by two spaces, and the padded WARN and INFO labels add one more space
    // before them.
    const std::string want[] = {
        ts + R"(  ERROR  \[driver 1\] boom\n)",
        ts + R"(   WARN  \[pool 7\] server a:7687 penalised 3 times\n)",
        ts + R"(   INFO  \[router 2\] refreshed\n)",
        ts + R"(  DEBUG  \[session 3\] begin "db"\n)",
    };
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(std::regex_match(cap.lines[i], std::regex(want[i]))) << cap.lines[i];
    }
}

TEST(StderrLogger, SecretsMasked) {
    // The secret is registered in the shared redaction registry, which stays set after this test
    // ends.
    common::redact::RegisterSecretValue("s3cr3t-pass");
    Capture cap;
    stderrLoggerImpl l(cap.writer(), 4);
    l.Debugf("pool", "1", "dial vyrna://user:%s@host:7687", {"s3cr3t-pass"});
    l.Error("driver", "2", platform::NewError("auth with s3cr3t-pass failed"));
    ASSERT_EQ(cap.lines.size(), 2u);
    for (const auto& line : cap.lines) {
        EXPECT_EQ(line.find("s3cr3t-pass"), std::string::npos) << line;
        // Masked text is expected to show "***" in place of the secret.
        EXPECT_NE(line.find("***"), std::string::npos) << line;
        EXPECT_EQ(line.back(), '\n');
    }
}

TEST(StderrLogger, ConcurrentCallsGiveWholeLines) {
    Capture cap;
    stderrLoggerImpl l(cap.writer(), 4);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&l, t] {
            for (int i = 0; i < 50; ++i) l.Infof("pool", std::to_string(t), "n=%d", {i});
        });
    for (auto& t : ts) t.join();
    // 4 threads times 50 calls each gives 200 lines.
    ASSERT_EQ(cap.lines.size(), 200u);
    // Exactly one newline per captured line shows that no two calls were merged or split.
    for (const auto& line : cap.lines) EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

}  // namespace
}  // namespace vyrnacli::internal::dbconn
