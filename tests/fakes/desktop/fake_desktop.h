// A fake Desktop local API on 127.0.0.1 for tests. Like the real back end it checks every API
// request's signed token: HS256 over the key "<salt>-<origin>-<client id>", the origin rebuilt from
// the Host header. The verifier below shares no code with the program's signer.
#pragma once

#include <httplib.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace fakes::desktop {

// One request as the fake received it, kept even when it was refused with 401.
struct Recorded {
    std::string method;
    std::string target;  // raw path as sent, escapes kept
    std::map<std::string, std::string> headers;  // lower-cased names
    std::string body;
    // Both token fields keep their defaults for open paths, which are not checked.
    bool tokenValid = false;
    std::string tokenProblem;
    bool Has(const std::string& name) const { return headers.count(name) > 0; }
};

struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};       // before the answer starts
    // When positive, the body is streamed: one byte goes out, then the server pauses this long
    // before sending the rest.
    std::chrono::milliseconds bodyStall{0};   // after the headers and the first body byte
    std::string contentType = "application/json";
    std::map<std::string, std::string> headers;
};

// Decodes unpadded base64url at 6 bits per character: 4 characters give 3 bytes, 3 give 2, and 2
// give 1. A single leftover character leaves 6 undecoded bits and makes the result false. So does
// any character outside the alphabet, including '='.
inline bool Base64URLDecode(const std::string& in, std::string* out) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    out->clear();
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = val(c);
        if (v < 0) return false;
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<char>(acc >> bits & 0xFF));
        }
    }
    return bits < 6;
}

// Returns an empty text when the token is good, else what is wrong with it.
inline std::string CheckToken(const std::string& token, const std::string& key, int64_t now) {
    // Requires exactly two dots; a third one anywhere after the second is rejected.
    auto d1 = token.find('.');
    auto d2 = token.find('.', d1 == std::string::npos ? 0 : d1 + 1);
    if (d1 == std::string::npos || d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos)
        return "not three parts";
    std::string header, payload, sig;
    if (!Base64URLDecode(token.substr(0, d1), &header) || !Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1), &payload) ||
        !Base64URLDecode(token.substr(d2 + 1), &sig))
        return "bad base64url";
    // Signs the header and payload text exactly as sent, before any JSON parsing, with HMAC-SHA256
    // under the given key.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    unsigned char out[64];
    size_t outLen = 0;
    std::string input = token.substr(0, d2);
    // Points at a real byte when the key is empty, so no null pointer reaches EVP_MAC_init.
    static const unsigned char kNone = 0;
    bool ok = EVP_MAC_init(mctx, key.empty() ? &kNone : reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                           params) == 1 &&
              EVP_MAC_update(mctx, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1 &&
              EVP_MAC_final(mctx, out, &outLen, sizeof out) == 1;
    EVP_MAC_CTX_free(mctx);
    EVP_MAC_free(mac);
    if (!ok) return "hmac failed";
    // The length check comes first. CRYPTO_memcmp then compares in time that does not depend on
    // where the bytes differ.
    if (sig.size() != outLen || CRYPTO_memcmp(sig.data(), out, outLen) != 0) return "bad signature";
    // Parsing without exceptions gives a non-object value for bad JSON, which the checks below
    // reject.
    auto h = nlohmann::json::parse(header, nullptr, false);
    auto p = nlohmann::json::parse(payload, nullptr, false);
    if (!h.is_object() || h.value("alg", "") != "HS256" || h.value("typ", "") != "JWT") return "bad header " + header;
    if (!p.is_object() || p.size() != 2 || !p.contains("iat") || !p.contains("exp") || !p["iat"].is_number_integer() ||
        !p["exp"].is_number_integer())
        return "claims are not exactly iat and exp: " + payload;
    int64_t iat = p["iat"], exp = p["exp"];
    // The lifetime must be exactly 604800 seconds; for example, iat 1000 needs exp 605800.
    if (exp - iat != 604800) return "exp is not iat + 7 days";
    // A token issued up to 5 seconds ahead of this clock passes, and it is still accepted during
    // the second that exp names.
    if (iat > now + 5 || exp < now) return "token not valid now";
    return "";
}

// Serves on a loopback port from a background thread, records every request, checks tokens on API
// paths and answers from routes that tests register. Its maps and list are guarded by mu_, because
// handlers run on the server's threads.
class FakeDesktop {
public:
    // Paths (without query) that need no token, as the real API's self-description and docs.
    explicit FakeDesktop(std::string salt) : salt_(std::move(salt)) {
        // One handler for every method and every path, so unknown routes also reach Handle and get
        // recorded.
        auto h = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
        const std::string any = ".*";
        srv_.Get(any, h);
        srv_.Post(any, h);
        srv_.Patch(any, h);
        srv_.Delete(any, h);
        srv_.Put(any, h);
        // Binding before listening gives the free port at once. The loop below waits until the
        // listener runs, so a test can connect as soon as construction ends.
        port_ = srv_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { srv_.listen_after_bind(); });
        while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop makes listen_after_bind return, which lets the thread be joined.
    ~FakeDesktop() {
        srv_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    // Matches the origin that Handle rebuilds from a Host header of "host:port", so a signer using
    // another host name gets a different key.
    std::string origin(const std::string& host = "127.0.0.1") const { return "http://" + host + ":" + std::to_string(port_); }

    // Answers "METHOD /raw/target" (the target after "/fastify/api" for API calls).
    void On(const std::string& method, const std::string& target, Reply reply) {
        // A later registration for the same method and target replaces the earlier one.
        std::lock_guard<std::mutex> lock(mu_);
        routes_[method + " " + target] = std::move(reply);
    }
    // Computes answers for one route from the request.
    void OnDynamic(const std::string& method, const std::string& target, std::function<Reply(const Recorded&)> fn) {
        std::lock_guard<std::mutex> lock(mu_);
        dynamic_[method + " " + target] = std::move(fn);
    }
    std::vector<Recorded> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return recorded_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu_);
        recorded_.clear();
    }

private:
    void Handle(const httplib::Request& req, httplib::Response& res) {
        Recorded r;
        r.method = req.method;
        r.target = req.target;
        for (const auto& [k, v] : req.headers) {
            std::string lk = k;
            for (auto& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.headers[lk] = v;
        }
        r.body = req.body;
        const std::string apiRoot = "/fastify/api";
        // The docs, the self-description and anything outside the API root need no token.
        const bool open = r.target.rfind(apiRoot + "/", 0) != 0 || r.target == apiRoot + "/info/app";
        // Checked API targets lose the API root, so "POST /fastify/api/notes?x=1" is keyed as
        // "POST /notes?x=1". Open targets are keyed by their full raw target.
        std::string key = r.method + " " + (r.target.rfind(apiRoot, 0) == 0 && !open ? r.target.substr(apiRoot.size()) : r.target);
        if (!open) {
            auto host = r.headers.find("host");
            auto id = r.headers.find("x-client-id");
            auto tok = r.headers.find("x-api-token");
            if (host == r.headers.end() || id == r.headers.end() || tok == r.headers.end()) {
                r.tokenProblem = "missing token headers";
            } else {
                int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count();
                r.tokenProblem = CheckToken(tok->second, salt_ + "-http://" + host->second + "-" + id->second, now);
            }
            r.tokenValid = r.tokenProblem.empty();
        }
        Reply reply{404, "{\"message\":\"no such route\"}"};
        std::function<Reply(const Recorded&)> dyn;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Recorded before the token decision, so tests can inspect rejected requests too.
            recorded_.push_back(r);
            if (auto it = routes_.find(key); it != routes_.end()) reply = it->second;
            if (auto it = dynamic_.find(key); it != dynamic_.end()) dyn = it->second;
        }
        // A refused request never reaches its route; the 401 body carries the problem text.
        if (!open && !r.tokenValid) {
            res.status = 401;
            res.set_content("{\"message\":\"" + r.tokenProblem + "\"}", "application/json");
            return;
        }
        // A dynamic handler wins over a fixed reply for the same key. It runs outside the lock, so
        // it may itself call On or requests.
        if (dyn) reply = dyn(r);
        // The delay blocks this server worker thread before any header is sent.
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        if (reply.bodyStall.count() > 0) {
            // Shared so the body outlives Handle inside the provider's copies, and the full length
            // is declared up front. For example, with body "{}" and a 200 ms stall, the call at
            // offset 0 sends "{" and sleeps, and the next call sends "}".
            auto body = std::make_shared<std::string>(reply.body);
            auto stall = reply.bodyStall;
            res.set_content_provider(body->size(), reply.contentType,
                                     [body, stall](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                             sink.write(body->data(), 1);
                                             std::this_thread::sleep_for(stall);
                                             return true;
                                         }
                                         sink.write(body->data() + offset, body->size() - offset);
                                         return true;
                                     });
            return;
        }
        res.set_content(reply.body, reply.contentType);
    }

    std::string salt_;
    httplib::Server srv_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::map<std::string, Reply> routes_;
    std::map<std::string, std::function<Reply(const Recorded&)>> dynamic_;
    std::vector<Recorded> recorded_;
};

}  // namespace fakes::desktop
