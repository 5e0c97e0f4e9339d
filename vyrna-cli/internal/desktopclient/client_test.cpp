/*
 * Drives the desktop client against an in-process fake Desktop that checks tokens, serves canned
 * replies per method and path, and records what it received. Hooks such as registerSecretFn, nowFn
 * and debugW are replaced through Swap, so tests can capture tokens, pin the clock or catch the
 * trace. Each test builds its client with NewClient and a salt that matches the fake's, then
 * checks the client's status mapping, headers, time-outs, body cap, trace and redaction.
 * Assertions compare exact user-facing messages and CLI error codes.
 */
#include "vyrna-cli/internal/desktopclient/client.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/clierr/clierr.h"
#include "common/redact/redact.h"
#include "platform/json/json.h"
#include "tests/fakes/desktop/fake_desktop.h"
#include "vyrna-cli/internal/desktopclient/testing_test.h"

using namespace vyrnacli::internal::desktopclient;
using desktoptest::EnvGuard;
using desktoptest::Swap;
using fakes::desktop::FakeDesktop;
using fakes::desktop::Reply;
using platform::Context;
using namespace std::chrono_literals;

namespace {

// The exact text of UnreachableError, compared verbatim both for refused connections and for reads
// that fail partway.
const char* kUnreachableText =
    "Vyrna Desktop 2 doesn't appear to be running (tried mDNS discovery, then the 44222..44232 port scan). Start "
    "Vyrna Desktop 2 from your applications menu; if it's running on a non-default port, pass --port; on macOS, the "
    "Local Network permission may block mDNS, so pass --port or run 'vyrna-cli desktop doctor' to scan.";

// The default salt matches the one every FakeDesktop in this file is built with, so tokens from
// this helper pass the fake's check.
Client MakeClient(const FakeDesktop& fake, const std::string& salt = "s3cr3t-salt") {
    auto c = NewClient({fake.port(), fake.origin()}, salt);
    EXPECT_TRUE(c.ok());
    return *c;
}

// Gives -1 when the error carries no CLI code, a value that no case here expects.
int CodeOf(const platform::Error& e) {
    auto* ce = common::clierr::AsCLIError(e);
    return ce ? ce->Code : -1;
}

}  // namespace

// Each case registers one token, so three are recorded before the raw request below adds a fourth.
TEST(DesktopClient, TokenIsAcceptedByTheBackEndsCheckAndBoundToSaltOriginAndClient) {
    FakeDesktop fake("s3cr3t-salt");
    fake.On("GET", "/ping", {200, "{}"});
    std::vector<std::string> registered;
    Swap reg(registerSecretFn, [&](const std::string& v) { registered.push_back(v); });

    struct Case {
        const char* what;
        std::string salt;
        std::string origin;
        int status;
    } cases[] = {
        {"right salt and origin", "s3cr3t-salt", fake.origin(), 200},
        {"wrong salt", "other-salt", fake.origin(), 401},
        // The key holds the origin: a token made for localhost does not pass at 127.0.0.1.
        {"origin spelled otherwise", "s3cr3t-salt", "http://localhost:" + std::to_string(fake.port()), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = NewClient({fake.port(), c.origin}, c.salt);
        ASSERT_TRUE(client.ok());
        auto r = client->doRaw(Context::Background(), "GET", "/ping", nullptr, 5s);
        ASSERT_TRUE(r.ok()) << r.error().Message();
        EXPECT_EQ(r->status, c.status) << r->body;
    }
    // Every NewClient call registers its token as a secret before any request is sent.
    EXPECT_EQ(registered.size(), 3u);

    // A token signed for one origin but sent to the other spelling fails the check.
    auto forLocalhost = NewClient({fake.port(), "http://localhost:" + std::to_string(fake.port())}, "s3cr3t-salt");
    ASSERT_TRUE(forLocalhost.ok());
    fake.clear();
    // Goes around the client so the localhost-signed token reaches the fake at 127.0.0.1.
    // registered.back() is that fourth token.
    httplib::Client raw("127.0.0.1", fake.port());
    auto res = raw.Get("/fastify/api/ping", {{"X-Client-Id", forLocalhost->clientID()}, {"X-API-Token", registered.back()}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
}

TEST(DesktopClient, ClientsMadeInTheSameSecondDiffer) {
    // Both clients are made at the same fixed second. The identifier and token must still differ,
    // so uniqueness cannot rest on the clock.
    Swap now(nowFn, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); });
    std::vector<std::string> tokens;
    Swap reg(registerSecretFn, [&](const std::string& v) { tokens.push_back(v); });
    auto a = NewClient({1, "http://127.0.0.1:1"}, "salt");
    auto b = NewClient({1, "http://127.0.0.1:1"}, "salt");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->clientID(), b->clientID());
    EXPECT_EQ(a->clientID().size(), 36u);
    // Index 14 of a 36-character UUID is the version digit, which is 4 here.
    EXPECT_EQ(a->clientID()[14], '4');
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_NE(tokens[0], tokens[1]);
    // The claims are exactly iat and iat + 7 days.
    std::string payload;
    // Decodes the part between the first and last dot, which holds the claims.
    ASSERT_TRUE(fakes::desktop::Base64URLDecode(tokens[0].substr(tokens[0].find('.') + 1,
                                                                  tokens[0].rfind('.') - tokens[0].find('.') - 1),
                                                &payload));
    // 1700000000 + 604800 (kTokenLifetimeSeconds) = 1700604800. Keys appear in this order and with
    // no other claims.
    EXPECT_EQ(payload, "{\"exp\":1700604800,\"iat\":1700000000}");
}

TEST(DesktopClient, StatusesMapToTheirErrors) {
    FakeDesktop fake("s3cr3t-salt");
    Client c = MakeClient(fake);
    const std::string long300(300, 'x');
    struct Case {
        int status;
        std::string body;
        int code;  // 0: success
        std::string message;
    } cases[] = {
        {200, "{\"a\":1}", 0, "{\"a\":1}"},
        {204, "", 0, ""},
        {401, "nope", 4,
         "Auth failed against Vyrna Desktop 2 local API. The stored token state may be stale or out of sync — restart "
         "Vyrna Desktop 2 to regenerate."},
        {404, long300, 1, "Vyrna Desktop 2 local API returned 404: " + std::string(200, 'x') + "\xE2\x80\xA6"},
        {409, "   \n ", 1, "Vyrna Desktop 2 local API returned 409: "},
        {503, " busy ", 1,
         "Vyrna Desktop 2 local API returned 503. The response body was: busy. Try restarting Desktop; if the error "
         "persists, file a bug."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.status);
        fake.On("GET", "/status", {k.status, k.body});
        auto r = c.Do(Context::Background(), "GET", "/status");
        if (k.code == 0) {
            ASSERT_TRUE(r.ok()) << r.error().Message();
            EXPECT_EQ(*r, k.message);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().Message(), k.message);
            EXPECT_EQ(CodeOf(r.error()), k.code);
        }
    }
}

TEST(DesktopClient, HeadersFollowWhetherThereIsABody) {
    FakeDesktop fake("s3cr3t-salt");
    fake.On("POST", "/things", {200, "{}"});
    fake.On("GET", "/things", {200, "[]"});
    Client c = MakeClient(fake);
    platform::json::Ordered body = platform::json::Ordered::object();
    body["b"] = "<x>";
    body["a"] = 1;
    ASSERT_TRUE(c.Do(Context::Background(), "GET", "/things").ok());
    ASSERT_TRUE(c.Do(Context::Background(), "POST", "/things", &body).ok());
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // A request without a body carries no Content-Type. Accept and the client id are sent either
    // way.
    EXPECT_FALSE(reqs[0].Has("content-type"));
    EXPECT_EQ(reqs[0].headers["accept"], "application/json");
    EXPECT_EQ(reqs[0].headers["x-client-id"], c.clientID());
    EXPECT_TRUE(reqs[0].tokenValid) << reqs[0].tokenProblem;
    EXPECT_EQ(reqs[1].headers["content-type"], "application/json");
    EXPECT_EQ(reqs[1].headers["accept"], "application/json");
    EXPECT_EQ(reqs[1].body, "{\"b\":\"\\u003cx\\u003e\",\"a\":1}");
}

TEST(DesktopClient, TimeOutsAndTransportFailures) {
    FakeDesktop fake("s3cr3t-salt");
    // /slow waits 1500ms before answering. /stall answers at once but takes 1500ms more before the
    // body is done, so a 300ms limit expires in a different phase for each.
    fake.On("GET", "/slow", {200, "{}", 1500ms});
    fake.On("GET", "/stall", {200, std::string(1000, 'y'), 0ms, 1500ms});
    Client c = MakeClient(fake);

    // The time-out message names the limit as given, here 300ms.
    auto slow = c.doWithTimeout(Context::Background(), "GET", "/slow", nullptr, 300ms);
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error().Message(),
              "Vyrna Desktop 2 did not respond within 300ms. The operation may still be running in Desktop — check "
              "Desktop's UI before retrying. If Desktop is on a non-default port, pass --port.");
    EXPECT_EQ(CodeOf(slow.error()), 1);

    // The time-out passing while the body arrives is a failed read.
    auto stall = c.doWithTimeout(Context::Background(), "GET", "/stall", nullptr, 300ms);
    ASSERT_FALSE(stall.ok());
    EXPECT_EQ(stall.error().Message(), kUnreachableText);

    // Nothing listening.
    int deadPort;
    {
        // The fake is destroyed when the block ends, leaving its port with nothing listening.
        FakeDesktop gone("x");
        deadPort = gone.port();
    }
    auto dead = NewClient({deadPort, "http://127.0.0.1:" + std::to_string(deadPort)}, "x");
    ASSERT_TRUE(dead.ok());
    auto refused = dead->Do(Context::Background(), "GET", "/x");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), kUnreachableText);
    EXPECT_EQ(CodeOf(UnreachableError()), 1);
}

TEST(DesktopClient, BodyIsCappedAtFourMiB) {
    FakeDesktop fake("s3cr3t-salt");
    // A 1 MiB body passes whole. A 5 MiB body is cut to kMaxBodyBytes, 4 MiB, and the call still
    // succeeds.
    fake.On("GET", "/one", {200, std::string(1 << 20, 'a')});
    fake.On("GET", "/five", {200, std::string(5 << 20, 'b')});
    Client c = MakeClient(fake);
    auto one = c.Do(Context::Background(), "GET", "/one");
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->size(), 1u << 20);
    auto five = c.Do(Context::Background(), "GET", "/five");
    ASSERT_TRUE(five.ok()) << five.error().Message();
    EXPECT_EQ(five->size(), 4u << 20);
}

TEST(DesktopClient, TraceShowsTheExchangeWithoutSecrets) {
    FakeDesktop fake("s3cr3t-salt");
    fake.On("POST", "/creds", {200, "{\"username\":\"neo\",\"password\":\"hunter2-pw\"}"});
    std::string token;
    Swap reg(registerSecretFn, [&](const std::string& v) { token = v; });
    Client c = MakeClient(fake);
    std::ostringstream trace;
    Swap w(debugW, &trace);
    // The switch is process-wide, so it is turned off again before any assertion can end the test
    // early.
    SetDebug(true);
    platform::json::Ordered body = platform::json::Ordered::object();
    body["password"] = "p@ss-in-body";
    body["note"] = "tab\there\x01";
    auto r = c.Do(Context::Background(), "POST", "/creds", &body);
    debugInfo("note %s", "done");
    SetDebug(false);
    ASSERT_TRUE(r.ok());
    const std::string t = trace.str();
    const std::string url = fake.origin() + "/fastify/api/creds";
    EXPECT_NE(t.find("[desktop-debug] > POST " + url + "\n"), std::string::npos) << t;
    // Header lines appear in this name order. The token's value is replaced by ***.
    EXPECT_NE(t.find("[desktop-debug] > Accept: application/json\n[desktop-debug] > Content-Type: application/json\n"
                     "[desktop-debug] > X-Api-Token: ***\n[desktop-debug] > X-Client-Id: " + c.clientID() + "\n"),
              std::string::npos)
        << t;
    // The password in the sent body is masked. The tab and the \x01 in "note" come out as JSON
    // escapes in the trace.
    EXPECT_NE(t.find("[desktop-debug] > {\"password\":\"***\",\"note\":\"tab\\there\\u0001\"}\n"), std::string::npos) << t;
    EXPECT_NE(t.find("[desktop-debug] < 200 OK\n"), std::string::npos) << t;
    EXPECT_NE(t.find("[desktop-debug] < {\"username\":\"neo\",\"password\":\"***\"}\n"), std::string::npos) << t;
    EXPECT_NE(t.find("[desktop-debug] elapsed "), std::string::npos) << t;
    EXPECT_NE(t.find("[desktop-debug] note done\n"), std::string::npos) << t;
    ASSERT_FALSE(token.empty());
    // None of the token, the salt, or the passwords from either direction may appear anywhere in
    // the trace.
    for (const std::string& secret : {token, std::string("s3cr3t-salt"), std::string("p@ss-in-body"), std::string("hunter2-pw")})
        EXPECT_EQ(t.find(secret), std::string::npos) << secret;

    // Off: nothing is written.
    trace.str("");
    ASSERT_TRUE(c.Do(Context::Background(), "POST", "/creds", &body).ok());
    EXPECT_EQ(trace.str(), "");
}

TEST(DesktopClient, TruncateBody) {
    struct Case {
        std::string in, out;
    } cases[] = {{"  abc \n", "abc"}, {"   ", ""}, {std::string(200, 'z'), std::string(200, 'z')},
                 {" " + std::string(201, 'z'), std::string(200, 'z') + "\xE2\x80\xA6"}};
    for (const auto& c : cases) EXPECT_EQ(truncateBody(c.in), c.out);
}

TEST(DesktopClient, ProxyVariablesNeverCarryTheToken) {
    FakeDesktop fake("s3cr3t-salt");
    fake.On("GET", "/ping", {200, "{}"});
    Client c = MakeClient(fake);
    // Both spellings of the proxy variables point at port 9 with no exemptions. The fake still
    // receiving the request shows the client did not use them.
    EnvGuard a("http_proxy", "http://127.0.0.1:9"), b("HTTP_PROXY", "http://127.0.0.1:9"), d("no_proxy", nullptr),
        e("NO_PROXY", nullptr);
    auto r = c.Do(Context::Background(), "GET", "/ping");
    EXPECT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(DesktopClient, TokenIsRegisteredForRedactionOfSavedOutput) {
    FakeDesktop fake("s3cr3t-salt");
    std::string token;
    auto keep = registerSecretFn;
    // Forwards to the original hook so the token also reaches the real registry that RedactText
    // and DefaultScrub consult.
    Swap reg(registerSecretFn, [&](const std::string& v) { token = v, keep(v); });
    Client c = MakeClient(fake);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(common::redact::RedactText("saved: " + token), "saved: ***");
    // The \x01 becomes "?" and the token becomes ***.
    EXPECT_EQ(DefaultScrub("a\x01 " + token), "a? ***");
}
