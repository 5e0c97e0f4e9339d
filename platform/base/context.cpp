/*
 * Contexts share State objects. A child takes the earlier of its parent's deadline and its own,
 * and registers a weak pointer in its parent's children, so cancelling the parent cascades down.
 * Cancellation is recorded once under the mutex, then waiters are woken, watchers run and children
 * are cancelled outside the lock. A passed deadline is never recorded as cancellation; Err and the
 * waits compare it with the clock each time. So a context whose deadline passed reports
 * DeadlineExceeded while its watchers have not run. Background is a single shared State that takes
 * no watchers or children.
 */
#include "platform/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace platform {

const Error& Canceled() {
    static const Error e = NewError("context canceled");
    return e;
}

const Error& DeadlineExceeded() {
    static const Error e = NewError("context deadline exceeded");
    return e;
}

struct Context::State {
    std::mutex mu;
    std::condition_variable cv;
    bool canceled = false;
    Error err;  // set once on cancel
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<State> parent;
    std::vector<std::weak_ptr<State>> children;
    std::map<uint64_t, std::function<void()>> watchers;
    uint64_t nextId = 1;
    bool background = false;

    // Only the first call has an effect. Children and watchers are swapped out under the lock and
    // run after it is released, so each watcher runs at most once, and a watcher calling back into
    // this context does not block on mu. The cascade to children runs on the cancelling thread.
    void cancel(const Error& why) {
        std::vector<std::weak_ptr<State>> kids;
        std::map<uint64_t, std::function<void()>> ws;
        {
            std::lock_guard<std::mutex> l(mu);
            if (canceled) return;
            canceled = true;
            err = why;
            kids.swap(children);
            ws.swap(watchers);
        }
        cv.notify_all();
        for (auto& w : ws) w.second();
        // Children already destroyed are skipped, and a child already cancelled returns at its own
        // check.
        for (auto& k : kids)
            if (auto s = k.lock()) s->cancel(why);
    }
};

Context Context::Background() {
    static std::shared_ptr<State> bg = [] {
        auto s = std::make_shared<State>();
        s->background = true;
        return s;
    }();
    return Context(bg);
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::Done() const { return static_cast<bool>(Err()); }

// An explicit cancel takes priority over a passed deadline.
Error Context::Err() const {
    {
        std::lock_guard<std::mutex> l(s_->mu);
        if (s_->canceled) return s_->err;
    }
    // The deadline is read without the lock. It is only set in makeChild, before the context is
    // returned.
    if (s_->deadline && Clock::now() >= *s_->deadline) return DeadlineExceeded();
    return Error();
}

// Sleeps until t or the deadline, whichever comes first. Returns true when cancelled or when the
// deadline has passed, and false when t came first. For example, t = now+5s with the deadline 30ms
// away wakes after about 30ms and returns true.
bool Context::WaitUntil(Clock::time_point t) const {
    std::unique_lock<std::mutex> l(s_->mu);
    auto until = t;
    if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
    s_->cv.wait_until(l, until, [&] { return s_->canceled; });
    if (s_->canceled) return true;
    return s_->deadline && Clock::now() >= *s_->deadline;
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

void Context::Wait() const {
    std::unique_lock<std::mutex> l(s_->mu);
    if (s_->deadline) {
        auto dl = *s_->deadline;
        // With a deadline, Wait returns once the deadline passes even though nothing cancelled the
        // context.
        s_->cv.wait_until(l, dl, [&] { return s_->canceled; });
    } else {
        s_->cv.wait(l, [&] { return s_->canceled; });
    }
}

// Returns 0 both when fn ran at once and on Background, where fn is dropped. Ids start at 1, so
// Unwatch(0) erases nothing.
uint64_t Context::OnCancel(std::function<void()> fn) const {
    std::unique_lock<std::mutex> l(s_->mu);
    if (s_->canceled) {
        l.unlock();
        fn();
        return 0;
    }
    if (s_->background) return 0;  // never cancelled
    uint64_t id = s_->nextId++;
    s_->watchers.emplace(id, std::move(fn));
    return id;
}

void Context::Unwatch(uint64_t id) const {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->watchers.erase(id);
}

namespace {
ContextAndCancel makeChild(const Context& parent, std::optional<Clock::time_point> deadline) {
    auto s = std::make_shared<Context::State>();
    auto p = parent.state();
    s->deadline = p->deadline;
    // For example, if the parent's deadline is 30ms away and 1h is asked for, the child keeps the
    // 30ms deadline.
    if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
    bool parentCanceled = false;
    Error perr;
    {
        std::lock_guard<std::mutex> l(p->mu);
        if (p->canceled) {
            parentCanceled = true;
            perr = p->err;
        } else if (!p->background) {
            // Drop children that are gone so a long-lived parent does not grow without bound.
            auto& ch = p->children;
            // Expired entries are pruned only once the list exceeds 32, so each child creation
            // does not have to scan the whole list.
            if (ch.size() > 32) {
                std::vector<std::weak_ptr<Context::State>> kept;
                for (auto& w : ch)
                    if (!w.expired()) kept.push_back(w);
                ch.swap(kept);
            }
            ch.push_back(s);
            // The child holds a strong pointer to its parent's State, while the parent holds only
            // weak pointers to its children.
            s->parent = p;
        }
    }
    // This runs outside the parent's lock with the parent's error, so a child of a cancelled
    // parent starts done.
    if (parentCanceled) s->cancel(perr);
    std::weak_ptr<Context::State> weak = s;
    // The cancel function holds only a weak pointer, so calling it after the context's State is
    // gone does nothing.
    CancelFunc cancel = [weak] {
        if (auto st = weak.lock()) st->cancel(Canceled());
    };
    return {Context(s), cancel};
}
}  // namespace

ContextAndCancel WithCancel(const Context& parent) { return makeChild(parent, std::nullopt); }

ContextAndCancel WithDeadline(const Context& parent, Clock::time_point deadline) {
    return makeChild(parent, deadline);
}

ContextAndCancel WithTimeout(const Context& parent, Clock::duration timeout) {
    return makeChild(parent, Clock::now() + timeout);
}

// Returns no error when d elapses first.
Error SleepContext(const Context& ctx, Clock::duration d) {
    if (ctx.WaitFor(d)) return ctx.Err();
    return Error();
}

}  // namespace platform
