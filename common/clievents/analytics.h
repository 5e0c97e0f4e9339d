// The usage-event service: a bounded queue of events and one worker thread that sends them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/agent/agent.h"
#include "common/clievents/service.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/http.h"
#include "platform/log/log.h"

namespace common::clievents {

class MixpanelClient;

inline constexpr size_t kEventBufferSize = 64;

// Outside effects of the service, replaceable by tests.
std::chrono::system_clock::time_point SystemNow();
platform::Result<std::string> NewInsertIDV6();
platform::Result<std::string> ReadHostMachineID();
inline std::function<std::chrono::system_clock::time_point()> now = SystemNow;
inline std::function<platform::Result<std::string>()> newInsertID = NewInsertIDV6;
inline std::function<platform::Result<std::string>()> readMachineID = ReadHostMachineID;
// Reads one environment variable (for DO_NOT_TRACK).
inline std::function<std::optional<std::string>(const std::string&)> getenv = common::agent::OsGetenv;

// Whether usage events must not be sent: the telemetry setting is off or DO_NOT_TRACK is exactly "1".
bool TelemetryOff(bool telemetrySetting);

class Analytics : public Service {
public:
    struct Config {
        std::string distinctID;
        std::string cliVersion;
        std::string token;
        int64_t startupTime = 0;  // Unix seconds
        std::string appName;
        std::shared_ptr<MixpanelClient> mp;
    };

    Analytics(Config cfg, platform::log::LoggerPtr log);
    ~Analytics() override;  // flushes when nobody did

    void Disable() override;
    void EmitEvent(const std::string& suffix, TrackEvent event) override;
    void Flush() override;

    // The longest Flush waits for the queue to drain; then the send under way is aborted and what is
    // still queued is dropped, so that the program never hangs at exit on a slow endpoint.
    void SetFlushLimit(std::chrono::milliseconds limit) { flushLimit_ = limit; }

private:
    void run();
    platform::Error sendTrackEvent(const std::vector<TrackEvent>& events);
    const std::string& distinctID();

    std::atomic<bool> disabled_{false};
    Config cfg_;
    platform::log::LoggerPtr log_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<TrackEvent> eventCh_;
    bool queueClosed_ = false;
    std::atomic<bool> closed_{false};
    std::atomic<std::chrono::milliseconds> flushLimit_{std::chrono::seconds(5)};
    platform::ContextAndCancel sendCtx_;
    bool workerDone_ = false;
    bool idRead_ = false;
    std::thread worker_;  // the wait group of one; started by the first queued event, under mu_
    std::once_flag joined_;
};

using AnalyticsPtr = std::shared_ptr<Analytics>;

// Builds the service; its worker starts with the first queued event. `mixpanelEndpoint` loses
// trailing "/"; every send is bounded by 2 seconds and goes through `client`.
AnalyticsPtr NewAnalyticsWithClient(const std::string& mixPanelToken, const std::string& mixpanelEndpoint,
                                    platform::http::ClientPtr client, const std::string& appName,
                                    platform::log::LoggerPtr log, const std::string& version);
// The same through an HTTP client with a 10-second time-out.
AnalyticsPtr NewAnalytics(const std::string& mixPanelToken, const std::string& mixpanelEndpoint,
                          const std::string& appName, platform::log::LoggerPtr log, const std::string& version);

}  // namespace common::clievents
