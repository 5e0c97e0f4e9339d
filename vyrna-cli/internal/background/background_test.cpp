#include "vyrna-cli/internal/background/background.h"

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace vyrnacli::internal::background {
namespace {

void waitForTasks() {
    for (int i = 0; i < 500 && Running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Running(), 0);
}

// The command's stream ends with the entry; a task still running must not write into it after that.
TEST(BackgroundOutput, TasksPrintOnlyWhileTheCommandsStreamsLive) {
    auto err = std::make_unique<std::ostringstream>();
    Write(*err, "during\n");
    EXPECT_EQ(err->str(), "during\n");

    CloseOutput();
    std::ostream* target = err.get();
    err.reset();  // the stream is gone, as after the entry's run
    Start([target] { Write(*target, "too late\n"); });
    waitForTasks();
    ReopenOutput();
}

}  // namespace
}  // namespace vyrnacli::internal::background
