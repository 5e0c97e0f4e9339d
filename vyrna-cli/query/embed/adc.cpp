/*
 * Obtains OAuth2 access tokens from application default credentials. It finds a credentials file
 * through GOOGLE_APPLICATION_CREDENTIALS or the gcloud configuration directory, then turns its
 * service_account or authorized_user JSON into a token source. Both sources inherit cachingSource,
 * which keeps one token under a mutex and calls the subclass's fetch only when the token is
 * missing or close to expiry. A service account signs an RS256 JWT assertion, while an authorized
 * user sends its refresh token. Both post a form through exchange, which checks the URL, refuses
 * redirects and caps the response size.
 */
#include "vyrna-cli/query/embed/adc.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/clicfg/settings.h"
#include "common/clicfg/urlcheck/urlcheck.h"
#include "platform/base/format.h"
#include "platform/fs/fs.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/jwt/jwt.h"

namespace vyrnacli::query::embed {

using nlohmann::json;
using platform::Errorf;
using platform::Error;
using platform::Result;

namespace {

// A token is renewed this long before it expires.
constexpr int64_t kExpiryMarginSeconds = 60;
// The signed assertion is valid for one hour from its issue time.
constexpr int64_t kAssertionLifetimeSeconds = 3600;
// Token responses larger than 1 MiB are refused by the HTTP client.
constexpr uint64_t kMaxTokenResponseBytes = 1 << 20;

// Builds an x-www-form-urlencoded body. Keys are used as given and values are percent-encoded, so
// two fields give "a=1&b=2".
std::string form(std::initializer_list<std::pair<const char*, std::string>> fields) {
    std::string out;
    for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + std::string(k) + "=" + platform::http::PercentEncode(v);
    return out;
}

// expiresAt is an absolute Unix time in seconds.
struct TokenValue {
    std::string access;
    int64_t expiresAt = 0;  // 0: unknown, used until refused
};

// POSTs the form to the token endpoint and reads {access_token, expires_in}.
Result<TokenValue> exchange(const platform::Context& ctx, const std::string& tokenURL, const std::string& body) {
    // The URL is checked before any request, so a token_uri taken from the credentials file cannot
    // point anywhere the check refuses.
    if (auto err = common::clicfg::urlcheck::ValidateRemoteURL(tokenURL))
        return Errorf("oauth2: token url rejected: %w", err);
    // The client is built once and shared by every exchange. It never follows redirects, so the
    // POST body goes only to the checked URL.
    static const platform::http::Client client(platform::http::Options{
        .redirects = platform::http::Redirects::DontFollow, .maxBodyBytes = kMaxTokenResponseBytes});
    auto res = client.Do(ctx, {.method = "POST",
                               .url = tokenURL,
                               .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                           {"Accept", "application/json"}},
                               .body = body});
    if (!res) return Errorf("oauth2: cannot fetch token: %w", res.error());
    // Parsing is done without exceptions, so a body that is not JSON becomes a discarded value and
    // fails the is_object checks below.
    json j = json::parse(res->body, nullptr, false);
    // For a non-2xx status the message is built from "error" and "error_description". For example,
    // {"error":"invalid_grant","error_description":"Bad"} gives "invalid_grant: Bad". Without
    // either field, the first 512 bytes of the body are used.
    if (res->status < 200 || res->status > 299) {
        std::string why;
        if (j.is_object()) {
            if (auto e = j.find("error"); e != j.end() && e->is_string()) why = e->get<std::string>();
            if (auto d = j.find("error_description"); d != j.end() && d->is_string())
                why += (why.empty() ? "" : ": ") + d->get<std::string>();
        }
        if (why.empty()) why = res->body.substr(0, 512);
        return Errorf("oauth2: cannot fetch token: HTTP %d: %s", res->status, why);
    }
    if (!j.is_object()) return Errorf("oauth2: cannot parse token response");
    TokenValue t;
    if (auto a = j.find("access_token"); a != j.end() && a->is_string()) t.access = a->get<std::string>();
    if (t.access.empty()) return Errorf("oauth2: server response missing access_token");
    // Only a positive numeric expires_in sets an expiry, with any fraction truncated. For example,
    // 3599 at time 1000 gives expiresAt 4599. Otherwise the value stays 0 and the token is reused
    // until the server refuses it.
    if (auto e = j.find("expires_in"); e != j.end() && e->is_number() && e->get<double>() > 0)
        t.expiresAt = adcNowUnix() + static_cast<int64_t>(e->get<double>());
    return t;
}

// Caches one token and renews it shortly before it expires; safe for several threads.
class cachingSource : public TokenSource {
public:
    // The lock is held across fetch, so concurrent callers wait and only one request is made. With
    // expiresAt 4599, the cached token is returned until time 4538 and renewed from 4539 on. A
    // failed fetch returns its error and leaves the old cache unchanged.
    Result<std::string> Token(const platform::Context& ctx) override {
        std::lock_guard lock(mu_);
        if (!cached_.access.empty() && (cached_.expiresAt == 0 || adcNowUnix() < cached_.expiresAt - kExpiryMarginSeconds))
            return cached_.access;
        auto t = fetch(ctx);
        if (!t) return t.error();
        cached_ = *t;
        return cached_.access;
    }

protected:
    virtual Result<TokenValue> fetch(const platform::Context& ctx) = 0;

private:
    std::mutex mu_;
    TokenValue cached_;
};

struct EvpKeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Uses the two-step DigestSignFinal. The first call with a null buffer yields the maximum
// signature length, the second writes the signature, and the resize trims the string to the bytes
// actually written.
Result<std::string> signRS256(EVP_PKEY* key, const std::string& input) {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
    size_t len = 0;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSignUpdate(md.get(), input.data(), input.size()) != 1 ||
        EVP_DigestSignFinal(md.get(), nullptr, &len) != 1)
        return Errorf("cannot sign the token assertion");
    std::string sig(len, '\0');
    if (EVP_DigestSignFinal(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len) != 1)
        return Errorf("cannot sign the token assertion");
    sig.resize(len);
    return sig;
}

class serviceAccountSource : public cachingSource {
public:
    serviceAccountSource(std::string email, std::string keyID, std::shared_ptr<EVP_PKEY> key, std::string tokenURL)
        : email_(std::move(email)), keyID_(std::move(keyID)), key_(std::move(key)), tokenURL_(std::move(tokenURL)) {}

protected:
    // Every fetch signs a new assertion. "kid" is added only when the file gave a key ID. The
    // claims bind the assertion to the token URL as audience, with iat set to now and exp set to
    // now plus 3600. The JWT is base64url(header).base64url(claims).base64url(signature).
    Result<TokenValue> fetch(const platform::Context& ctx) override {
        const int64_t now = adcNowUnix();
        std::string header, claims;
        {
            platform::json::Writer w(header);
            w.BeginObject();
            w.Field("alg", "RS256");
            w.Field("typ", "JWT");
            if (!keyID_.empty()) w.Field("kid", keyID_);
            w.EndObject();
        }
        {
            platform::json::Writer w(claims);
            w.BeginObject();
            w.Field("iss", email_);
            w.Field("scope", kCloudPlatformScope);
            w.Field("aud", tokenURL_);
            w.Field("exp", now + kAssertionLifetimeSeconds);
            w.Field("iat", now);
            w.EndObject();
        }
        const std::string signingInput = platform::jwt::Base64URL(header) + "." + platform::jwt::Base64URL(claims);
        auto sig = signRS256(key_.get(), signingInput);
        if (!sig) return sig.error();
        const std::string assertion = signingInput + "." + platform::jwt::Base64URL(*sig);
        return exchange(ctx, tokenURL_,
                        form({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", assertion}}));
    }

private:
    std::string email_, keyID_;
    std::shared_ptr<EVP_PKEY> key_;
    std::string tokenURL_;
};

class authorizedUserSource : public cachingSource {
public:
    authorizedUserSource(std::string clientID, std::string clientSecret, std::string refreshToken, std::string tokenURL)
        : clientID_(std::move(clientID)),
          clientSecret_(std::move(clientSecret)),
          refreshToken_(std::move(refreshToken)),
          tokenURL_(std::move(tokenURL)) {}

protected:
    // Each renewal sends the same refresh-token grant with the client credentials.
    Result<TokenValue> fetch(const platform::Context& ctx) override {
        return exchange(ctx, tokenURL_,
                        form({{"grant_type", "refresh_token"},
                              {"client_id", clientID_},
                              {"client_secret", clientSecret_},
                              {"refresh_token", refreshToken_}}));
    }

private:
    std::string clientID_, clientSecret_, refreshToken_, tokenURL_;
};

// A missing field and a non-string field both give "", so callers treat them alike as absent.
std::string field(const json& j, const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads from the real OS filesystem and prefixes any error with the file path.
Result<TokenSourcePtr> fromFile(const std::string& path) {
    auto text = platform::fs::OsFs()->ReadFile(path);
    if (!text) return Errorf("cannot read credentials file %q: %w", path, text.error());
    auto src = tokenSourceFromJSON(*text);
    if (!src) return Errorf("credentials file %q: %w", path, src.error());
    return src;
}

}  // namespace

int64_t systemNowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// Dispatches on "type". A missing "token_uri" falls back to googleTokenURL() for both kinds, and
// any other type is refused by name.
Result<TokenSourcePtr> tokenSourceFromJSON(const std::string& text) {
    json j = json::parse(text, nullptr, false);
    if (!j.is_object()) return Errorf("not a JSON credentials object");
    const std::string type = field(j, "type");
    if (type == "service_account") {
        const auto email = field(j, "client_email");
        const auto pem = field(j, "private_key");
        if (email.empty() || pem.empty()) return Errorf("service account credentials lack client_email or private_key");
        // The PEM text is read from a memory buffer that is freed when this scope ends.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      BIO_free);
        EVP_PKEY* raw = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
        if (!raw) return Errorf("service account private_key is not a PEM private key");
        // The key is owned at once, so the RSA check below frees it when it fails.
        std::shared_ptr<EVP_PKEY> key(raw, EvpKeyDeleter());
        // RS256 signing needs an RSA key, so any other key type is refused here rather than at the
        // first fetch.
        if (EVP_PKEY_base_id(raw) != EVP_PKEY_RSA) return Errorf("service account private_key is not an RSA key");
        auto tokenURL = field(j, "token_uri");
        if (tokenURL.empty()) tokenURL = googleTokenURL();
        return TokenSourcePtr(
            std::make_shared<serviceAccountSource>(email, field(j, "private_key_id"), std::move(key), tokenURL));
    }
    if (type == "authorized_user") {
        const auto id = field(j, "client_id"), secret = field(j, "client_secret"), refresh = field(j, "refresh_token");
        if (id.empty() || secret.empty() || refresh.empty())
            return Errorf("authorized user credentials lack client_id, client_secret or refresh_token");
        auto tokenURL = field(j, "token_uri");
        if (tokenURL.empty()) tokenURL = googleTokenURL();
        return TokenSourcePtr(std::make_shared<authorizedUserSource>(id, secret, refresh, tokenURL));
    }
    return Errorf("unsupported credentials type %q (expected service_account or authorized_user)", type);
}

// Lookup order: GOOGLE_APPLICATION_CREDENTIALS, when set and not empty, is used alone, and a read
// or parse error there is returned with no fallback. Otherwise the directory is CLOUDSDK_CONFIG,
// or HOME plus "/.config/gcloud", and the well-known file is loaded only when Stat succeeds.
Result<TokenSourcePtr> defaultTokenSource(const platform::Context&) {
    const auto& env = common::clicfg::lookupEnv;
    if (auto path = env("GOOGLE_APPLICATION_CREDENTIALS"); path && !path->empty()) return fromFile(*path);
    std::string dir;
    if (auto c = env("CLOUDSDK_CONFIG"); c && !c->empty())
        dir = *c;
    else if (auto h = env("HOME"); h && !h->empty())
        dir = *h + "/.config/gcloud";
    if (!dir.empty()) {
        const auto wellKnown = dir + "/application_default_credentials.json";
        if (platform::fs::OsFs()->Stat(wellKnown)) return fromFile(wellKnown);
    }
    return Errorf("could not find default credentials");
}

}  // namespace vyrnacli::query::embed
