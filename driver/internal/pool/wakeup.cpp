/*
 * Implements a one-shot signal: Fire sets a flag under the mutex and wakes every waiter, and Wait
 * blocks until the flag is set, the context is cancelled, or its deadline passes, returning
 * whether the flag was set.
 */
#include "driver/internal/pool/wakeup.h"

#include <atomic>

namespace vyrna::internal::pool {

void Wakeup::Fire() {
    {
        std::lock_guard l(mu_);
        fired_ = true;
    }
    cv_.notify_all();
}

bool Wakeup::Fired() const {
    std::lock_guard l(mu_);
    return fired_;
}

bool Wakeup::Wait(const platform::Context& ctx) {
    // The cancel watcher may run after this wait returned, so it keeps the signal alive itself.
    auto self = shared_from_this();
    auto canceled = std::make_shared<std::atomic<bool>>(false);
    uint64_t id = ctx.OnCancel([self, canceled] {
        {
            std::lock_guard l(self->mu_);
            // Setting the flag while holding mu_ keeps the waiter from checking it and then
            // missing the notify.
            canceled->store(true);
        }
        self->cv_.notify_all();
    });
    auto deadline = ctx.Deadline();
    bool fired;
    {
        std::unique_lock l(mu_);
        while (!fired_ && !canceled->load() && !(deadline && platform::Clock::now() >= *deadline)) {
            if (deadline)
                cv_.wait_until(l, *deadline);
            else
                cv_.wait(l);
        }
        fired = fired_;
    }
    ctx.Unwatch(id);
    return fired;
}

}  // namespace vyrna::internal::pool
