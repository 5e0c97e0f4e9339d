/*
 * Drives each provider through New against a loopback test server that records the last request it
 * received and answers with a set status and body. Hooks for the default base, the Vertex host and
 * credential lookup are swapped inside a test and put back by HookGuard when it ends. Cases
 * compare the exact path, body bytes, headers and decoded vectors, as well as error texts and CLI
 * codes. Other cases prove that a request was never sent, using the server's request count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/clierr/clierr.h"
#include "platform/http/testserver.h"
#include "vyrna-cli/query/embed/embed.h"

using namespace vyrnacli::query::embed;
using nlohmann::json;

namespace {

// Maps an error to its CLI code, 1 for a plain error and 0 for none. The tests expect 1 for decode
// and status errors, 2 for usage errors and 4 for auth errors.
int code(const platform::Error& e) {
    auto* c = common::clierr::AsCLIError(e);
    return c ? c->Code : (e ? 1 : 0);
}

// What the fake provider received.
struct Seen {
    std::string method, path, body;
    std::map<std::string, std::string> headers;
    // Incremented on each POST, so an unchanged count proves that a call stopped before sending
    // anything.
    int count = 0;
};

// A fake provider on 127.0.0.1 answering every POST with a fixed status and body.
struct FakeProvider {
    platform::http::TestServer server;
    std::mutex mu;
    Seen seen;
    int status = 200;
    std::string answer;

    FakeProvider() {
        // Each request overwrites seen, so only the last request can be inspected. Requests arrive
        // on the server's thread, which is why writes take the lock.
        server.srv.Post(".*", [this](const httplib::Request& r, httplib::Response& w) {
            std::lock_guard lock(mu);
            seen.method = r.method;
            seen.path = r.target;
            seen.body = r.body;
            seen.headers.clear();
            for (const auto& [k, v] : r.headers) seen.headers[k] = v;
            ++seen.count;
            w.status = status;
            w.set_content(answer, "application/json");
        });
    }
    std::string url(const std::string& p = "") { return server.url(p); }
    std::string header(const std::string& name) {
        auto it = seen.headers.find(name);
        return it == seen.headers.end() ? "<none>" : it->second;
    }
};

// Calls New directly rather than providerFactory, with a background context.
platform::Result<std::vector<float>> embedWith(const Config& cfg, const std::string& text = "hello") {
    auto p = New(cfg);
    if (!p) return p.error();
    return (*p)->Embed(platform::Context::Background(), text);
}

// A key, model and User-Agent that every case can match against in headers and bodies.
Config base(const std::string& provider, const std::string& url) {
    Config c;
    c.Provider = provider;
    c.Model = "m-1";
    c.BaseURL = url;
    c.APIKey = "sk-secret";
    c.UserAgent = "vyrna-cli/vtest";
    return c;
}

// Copies the three hooks on construction and restores them on destruction, so fakes set in one
// test do not reach later tests.
struct HookGuard {
    decltype(defaultBaseURL) base = defaultBaseURL;
    decltype(vertexURLHostPrefix) prefix = vertexURLHostPrefix;
    decltype(findDefaultTokenSource) tokens = findDefaultTokenSource;
    ~HookGuard() {
        defaultBaseURL = base;
        vertexURLHostPrefix = prefix;
        findDefaultTokenSource = tokens;
    }
};

struct FixedToken : TokenSource {
    platform::Result<std::string> Token(const platform::Context&) override { return std::string("ya29.token"); }
};

TEST(Providers, RequestsOfEachProvider) {
    HookGuard hooks;
    FakeProvider fake;
    // Sends Vertex to the fake server and checks that the location reaches the host hook
    // unchanged.
    vertexURLHostPrefix = [&](const std::string& loc) {
        EXPECT_EQ(loc, "us-central1");
        return fake.url();
    };
    findDefaultTokenSource = [](const platform::Context&) {
        return platform::Result<TokenSourcePtr>(std::make_shared<FixedToken>());
    };
    struct Case {
        Config cfg;
        std::string answer;
        std::string path, body, auth, googKey;
        std::vector<float> want;
    };
    auto withDims = [](Config c, int64_t d) {
        c.Dimensions = d;
        return c;
    };
    auto vertex = [&](Config c) {
        c.VertexProject = "my-project-1";
        c.VertexLocation = "us-central1";
        c.Model = "text embedding/004";
        return c;
    };
    // The extra openai row [9] and the trailing text after the JSON are both ignored. Ollama drops
    // its 64. The custom huggingface base is used verbatim. Gemini keeps {3,4} at 3072 but
    // normalises it to {0.6,0.8} at 2, and Vertex ignores its BaseURL.
    const std::vector<Case> cases = {
        {withDims(base("openai", fake.url("/v1")), 256), R"({"data":[{"embedding":[0.5,1.5]},{"embedding":[9]}]})",
         "/v1/embeddings", R"({"model":"m-1","input":"hello","dimensions":256})", "Bearer sk-secret", "<none>",
         {0.5f, 1.5f}},
        {base("openai", fake.url("/v1")), R"({"data":[{"embedding":[1]}]} trailing)", "/v1/embeddings",
         R"({"model":"m-1","input":"hello"})", "Bearer sk-secret", "<none>", {1.0f}},
        {withDims(base("ollama", fake.url()), 64), R"({"embeddings":[[0.25,2],[3]]})", "/api/embed",
         R"({"model":"m-1","input":"hello"})", "<none>", "<none>", {0.25f, 2.0f}},
        {base("huggingface", fake.url("/custom/endpoint")), "[[1,2],[3]]", "/custom/endpoint",
         R"({"inputs":"hello"})", "Bearer sk-secret", "<none>", {1.0f, 2.0f}},
        {withDims(base("gemini", fake.url("/v1beta")), 3072), R"({"embedding":{"values":[3,4]}})",
         "/v1beta/models/m-1:embedContent",
         R"({"content":{"parts":[{"text":"hello"}]},"taskType":"RETRIEVAL_QUERY","outputDimensionality":3072})",
         "<none>", "sk-secret", {3.0f, 4.0f}},
        {withDims(base("gemini", fake.url("/v1beta")), 2), R"({"embedding":{"values":[3,4]}})",
         "/v1beta/models/m-1:embedContent",
         R"({"content":{"parts":[{"text":"hello"}]},"taskType":"RETRIEVAL_QUERY","outputDimensionality":2})", "<none>",
         "sk-secret", {0.6f, 0.8f}},
        {vertex(withDims(base("vertex", "https://ignored.example"), 128)),
         R"({"predictions":[{"embeddings":{"values":[7,8]}}]})",
         "/v1/projects/my-project-1/locations/us-central1/publishers/google/models/text%20embedding%2F004:predict",
         R"({"instances":[{"content":"hello","task_type":"RETRIEVAL_QUERY"}],"parameters":{"outputDimensionality":128}})",
         "Bearer ya29.token", "<none>", {7.0f, 8.0f}},
        {vertex(base("vertex", "")), R"({"predictions":[{"embeddings":{"values":[7]}}]})",
         "/v1/projects/my-project-1/locations/us-central1/publishers/google/models/text%20embedding%2F004:predict",
         R"({"instances":[{"content":"hello","task_type":"RETRIEVAL_QUERY"}]})", "Bearer ya29.token", "<none>",
         {7.0f}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.cfg.Provider + " " + tc.path);
        fake.answer = tc.answer;
        auto v = embedWith(tc.cfg);
        ASSERT_TRUE(v) << v.error().Message();
        EXPECT_EQ(*v, tc.want);
        EXPECT_EQ(fake.seen.method, "POST");
        EXPECT_EQ(fake.seen.path, tc.path);
        EXPECT_EQ(fake.seen.body, tc.body);
        EXPECT_EQ(fake.header("Authorization"), tc.auth);
        EXPECT_EQ(fake.header("x-goog-api-key"), tc.googKey);
        EXPECT_EQ(fake.header("Content-Type"), "application/json");
        EXPECT_EQ(fake.header("Accept"), "application/json");
        EXPECT_EQ(fake.header("User-Agent"), "vyrna-cli/vtest");
    }
}

TEST(Providers, HuggingFaceDefaultBaseAndShapes) {
    HookGuard hooks;
    FakeProvider fake;
    // Only the huggingface default is replaced, so the base equals the default and the model path
    // is built under /hf/models.
    defaultBaseURL = [&](const std::string& p) { return p == "huggingface" ? fake.url("/hf/models") : builtinBaseURL(p); };
    auto cfg = base("huggingface", "");
    cfg.Model = "BAAI/bge small?x#y";
    struct Case {
        std::string answer;
        std::vector<float> want;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"[[1,2],[3]]", {1, 2}, ""},
        {"[1.5,2.5]", {1.5f, 2.5f}, ""},
        {"[]", {}, "huggingface: empty embedding in response"},
        {"[[],[1]]", {}, "huggingface: empty embedding in response"},
        {R"({"error":"x"})", {}, "huggingface: decode response: unrecognised shape (expected [[floats]] or [floats])"},
        {"[1, \"a\"]", {}, "huggingface: decode response: unrecognised shape (expected [[floats]] or [floats])"},
    };
    for (const auto& tc : cases) {
        fake.answer = tc.answer;
        auto v = embedWith(cfg);
        // The path is checked on failing cases too, since the request goes out before the answer
        // is decoded.
        EXPECT_EQ(fake.seen.path, "/hf/models/BAAI/bge%20small%3Fx%23y/pipeline/feature-extraction");
        if (tc.err.empty()) {
            ASSERT_TRUE(v) << v.error().Message();
            EXPECT_EQ(*v, tc.want);
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().Message(), tc.err);
        }
    }
    // Dot segments and empty parts cannot climb out of the models path.
    const int before = fake.seen.count;
    // Each name has an empty or dot part and is refused before any request. The unchanged count
    // below proves that.
    for (auto model : {"../admin", "org/..", "", "a//b"}) {
        cfg.Model = model;
        auto v = embedWith(cfg);
        ASSERT_FALSE(v) << model;
        EXPECT_EQ(v.error().Message(),
                  std::string("huggingface: invalid model name \"") + model + "\": expected a name such as org/model");
    }
    EXPECT_EQ(fake.seen.count, before);
}

TEST(Providers, DecodeAndStatusErrors) {
    FakeProvider fake;
    struct Case {
        std::string provider;
        int status;
        std::string answer;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"openai", 200, R"({"data":[]})", "openai: empty embedding in response"},
        {"openai", 200, R"({"data":[{"embedding":[]}]})", "openai: empty embedding in response"},
        {"ollama", 200, R"({})", "ollama: empty embedding in response"},
        {"gemini", 200, R"({"embedding":{}})", "gemini: empty embedding in response"},
        {"openai", 200, "not json", "openai: decode response: "},
        {"ollama", 200, R"({"embeddings":"x"})", "ollama: decode response: "},
        {"openai", 401, "  \n{\"error\":\"bad key\"}\n ", "openai: HTTP 401: {\"error\":\"bad key\"}"},
        {"gemini", 500, "", "gemini: HTTP 500: "},
    };
    for (const auto& tc : cases) {
        fake.status = tc.status;
        fake.answer = tc.answer;
        auto v = embedWith(base(tc.provider, fake.url()));
        ASSERT_FALSE(v) << tc.answer;
        // Only prefixes are compared, because decode error text carries the JSON library's own
        // message.
        EXPECT_EQ(v.error().Message().substr(0, tc.err.size()), tc.err);
        EXPECT_EQ(code(v.error()), 1);  // plain errors
    }

    // Only the first 4096 bytes of an error body, trimmed.
    fake.status = 401;
    // The first 4096 bytes are one space and 4095 'e's, and trimming removes the space.
    fake.answer = " " + std::string(10000, 'e');
    auto v = embedWith(base("openai", fake.url()));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), "openai: HTTP 401: " + std::string(4095, 'e'));

    // A success body is read up to 10 MiB and cut there, so that its decoding fails.
    fake.status = 200;
    // The padding alone is maxResponseBodyBytes long, so the answer is cut before its closing
    // quote and cannot decode.
    fake.answer = R"({"data":[{"embedding":[1]}],"pad":")" + std::string(maxResponseBodyBytes, 'p') + "\"}";
    v = embedWith(base("openai", fake.url()));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message().rfind("openai: decode response: ", 0), 0u) << v.error().Message();
}

TEST(Providers, RedirectsAreNotFollowed) {
    FakeProvider target;
    target.answer = R"({"data":[{"embedding":[1]}]})";
    platform::http::TestServer redirector;
    redirector.srv.Post(".*", [&](const httplib::Request&, httplib::Response& w) {
        w.status = 307;
        w.set_header("Location", target.url("/v1/embeddings"));
    });
    auto v = embedWith(base("openai", redirector.url("/v1")));
    ASSERT_FALSE(v);
    // The 307 is reported as an HTTP error with its empty body, and the target never sees a
    // request.
    EXPECT_EQ(v.error().Message(), "openai: HTTP 307: ");
    EXPECT_EQ(target.seen.count, 0);
}

TEST(Providers, URLCheckAndTransportErrors) {
    struct Case {
        std::string provider, url, err;
    };
    const std::vector<Case> cases = {
        {"openai", "http://api.example.com/v1",
         "openai: url rejected: http url to non-loopback host \"api.example.com\" is not allowed (use https)"},
        {"ollama", "https://192.168.1.20:11434", "ollama: url rejected: url host \"192.168.1.20\" is in a private network and is blocked"},
        {"gemini", "https://169.254.169.254/v1beta?key=abc",
         "gemini: url rejected: url host \"169.254.169.254\" is the cloud metadata IP and is blocked"},
        {"openai", "ftp://x.example", "openai: url rejected: url scheme \"ftp\" not allowed (only http and https)"},
    };
    for (const auto& tc : cases) {
        auto v = embedWith(base(tc.provider, tc.url));
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().Message(), tc.err);
    }

    // A refused connection; the key in the address is not shown.
    platform::http::TestServer closed;
    // The address is taken before the server stops, so the request goes to a port no longer
    // listening.
    const std::string url = closed.url("/v1beta?key=AIza-secret&alt=json");
    closed.srv.stop();
    auto cfg = base("gemini", url);
    auto v = embedWith(cfg);
    ASSERT_FALSE(v);
    const auto msg = v.error().Message();
    EXPECT_EQ(msg.rfind("gemini: request failed: Post \"http://127.0.0.1:", 0), 0u) << msg;
    EXPECT_NE(msg.find("?key=REDACTED&alt=json"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("AIza-secret"), std::string::npos) << msg;

    // Names match in any case. The value after ACCESS_TOKEN stops at the space, and token="e" is
    // left because its value opens with a quote.
    EXPECT_EQ(redactSensitiveURLParams(platform::NewError(
                                           "Post \"https://h/x?Key=a1&api_key=b2&ACCESS_TOKEN=c3 d&token=\"e\" &x=1\""))
                  .Message(),
              "Post \"https://h/x?Key=REDACTED&api_key=REDACTED&ACCESS_TOKEN=REDACTED d&token=\"e\" &x=1\"");
    EXPECT_FALSE(redactSensitiveURLParams(platform::Error()));

    // A cancelled context ends the request.
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    cancel();
    auto p = New(base("ollama", "http://127.0.0.1:9"));
    ASSERT_TRUE(p);
    auto c = (*p)->Embed(ctx, "x");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message().rfind("ollama: request failed: ", 0), 0u);
}

TEST(Providers, NewAndMissingKeys) {
    Config c;
    auto p = New(c);
    ASSERT_FALSE(p);
    EXPECT_EQ(code(p.error()), 2);
    EXPECT_EQ(p.error().Message(),
              "missing embed provider: set --embed-provider, a .env file, or pick a stored embed credential (or enable "
              "accept-env-vars to read VYRNA_EMBED_PROVIDER)");
    c.AcceptEnvVars = true;
    EXPECT_EQ(New(c).error().Message(),
              "missing embed provider: set --embed-provider, VYRNA_EMBED_PROVIDER, a .env file, or pick a stored embed "
              "credential");
    c.Provider = "OpenAI";
    EXPECT_EQ(New(c).error().Message(),
              "invalid embed provider \"OpenAI\": must be one of openai, ollama, huggingface, gemini, vertex");

    // The key check runs first, so the loopback URL is never contacted. Each provider that needs a
    // key gives code 4 with the shared message and suggestion.
    for (auto name : {"openai", "huggingface", "gemini"}) {
        auto cfg = base(name, "http://127.0.0.1:9");
        cfg.APIKey.clear();
        auto v = embedWith(cfg);
        ASSERT_FALSE(v);
        auto* ce = common::clierr::AsCLIError(v.error());
        ASSERT_NE(ce, nullptr);
        EXPECT_EQ(ce->Code, 4);
        EXPECT_EQ(ce->Message, missingAPIKeyMessage(name, false));
        EXPECT_EQ(ce->Suggestion, missingAPIKeySuggestion(false));
    }
}

TEST(Providers, VertexChecksAndCredentialLookup) {
    HookGuard hooks;
    int lookups = 0;
    findDefaultTokenSource = [&](const platform::Context&) {
        ++lookups;
        return platform::Result<TokenSourcePtr>(platform::NewError("no credentials file"));
    };
    auto cfg = base("vertex", "");
    cfg.VertexProject = "ab";
    cfg.VertexLocation = "us-central1";
    // Project "ab" fails validation (code 2) before the credential hook is reached, which leaves
    // lookups at 0.
    auto v = embedWith(cfg);
    ASSERT_FALSE(v);
    EXPECT_EQ(code(v.error()), 2);
    EXPECT_EQ(lookups, 0);

    cfg.VertexProject = "my-project-1";
    auto p = New(cfg);
    ASSERT_TRUE(p);
    // Both calls on one provider value report the same stored lookup failure, and only one lookup
    // happens.
    for (int i = 0; i < 2; ++i) {
        auto r = (*p)->Embed(platform::Context::Background(), "x");
        ASSERT_FALSE(r);
        auto* ce = common::clierr::AsCLIError(r.error());
        ASSERT_NE(ce, nullptr);
        EXPECT_EQ(ce->Code, 4);
        EXPECT_EQ(ce->Message,
                  "vertex: Application Default Credentials not found: no credentials file; run `gcloud auth "
                  "application-default login` or set GOOGLE_APPLICATION_CREDENTIALS to a service-account JSON file");
        EXPECT_EQ(ce->Suggestion,
                  "authenticate with `gcloud auth application-default login`, then store project/location with "
                  "`vyrna-cli credential embed add`");
    }
    EXPECT_EQ(lookups, 1);
}

TEST(Providers, Normalisation) {
    auto n = l2Normalize({3, 4});
    EXPECT_EQ(n, (std::vector<float>{0.6f, 0.8f}));
    // Values cycle from -3 to 3. After normalising, the length must be 1 within 1e-6, showing that
    // the double-precision sum holds for 768 items.
    std::vector<float> big(768);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i % 7) - 3.0f;
    double len = 0;
    for (float x : l2Normalize(big)) len += double(x) * x;
    EXPECT_NEAR(std::sqrt(len), 1.0, 1e-6);
    EXPECT_EQ(l2Normalize({0, 0, 0}), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(pathEscape("a/b c:d@e%"), "a%2Fb%20c:d@e%25");
}

}  // namespace
