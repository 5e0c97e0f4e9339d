/*
 * Talks to the Desktop local HTTP API. NewClient signs a token from the salt, the origin and a
 * fresh client identifier; Client::doRaw builds each request with those headers and hands it to
 * detail::exchange. exchange runs one request under a timeout, caps the body and, when tracing is
 * on, writes the request and response to the trace with secrets masked. detail::judge then maps
 * the status to either the body or an error. Tracing follows the process-wide flag set by
 * SetDebug, and WriteTrace serialises trace output with gTraceMu.
 */
#include "vyrna-cli/internal/desktopclient/client.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>

#include "common/clierr/clierr.h"
#include "common/output/output.h"
#include "common/redact/redact.h"
#include "platform/json/json.h"
#include "platform/jwt/jwt.h"
#include "platform/uuid/uuid.h"

namespace vyrnacli::internal::desktopclient {

namespace http = platform::http;
using common::clierr::NewAuthError;
using common::clierr::NewFatalError;

namespace {

// Atomic because concurrent exchanges read the flag while SetDebug may write it.
std::atomic<bool> gDebug{false};
// Held for each whole trace block, so blocks from concurrent calls never interleave.
std::mutex gTraceMu;

constexpr const char* kPrefix = "[desktop-debug] ";
constexpr const char* kUnreachable =
    "Vyrna Desktop 2 doesn't appear to be running (tried mDNS discovery, then the 44222..44232 port scan). "
    "Start Vyrna Desktop 2 from your applications menu; if it's running on a non-default port, pass --port; on "
    "macOS, the Local Network permission may block mDNS, so pass --port or run 'vyrna-cli desktop doctor' to scan.";


// Masks the value of every JSON string field named like a secret ("password", "credentials", ...).
std::string MaskSecretFields(std::string s) {
    // Names are matched case-insensitively against a lowercased copy; tolower keeps the length, so
    // offsets found in lower are valid in s.
    static const char* kNames[] = {"password", "credentials", "token", "secret"};
    std::string lower(s);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::pair<size_t, size_t>> spans;  // value ranges to mask, inside the quotes
    for (const char* name : kNames) {
        const std::string key = std::string("\"") + name + "\"";
        for (size_t at = lower.find(key); at != std::string::npos; at = lower.find(key, at + 1)) {
            size_t i = at + key.size();
            while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            // Only a key followed by ':' and a string value is masked; numeric, object or array
            // values are left as they are.
            if (i >= s.size() || s[i] != ':') continue;
            ++i;
            while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            if (i >= s.size() || s[i] != '"') continue;
            size_t begin = ++i;
            while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
            // The min guards against a trailing backslash stepping past the end of the text.
            spans.emplace_back(begin, std::min(i, s.size()));
        }
    }
    // Spans are replaced from last to first, so earlier offsets stay valid while later text
    // changes length.
    std::sort(spans.begin(), spans.end());
    for (auto it = spans.rbegin(); it != spans.rend(); ++it)
        if (it->second > it->first) s.replace(it->first, it->second - it->first, "***");
    return s;
}

// Masks this call's own secrets first, so they never reach the trace whatever the registry holds.
std::string Clean(std::string_view text, const std::vector<std::string>& secrets) {
    std::string s(text);
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        // The search resumes just past the inserted "***", so a replacement is never searched
        // again for the same secret.
        for (size_t at = s.find(secret); at != std::string::npos; at = s.find(secret, at + 3))
            s.replace(at, secret.size(), "***");
    }
    // Order: this call's secrets, then JSON secret fields, then scrubFn over the result.
    return scrubFn(MaskSecretFields(std::move(s)));
}

void WriteTrace(const std::string& text) {
    std::lock_guard<std::mutex> lock(gTraceMu);
    // Writes to debugW when it is set, otherwise to standard error.
    std::ostream& w = debugW ? *debugW : std::cerr;
    w << text;
    w.flush();
}

// The header name as the API's own HTTP stack spells it: "x-client-id" -> "X-Client-Id".
std::string CanonicalName(std::string_view name) {
    // Each letter after a '-' (or at the start) is upper-cased and every other letter lower-cased,
    // e.g. "content-TYPE" becomes "Content-Type".
    std::string out(name);
    bool upper = true;
    for (auto& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

void writeHeaders(std::string* out, const char* dir, const http::Headers& headers,
                  const std::vector<std::string>& secrets) {
    // Names in ascending byte order, values of one name in their stored order.
    std::map<std::string, std::vector<std::string>> byName;
    // Grouping by canonical name merges spellings that differ only in case under one name.
    for (const auto& h : headers) byName[CanonicalName(h.name)].push_back(h.value);
    for (const auto& [name, values] : byName)
        for (const auto& v : values)
            *out += platform::Sprintf("%s%s: %s\n", std::string(kPrefix) + dir, common::output::StripControl(name), Clean(v, secrets));
}

const char* ReasonPhrase(int status) {
    static const std::map<int, const char*> kPhrases = {
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
        {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
        {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
        {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
        {413, "Request Entity Too Large"}, {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"},
        {423, "Locked"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    };
    auto it = kPhrases.find(status);
    // An unlisted status gives an empty phrase, so the trace line reads e.g. "< 418 ".
    return it == kPhrases.end() ? "" : it->second;
}


}  // namespace

Result<http::Response> DefaultHttpDo(const Context& ctx, const http::Request& req) {
    // The API is on the loopback: the signed token must never travel through a proxy.
    static const http::Client client(http::Options{.proxyFromEnvironment = false});
    return client.Do(ctx, req);
}

std::string NewUUIDv4() {
    auto id = platform::uuid::NewV4();
    // A failure to generate an identifier ends the process through Panic rather than returning an
    // error.
    if (!id.ok()) platform::Panic(id.error());
    return id->String();
}

// Redacts registered secrets first, then strips control characters from the result.
std::string DefaultScrub(std::string_view text) { return common::output::StripControl(common::redact::RedactText(text)); }
void DefaultRegisterSecret(const std::string& value) { common::redact::RegisterSecretValue(value); }

void SetDebug(bool on) { gDebug.store(on); }
bool DebugEnabled() { return gDebug.load(); }

// Passed through "%s", so the message text is never read as a format string.
Error UnreachableError() { return NewFatalError("%s", kUnreachable); }

std::string truncateBody(std::string_view body) {
    std::string s = detail::trimSpace(body);
    // A 250-byte body becomes its first 200 bytes followed by an ellipsis character encoded in
    // UTF-8.
    if (s.size() > 200) s = s.substr(0, 200) + "\xE2\x80\xA6";
    return s;
}

void debugInfoText(const std::string& text) {
    // No per-call secrets exist here, so only the field masking and scrubFn apply.
    if (DebugEnabled()) WriteTrace(std::string(kPrefix) + Clean(text, {}) + "\n");
}

namespace detail {

std::string trimSpace(std::string_view s) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return std::string(s);
}


Result<RawResponse> exchange(const Context& ctx, http::Request req, std::chrono::milliseconds timeout,
                             const std::vector<std::string>& secrets) {
    // Cancel's destructor releases the derived timeout context on every return path.
    auto [callCtx, cancel] = platform::WithTimeout(ctx, timeout);
    struct Cancel {
        platform::CancelFunc f;
        ~Cancel() { f(); }
    } release{cancel};

    RawResponse out;
    bool bodyStarted = false;
    req.maxBodyBytes = 0;  // the cap below keeps the first 4 MiB and drops the rest without error
    // Records that the body has started and keeps appending only until kMaxBodyBytes is reached in
    // total; returning true keeps the read going.
    req.bodySink = [&](std::string_view chunk) {
        bodyStarted = true;
        if (out.body.size() < kMaxBodyBytes)
            out.body.append(chunk.substr(0, std::min(chunk.size(), kMaxBodyBytes - out.body.size())));
        return true;
    };

    // Read once, so the request and response traces of one call agree even if the flag changes
    // meanwhile.
    const bool trace = DebugEnabled();
    if (trace) {
        std::string t = platform::Sprintf("%s%s %s\n", std::string(kPrefix) + "> ", Clean(req.method, secrets),
                                          Clean(req.url, secrets));
        writeHeaders(&t, "> ", req.headers, secrets);
        if (!req.body.empty()) t += platform::Sprintf("%s%s\n", std::string(kPrefix) + "> ", Clean(req.body, secrets));
        WriteTrace(t);
    }
    const auto start = platform::Clock::now();
    auto res = httpDoFn(callCtx, req);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::Clock::now() - start);
    if (!res.ok()) {
        Error cause = res.error();
        if (trace)
            WriteTrace(std::string(kPrefix) +
                       Clean(platform::Sprintf("transport error after %s: %s", elapsed, cause.Message()), secrets) + "\n");
        // A failure once the body was arriving is a failed read, whatever ended it.
        if (!bodyStarted && (cause.Is(platform::DeadlineExceeded()) || callCtx.Err() == platform::DeadlineExceeded()))
            return Error(NewFatalError(
                "Vyrna Desktop 2 did not respond within %s. The operation may still be running in Desktop — check "
                "Desktop's UI before retrying. If Desktop is on a non-default port, pass --port.",
                std::chrono::duration_cast<std::chrono::nanoseconds>(timeout)));
        return UnreachableError();
    }
    out.status = res->status;
    if (trace) {
        // The response trace gives the status with its phrase, then the headers, then the body
        // only if non-empty, then the elapsed time.
        std::string t = platform::Sprintf("%s%d %s\n", std::string(kPrefix) + "< ", out.status, ReasonPhrase(out.status));
        writeHeaders(&t, "< ", res->headers, secrets);
        if (!out.body.empty()) t += platform::Sprintf("%s%s\n", std::string(kPrefix) + "< ", Clean(out.body, secrets));
        t += platform::Sprintf("%selapsed %s\n", kPrefix, elapsed);
        WriteTrace(t);
    }
    return out;
}

Result<std::string> judge(const RawResponse& r) {
    // Any 2xx status returns the body unchanged.
    if (r.status >= 200 && r.status <= 299) return r.body;
    if (r.status == 401)
        return Error(NewAuthError("Auth failed against Vyrna Desktop 2 local API. The stored token state may be stale "
                                  "or out of sync — restart Vyrna Desktop 2 to regenerate."));
    // Other statuses below 500, including 1xx and 3xx, return a fatal error with the truncated
    // body; 500 and above add the restart advice.
    if (r.status < 500) return Error(NewFatalError("Vyrna Desktop 2 local API returned %d: %s", r.status, truncateBody(r.body)));
    return Error(NewFatalError(
        "Vyrna Desktop 2 local API returned %d. The response body was: %s. Try restarting Desktop; if the error "
        "persists, file a bug.",
        r.status, truncateBody(r.body)));
}

}  // namespace detail

Result<Client> NewClient(const ProbeResult& probe, const std::string& salt) {
    Client c;
    c.origin_ = probe.Origin;
    c.salt_ = salt;
    c.clientID_ = uuidNewFn();
    // The signed times are now (whole seconds from nowFn) and now plus kTokenLifetimeSeconds.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(nowFn().time_since_epoch()).count();
    // The key is made for each client and never kept apart from it: salt, origin and identifier.
    auto token = platform::jwt::SignHS256({now, now + kTokenLifetimeSeconds}, salt + "-" + probe.Origin + "-" + c.clientID_);
    if (!token.ok()) return Error(NewFatalError("desktop: failed to sign auth token: %s", token.error().Message()));
    c.token_ = *token;
    // Registering the token means any later output that passes through redaction masks it.
    registerSecretFn(c.token_);
    return c;
}

Result<RawResponse> Client::doRaw(const Context& ctx, std::string_view method, std::string_view path,
                                  const platform::json::Ordered* body, std::chrono::milliseconds timeout) const {
    http::Request req;
    req.method = std::string(method);
    if (body) {
        try {
            // Marshal errors arrive as exceptions and are turned into a fatal error here.
            req.body = platform::json::Marshal(*body);
        } catch (const std::exception& e) {
            return Error(NewFatalError("desktop: failed to encode request body: %s", e.what()));
        }
    }
    req.url = origin_ + "/fastify/api" + std::string(path);
    if (req.url.find_first_of(" \t\r\n") != std::string::npos || !(req.url.starts_with("http://") || req.url.starts_with("https://")))
        return Error(NewFatalError("desktop: invalid request URL %q: %s", req.url, "malformed address"));
    req.headers.push_back({"X-Client-Id", clientID_});
    req.headers.push_back({"X-API-Token", token_});
    // Content-Type is sent only when a body is present.
    if (body) req.headers.push_back({"Content-Type", "application/json"});
    req.headers.push_back({"Accept", "application/json"});
    // Token and salt are this call's secrets, so Clean masks them in the trace even if the
    // registry misses them.
    return detail::exchange(ctx, std::move(req), timeout, {token_, salt_});
}

Result<std::string> Client::doWithTimeout(const Context& ctx, std::string_view method, std::string_view path,
                                          const platform::json::Ordered* body, std::chrono::milliseconds timeout) const {
    // Transport and encoding errors pass through unchanged; only a received response goes on to
    // judge.
    auto r = doRaw(ctx, method, path, body, timeout);
    if (!r.ok()) return r.error();
    return detail::judge(*r);
}

}  // namespace vyrnacli::internal::desktopclient
