/*
 * Tests Client::Do end to end against a cpp-httplib server running in the same process. Each test
 * builds a FakeServer and registers handlers that record what arrived, then sends requests and
 * checks the returned Result. The tests cover the request that reached the server, response
 * fields, redirects, body limits and sinks, time-outs and cancellation, and transport failures. On
 * failure, errors are matched by kind through As and Is, and only sometimes by their full message.
 */
#include "platform/http/http.h"

#include <gtest/gtest.h>
#include "platform/http/testserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace platform::http {
namespace {

using namespace std::chrono_literals;

using FakeServer = TestServer;

TEST(HttpClient, SendsRequestAndReadsResponse) {
    FakeServer fs;
    std::string gotBody, gotType, gotAuth, gotQuery, gotExpect;
    // The handler writes into captured locals from the server thread. They are read only after Do
    // has returned the response.
    fs.srv.Post("/track", [&](const httplib::Request& r, httplib::Response& w) {
        gotBody = r.body;
        gotType = r.get_header_value("Content-Type");
        gotAuth = r.get_header_value("Authorization");
        gotQuery = r.get_param_value("verbose");
        gotExpect = r.get_header_value("Expect");
        w.status = 201;
        w.set_header("X-Answer", "42");
        w.set_content("{\"status\":1}", "application/json");
    });
    Client c;
    // 2 << 20 is 2,097,152 bytes, which is 2 MiB of 'x'.
    std::string big(2 << 20, 'x');  // large enough that libcurl would ask for 100-continue
    auto res = c.Do(Context::Background(),
                    {.method = "POST",
                     .url = fs.url("/track?verbose=1"),
                     .headers = {{"Content-Type", "text/plain"}, {"Authorization", "Bearer t"}},
                     .body = big});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "{\"status\":1}");
    // The lower-case name still finds the X-Answer header set by the handler, so Header must match
    // names without regard to case.
    EXPECT_EQ(res->Header("x-answer"), "42");
    EXPECT_EQ(gotBody, big);
    EXPECT_EQ(gotType, "text/plain");
    EXPECT_EQ(gotAuth, "Bearer t");
    EXPECT_EQ(gotQuery, "1");
    // An empty Expect header means the 2 MiB body went out without a 100-continue exchange first.
    EXPECT_EQ(gotExpect, "");
}

TEST(HttpClient, MethodsAndBodies) {
    FakeServer fs;
    std::string seen;
    // The same handler serves every method, so `seen` holds the method, body and Content-Type of
    // the latest request only.
    auto record = [&](const httplib::Request& r, httplib::Response& w) {
        seen = r.method + " " + r.body + " [" + r.get_header_value("Content-Type") + "]";
        w.status = 404;  // an HTTP status is an answer, not an error
    };
    fs.srv.Get("/x", record);
    fs.srv.Put("/x", record);
    fs.srv.Delete("/x", record);
    fs.srv.Patch("/x", record);
    fs.srv.Post("/x", record);
    struct Case {
        std::string method, body, want;
    };
    const Case cases[] = {
        {"GET", "", "GET  []"},
        {"DELETE", "", "DELETE  []"},
        {"PUT", "a=1", "PUT a=1 []"},  // no form Content-Type added behind the caller's back
        {"PATCH", "{}", "PATCH {} []"},
        {"POST", "", "POST  []"},
    };
    Client c;
    for (const auto& k : cases) {
        // Omitted request fields keep their defaults. No headers are sent, and no Content-Type
        // reaches the server in any case.
        auto res = c.Do(Context::Background(), {.method = k.method, .url = fs.url("/x"), .body = k.body});
        ASSERT_TRUE(res) << k.method << ": " << res.error().Message();
        EXPECT_EQ(res->status, 404);
        EXPECT_EQ(seen, k.want);
    }
}

TEST(HttpClient, Redirects) {
    FakeServer fs;
    fs.srv.Get("/old", [](const httplib::Request&, httplib::Response& w) { w.set_redirect("/new"); });
    fs.srv.Get("/new", [](const httplib::Request&, httplib::Response& w) { w.set_content("moved", "text/plain"); });
    Client c;
    // By default the redirect is followed, and url reports the address the body finally came from,
    // not the one asked for.
    auto followed = c.Do(Context::Background(), {.url = fs.url("/old")});
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "moved");
    EXPECT_EQ(followed->url, fs.url("/new"));

    // With DontFollow, the 302 and its Location header come back as the answer itself.
    auto kept = c.Do(Context::Background(), {.url = fs.url("/old"), .redirects = Redirects::DontFollow});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 302);
    EXPECT_EQ(kept->Header("Location"), "/new");
}

TEST(HttpClient, BodyLimit) {
    FakeServer fs;
    fs.srv.Get("/big", [](const httplib::Request&, httplib::Response& w) {
        w.set_content(std::string(100000, 'a'), "text/plain");
    });
    // This limit applies to every request of this client that does not set its own.
    Client c({.maxBodyBytes = 1000});
    auto res = c.Do(Context::Background(), {.url = fs.url("/big")});
    ASSERT_FALSE(res);
    ASSERT_NE(res.error().As<BodyTooLargeError>(), nullptr);
    // The message starts with the method in title case and the quoted URL, then gives the limit in
    // bytes.
    EXPECT_EQ(res.error().Message(),
              "Get \"" + fs.url("/big") + "\": response body exceeds the limit of 1000 bytes");
    // The request's own limit wins; 0 lifts it.
    auto whole = c.Do(Context::Background(), {.url = fs.url("/big"), .maxBodyBytes = 0});
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body.size(), 100000u);
    // A sink gets the pieces.
    std::string sunk;
    // With a sink, the pieces of the body go to the callback and the returned body stays empty.
    // Returning true from the sink lets the transfer go on.
    auto streamed = c.Do(Context::Background(),
                         {.url = fs.url("/big"), .maxBodyBytes = 0, .bodySink = [&](std::string_view p) {
                              sunk.append(p);
                              return true;
                          }});
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->body, "");
    EXPECT_EQ(sunk.size(), 100000u);
    // Truncation keeps the first bytes and the status, without an error.
    fs.srv.Get("/gone", [](const httplib::Request&, httplib::Response& w) {
        w.status = 404;
        w.set_content("0123456789" + std::string(100000, 'b'), "text/plain");
    });
    // With truncateBody, a 100,010-byte answer is cut to its first 10 bytes. The result is still a
    // success and keeps the 404 status.
    auto cut = c.Do(Context::Background(), {.url = fs.url("/gone"), .maxBodyBytes = 10, .truncateBody = true});
    ASSERT_TRUE(cut) << cut.error().Message();
    EXPECT_EQ(cut->status, 404);
    EXPECT_EQ(cut->body, "0123456789");
}

TEST(HttpClient, TimeOutsAndCancellation) {
    FakeServer fs;
    fs.srv.Get("/slow", [](const httplib::Request&, httplib::Response& w) {
        // The handler sleeps 1.5 s, so any case that returns in under 1 s was cut off by a
        // deadline or a cancel, not by an answer.
        std::this_thread::sleep_for(1500ms);
        w.set_content("late", "text/plain");
    });
    struct Case {
        std::string name;
        Options opts;
        std::optional<std::chrono::milliseconds> reqTimeout;
        // A zero duration means this way of stopping the request is not used. The context then
        // comes from WithCancel and has no deadline.
        std::chrono::milliseconds ctxTimeout{0};
        std::chrono::milliseconds cancelAfter{0};
        // Points to one of the shared sentinel errors, which res.error().Is compares against.
        const Error* want;
    };
    const Case cases[] = {
        {"client time-out", {.timeout = 200ms}, std::nullopt, 0ms, 0ms, &DeadlineExceeded()},
        {"request time-out", {.timeout = 10s}, 200ms, 0ms, 0ms, &DeadlineExceeded()},
        {"context deadline", {}, std::nullopt, 200ms, 0ms, &DeadlineExceeded()},
        {"cancelled", {}, std::nullopt, 0ms, 200ms, &Canceled()},
    };
    for (const auto& k : cases) {
        Client c(k.opts);
        auto base = k.ctxTimeout.count() ? WithTimeout(Context::Background(), k.ctxTimeout)
                                         : WithCancel(Context::Background());
        std::thread canceller;
        if (k.cancelAfter.count())
            canceller = std::thread([&] {
                std::this_thread::sleep_for(k.cancelAfter);
                base.cancel();
            });
        auto start = Clock::now();
        auto res = c.Do(base.ctx, {.url = fs.url("/slow"), .timeout = k.reqTimeout});
        auto took = Clock::now() - start;
        if (canceller.joinable()) canceller.join();
        // Cancelling again after the call releases the context whether or not a deadline or the
        // thread has already fired.
        base.cancel();
        ASSERT_FALSE(res) << k.name;
        EXPECT_TRUE(res.error().Is(*k.want)) << k.name << ": " << res.error().Message();
        // Bounds the wait well under the handler's 1500 ms sleep.
        EXPECT_LT(took, 1000ms) << k.name;
    }
}

TEST(HttpClient, TransportErrors) {
    Client c;
    // A port nothing listens on: bind one, then let it go.
    int port;
    {
        // Binding without listen reserves a free port. Connections to it are refused once the
        // socket is closed.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        // Value-initialising leaves sin_port at 0, so bind picks any free port, and getsockname
        // then reads back which one.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        close(fd);
    }
    auto res = c.Do(Context::Background(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
    ASSERT_FALSE(res);
    // A refused connection surfaces as a URLError, which As can find in the error.
    EXPECT_NE(res.error().As<URLError>(), nullptr);

    auto bad = c.Do(Context::Background(), {.url = "file:///etc/passwd"});
    EXPECT_FALSE(bad);
    // Port 1 is never contacted here. The CR LF inside the header value must be rejected with an
    // "invalid header" message, not a connection error.
    auto injected = c.Do(Context::Background(), {.url = "http://127.0.0.1:1/", .headers = {{"X", "a\r\nB: c"}}});
    ASSERT_FALSE(injected);
    EXPECT_NE(injected.error().Message().find("invalid header"), std::string::npos);

    auto canceled = WithCancel(Context::Background());
    // Cancelled before the call, so Do must fail with Canceled without waiting on any network
    // result.
    canceled.cancel();
    auto early = c.Do(canceled.ctx, {.url = "http://127.0.0.1:1/"});
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().Is(Canceled()));
}

}  // namespace
}  // namespace platform::http
