// A one-shot wake-up signal that a waiter can also give up on when its context ends.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/base/context.h"

namespace vyrna::internal::pool {

class Wakeup : public std::enable_shared_from_this<Wakeup> {
public:
    static std::shared_ptr<Wakeup> New() { return std::shared_ptr<Wakeup>(new Wakeup()); }

    // Fires the signal for good; never blocks.
    void Fire();
    bool Fired() const;
    // Waits for the signal or the end of the context; true when the signal fired.
    bool Wait(const platform::Context& ctx);

private:
    Wakeup() = default;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool fired_ = false;
};

}  // namespace vyrna::internal::pool
