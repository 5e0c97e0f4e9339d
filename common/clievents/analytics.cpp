/*
 * Queues usage events from any thread and sends them one at a time to Mixpanel from a single
 * worker thread, which the first queued event starts. EmitEvent appends under mu_ to a deque
 * capped at kEventBufferSize and wakes the worker. run pops each event and passes it to
 * sendTrackEvent, which builds the JSON properties and calls the Mixpanel client. Flush closes the
 * queue once and waits up to the flush limit for the worker to drain it; past the limit it cancels
 * the send under way and drops the rest, then joins the worker. The clock, insert ID, machine ID
 * and environment come through replaceable hooks.
 */
#include "common/clievents/analytics.h"

#include <nlohmann/json.hpp>

#include "common/clievents/mixpanel.h"
#include "platform/base/format.h"
#include "platform/fs/fs.h"
#include "platform/machineid/machineid.h"
#include "platform/uuid/uuid.h"

namespace common::clievents {

namespace {

// Chosen at compile time from the target macros and sent as "$os" on every event.
constexpr const char* kOS =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#elif defined(_WIN32)
    "windows";
#else
    "unknown";
#endif

// Sent as "os_arch"; a target not listed here reports "unknown".
constexpr const char* kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#else
    "unknown";
#endif

// duration_cast truncates toward zero, so 1765790007456 ms since the epoch gives 1765790007.
int64_t unixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

platform::json::Value toJSON(const Property::Value& v);

}  // namespace

std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

platform::Result<std::string> NewInsertIDV6() {
    auto u = platform::uuid::NewV6();
    if (!u) return u.error();
    return u->String();
}

platform::Result<std::string> ReadHostMachineID() { return platform::machineid::Read(*platform::fs::OsFs()); }

// Only an exact "1" turns telemetry off through the environment; an unset variable, "", "0" or
// "true" leave the decision to the setting.
bool TelemetryOff(bool telemetrySetting) { return !telemetrySetting || getenv("DO_NOT_TRACK") == "1"; }

// A null logger falls back to the default one. sendCtx_ gives every send one cancellable context,
// so Flush can abort a send that runs too long.
Analytics::Analytics(Config cfg, platform::log::LoggerPtr log)
    : cfg_(std::move(cfg)),
      log_(log ? std::move(log) : platform::log::Default()),
      sendCtx_(platform::WithCancel(platform::Context::Background())) {}

// On a service its owner already flushed, Flush returns at once because workerDone_ is set and the
// join has run; the cancel comes after the worker is gone.
Analytics::~Analytics() {
    Flush();
    sendCtx_.cancel();
}

void Analytics::Disable() { disabled_ = true; }

void Analytics::EmitEvent(const std::string& suffix, TrackEvent event) {
    // Fast path without the lock. The queueClosed_ check below is what guarantees nothing is
    // queued after Flush, since closed_ may flip between the two checks.
    if (disabled_ || closed_) return;
    // The event name is the app name, "_" and the suffix; for example, suffix "QUERY" gives
    // "<appName>_QUERY".
    event.event = cfg_.appName + "_" + suffix;
    std::string name = event.event;
    bool queued = false;
    {
        std::lock_guard lock(mu_);
        // Checked under mu_ because Flush sets it under the same lock, so no event or worker can
        // appear after Flush has decided whether a worker exists.
        if (queueClosed_) return;
        // A full buffer drops the event instead of waiting, so callers never block on a slow
        // endpoint; with 64 events queued, the next one is refused and warned about below.
        if (eventCh_.size() < kEventBufferSize) {
            eventCh_.push_back(std::move(event));
            queued = true;
            // The worker starts with the first event: a service that never queues one (telemetry
            // off) costs no thread.
            if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
        }
    }
    // Notifying and logging happen after the lock is released.
    if (queued) {
        cv_.notify_all();
        log_->Debug("queued analytics event", {{"event", name}});
    } else {
        log_->Warn("analytics buffer full \u2014 dropping event",
                   {{"event", name}, {"buffer_size", static_cast<int64_t>(kEventBufferSize)}});
    }
}

void Analytics::Flush() {
    bool expected = false;
    // Only the first Flush closes the queue; later calls, including the one from the destructor,
    // just wait and join.
    if (closed_.compare_exchange_strong(expected, true)) {
        std::lock_guard lock(mu_);
        queueClosed_ = true;
        // With no worker ever started, nothing would set workerDone_, so it is set here and the
        // wait below returns at once.
        if (!worker_.joinable()) workerDone_ = true;
    }
    cv_.notify_all();
    {
        std::unique_lock lock(mu_);
        // Returns false only when the limit passes with the worker still running. The limit is
        // atomic because SetFlushLimit may run on another thread.
        if (!cv_.wait_for(lock, flushLimit_.load(), [&] { return workerDone_; })) {
            // Past the limit: abort the send under way and give up what is left.
            eventCh_.clear();
            // mu_ is not held while the cancellation runs.
            lock.unlock();
            sendCtx_.cancel();
            lock.lock();
            // Waits without a limit for the worker to finish the aborted send and set workerDone_.
            cv_.wait(lock, [&] { return workerDone_; });
        }
    }
    // call_once lets repeated or concurrent Flush calls join the worker exactly once.
    std::call_once(joined_, [&] {
        if (worker_.joinable()) worker_.join();
    });
}

void Analytics::run() {
    for (;;) {
        TrackEvent ev;
        {
            std::unique_lock lock(mu_);
            // Wakes for a new event or for the close; events already queued are still drained
            // after the close.
            cv_.wait(lock, [&] { return !eventCh_.empty() || queueClosed_; });
            // Only an empty queue ends the loop, so everything queued before the close is sent
            // unless Flush clears it.
            if (eventCh_.empty()) break;
            // The event is moved out under the lock and sent without it, so EmitEvent can keep
            // queueing during a slow send.
            ev = std::move(eventCh_.front());
            eventCh_.pop_front();
        }
        std::string name = ev.event;
        // Each event goes as a batch of one. A failure is only logged at debug level, and the
        // worker moves on.
        if (auto err = sendTrackEvent({std::move(ev)}))
            log_->Debug("error sending analytics event", {{"event", name}, {"error", err}});
    }
    {
        std::lock_guard lock(mu_);
        workerDone_ = true;
    }
    cv_.notify_all();
}

// Called only from sendTrackEvent on the worker thread, so idRead_ and cfg_.distinctID need no
// lock.
const std::string& Analytics::distinctID() {
    // Read on the first send, so that a disabled service never warns about the machine.
    if (!idRead_) {
        // Set before reading, so a failed read is tried and warned about only once. Later sends
        // keep the configured distinctID, which the factories leave empty.
        idRead_ = true;
        auto id = readMachineID();
        if (id) {
            // The raw machine ID is not sent; Protected derives the value from it and the app
            // name.
            cfg_.distinctID = platform::machineid::Protected(*id, cfg_.appName);
        } else {
            log_->Warn("Could not retrieve machine ID for analytics", {{"error", id.error()}});
        }
    }
    return cfg_.distinctID;
}

platform::Error Analytics::sendTrackEvent(const std::vector<TrackEvent>& events) {
    if (events.empty()) return platform::Error();
    const std::string& distinct = distinctID();
    // One timestamp serves both "time" in milliseconds and "uptime" in seconds.
    auto t = now();
    std::string insertID;
    if (auto id = newInsertID()) {
        insertID = *id;
    } else {
        // A failed insert ID does not stop the send; the event goes out with an empty
        // "$insert_id".
        log_->Error("error generating insert ID for analytics", {{"error", id.error()}});
    }
    platform::json::Value base = platform::json::Value::object();
    base["token"] = cfg_.token;
    base["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    base["distinct_id"] = distinct;
    base["$insert_id"] = insertID;
    // For example, a service built at 1765790000123 ms that sends at 1765790007456 ms reports
    // 1765790007 - 1765790000 = 7.
    base["uptime"] = unixSeconds(t) - cfg_.startupTime;
    base["$os"] = kOS;
    base["os_arch"] = kArch;
    // An empty version leaves the key out rather than sending "".
    if (!cfg_.cliVersion.empty()) base["cli_version"] = cfg_.cliVersion;

    std::vector<platform::json::Value> props;
    props.reserve(events.size());
    for (const auto& e : events) {
        platform::json::Value p = base;
        // Event properties are applied after the base ones, so an event key with the same name
        // replaces the base value.
        for (const auto& kv : e.properties) p[kv.key] = toJSON(kv.value);
        props.push_back(cfg_.mp->NewEvent(distinct, p));
    }
    // batch holds pointers into props, which is already filled and lives until Track returns.
    std::vector<MixpanelEvent> batch;
    for (size_t i = 0; i < events.size(); ++i) batch.push_back({events[i].event, &props[i]});
    // The send runs under sendCtx_, so the cancel in Flush aborts it.
    if (auto err = cfg_.mp->Track(sendCtx_.ctx, batch)) return platform::Errorf("mixpanel track error: %w", err);
    log_->Debug("sent event to Mixpanel", {{"event", events.front().event}});
    return platform::Error();
}

namespace {

platform::json::Value toJSON(const Property::Value& v) {
    // Each alternative of the variant becomes a JSON value of its own type.
    return std::visit([](const auto& x) { return platform::json::Value(x); }, v);
}

std::string trimSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

AnalyticsPtr NewAnalyticsWithClient(const std::string& mixPanelToken, const std::string& mixpanelEndpoint,
                                    platform::http::ClientPtr client, const std::string& appName,
                                    platform::log::LoggerPtr log, const std::string& version) {
    // startupTime is read from the now hook here, so a test must replace that hook before building
    // the service.
    Analytics::Config cfg{
        .cliVersion = version,
        .token = mixPanelToken,
        .startupTime = unixSeconds(now()),
        .appName = appName,
        .mp = std::make_shared<MixpanelClient>(mixPanelToken, trimSlashes(mixpanelEndpoint), std::move(client)),
    };
    return std::make_shared<Analytics>(std::move(cfg), std::move(log));
}

AnalyticsPtr NewAnalytics(const std::string& mixPanelToken, const std::string& mixpanelEndpoint,
                          const std::string& appName, platform::log::LoggerPtr log, const std::string& version) {
    auto client = std::make_shared<platform::http::Client>(platform::http::Options{.timeout = std::chrono::seconds(10)});
    return NewAnalyticsWithClient(mixPanelToken, mixpanelEndpoint, std::move(client), appName, std::move(log),
                                  version);
}

}  // namespace common::clievents
