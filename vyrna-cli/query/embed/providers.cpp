// The five embedding providers over one JSON request helper.
#include <re2/re2.h>

#include <cfloat>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "buildinfo.h"
#include "common/clicfg/urlcheck/urlcheck.h"
#include "common/clierr/clierr.h"
#include "platform/base/format.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "vyrna-cli/query/embed/embed.h"

namespace vyrnacli::query::embed {

using common::clierr::NewAuthError;
using common::clierr::NewUsageError;
using nlohmann::json;
using platform::Errorf;
using platform::Error;
using platform::Result;
using Floats = std::vector<float>;

namespace {

// Only this many leading bytes of a non-2xx answer go into the error, before trimming. A
// 10000-byte body that opens with one space keeps the space and 4095 more bytes, and after
// trimming 4095 remain.
constexpr size_t kErrorExcerptBytes = 4096;

// Each provider value builds one client here and keeps it for all its calls. maxBodyBytes caps
// every answer at maxResponseBodyBytes, which is 10 << 20 = 10485760 bytes.
platform::http::ClientPtr newClient() {
    // Redirects are not followed: one could lead the key header to another host or to an address
    // the URL check refuses.
    return std::make_shared<platform::http::Client>(platform::http::Options{
        .redirects = platform::http::Redirects::DontFollow,
        .maxBodyBytes = maxResponseBodyBytes,
    });
}

// Strips ASCII whitespace from both ends; an empty or all-whitespace string gives "". For example
// "  \n{\"error\":\"bad key\"}\n " becomes {"error":"bad key"}.
std::string trimSpace(std::string s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Encodes a request body member by member, in declared order.
template <class F>
std::string encode(F&& fill) {
    std::string out;
    platform::json::Writer w(out);
    // The writer appends to out as fill calls it, so the members of the body come out in the order
    // of those calls, with no reordering.
    fill(w);
    return out;
}

}  // namespace

// A null error is returned as it is. The result is a fresh error built from the redacted text
// only, so no wrapped cause still holding the secret can be unwrapped from it.
Error redactSensitiveURLParams(const Error& err) {
    if (!err) return err;
    // Case-insensitive, and a name only matches after "?" or "&". The value runs up to "&", a
    // double quote or whitespace and needs at least one character. So "?key=abc&alt=json" becomes
    // "?key=REDACTED&alt=json", while token="e" stays as it is because its value opens with a
    // quote.
    static const RE2 re(R"re((?i)([?&](?:key|api_key|access_token|token)=)[^&"\s]+)re");
    std::string text = err.Message();
    RE2::GlobalReplace(&text, re, "\\1REDACTED");
    return platform::NewError(text);
}

// For example "a/b c:d@e%" becomes "a%2Fb%20c:d@e%25": the slash, space and percent are encoded,
// while ":" and "@" stay.
std::string pathEscape(const std::string& segment) {
    // The sub-delimiters, ":" and "@" may stand unescaped in a path segment.
    return platform::http::PercentEncode(segment, "$&+,;=:@");
}

// Squares are summed in double. A zero sum returns the input unchanged, which avoids dividing by
// zero. For {3,4} the sum is 25 and the norm is 5, so the result is {0.6,0.8}.
Floats l2Normalize(const Floats& v) {
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
    if (sum == 0) return v;
    const double norm = std::sqrt(sum);
    Floats out;
    out.reserve(v.size());
    for (float x : v) out.push_back(static_cast<float>(static_cast<double>(x) / norm));
    return out;
}

namespace {

// POSTs body to url and gives the body of a 2xx answer; plain errors prefixed with the provider's name.
Result<std::string> doJSONRequest(const platform::Context& ctx, const platform::http::Client& client,
                                  const std::string& provider, const std::string& method, const std::string& url,
                                  const std::string& body, const platform::http::Headers& headers,
                                  const std::string& userAgent) {
    // The URL is checked before any connection is made. The rejection is passed through redaction
    // too, since a configured base may carry a key in its query.
    if (auto err = common::clicfg::urlcheck::ValidateRemoteURL(url))
        return redactSensitiveURLParams(Errorf("%s: url rejected: %w", provider, err));
    // With truncateBody, an answer longer than the client's limit is cut at that limit. A cut
    // success body then fails in JSON decoding as a "decode response" error.
    platform::http::Request req{.method = method, .url = url, .body = body, .truncateBody = true};
    // Removes every header already in the request that FindHeader matches by name, then appends
    // the new one. So a later set of the same name replaces an earlier one.
    auto set = [&](const std::string& name, const std::string& value) {
        for (auto it = req.headers.begin(); it != req.headers.end();)
            it = platform::http::FindHeader({*it}, name) ? req.headers.erase(it) : it + 1;
        req.headers.push_back({name, value});
    };
    // Caller headers go in first, so the fixed Content-Type and Accept, and any non-empty
    // User-Agent, override headers of the same name that the caller passed.
    for (const auto& h : headers) set(h.name, h.value);
    set("Content-Type", "application/json");
    set("Accept", "application/json");
    if (!userAgent.empty()) set("User-Agent", userAgent);
    auto res = client.Do(ctx, req);
    if (!res) return redactSensitiveURLParams(Errorf("%s: request failed: %w", provider, res.error()));
    // Any status from 200 to 299 counts as success, and the body is moved out without being
    // inspected.
    if (res->status >= 200 && res->status <= 299) return std::move(res->body);
    // A non-2xx answer becomes a plain error with the trimmed excerpt, so an empty body gives
    // "HTTP 500: ". A 3xx lands here as well, because redirects are not followed.
    std::string excerpt = res->body.substr(0, kErrorExcerptBytes);
    return Errorf("%s: HTTP %d: %s", provider, res->status, trimSpace(excerpt));
}

// The first JSON value of the body; what follows it is ignored.
Result<json> decodeFirst(const std::string& provider, const std::string& body) {
    // Stream extraction reads one JSON value and stops, so "{\"data\":[{\"embedding\":[1]}]}
    // trailing" still decodes. Parse failures are turned from exceptions into errors.
    std::istringstream in(body);
    json j;
    try {
        in >> j;
    } catch (const json::exception& e) {
        return Errorf("%s: decode response: %w", provider, platform::NewError(e.what()));
    }
    return j;
}

// A list of floats as a decoder of typed records reads it: null is no list, null items are 0.
Error readFloats(const json& j, Floats& out, const char* where) {
    // out is cleared first. Null gives an empty list with no error, and the caller reports that as
    // an empty embedding. `where` only names the member in messages.
    out.clear();
    if (j.is_null()) return Error();
    if (!j.is_array()) return platform::Errorf("cannot read %s %s as a list of numbers", j.type_name(), where);
    out.reserve(j.size());
    for (const auto& x : j) {
        if (x.is_null()) {
            out.push_back(0);
            continue;
        }
        if (!x.is_number()) return platform::Errorf("cannot read %s in %s as a number", x.type_name(), where);
        const double d = x.get<double>();
        // Finite values beyond the float range, such as 3.5e38, are refused rather than cast to
        // infinity.
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
            return platform::Errorf("number %v in %s overflows a 32-bit float", d, where);
        out.push_back(static_cast<float>(d));
    }
    return Error();
}

// The member of an object (null when absent); an error when j is neither an object nor null.
Result<json> member(const json& j, const char* name) {
    // A null parent gives a null member, so a missing link anywhere in a path ends in null. That
    // null finally surfaces as "empty embedding" rather than as a decode error.
    if (j.is_null()) return json();
    if (!j.is_object()) return platform::Errorf("cannot read %s as an object", j.type_name());
    auto it = j.find(name);
    return it == j.end() ? json() : *it;
}

// The first item of a list member (null when absent or empty).
Result<json> firstItem(const json& j, const char* where) {
    // An empty list counts as absent, so openai's {"data":[]} flows on as null and ends in "empty
    // embedding in response".
    if (j.is_null()) return json();
    if (!j.is_array()) return platform::Errorf("cannot read %s %s as a list", j.type_name(), where);
    return j.empty() ? json() : j.front();
}

// Follows a path of object members and first list items, then reads the floats there.
struct Step {
    const char* name;
    bool first;  // take the first item of the member's list
};
// Walks the path from the decoded top value. For openai,
// {"data":[{"embedding":[0.5,1.5]},{"embedding":[9]}]} goes data, then the first item, then
// embedding, and yields {0.5,1.5}. Later items are ignored.
Result<Floats> extract(const std::string& provider, const std::string& body, std::initializer_list<Step> path,
                       bool firstOfLast = false) {
    auto top = decodeFirst(provider, body);
    if (!top) return top.error();
    json cur = *top;
    for (const auto& s : path) {
        auto m = member(cur, s.name);
        if (!m) return Errorf("%s: decode response: %w", provider, m.error());
        cur = *m;
        if (s.first) {
            auto f = firstItem(cur, s.name);
            if (!f) return Errorf("%s: decode response: %w", provider, f.error());
            cur = *f;
        }
    }
    if (firstOfLast) {
        auto f = firstItem(cur, "row");
        if (!f) return Errorf("%s: decode response: %w", provider, f.error());
        cur = *f;
    }
    Floats v;
    // Read errors name the last step, or "body" when the path is empty.
    if (auto err = readFloats(cur, v, path.size() ? (path.end() - 1)->name : "body"))
        return Errorf("%s: decode response: %w", provider, err);
    // Missing members, nulls, empty lists and an empty array all end here, so no caller ever
    // receives an empty vector as success.
    if (v.empty()) return Errorf("%s: empty embedding in response", provider);
    return v;
}

// An auth error whose message and suggestion are worded according to AcceptEnvVars; in the test
// file, auth errors carry code 4.
Error missingKey(const std::string& name, const Config& cfg) {
    return NewAuthError("%s", missingAPIKeyMessage(name, cfg.AcceptEnvVars))
        .WithSuggestion(missingAPIKeySuggestion(cfg.AcceptEnvVars));
}

// A configured BaseURL wins. Otherwise the replaceable defaultBaseURL hook supplies the provider's
// built-in base.
std::string baseOr(const Config& cfg, const std::string& provider) {
    return cfg.BaseURL.empty() ? defaultBaseURL(provider) : cfg.BaseURL;
}

platform::http::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// The key is checked before any request is built, and dimensions are sent only when positive. The
// URL is the base plus "/embeddings", so a base ending in "/v1" posts to "/v1/embeddings".
class openAIProvider : public Provider {
public:
    explicit openAIProvider(Config cfg) : cfg_(std::move(cfg)), client_(newClient()) {}
    Result<Floats> Embed(const platform::Context& ctx, const std::string& text) override {
        if (cfg_.APIKey.empty()) return missingKey("openai", cfg_);
        auto body = encode([&](platform::json::Writer& w) {
            w.BeginObject();
            w.Field("model", cfg_.Model);
            w.Field("input", text);
            if (cfg_.Dimensions > 0) w.Field("dimensions", cfg_.Dimensions);
            w.EndObject();
        });
        auto res = doJSONRequest(ctx, *client_, "openai", "POST", baseOr(cfg_, "openai") + "/embeddings", body,
                                 bearer(cfg_.APIKey), cfg_.UserAgent);
        if (!res) return res.error();
        return extract("openai", *res, {{"data", true}, {"embedding", false}});
    }

private:
    Config cfg_;
    platform::http::ClientPtr client_;
};

// Sends no key, no auth header and no dimensions, even when Dimensions is set. It reads the first
// row of "embeddings".
class ollamaProvider : public Provider {
public:
    explicit ollamaProvider(Config cfg) : cfg_(std::move(cfg)), client_(newClient()) {}
    Result<Floats> Embed(const platform::Context& ctx, const std::string& text) override {
        auto body = encode([&](platform::json::Writer& w) {
            w.BeginObject();
            w.Field("model", cfg_.Model);
            w.Field("input", text);
            w.EndObject();
        });
        auto res = doJSONRequest(ctx, *client_, "ollama", "POST", baseOr(cfg_, "ollama") + "/api/embed", body, {},
                                 cfg_.UserAgent);
        if (!res) return res.error();
        return extract("ollama", *res, {{"embeddings", true}});
    }

private:
    Config cfg_;
    platform::http::ClientPtr client_;
};

// The model's path below the router: each "/"-separated part escaped as a segment, so that "?", "#"
// or "../" cannot change the target while "org/name" models keep their usual address.
Result<std::string> huggingFaceModelPath(const std::string& model) {
    // For example "BAAI/bge small?x#y" becomes "BAAI/bge%20small%3Fx%23y". "", "a//b", "a/",
    // "../admin" and "org/.." each have an empty or dot part and are refused.
    std::string out;
    size_t start = 0;
    while (true) {
        auto slash = model.find('/', start);
        std::string part = model.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return Errorf("huggingface: invalid model name %q: expected a name such as org/model", model);
        // start is zero only for the first part, so every later part is joined with a single "/".
        out += (start ? "/" : "") + pathEscape(part);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

class huggingFaceProvider : public Provider {
public:
    explicit huggingFaceProvider(Config cfg) : cfg_(std::move(cfg)), client_(newClient()) {}
    Result<Floats> Embed(const platform::Context& ctx, const std::string& text) override {
        if (cfg_.APIKey.empty()) return missingKey("huggingface", cfg_);
        const std::string def = defaultBaseURL("huggingface");
        const std::string base = baseOr(cfg_, "huggingface");
        std::string url = base;
        // The model path is added, and the model checked, only when the base equals the built-in
        // default. A configured base is posted to verbatim as the whole endpoint.
        if (base == def) {
            auto path = huggingFaceModelPath(cfg_.Model);
            if (!path) return path.error();
            url = base + "/" + *path + "/pipeline/feature-extraction";
        }
        auto body = encode([&](platform::json::Writer& w) {
            w.BeginObject();
            w.Field("inputs", text);
            w.EndObject();
        });
        auto res = doJSONRequest(ctx, *client_, "huggingface", "POST", url, body, bearer(cfg_.APIKey), cfg_.UserAgent);
        if (!res) return res.error();
        return decode(*res);
    }

    // The whole body must parse, unlike decodeFirst, so trailing text is refused. If every item
    // reads as a row (null or a list of numbers), the first row is taken. For "[1.5,2.5]", 1.5 is
    // not a row, so the loop stops early and the flat read gives {1.5,2.5}. "[]" and "[[],[1]]"
    // are empty, and "[1,\"a\"]" fails both readings.
    static Result<Floats> decode(const std::string& body) {
        json j;
        try {
            j = json::parse(body);
        } catch (const json::exception&) {
            return unrecognised();
        }
        const auto empty = [] { return Errorf("huggingface: empty embedding in response"); };
        if (j.is_null()) return empty();  // no rows
        if (!j.is_array()) return unrecognised();
        // [[floats]]: the first row.
        std::vector<Floats> rows;
        for (const auto& r : j) {
            Floats f;
            // A null row reads as an empty list. The first failing item stops the loop, which
            // leaves rows shorter than j.
            if (!(r.is_null() || r.is_array()) || readFloats(r, f, "row")) break;
            rows.push_back(std::move(f));
        }
        if (rows.size() == j.size()) {
            if (rows.empty() || rows.front().empty()) return empty();
            return rows.front();
        }
        // [floats].
        Floats flat;
        if (!readFloats(j, flat, "body")) {
            if (flat.empty()) return empty();
            return flat;
        }
        return unrecognised();
    }

private:
    static Error unrecognised() {
        return platform::NewError("huggingface: decode response: unrecognised shape (expected [[floats]] or [floats])");
    }
    Config cfg_;
    platform::http::ClientPtr client_;
};

class geminiProvider : public Provider {
public:
    explicit geminiProvider(Config cfg) : cfg_(std::move(cfg)), client_(newClient()) {}
    Result<Floats> Embed(const platform::Context& ctx, const std::string& text) override {
        if (cfg_.APIKey.empty()) return missingKey("gemini", cfg_);
        auto body = encode([&](platform::json::Writer& w) {
            w.BeginObject();
            w.Key("content");
            w.BeginObject();
            w.Key("parts");
            w.BeginArray();
            w.BeginObject();
            w.Field("text", text);
            w.EndObject();
            w.EndArray();
            w.EndObject();
            w.Field("taskType", "RETRIEVAL_QUERY");
            if (cfg_.Dimensions > 0) w.Field("outputDimensionality", cfg_.Dimensions);
            w.EndObject();
        });
        // The model is escaped as a single segment, so a "/" in it becomes %2F. The key travels in
        // a header, never in the URL.
        const auto url = baseOr(cfg_, "gemini") + "/models/" + pathEscape(cfg_.Model) + ":embedContent";
        auto res = doJSONRequest(ctx, *client_, "gemini", "POST", url, body, {{"x-goog-api-key", cfg_.APIKey}},
                                 cfg_.UserAgent);
        if (!res) return res.error();
        auto v = extract("gemini", *res, {{"embedding", false}, {"values", false}});
        if (!v) return v;
        // With an explicit size other than 3072, the answer is scaled to unit length, so {3,4}
        // with Dimensions 2 becomes {0.6,0.8}. With no size or 3072, the vector is returned as
        // received.
        if (cfg_.Dimensions > 0 && cfg_.Dimensions != geminiNativeDimensions) return l2Normalize(*v);
        return v;
    }

private:
    Config cfg_;
    platform::http::ClientPtr client_;
};

const char* kGcloudHint =
    "run `gcloud auth application-default login` or set GOOGLE_APPLICATION_CREDENTIALS to a service-account JSON "
    "file";
const char* kVertexSuggestion =
    "authenticate with `gcloud auth application-default login`, then store project/location with `vyrna-cli "
    "credential embed add`";

class vertexProvider : public Provider {
public:
    explicit vertexProvider(Config cfg) : cfg_(std::move(cfg)), client_(newClient()) {}
    Result<Floats> Embed(const platform::Context& ctx, const std::string& text) override {
        // Project and location are checked before any credential lookup. An invalid project such
        // as "ab" fails with no lookup, and the tests see code 2.
        if (auto err = ValidateVertexProject(cfg_.VertexProject)) return err;
        if (auto err = ValidateVertexLocation(cfg_.VertexLocation)) return err;
        auto src = tokenSource(ctx);
        if (!src)
            return NewAuthError("vertex: Application Default Credentials not found: %v; %s", src.error(), kGcloudHint)
                .WithSuggestion(kVertexSuggestion)
                .err();
        // A token is requested on every Embed call from the cached source.
        auto token = (*src)->Token(ctx);
        if (!token)
            return NewAuthError("vertex: failed to obtain OAuth token: %v; %s", token.error(), kGcloudHint)
                .WithSuggestion(kVertexSuggestion)
                .err();
        // BaseURL is not used here: the host comes from vertexURLHostPrefix. The model is escaped,
        // so "text embedding/004" becomes text%20embedding%2F004.
        const auto url = vertexURLHostPrefix(cfg_.VertexLocation) + "/v1/projects/" + cfg_.VertexProject +
                         "/locations/" + cfg_.VertexLocation + "/publishers/google/models/" +
                         pathEscape(cfg_.Model) + ":predict";
        auto body = encode([&](platform::json::Writer& w) {
            w.BeginObject();
            w.Key("instances");
            w.BeginArray();
            w.BeginObject();
            w.Field("content", text);
            w.Field("task_type", "RETRIEVAL_QUERY");
            w.EndObject();
            w.EndArray();
            // The "parameters" object is written only for a positive size, so the body otherwise
            // holds just "instances".
            if (cfg_.Dimensions > 0) {
                w.Key("parameters");
                w.BeginObject();
                w.Field("outputDimensionality", cfg_.Dimensions);
                w.EndObject();
            }
            w.EndObject();
        });
        auto res = doJSONRequest(ctx, *client_, "vertex", "POST", url, body, bearer(*token), cfg_.UserAgent);
        if (!res) return res.error();
        return extract("vertex", *res, {{"predictions", true}, {"embeddings", false}, {"values", false}});
    }

    // The lookup runs once per provider value; its failure is kept too.
    Result<TokenSourcePtr> tokenSource(const platform::Context& ctx) {
        // Only the first caller's context is used for the lookup. Later calls read the stored
        // source or error without another lookup, so two failing Embeds cause one lookup.
        std::call_once(tokenOnce_, [&] {
            auto r = findDefaultTokenSource(ctx);
            if (r)
                tokenSrc_ = *r;
            else
                tokenErr_ = r.error();
        });
        if (tokenErr_) return tokenErr_;
        return tokenSrc_;
    }

private:
    Config cfg_;
    platform::http::ClientPtr client_;
    // Guards the single lookup; after it runs, exactly one of tokenSrc_ and tokenErr_ holds the
    // outcome.
    std::once_flag tokenOnce_;
    TokenSourcePtr tokenSrc_;
    Error tokenErr_;
};

}  // namespace

std::string defaultVertexURLHostPrefix(const std::string& location) {
    return "https://" + location + "-" + buildinfo::kEmbedVertexHostSuffix;
}

// Builds a provider without touching the network. Names are matched exactly, so "OpenAI" is
// refused. Each provider gets its own copy of cfg and its own client.
Result<ProviderPtr> New(const Config& cfg) {
    // Both errors for a missing provider are usage errors (code 2 in the tests). Their wording
    // differs only in whether VYRNA_EMBED_PROVIDER is offered.
    if (cfg.Provider.empty()) {
        if (cfg.AcceptEnvVars)
            return Error(NewUsageError(
                "missing embed provider: set --embed-provider, VYRNA_EMBED_PROVIDER, a .env file, or pick a stored "
                "embed credential"));
        return Error(NewUsageError(
            "missing embed provider: set --embed-provider, a .env file, or pick a stored embed credential (or "
            "enable accept-env-vars to read VYRNA_EMBED_PROVIDER)"));
    }
    const auto& p = cfg.Provider;
    if (p == "openai") return ProviderPtr(std::make_shared<openAIProvider>(cfg));
    if (p == "ollama") return ProviderPtr(std::make_shared<ollamaProvider>(cfg));
    if (p == "huggingface") return ProviderPtr(std::make_shared<huggingFaceProvider>(cfg));
    if (p == "gemini") return ProviderPtr(std::make_shared<geminiProvider>(cfg));
    if (p == "vertex") return ProviderPtr(std::make_shared<vertexProvider>(cfg));
    return Error(NewUsageError("invalid embed provider %q: must be one of %s, %s, %s, %s, %s", p, "openai", "ollama",
                               "huggingface", "gemini", "vertex"));
}

}  // namespace vyrnacli::query::embed
