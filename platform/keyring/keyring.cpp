/*
 * Wraps libsecret's synchronous password calls. Get, Set and Delete each run their call through
 * bounded, which starts a timer thread that cancels the call's GCancellable once the process-wide
 * limit passes. bounded also turns any GError into an Error naming the operation. Entries are
 * found by the "service" and "username" attributes of one shared schema. A lookup that finds
 * nothing, or a clear that removes nothing, gives ErrNotFound.
 */
#include "platform/keyring/keyring.h"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/base/format.h"

namespace platform::keyring {

namespace {

// Milliseconds, atomic so SetCallTimeout can run alongside calls on other threads; each call reads
// it once when it starts.
std::atomic<int64_t> timeoutMs{5000};

const SecretSchema* schema() {
    // Matched by attributes only, so entries made by other Secret Service tools with the same
    // service and username are found too.
    static const SecretSchema s = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

class NotFoundError : public ErrorBase {
public:
    std::string Text() const override { return "secret not found in keyring"; }
};

// Runs call with a cancellable that is cancelled when the time limit passes.
template <class F>
Error bounded(const char* op, F&& call) {
    GCancellable* cancel = g_cancellable_new();
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    const auto limit = std::chrono::milliseconds(timeoutMs.load());
    std::atomic<bool> timedOut{false};
    std::thread timer([&] {
        std::unique_lock<std::mutex> lock(mu);
        // With the predicate, wait_for returns false only when the limit passed and done is still
        // false, and only then is the call cancelled.
        if (!cv.wait_for(lock, limit, [&] { return done; })) {
            timedOut = true;
            g_cancellable_cancel(cancel);
        }
    });
    GError* gerr = nullptr;
    call(cancel, &gerr);
    {
        std::lock_guard<std::mutex> lock(mu);
        done = true;
    }
    cv.notify_all();
    timer.join();
    g_object_unref(cancel);
    if (!gerr) return {};
    std::string msg = gerr->message ? gerr->message : "unknown failure";
    g_error_free(gerr);
    // If the timer fired, the library's message is replaced by one that names the limit.
    if (timedOut) return Errorf("keyring %s: no answer from the Secret Service within %s", op, FormatDuration(limit));
    return Errorf("keyring %s: %s", op, msg);
}

}  // namespace

const Error& ErrNotFound() {
    static const Error e = MakeError<NotFoundError>();
    return e;
}

// An empty Error is never not-found; otherwise it matches by identity with ErrNotFound or by type.
bool IsNotFound(const Error& e) { return e && (e.Is(ErrNotFound()) || e.As<NotFoundError>() != nullptr); }

std::chrono::milliseconds CallTimeout() { return std::chrono::milliseconds(timeoutMs.load()); }
void SetCallTimeout(std::chrono::milliseconds d) { timeoutMs = d.count(); }

Result<std::string> Get(const std::string& service, const std::string& key) {
    gchar* secret = nullptr;
    Error err = bounded("get", [&](GCancellable* c, GError** e) {
        secret = secret_password_lookup_sync(schema(), c, e, "service", service.c_str(), "username", key.c_str(),
                                             nullptr);
    });
    if (err) {
        // Frees any secret returned alongside the error.
        if (secret) secret_password_free(secret);
        return err;
    }
    // No error and no secret means no entry matched.
    if (!secret) return ErrNotFound();
    std::string out(secret);
    secret_password_free(secret);
    return out;
}

Error Set(const std::string& service, const std::string& key, const std::string& value) {
    const std::string label = Sprintf("Password for '%s' on '%s'", key, service);
    gboolean ok = FALSE;
    Error err = bounded("set", [&](GCancellable* c, GError** e) {
        ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), c, e,
                                        "service", service.c_str(), "username", key.c_str(), nullptr);
    });
    if (err) return err;
    // This catches a store call that reports no error yet returns false.
    if (!ok) return Errorf("keyring set: the Secret Service did not store %s", key);
    return {};
}

Error Delete(const std::string& service, const std::string& key) {
    gboolean removed = FALSE;
    Error err = bounded("delete", [&](GCancellable* c, GError** e) {
        removed = secret_password_clear_sync(schema(), c, e, "service", service.c_str(), "username", key.c_str(),
                                             nullptr);
    });
    if (err) return err;
    // The clear call returns false when no entry matched the attributes.
    if (!removed) return ErrNotFound();
    return {};
}

}  // namespace platform::keyring
