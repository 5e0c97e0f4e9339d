// A small HTTP client over libcurl.
//
//   platform::http::Client client({.timeout = std::chrono::seconds(10)});
//   platform::http::Request req{.method = "POST", .url = "https://api.example/track",
//                               .headers = {{"Content-Type", "application/json"}}, .body = json};
//   auto res = client.Do(ctx, req);
//   if (!res) return res.error();           // transport failure, time-out, cancellation, body too large
//   if (res->status != 200) ...             // HTTP statuses are not errors
//
// - Cancelling `ctx` aborts the transfer at once; its deadline bounds the transfer too.
// - The effective time-out is the smallest of the client's, the request's and the context's deadline;
//   a time-out gives an error for which Is(platform::DeadlineExceeded()) holds.
// - Proxies come from the environment the way libcurl reads them (http_proxy, https_proxy, no_proxy...).
// - Only http and https are spoken, also on redirects. TLS peers are verified.
// - libcurl adds no Content-Type of its own; set one when sending a body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace platform::http {

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The first value of the header `name` (compared case-insensitively), or nullopt.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);

enum class Redirects { Follow, DontFollow };

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;  // sent when not empty, and always for POST, PUT and PATCH
    // Per-request limits; unset takes the client's.
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<Redirects> redirects;
    std::optional<uint64_t> maxBodyBytes;  // 0 means no limit
    // With a limit: keep the body's first bytes up to it and stop reading there, without an error.
    bool truncateBody = false;
    // When set, the body is handed over in pieces instead of being kept in Response::body; returning
    // false aborts the transfer with an error.
    std::function<bool(std::string_view)> bodySink;
};

struct Response {
    int status = 0;
    Headers headers;  // of the final response, in received order
    std::string body;
    // The final address after redirects.
    std::string url;
    std::optional<std::string> Header(std::string_view name) const { return FindHeader(headers, name); }
};

struct Options {
    std::chrono::milliseconds timeout{0};  // 0 means none
    Redirects redirects = Redirects::Follow;
    int maxRedirects = 10;
    uint64_t maxBodyBytes = 64ull << 20;  // 0 means no limit
    std::string userAgent;                // sent when not empty and the request sets none
    bool proxyFromEnvironment = true;     // false: never use a proxy (for services on the loopback)
};

// A failed request: "<Method> \"<url>\": <cause>", the cause kept for Is/As.
class URLError : public ErrorBase {
public:
    URLError(std::string op, std::string url, Error cause)
        : op_(std::move(op)), url_(std::move(url)), cause_(std::move(cause)) {}
    std::string Text() const override;
    std::vector<Error> Causes() const override { return {cause_}; }
    const std::string& Op() const { return op_; }
    const std::string& URL() const { return url_; }

private:
    std::string op_, url_;
    Error cause_;
};

// The response body grew past the limit.
class BodyTooLargeError : public ErrorBase {
public:
    explicit BodyTooLargeError(uint64_t limit) : limit_(limit) {}
    std::string Text() const override;
    uint64_t Limit() const { return limit_; }

private:
    uint64_t limit_;
};

// The client's or the request's time-out passed; matches platform::DeadlineExceeded().
class TimeoutError : public ErrorBase {
public:
    explicit TimeoutError(std::chrono::milliseconds after) : after_(after) {}
    std::string Text() const override;
    bool Matches(const ErrorBase& target) const override;

private:
    std::chrono::milliseconds after_;
};

class Client {
public:
    explicit Client(Options opts = {}) : opts_(std::move(opts)) {}
    virtual ~Client() = default;
    // Sends one request and reads the whole response. Any HTTP status is a response, not an error.
    virtual Result<Response> Do(const Context& ctx, const Request& req) const;
    const Options& options() const { return opts_; }

private:
    Options opts_;
};

using ClientPtr = std::shared_ptr<const Client>;

// Percent-encodes every byte but the unreserved ones (letters, digits, "-._~") and those in `keep`.
std::string PercentEncode(std::string_view s, std::string_view keep = {});

}  // namespace platform::http
