/*
 * Tests that cancellation reaches children and watchers exactly once, and that a child inherits an
 * earlier parent deadline at which a wait ends. Also tests that a cancel from another thread wakes
 * Wait.
 */
#include "platform/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndWatchers) {
    auto [parent, cancel] = WithCancel(Context::Background());
    auto child = WithTimeout(parent, 1h);
    std::atomic<int> fired{0};
    child.ctx.OnCancel([&] { fired++; });
    EXPECT_FALSE(child.ctx.Done());
    cancel();
    EXPECT_TRUE(child.ctx.Err().Is(Canceled()));
    EXPECT_EQ(fired.load(), 1);
    cancel();  // a second cancel is harmless
    EXPECT_EQ(fired.load(), 1);
    // A child of a cancelled context starts cancelled.
    auto late = WithCancel(parent);
    EXPECT_TRUE(late.ctx.Done());
}

TEST(Context, DeadlineEndsWaitAndIsInherited) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
    // The 1h child of a 30ms parent keeps the 30ms deadline, so WaitFor(5s) returns well under 2s.
    auto child = WithTimeout(ctx, 1h);
    ASSERT_TRUE(child.ctx.Deadline().has_value());
    EXPECT_LE(*child.ctx.Deadline(), *ctx.Deadline());
    auto t0 = Clock::now();
    EXPECT_TRUE(child.ctx.WaitFor(5s));
    EXPECT_LT(Clock::now() - t0, 2s);
    // Once the deadline has passed, Err reports DeadlineExceeded although nothing cancelled the
    // child.
    EXPECT_TRUE(child.ctx.Err().Is(DeadlineExceeded()));
    EXPECT_TRUE(SleepContext(ctx, 1s).Is(DeadlineExceeded()));
    cancel();
}

TEST(Context, CancelWakesWaiterOnOtherThread) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        cancel();
    });
    ctx.Wait();
    EXPECT_TRUE(ctx.Done());
    t.join();
    // Background is never done.
    EXPECT_FALSE(Context::Background().Done());
}
