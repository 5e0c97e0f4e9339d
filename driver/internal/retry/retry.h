// When a managed transaction is tried again, how long it waits first, and the error its caller sees.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/log/logger.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace vyrna::internal::retry {

// The driver's clock, replaceable in tests.
inline std::function<platform::Clock::time_point()> Now = [] { return platform::Clock::now(); };
// A uniform number in [0, 1) for the jitter, replaceable in tests.
double DefaultRandom();
inline std::function<double()> Random = DefaultRandom;

// The current retry delay.
struct Throttler {
    std::chrono::nanoseconds Delay{0};
    // 2t - trunc(0.2t) + trunc(0.4t*r): grows by a factor in [1.8, 2.2).
    Throttler Next() const;
};

using SleepFunc = std::function<platform::Error(const platform::Context&, std::chrono::nanoseconds)>;

// What an attempt left behind: no connection, a live one, or one that died.
enum class ConnState { None, Alive, Dead };

// The retry state of one ExecuteRead or ExecuteWrite call.
struct State {
    std::vector<platform::Error> Errs;
    std::chrono::nanoseconds MaxTransactionRetryTime{0};
    std::shared_ptr<log::Logger> Log;
    std::string LogName;
    std::string LogId;
    SleepFunc Sleep;
    Throttler Throttle;
    int MaxDeadConnections = 0;
    std::string DatabaseName;
    bool TelemetrySent = false;

    // Records the failure of one attempt.
    void OnFailure(const platform::Context& ctx, const platform::Error& err, ConnState conn, bool isCommitting);
    // True when an attempt is to be made now (after any wait), false when the policy gives up.
    bool Continue(const platform::Context& ctx);
    // The error the caller sees once Continue said false.
    platform::Error ProduceError() const;

private:
    std::optional<platform::Clock::time_point> start_;
    std::string cause_;
    int deadErrors_ = 0;
    bool skipSleep_ = false;
};

// Whether a failure may succeed on another attempt.
bool IsRetryable(const platform::Error& err);

}  // namespace vyrna::internal::retry
