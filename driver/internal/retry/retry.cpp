/*
 * Decides whether a managed transaction is tried again. OnFailure records each failed attempt.
 * Continue then checks the context and the last error, and then does one of three things: it
 * retries at once after a dead connection, it sleeps a jittered doubling delay, or it gives up.
 * Giving up folds all recorded errors into one TransactionExecutionLimit, which ProduceError hands
 * back.
 */
#include "driver/internal/retry/retry.h"

#include <mutex>
#include <random>

#include "driver/db/errors.h"
#include "driver/internal/errorutil/errors.h"
#include "platform/base/format.h"

namespace vyrna::internal::retry {

using errorutil::CommitFailedDeadError;
using errorutil::ConnectivityError;

double DefaultRandom() {
    // All callers share the generator, so the mutex serializes its use.
    static std::mutex mu;
    static std::mt19937_64 gen{std::random_device{}()};
    std::lock_guard lock(mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

Throttler Throttler::Next() const {
    const double t = static_cast<double>(Delay.count());
    double r = Random();
    // A value outside [0, 1) from a replaced Random is treated as 0.
    if (r < 0 || r >= 1) r = 0;
    // Example: Delay 1 s and r 0.5 give 2000 - 200 + 200 = 2000 ms.
    const int64_t next = 2 * Delay.count() - static_cast<int64_t>(0.2 * t) + static_cast<int64_t>(0.4 * t * r);
    return Throttler{std::chrono::nanoseconds(next)};
}

void State::OnFailure(const platform::Context&, const platform::Error& err, ConnState conn, bool isCommitting) {
    if (conn == ConnState::Dead) {
        // A dead connection during commit is wrapped in CommitFailedDeadError, which IsRetryable
        // rejects once it sits inside a ConnectivityError.
        Errs.push_back(isCommitting ? platform::MakeError<CommitFailedDeadError>(err) : err);
        deadErrors_++;
        skipSleep_ = true;
        return;
    }
    Errs.push_back(err);
    skipSleep_ = false;
}

bool State::Continue(const platform::Context& ctx) {
    if (!start_) start_ = Now();
    if (ctx.Done()) {
        Errs.push_back(ctx.Err());
        return false;
    }
    if (Errs.empty()) return true;
    // Only the last error decides. It is passed through WrapError first, so lower-level errors are
    // judged in their wrapped form.
    if (!IsRetryable(errorutil::WrapError(Errs.back()))) return false;

    std::string cause;
    // The time limit is checked before the dead-connection count, so the cause names the first
    // limit reached in that order.
    if (Now() - *start_ > MaxTransactionRetryTime) {
        cause = platform::Sprintf("timeout (exceeded max retry time: %s)", MaxTransactionRetryTime);
    } else if (deadErrors_ > MaxDeadConnections) {
        cause = platform::Sprintf("too many failed connection attempts (allowed max %d)", MaxDeadConnections);
    } else if (skipSleep_) {
        if (Log) Log->Debugf(LogName, LogId, "Retrying transaction (%s): %s", {cause_, Errs.back()});
        return true;
    } else {
        Throttle = Throttle.Next();
        if (Log) Log->Debugf(LogName, LogId, "Retrying transaction (%s): %s [after %s]", {cause_, Errs.back(), Throttle.Delay});
        platform::Error slept = Sleep ? Sleep(ctx, Throttle.Delay) : platform::SleepContext(ctx, Throttle.Delay);
        // A sleep ended by the context makes the context's error message the cause, such as
        // context deadline exceeded.
        if (!slept) return true;
        cause = slept.Message();
    }
    std::vector<platform::Error> all = std::move(Errs);
    Errs = {platform::MakeError<errorutil::TransactionExecutionLimit>(cause, std::move(all))};
    return false;
}

platform::Error State::ProduceError() const {
    if (Errs.empty()) return nullptr;
    const platform::Error& last = Errs.back();
    if (dynamic_cast<errorutil::TransactionExecutionLimit*>(last.get())) return last;
    return errorutil::WrapError(last);
}

bool IsRetryable(const platform::Error& err) {
    if (!err) return false;
    if (auto* ce = dynamic_cast<ConnectivityError*>(err.get())) {
        auto* inner = ce->Inner.get();
        return !dynamic_cast<CommitFailedDeadError*>(inner) && !dynamic_cast<errorutil::PoolTimeout*>(inner);
    }
    if (auto* ve = err.As<db::VyrnaError>()) return ve->IsRetriable();
    return false;
}

}  // namespace vyrna::internal::retry
