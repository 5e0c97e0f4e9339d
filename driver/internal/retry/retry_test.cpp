/*
 * Tests the retry policy with a fake clock that moves only when the state sleeps, and with the
 * jitter fixed at 0.5 so each delay is exactly double the last. FakeTime swaps the global Now and
 * Random hooks and restores them on destruction. RunAll loops on Continue the way a caller would,
 * recording a failure each round and when each attempt started. The cases cover the delay formula,
 * failures that stop at once, an ended context, the time and dead-connection limits, a retry that
 * succeeds, a real deadline during the wait, and which errors are retryable.
 */
#include "driver/internal/retry/retry.h"

#include <gtest/gtest.h>

#include "driver/db/errors.h"
#include "driver/internal/errorutil/errors.h"

namespace vyrna::internal::retry {
namespace {

using namespace std::chrono_literals;
using errorutil::ConnectivityError;

platform::Error ServerFailure(const std::string& code) {
    auto e = std::make_shared<db::VyrnaError>();
    e->Code = code;
    e->Msg = "boom";
    return platform::Error(e);
}

// A fake clock moved only by the state's sleeps, and a fixed jitter.
struct FakeTime {
    platform::Clock::time_point now = platform::Clock::time_point{} + 1000h;
    std::vector<std::chrono::nanoseconds> sleeps;
    // The previous hooks are saved at construction and put back in the destructor, so one test's
    // fake clock does not leak into the next.
    decltype(Now) savedNow = Now;
    decltype(Random) savedRandom = Random;
    FakeTime() {
        Now = [this] { return now; };
        Random = [] { return 0.5; };
    }
    ~FakeTime() {
        Now = savedNow;
        Random = savedRandom;
    }
    State NewState(std::chrono::nanoseconds max, int maxDead = 100) {
        State s;
        s.MaxTransactionRetryTime = max;
        s.LogName = "session";
        // The sleep records the delay and advances the fake clock by it, returning no error.
        s.Sleep = [this](const platform::Context&, std::chrono::nanoseconds d) {
            sleeps.push_back(d);
            now += d;
            return platform::Error();
        };
        // Starting at 1 s with r = 0.5, the first wait is 2 s.
        s.Throttle = Throttler{1s};
        s.MaxDeadConnections = maxDead;
        return s;
    }
};

// Runs attempts until the state gives up; each attempt fails with fail(attempt) at the moment shown.
int RunAll(State& s, const platform::Context& ctx, FakeTime& t, std::vector<std::chrono::nanoseconds>* starts,
           const std::function<void(State&, int)>& fail) {
    int attempts = 0;
    auto origin = t.now;
    while (s.Continue(ctx)) {
        // Start times are measured from the clock's value before the first Continue call.
        if (starts) starts->push_back(t.now - origin);
        fail(s, attempts++);
    }
    return attempts;
}

TEST(RetryTest, NextDelayStaysWithinJitterBounds) {
    FakeTime t;
    struct Case {
        double r;
        std::chrono::nanoseconds from, want;
    } cases[] = {
        {0.0, 1s, 1800ms},
        {0.5, 1s, 2s},
        {0.999999, 1s, std::chrono::nanoseconds(2199999600)},
        {0.0, 1800ms, 3240ms},
        {0.0, std::chrono::nanoseconds(7), std::chrono::nanoseconds(13)},  // 14 - trunc(1.4) + trunc(0)
    };
    // With r = 0.999999 from 1 s: 2000000000 - 200000000 + 399999600 = 2199999600 ns, just under
    // the 2.2 factor.
    for (const auto& c : cases) {
        Random = [r = c.r] { return r; };
        EXPECT_EQ(Throttler{c.from}.Next().Delay, c.want) << c.r << " from " << c.from.count();
    }
}

TEST(RetryTest, FailuresThatEndRetriesAtOnce) {
    struct Case {
        std::string name;
        platform::Error err;
        ConnState conn;
        bool committing;
        std::string want;
    } cases[] = {
        {"client error", ServerFailure("Tavo.ClientError.Statement.SyntaxError"), ConnState::Alive, false,
         "VyrnaError: Tavo.ClientError.Statement.SyntaxError (boom)"},
        {"pool time-out", platform::MakeError<errorutil::PoolTimeout>(platform::DeadlineExceeded(), std::vector<std::string>{"a:1"}),
         ConnState::None, false, "ConnectivityError: Timeout while waiting for connection to any of [[a:1]]: context deadline exceeded"},
        {"commit on dead connection", errorutil::EndOfStream(), ConnState::Dead, true,
         "ConnectivityError: Connection lost during commit: EOF"},
        {"usage error", platform::MakeError<errorutil::UsageError>("bad"), ConnState::None, false, "bad"},
    };
    for (const auto& c : cases) {
        FakeTime t;
        State s = t.NewState(30s);
        // Each of these stops after the first attempt with no sleep, and ProduceError gives the
        // wrapped form. The usage error's message comes through unchanged.
        int attempts = RunAll(s, platform::Context::Background(), t, nullptr,
                              [&](State& st, int) { st.OnFailure(platform::Context::Background(), c.err, c.conn, c.committing); });
        EXPECT_EQ(attempts, 1) << c.name;
        EXPECT_EQ(s.ProduceError().Message(), c.want) << c.name;
        EXPECT_TRUE(t.sleeps.empty()) << c.name;
    }
}

TEST(RetryTest, EndedContextMakesNoAttempt) {
    FakeTime t;
    State s = t.NewState(30s);
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    cancel();
    // The cancelled context is checked before any attempt, and its error becomes the result.
    EXPECT_FALSE(s.Continue(ctx));
    EXPECT_TRUE(s.ProduceError().Is(platform::Canceled()));
}

TEST(RetryTest, TransientFailuresBackOffUntilTheRetryTimeIsSpent) {
    FakeTime t;
    State s = t.NewState(10s);
    std::vector<std::chrono::nanoseconds> starts;
    int attempts = RunAll(s, platform::Context::Background(), t, &starts, [](State& st, int) {
        st.OnFailure(platform::Context::Background(), ServerFailure("Tavo.TransientError.General.Busy"), ConnState::Alive, false);
    });
    // The delays are 2, 4 and 8 s, so attempts start at 0, 2, 6 and 14 s. At 14 s the 10 s limit
    // is exceeded, and the fourth failure ends the run.
    EXPECT_EQ(attempts, 4);
    EXPECT_EQ(starts, (std::vector<std::chrono::nanoseconds>{0s, 2s, 6s, 14s}));
    auto err = s.ProduceError();
    auto* limit = err.As<errorutil::TransactionExecutionLimit>();
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->Errors.size(), 4u);
    EXPECT_EQ(err.Message(),
              "TransactionExecutionLimit: timeout (exceeded max retry time: 10s) after 4 attempts, last error: "
              "VyrnaError: Tavo.TransientError.General.Busy (boom)");
}

TEST(RetryTest, DeadConnectionsRetryWithoutWaitingUpToTheAllowance) {
    FakeTime t;
    State s = t.NewState(30s, 3);
    int attempts = RunAll(s, platform::Context::Background(), t, nullptr, [](State& st, int) {
        st.OnFailure(platform::Context::Background(), errorutil::EndOfStream(), ConnState::Dead, false);
    });
    // Each dead failure adds one to the count. Continue gives up only when the count exceeds 3, so
    // the fourth failure ends it, with no sleeps.
    EXPECT_EQ(attempts, 4);
    EXPECT_TRUE(t.sleeps.empty());
    EXPECT_EQ(s.ProduceError().Message(),
              "TransactionExecutionLimit: too many failed connection attempts (allowed max 3) after 4 attempts, last error: EOF");
}

TEST(RetryTest, LeaderSwitchIsRetriedThenSucceeds) {
    FakeTime t;
    State s = t.NewState(30s);
    int attempts = 0;
    while (s.Continue(platform::Context::Background())) {
        // Breaking out after the third Continue stands for a successful attempt. Only two failures
        // are recorded, with sleeps of 2 s and 4 s.
        if (++attempts == 3) break;  // the third attempt succeeds
        s.OnFailure(platform::Context::Background(), ServerFailure("Tavo.ClientError.Cluster.NotALeader"), ConnState::Alive, false);
    }
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(t.sleeps, (std::vector<std::chrono::nanoseconds>{2s, 4s}));
}

TEST(RetryTest, WaitEndsWithTheContext) {
    State s;
    s.MaxTransactionRetryTime = 1h;
    // With Sleep unset, Continue uses platform::SleepContext. The one-hour delay is far longer
    // than the 50 ms timeout, so the real sleep is ended by the context.
    s.Throttle = Throttler{1h};
    s.MaxDeadConnections = 100;
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 50ms);
    ASSERT_TRUE(s.Continue(ctx));
    s.OnFailure(ctx, ServerFailure("Tavo.TransientError.General.Busy"), ConnState::Alive, false);
    auto begin = platform::Clock::now();
    EXPECT_FALSE(s.Continue(ctx));
    EXPECT_LT(platform::Clock::now() - begin, 10s);
    EXPECT_EQ(s.ProduceError().Message(),
              "TransactionExecutionLimit: context deadline exceeded after 1 attempts, last error: "
              "VyrnaError: Tavo.TransientError.General.Busy (boom)");
    cancel();
}

TEST(RetryTest, WhichFailuresAreRetryable) {
    struct Case {
        platform::Error err;
        bool want;
    } cases[] = {
        {platform::MakeError<ConnectivityError>(errorutil::EndOfStream()), true},
        {platform::MakeError<ConnectivityError>(platform::MakeError<errorutil::PoolFull>(std::vector<std::string>{})), true},
        {platform::MakeError<ConnectivityError>(platform::MakeError<errorutil::CommitFailedDeadError>(errorutil::EndOfStream())), false},
        {platform::WrapError("wrapped", ServerFailure("Tavo.TransientError.General.Busy")), true},
        {ServerFailure("Tavo.TransientError.Transaction.Terminated"), false},
        {ServerFailure("Tavo.ClientError.Security.AuthorizationExpired"), true},
        {platform::NewError("plain"), false},
        {nullptr, false},
    };
    // A ConnectivityError is retryable unless it wraps a dead-commit or pool time-out error.
    // Server errors follow VyrnaError::IsRetriable, also when found through a wrapper. A plain or
    // null error is not retryable.
    for (const auto& c : cases) EXPECT_EQ(IsRetryable(c.err), c.want) << c.err.Message();
}

}  // namespace
}  // namespace vyrna::internal::retry
