/*
 * Checks that a Logger set to Info drops Debug lines and writes each kept line as the level, the
 * message and key=value pairs. Values that are empty or contain blanks are quoted. It also checks
 * that the default logger hides Debug and shows Warn.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>

namespace platform::log {
namespace {

TEST(Log, LevelsAndAttributes) {
    std::vector<std::string> got;
    Logger l([&](std::string_view s) { got.emplace_back(s); }, Level::Info);
    l.Debug("hidden");
    l.Info("plain");
    l.Warn("buffer full", {{"event", "APP_X"}, {"buffer_size", 64}});
    l.Error("failed", {{"error", NewError("dial tcp: refused")}, {"empty", ""}, {"ok", true}});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "INFO plain\n");
    EXPECT_EQ(got[1], "WARN buffer full event=APP_X buffer_size=64\n");
    EXPECT_EQ(got[2], "ERROR failed error=\"dial tcp: refused\" empty=\"\" ok=true\n");
}

TEST(Log, DefaultHidesDebug) {
    auto d = Default();
    EXPECT_FALSE(d->Enabled(Level::Debug));
    EXPECT_TRUE(d->Enabled(Level::Warn));
}

}  // namespace
}  // namespace platform::log
