/*
 * Sends HTTP requests through libcurl. Client::Do sets up an easy handle and drives it through a
 * multi handle in a poll loop, so that cancelling the context or reaching a deadline can interrupt
 * a transfer that is still running. The body and header callbacks write into a per-call Transfer
 * record, which holds the growing Response and the body-limit bookkeeping; the caller's Request is
 * only read. Every failure comes back wrapped in a URLError that carries the method and the URL.
 */
#include "platform/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "platform/base/format.h"

namespace platform::http {

namespace {

// Sizes are compared first, so strings of different length never reach the per-character loop.
bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips blanks at both ends, and CR and LF only at the end, because libcurl hands over header
// lines still ending in CRLF.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// "POST" -> "Post", the way request failures name their method.
std::string opName(const std::string& method) {
    std::string op;
    for (size_t i = 0; i < method.size(); ++i) {
        auto c = static_cast<unsigned char>(method[i]);
        op += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return op;
}

// call_once makes curl_global_init run exactly once, even when several threads call Do for the
// first time at the same moment.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// limit 0 means no limit. received counts every byte delivered, including bytes past the limit.
// The three flags record why a callback returned 0, so Do can tell a deliberate stop from a
// transport error.
struct Transfer {
    const Request* req = nullptr;
    Response res;
    uint64_t limit = 0;
    uint64_t received = 0;
    bool tooLarge = false;
    bool truncated = false;
    bool sinkRefused = false;
};

// With a limit of 100, 80 bytes already received and a 50-byte chunk, received becomes 130.
// Truncation then appends 50 - 30 = 20 bytes, so the body is exactly 100. With a sink the body is
// not kept, so going over the limit always becomes tooLarge. Returning anything other than len
// makes libcurl abort.
size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    t->received += len;
    if (t->limit > 0 && t->received > t->limit) {
        if (t->req->truncateBody && !t->req->bodySink) {
            t->res.body.append(data, len - static_cast<size_t>(t->received - t->limit));
            t->truncated = true;
        } else {
            t->tooLarge = true;
        }
        return 0;  // aborts with CURLE_WRITE_ERROR
    }
    if (t->req->bodySink) {
        if (!t->req->bodySink(std::string_view(data, len))) {
            t->sinkRefused = true;
            return 0;
        }
    } else {
        t->res.body.append(data, len);
    }
    return len;
}

// Called once per header line, including the status line and the blank line that ends the headers.
// The blank line has no colon and is skipped. Repeated headers are all kept, in order.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or an interim 1xx): keep only the final one's headers.
        t->res.headers.clear();
        return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->res.headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return len;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
    for (const auto& h : headers)
        if (equalFold(h.name, name)) return h.value;
    return std::nullopt;
}

std::string URLError::Text() const { return Sprintf("%s %q: %s", op_, url_, cause_.Message()); }

std::string BodyTooLargeError::Text() const {
    return Sprintf("response body exceeds the limit of %d bytes", limit_);
}

std::string TimeoutError::Text() const {
    return Sprintf("request timed out after %s", FmtArg::DurationText(after_));
}

// Matches only the very DeadlineExceeded instance, compared by address, not by kind or text.
bool TimeoutError::Matches(const ErrorBase& target) const {
    return &target == DeadlineExceeded().get();
}

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
    globalInit();
    // Computed first so that every failure, including a context that is already cancelled, names
    // the method.
    const std::string op = opName(req.method.empty() ? "GET" : req.method);
    auto fail = [&](Error cause) -> Result<Response> {
        return MakeError<URLError>(op, req.url, std::move(cause));
    };
    if (auto err = ctx.Err()) return fail(err);

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return fail(NewError("cannot start a transfer"));
    CURL* h = easy.get();

    Transfer t;
    t.req = &req;
    // A request's maxBodyBytes wins even when it is 0, which turns the limit off for that request.
    t.limit = req.maxBodyBytes.value_or(opts_.maxBodyBytes);

    // Must stay alive for the whole transfer. libcurl fills it with a detailed message, which is
    // preferred over curl_easy_strerror when the result is built.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    // Compressed answers are decoded by libcurl; the body limit applies to the decoded bytes.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // An empty proxy turns off the proxy variables of the environment.
    if (!opts_.proxyFromEnvironment) curl_easy_setopt(h, CURLOPT_PROXY, "");

    const bool follow = req.redirects.value_or(opts_.redirects) == Redirects::Follow;
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(opts_.maxRedirects));

    // POST with an empty body still goes through POSTFIELDS with size 0. PUT or PATCH use
    // POSTFIELDS plus a custom method. A DELETE with no body only gets a custom method. POSTFIELDS
    // points into req.body, which stays valid until Do returns.
    const std::string method = req.method.empty() ? "GET" : req.method;
    const bool sendsBody =
        !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (sendsBody) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_slist* list = nullptr;
    bool hasContentType = false, hasUserAgent = false;
    for (const auto& hd : req.headers) {
        // Rejects CR and LF, and colons in names, so one entry cannot turn into several header
        // lines.
        if (hd.name.find_first_of(":\r\n") != std::string::npos ||
            hd.value.find_first_of("\r\n") != std::string::npos)
            return fail(Errorf("invalid header %q", hd.name));
        hasContentType = hasContentType || equalFold(hd.name, "Content-Type");
        hasUserAgent = hasUserAgent || equalFold(hd.name, "User-Agent");
        // "Name;" is libcurl's spelling of a header with an empty value.
        std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
        list = curl_slist_append(list, line.c_str());
    }
    // No form-encoded Content-Type nor "Expect: 100-continue" unless the caller asks for them.
    if (sendsBody && !hasContentType) list = curl_slist_append(list, "Content-Type:");
    // A bare "Expect:" removes the header that libcurl would otherwise add for request bodies.
    list = curl_slist_append(list, "Expect:");
    // Owning the list frees it on every later return. It must outlive the transfer, because
    // libcurl keeps using it.
    std::unique_ptr<curl_slist, SlistDeleter> headerList(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    if (!hasUserAgent && !opts_.userAgent.empty())
        curl_easy_setopt(h, CURLOPT_USERAGENT, opts_.userAgent.c_str());

    // The own time-out: the smaller of the client's and the request's.
    std::chrono::milliseconds own = opts_.timeout;
    // A request time-out of zero or less is ignored. With a client time-out of 10s and a request
    // time-out of 3s, the result is 3s. With client 0 and request 5s, it is 5s. With client 2s and
    // request 5s, it stays 2s.
    if (req.timeout && req.timeout->count() > 0 && (own.count() == 0 || *req.timeout < own))
        own = *req.timeout;
    const auto start = Clock::now();
    std::optional<Clock::time_point> ownDeadline;
    if (own.count() > 0) ownDeadline = start + own;

    curl_multi_add_handle(multi.get(), h);
    CURLM* m = multi.get();
    // The cancel callback may still run on the cancelling thread after Unwatch returns, so it
    // reaches the transfer only through this shared record, which is detached before cleanup.
    struct Waker {
        std::mutex mu;
        CURLM* multi = nullptr;
        std::atomic<bool> canceled{false};
    };
    auto waker = std::make_shared<Waker>();
    waker->multi = m;
    // The flag is set before the lock is taken, so the loop sees the cancellation even if the
    // wakeup comes late or finds the multi handle already detached.
    auto watch = ctx.OnCancel([waker] {
        waker->canceled = true;
        std::lock_guard lock(waker->mu);
        if (waker->multi) curl_multi_wakeup(waker->multi);
    });

    Error failure;
    CURLcode code = CURLE_OK;
    bool finished = false;
    while (!finished) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) {
            failure = NewError(curl_multi_strerror(mc));
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                code = msg->data.result;
                finished = true;
            }
        }
        // The loop also ends when no transfer is running but no DONE message arrived; code then
        // stays CURLE_OK.
        if (finished || running == 0) {
            finished = true;
            break;
        }
        if (waker->canceled || ctx.Done()) {
            // Canceled() covers a callback that has fired while ctx.Err() still returns nothing.
            failure = ctx.Err() ? ctx.Err() : Canceled();
            break;
        }
        auto now = Clock::now();
        if (ownDeadline && now >= *ownDeadline) {
            failure = MakeError<TimeoutError>(own);
            break;
        }
        // Wake at least at the next deadline so that an idle connection cannot outlive it.
        long waitMs = 1000;
        auto bound = [&](Clock::time_point d) {
            // Adds 1 ms so the poll wakes at or just after the deadline instead of just before it.
            // With 250 ms left the wait is 251 ms, and it is never below 1 ms.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - now).count() + 1;
            waitMs = std::min(waitMs, std::max(1L, static_cast<long>(left)));
        };
        if (ownDeadline) bound(*ownDeadline);
        if (auto d = ctx.Deadline()) bound(*d);
        int fds = 0;
        curl_multi_poll(m, nullptr, 0, static_cast<int>(waitMs), &fds);
    }
    // After Unwatch, the multi pointer is cleared under the lock, so a callback still running sees
    // null instead of a handle that is about to be destroyed.
    ctx.Unwatch(watch);
    {
        std::lock_guard lock(waker->mu);
        waker->multi = nullptr;
    }
    curl_multi_remove_handle(m, h);

    // Cancellation, time-out and multi errors come first. tooLarge and sinkRefused are checked
    // before the libcurl code, because both also surface as CURLE_WRITE_ERROR.
    if (failure) return fail(failure);
    if (t.tooLarge) return fail(MakeError<BodyTooLargeError>(t.limit));
    if (t.sinkRefused) return fail(NewError("response body refused by the receiver"));
    // A body cut at its limit stopped the transfer on purpose.
    if (code != CURLE_OK && !(t.truncated && code == CURLE_WRITE_ERROR))
        return fail(NewError(errbuf[0] ? errbuf : curl_easy_strerror(code)));

    // Any HTTP status is returned as it is. Only transport-level outcomes became errors above.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.res.status = static_cast<int>(status);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    t.res.url = effective ? effective : req.url;
    return std::move(t.res);
}

// Each other byte becomes "%" and two uppercase hex digits, high nibble first. A space (0x20)
// becomes "%20" and the byte 0xC3 becomes "%C3". A "/" is kept only when it appears in keep.
std::string PercentEncode(std::string_view s, std::string_view keep) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || keep.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace platform::http
