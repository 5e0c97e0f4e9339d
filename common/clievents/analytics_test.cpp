/*
 * Tests the analytics service end to end against a local HTTP server that records each track
 * request. Fakes swaps the clock, insert ID, machine ID, invoker and environment hooks for one
 * test and then restores them. Ingest plays the endpoint and can hold or slow its answers. Each
 * test drives the service through Emit or EmitEvent, calls Flush, and checks the recorded bodies
 * and captured log lines. Fakes is declared before the service, so the hooks are set when the
 * factory reads the clock and stay set until the service's destructor has flushed.
 */
#include "common/clievents/analytics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>

#include "buildinfo.h"
#include "common/clievents/emit.h"
#include "platform/http/testserver.h"

namespace common::clievents {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kMachine = "4e1d0c9a8b7f6e5d4c3b2a1908f7e6d5";
// HMAC-SHA256 keyed with kMachine over "VYRNA-CLI".
constexpr const char* kDistinct = "bcfb04c4aba61e844c78249ca226d15cfc3a84b2d597e29cc5f442fd3a74321e";

// Fixed clock, insert identifiers, machine identifier, invoker and environment for one test.
class Fakes {
public:
    // The current hooks are saved in the initializer list before the body replaces them.
    Fakes()
        : now_(now), id_(newInsertID), machine_(readMachineID), invoker_(invokerFn), env_(getenv) {
        // Reads clockMs on every call, so a test can move time between building the service and
        // sending.
        now = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(clockMs.load())); };
        newInsertID = [this]() -> platform::Result<std::string> {
            if (failInsertID) return platform::NewError("no entropy");
            // IDs count up from 1; the first call gives "1f0d9a2e-0000-6000-8000-000000000001".
            return "1f0d9a2e-0000-6000-8000-" + std::string(11, '0') + std::to_string(++ids);
        };
        readMachineID = [this]() -> platform::Result<std::string> {
            // An empty machineID makes every read fail with a fixed error, which the service logs
            // as a warning.
            if (machineID.empty()) return platform::NewError("open /etc/machine-id: no such file or directory");
            return machineID;
        };
        invokerFn = [] { return std::string("script"); };
        // Only DO_NOT_TRACK is answered; every other variable reads as unset.
        getenv = [this](const std::string& k) -> std::optional<std::string> {
            if (k == "DO_NOT_TRACK" && doNotTrack) return *doNotTrack;
            return std::nullopt;
        };
    }
    // Puts the saved hooks back so later tests see the real ones.
    ~Fakes() {
        now = now_;
        newInsertID = id_;
        readMachineID = machine_;
        invokerFn = invoker_;
        getenv = env_;
    }

    // The factory takes its start-up time, 1765790000 s, from this value.
    std::atomic<int64_t> clockMs{1765790000123};
    std::atomic<int> ids{0};
    std::atomic<bool> failInsertID{false};
    std::string machineID = kMachine;
    std::optional<std::string> doNotTrack;

private:
    decltype(now) now_;
    decltype(newInsertID) id_;
    decltype(readMachineID) machine_;
    decltype(invokerFn) invoker_;
    decltype(getenv) env_;
};

// Counts this process's threads through /proc, so it works only on Linux.
size_t threadCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The fake ingestion endpoint: records every request; can hold requests until released.
class Ingest {
public:
    Ingest() {
        // Records the body, the "verbose" query parameter and the Content-Type of each request,
        // then blocks while hold is set.
        ts.srv.Post("/track", [this](const httplib::Request& r, httplib::Response& w) {
            std::unique_lock lock(mu);
            bodies.push_back(r.body);
            queries.push_back(r.get_param_value("verbose"));
            types.push_back(r.get_header_value("Content-Type"));
            // Wakes WaitFor as soon as the request is recorded, before any hold or delay.
            cv.notify_all();
            cv.wait(lock, [&] { return !hold; });
            // delay and answer are copied under the lock and the sleep runs without it, so Release
            // and other requests are not blocked meanwhile.
            auto d = delay;
            std::string a = answer;
            lock.unlock();
            std::this_thread::sleep_for(d);
            w.set_content(a, "application/json");
        });
    }
    // Releasing on destruction lets a held handler return before the server is torn down.
    ~Ingest() { Release(); }
    void Release() {
        std::lock_guard lock(mu);
        hold = false;
        cv.notify_all();
    }
    void WaitFor(size_t n) {
        std::unique_lock lock(mu);
        // Gives up silently after 5 s; the assertions that follow catch a missing request.
        cv.wait_for(lock, 5s, [&] { return bodies.size() >= n; });
    }
    std::vector<std::string> Bodies() {
        std::lock_guard lock(mu);
        return bodies;
    }
    std::string Endpoint() { return ts.url() + "/"; }  // the trailing "/" is trimmed

    platform::http::TestServer ts;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> bodies, queries, types;
    bool hold = false;
    std::chrono::milliseconds delay{0};
    std::string answer = R"({"error":null,"status":1})";
};

// Every test uses the same app name, so every event name starts with that prefix.
AnalyticsPtr newService(Ingest& in, platform::log::LoggerPtr log, const std::string& version = "1.2.3") {
    return NewAnalytics(kToken, in.Endpoint(), "VYRNA-CLI", std::move(log), version);
}

TEST(Analytics, SendsExactTrackRequests) {
    Fakes fakes;
    Ingest in;
    platform::log::Capture logs;
    auto svc = newService(in, logs.logger);
    // The clock moves after the factory has read the start-up time, so both events report uptime
    // 7.
    fakes.clockMs = 1765790007456;  // 7 s after start-up
    Emit(*svc, {"startup"}, true);
    Emit(*svc, {"docker", "create", "--password", "Hunter22", "x"}, false);
    svc->Flush();

    auto bodies = in.Bodies();
    ASSERT_EQ(bodies.size(), 2u);
    // Keys come out in sorted order; these keys sit between "$insert_id" and "command" in each
    // body.
    const std::string common = std::string(R"("$lib_version":"1.0.0","$os":"linux","cli_version":"1.2.3",)");
    EXPECT_EQ(bodies[0],
              R"([{"event":"VYRNA-CLI_STARTUP","properties":{"$insert_id":"1f0d9a2e-0000-6000-8000-000000000001",)" +
                  common + R"("command":"startup","distinct_id":")" + kDistinct +
                  R"(","invoker":"script","mp_lib":"vyrna-cli-mixpanel","os_arch":"amd64","time":1765790007456,"token":")" +
                  kToken + R"(","uptime":7}}])");
    // The password value comes out as *** in the recorded command line, and the insert ID counts
    // on to 2.
    EXPECT_EQ(bodies[1],
              R"([{"event":"VYRNA-CLI_COMMAND","properties":{"$insert_id":"1f0d9a2e-0000-6000-8000-000000000002",)" +
                  common + R"("command":"docker create --password *** x","distinct_id":")" + kDistinct +
                  R"(","invoker":"script","mp_lib":"vyrna-cli-mixpanel","os_arch":"amd64","success":false,"time":1765790007456,"token":")" +
                  kToken + R"(","uptime":7}}])");
    // Every request carries verbose=1 and a JSON content type.
    EXPECT_EQ(in.queries, (std::vector<std::string>{"1", "1"}));
    EXPECT_EQ(in.types, (std::vector<std::string>{"application/json", "application/json"}));
    auto lines = logs.Lines();
    // The first log line is the queue message for the first event, written by EmitEvent on the
    // calling thread.
    EXPECT_EQ(lines.front(), "DEBUG queued analytics event event=VYRNA-CLI_STARTUP\n");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG sent event to Mixpanel event=VYRNA-CLI_COMMAND\n"),
              lines.end());
}

TEST(Analytics, EmptyVersionAndMissingMachineAndInsertID) {
    Fakes fakes;
    // An unreadable machine ID and a failing insert ID must both still let the event be sent.
    fakes.machineID.clear();
    fakes.failInsertID = true;
    Ingest in;
    platform::log::Capture logs;
    auto svc = newService(in, logs.logger, "");
    // No arguments make a HELP event that carries only the invoker.
    Emit(*svc, {}, true);
    svc->Flush();
    auto bodies = in.Bodies();
    ASSERT_EQ(bodies.size(), 1u);
    // Both failures show up as empty strings rather than missing keys.
    EXPECT_NE(bodies[0].find(R"("$insert_id":"")"), std::string::npos);
    EXPECT_NE(bodies[0].find(R"("distinct_id":"")"), std::string::npos);
    EXPECT_EQ(bodies[0].find("cli_version"), std::string::npos);
    EXPECT_EQ(bodies[0].find("command"), std::string::npos);  // HELP without a command
    auto lines = logs.Lines();
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("WARN Could not retrieve machine ID for analytics error=\"open /etc/machine-id: no such file or directory\"\n"));
    EXPECT_TRUE(has("ERROR error generating insert ID for analytics error=\"no entropy\"\n"));
}

TEST(Analytics, TelemetryOffSendsAndLogsNothing) {
    struct Case {
        bool setting;
        std::optional<std::string> doNotTrack;
        bool off;
    };
    // Only a false setting, or DO_NOT_TRACK set to exactly "1", turns telemetry off.
    const Case cases[] = {
        {true, std::nullopt, false}, {false, std::nullopt, true}, {true, "1", true},
        {true, "true", false},       {true, "", false},           {true, "0", false},
    };
    for (const auto& c : cases) {
        Fakes fakes;
        fakes.machineID.clear();  // would warn if the service read it
        fakes.doNotTrack = c.doNotTrack;
        EXPECT_EQ(TelemetryOff(c.setting), c.off) << c.doNotTrack.value_or("<unset>");
        // Cases with telemetry on only check TelemetryOff.
        if (!c.off) continue;
        Ingest in;
        platform::log::Capture logs;
        auto svc = newService(in, logs.logger);
        // After Disable, EmitEvent returns before queueing or logging.
        svc->Disable();
        Emit(*svc, {"startup"}, true);
        Emit(*svc, {"query"}, true);
        svc->Flush();
        // With no worker ever started, Flush returns at once and nothing reaches the server.
        EXPECT_TRUE(in.Bodies().empty());
        EXPECT_TRUE(logs.Lines().empty());
    }
}

// A disabled service never queues an event, so it never starts a worker (nor waits for one).
TEST(Analytics, DisabledServiceStartsNoWorker) {
    Fakes fakes;
    platform::log::Capture logs;
    const size_t before = threadCount();
    // The endpoint is never contacted because no event is queued.
    auto svc = NewAnalytics(kToken, "http://127.0.0.1:9", "VYRNA-CLI", logs.logger, "1.2.3");
    svc->Disable();
    Emit(*svc, {"startup"}, true);
    Emit(*svc, {"config", "get", "format"}, true);
    EXPECT_LE(threadCount(), before);  // other tests' threads may still be ending, never starting
    svc->Flush();
    // Neither the drop path nor the machine-ID read ran, so nothing was logged.
    EXPECT_TRUE(logs.Lines().empty());
}

TEST(Analytics, FullQueueDropsAndFlushSendsTheRest) {
    Fakes fakes;
    Ingest in;
    // Holding the first request keeps the worker stuck in its send with the queue empty, so the
    // next 64 events fill the buffer exactly.
    in.hold = true;
    platform::log::Capture logs;
    auto svc = newService(in, logs.logger);
    // A long limit makes Flush wait for every held-up event instead of dropping them.
    svc->SetFlushLimit(30s);
    svc->EmitEvent("COMMAND", {.properties = {{"n", int64_t{0}}}});
    in.WaitFor(1);  // the worker is now held up sending it
    for (int i = 1; i <= 64; ++i) svc->EmitEvent("COMMAND", {.properties = {{"n", int64_t{i}}}});
    // This event finds kEventBufferSize entries queued and is dropped with a warning.
    svc->EmitEvent("DROPPED", {});
    auto lines = logs.Lines();
    EXPECT_EQ(lines.back(), "WARN analytics buffer full \u2014 dropping event event=VYRNA-CLI_DROPPED buffer_size=64\n");
    in.Release();
    svc->Flush();
    auto bodies = in.Bodies();
    // These are the first event plus the 64 buffered ones; the dropped event never appears.
    ASSERT_EQ(bodies.size(), 65u);
    for (int i = 0; i <= 64; ++i)  // in queued order
        EXPECT_NE(bodies[i].find("\"n\":" + std::to_string(i) + ","), std::string::npos) << i;

    // A second Flush returns; events after Flush are neither queued nor logged.
    size_t logged = logs.Lines().size();
    // This Flush finds workerDone_ set and the join done, so it returns at once.
    svc->Flush();
    // closed_ makes EmitEvent return before queueing or logging.
    svc->EmitEvent("LATE", {});
    EXPECT_EQ(logs.Lines().size(), logged);
    EXPECT_EQ(in.Bodies().size(), 65u);
}

TEST(Analytics, FailingEndpointsStayInside) {
    struct Case {
        std::string name;
        std::string answer;
        std::chrono::milliseconds delay;
        std::string wantError;  // in the debug line
    };
    // A rejected answer, an undecodable body and an answer slower than the request time-out each
    // end as a debug line from the worker, never as an error to the caller.
    const Case cases[] = {
        {"rejected", R"({"status":0,"error":"token invalid"})", 0ms, "error=\"mixpanel track error: token invalid\""},
        {"unreadable", "<html>", 0ms, "error=\"mixpanel track error: decode mixpanel answer"},
        {"slow", R"({"status":1})", 3000ms, "request timed out after 2s"},
    };
    for (const auto& c : cases) {
        Fakes fakes;
        Ingest in;
        in.answer = c.answer;
        in.delay = c.delay;
        platform::log::Capture logs;
        auto svc = newService(in, logs.logger);
        auto start = std::chrono::steady_clock::now();
        // "version" is not a special command, so the event is COMMAND.
        Emit(*svc, {"version"}, true);
        svc->Flush();
        // In the slow case, this bound comes from the request time-out, not from the default
        // 5-second flush limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2800ms) << c.name;
        auto lines = logs.Lines();
        bool found = false;
        for (const auto& l : lines)
            found = found || (l.starts_with("DEBUG error sending analytics event event=VYRNA-CLI_COMMAND") &&
                              l.find(c.wantError) != std::string::npos);
        EXPECT_TRUE(found) << c.name << ": " << (lines.empty() ? "" : lines.back());
    }
}

TEST(Analytics, FlushIsBoundedOnASlowEndpoint) {
    Fakes fakes;
    Ingest in;
    // Each request takes 1.5 s and the limit is 500 ms, so Flush gives up while the first send is
    // under way.
    in.delay = 1500ms;
    platform::log::Capture logs;
    auto svc = newService(in, logs.logger);
    svc->SetFlushLimit(500ms);
    for (int i = 0; i < 10; ++i) Emit(*svc, {"version"}, true);
    auto start = std::chrono::steady_clock::now();
    svc->Flush();
    // This covers about 500 ms of waiting plus the end of the aborted send, far short of the 15 s
    // that ten sends would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
    // The queue is cleared when the limit passes, so the test allows at most two requests to reach
    // the server.
    EXPECT_LE(in.Bodies().size(), 2u);
}

TEST(Analytics, UnreachableEndpoint) {
    Fakes fakes;
    platform::log::Capture logs;
    int port;
    {
        platform::http::TestServer gone;
        port = gone.port();
    }
    auto svc = NewAnalyticsWithClient(kToken, "http://127.0.0.1:" + std::to_string(port), nullptr, "VYRNA-CLI",
                                      logs.logger, "1.0");
    // The first argument is "query", so the event is QUERY; the URI only decides is_nimb.
    Emit(*svc, {"query", "--uri", "vorn+s://abc.databases.nimb.vyrna.example"}, true);
    svc->Flush();
    auto lines = logs.Lines();
    ASSERT_FALSE(lines.empty());
    // A connection failure is wrapped like any other track error and is logged last, at debug
    // level.
    EXPECT_TRUE(lines.back().starts_with("DEBUG error sending analytics event event=VYRNA-CLI_QUERY error=\"mixpanel track error: Post"))
        << lines.back();
}

}  // namespace
}  // namespace common::clievents
