// A deadline and a cancellation shared by a tree of operations: a child ends with its parent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/base/error.h"

namespace platform {

using Clock = std::chrono::steady_clock;

// The two ways a context ends.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

class Context {
public:
    // A context that never ends.
    static Context Background();

    std::optional<Clock::time_point> Deadline() const;
    // Whether it was cancelled or its deadline passed.
    bool Done() const;
    // Canceled(), DeadlineExceeded() or no error.
    Error Err() const;
    // Blocks until the context ends or `d` passes; true when it ended.
    bool WaitFor(Clock::duration d) const;
    bool WaitUntil(Clock::time_point t) const;
    // Blocks until the context ends (forever for Background).
    void Wait() const;
    // Runs fn (once, on the cancelling thread) when the context is cancelled, not when the deadline
    // passes; runs it at once when already cancelled. Returns an id for Unwatch.
    uint64_t OnCancel(std::function<void()> fn) const;
    void Unwatch(uint64_t id) const;

    struct State;
    explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
    const std::shared_ptr<State>& state() const { return s_; }

private:
    std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;

struct ContextAndCancel {
    Context ctx;
    CancelFunc cancel;
};

ContextAndCancel WithCancel(const Context& parent);
ContextAndCancel WithDeadline(const Context& parent, Clock::time_point deadline);
ContextAndCancel WithTimeout(const Context& parent, Clock::duration timeout);

// Sleeps for d or until ctx ends; returns ctx.Err() when it ended first.
Error SleepContext(const Context& ctx, Clock::duration d);

}  // namespace platform
