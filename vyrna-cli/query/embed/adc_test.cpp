/*
 * Exercises the credentials-file token sources against a local HTTP server that stands in for the
 * OAuth token endpoint. ClockGuard pins adcNowUnix to a time the test advances by hand, and
 * restores both it and googleTokenURL when it goes out of scope, so each test can drive expiry and
 * the endpoint. FakeTokenEndpoint answers each form POST with a token numbered by how many forms
 * it has received, so the token text shows how many fetches happened. Key makes an RSA key: its
 * PEM goes into a service-account file, and its public half checks the assertion's signature. The
 * lookup test points HOME at a temporary directory to drive the well-known-file search.
 */
#include "vyrna-cli/query/embed/adc.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/clicfg/testenv_test.h"
#include "platform/http/testserver.h"

using namespace vyrnacli::query::embed;
using nlohmann::json;

namespace {

// Turns base64url into standard base64 by mapping '-' and '_' back and padding to a multiple of
// four, because EVP_DecodeBlock accepts only the padded standard alphabet. EVP_DecodeBlock reports
// three bytes per four characters, padding included, so the added '=' count is subtracted. For
// example, a 6-character segment is padded to 8, decodes to 6 bytes and is cut to 4.
std::string b64urlDecode(std::string s) {
    for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (s.size() % 4) s += '=';
    std::string out(s.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    out.resize(n - std::count(s.end() - 2, s.end(), '='));
    return out;
}

// Splits a URL-encoded body with the HTTP library's own query parser, so tests compare decoded
// values. When a name repeats, the map keeps the last value the parser yielded.
std::map<std::string, std::string> parseForm(const std::string& body) {
    std::map<std::string, std::string> out;
    httplib::Params p;
    httplib::detail::parse_query_text(body, p);
    for (const auto& [k, v] : p) out[k] = v;
    return out;
}

// A token endpoint that hands out numbered tokens and records each form it received.
struct FakeTokenEndpoint {
    platform::http::TestServer server;
    std::mutex mu;
    std::vector<std::map<std::string, std::string>> forms;
    int status = 200;
    FakeTokenEndpoint() {
        // The handler runs on the server's thread, so it updates forms and reads status under mu.
        server.srv.Post("/token", [this](const httplib::Request& r, httplib::Response& w) {
            std::lock_guard lock(mu);
            EXPECT_EQ(r.get_header_value("Content-Type"), "application/x-www-form-urlencoded");
            forms.push_back(parseForm(r.body));
            w.status = status;
            // A non-200 status gets an OAuth-style error body, and the source builds its error
            // message from that body (see the HTTP 400 case below).
            if (status != 200) {
                w.set_content(R"({"error":"invalid_grant","error_description":"Bad Request"})", "application/json");
                return;
            }
            // The token number is the count of forms received, so tok-2 proves a second fetch. The
            // expires_in of 3600 seconds sets the expiry that the first test steps toward.
            w.set_content("{\"access_token\":\"tok-" + std::to_string(forms.size()) +
                              "\",\"expires_in\":3600,\"token_type\":\"Bearer\"}",
                          "application/json");
        });
    }
};

// Copies both replaceable hooks before the constructor body swaps the clock, so the destructor
// undoes any change a test makes to either of them.
struct ClockGuard {
    decltype(adcNowUnix) saved = adcNowUnix;
    decltype(googleTokenURL) url = googleTokenURL;
    int64_t now = 1'700'000'000;
    ClockGuard() {
        adcNowUnix = [this] { return now; };
    }
    ~ClockGuard() {
        adcNowUnix = saved;
        googleTokenURL = url;
    }
};

struct Key {
    // Each test gets a fresh 2048-bit RSA key pair.
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    ~Key() { EVP_PKEY_free(pkey); }
    std::string pem() const {
        BIO* b = BIO_new(BIO_s_mem());
        // Writes the key without a cipher or passphrase, since a credentials file carries the key
        // in plain PEM.
        PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        std::string out(data, n);
        BIO_free(b);
        return out;
    }
    // Checks an RS256 signature as a SHA-256 digest verify with the key. It returns true only when
    // both the init and the verify calls return 1.
    bool verify(const std::string& input, const std::string& sig) const {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
        EVP_MD_CTX_free(md);
        return ok;
    }
};

TEST(ApplicationDefaultCredentials, ServiceAccountAssertion) {
    ClockGuard clock;
    FakeTokenEndpoint ep;
    Key key;
    json file = {{"type", "service_account"},
                 {"client_email", "svc@my-project-1.iam.example"},
                 {"private_key_id", "kid-1"},
                 {"private_key", key.pem()},
                 {"token_uri", ep.server.url("/token")}};
    auto src = tokenSourceFromJSON(file.dump());
    ASSERT_TRUE(src) << src.error().Message();
    auto ctx = platform::Context::Background();
    auto t = (*src)->Token(ctx);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(*t, "tok-1");
    ASSERT_EQ(ep.forms.size(), 1u);
    EXPECT_EQ(ep.forms[0]["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");

    // The assertion has the form header.claims.signature, split at the first and the last dot.
    // Equal dot positions would mean there are fewer than two dots.
    const auto& jwt = ep.forms[0]["assertion"];
    auto dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
    ASSERT_NE(dot1, dot2);
    auto header = json::parse(b64urlDecode(jwt.substr(0, dot1)));
    auto claims = json::parse(b64urlDecode(jwt.substr(dot1 + 1, dot2 - dot1 - 1)));
    // kid is copied from private_key_id.
    EXPECT_EQ(header, (json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "kid-1"}}));
    // aud is the file's own token_uri rather than the default URL, and exp is 3600 seconds after
    // iat, both read from the pinned clock.
    EXPECT_EQ(claims, (json{{"iss", "svc@my-project-1.iam.example"},
                            {"scope", "https://www.googleapis.com/auth/cloud-platform"},
                            {"aud", ep.server.url("/token")},
                            {"exp", clock.now + 3600},
                            {"iat", clock.now}}));
    // The signature covers everything before the last dot, which is the encoded header, a dot and
    // the encoded claims.
    EXPECT_TRUE(key.verify(jwt.substr(0, dot2), b64urlDecode(jwt.substr(dot2 + 1))));

    // Cached until shortly before it expires.
    clock.now += 3000;
    // 600 seconds before expiry the cached token is still returned, and the endpoint sees no new
    // form.
    EXPECT_EQ(*(*src)->Token(ctx), "tok-1");
    clock.now += 600;
    // At 3600 seconds the token has reached its expiry, so a second fetch happens and returns
    // tok-2.
    EXPECT_EQ(*(*src)->Token(ctx), "tok-2");
    EXPECT_EQ(ep.forms.size(), 2u);
}

TEST(ApplicationDefaultCredentials, AuthorizedUserRefreshAndFailures) {
    ClockGuard clock;
    FakeTokenEndpoint ep;
    // Authorized-user files carry no token_uri, so the default URL hook is pointed at the fake
    // server.
    googleTokenURL = [&] { return ep.server.url("/token"); };
    json file = {{"type", "authorized_user"},
                 {"client_id", "cid.apps.example"},
                 {"client_secret", "c-secret"},
                 {"refresh_token", "1//refresh"}};
    auto src = tokenSourceFromJSON(file.dump());
    ASSERT_TRUE(src);
    auto t = (*src)->Token(platform::Context::Background());
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(*t, "tok-1");
    // The refresh grant sends exactly these four form fields, each unchanged from the file.
    EXPECT_EQ(ep.forms.at(0), (std::map<std::string, std::string>{{"grant_type", "refresh_token"},
                                                                 {"client_id", "cid.apps.example"},
                                                                 {"client_secret", "c-secret"},
                                                                 {"refresh_token", "1//refresh"}}));

    ep.status = 400;
    // A new source is built because the first one holds a cached token and would not contact the
    // endpoint again.
    auto other = tokenSourceFromJSON(file.dump());
    auto bad = (*other)->Token(platform::Context::Background());
    ASSERT_FALSE(bad);
    // The message joins the HTTP status with the body's error and error_description fields.
    EXPECT_EQ(bad.error().Message(), "oauth2: cannot fetch token: HTTP 400: invalid_grant: Bad Request");

    // A token endpoint the URL check refuses is never contacted.
    googleTokenURL = [] { return std::string("http://token.example/token"); };
    // Only the prefix of the message is fixed here.
    auto refused = (*tokenSourceFromJSON(file.dump()))->Token(platform::Context::Background());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message().rfind("oauth2: token url rejected: ", 0), 0u);

    struct Case {
        json file;
        std::string err;
    };
    // Each malformed file fails while the source is built, before any token request is made.
    const std::vector<Case> cases = {
        {{{"type", "external_account"}},
         "unsupported credentials type \"external_account\" (expected service_account or authorized_user)"},
        {{{"type", "authorized_user"}, {"client_id", "x"}},
         "authorized user credentials lack client_id, client_secret or refresh_token"},
        {{{"type", "service_account"}, {"client_email", "a@b"}, {"private_key", "garbage"}},
         "service account private_key is not a PEM private key"},
        {json::array(), "not a JSON credentials object"},
    };
    for (const auto& tc : cases) {
        auto r = tokenSourceFromJSON(tc.file.dump());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), tc.err);
    }
}

TEST(ApplicationDefaultCredentials, Lookup) {
    ClockGuard clock;
    // The directory name includes the process id, so runs in parallel do not share a HOME.
    auto dir = std::filesystem::temp_directory_path() / ("adc-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / ".config/gcloud");
    common::clicfg::testing::FakeEnv env({{"HOME", dir.string()}});
    // With neither the variable nor the well-known file present, the lookup fails with a fixed
    // message.
    auto none = defaultTokenSource(platform::Context::Background());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "could not find default credentials");

    const json user = {{"type", "authorized_user"}, {"client_id", "a"}, {"client_secret", "b"}, {"refresh_token", "c"}};
    std::ofstream(dir / ".config/gcloud/application_default_credentials.json") << user.dump();
    // The file under HOME/.config/gcloud is found, and success here means a source was built from
    // it.
    EXPECT_TRUE(defaultTokenSource(platform::Context::Background()));

    // The variable takes precedence: it points at a missing file, and the lookup fails even though
    // the well-known file exists.
    env.vars["GOOGLE_APPLICATION_CREDENTIALS"] = (dir / "missing.json").string();
    auto missing = defaultTokenSource(platform::Context::Background());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message().rfind("cannot read credentials file \"" + (dir / "missing.json").string(), 0),
              0u);
    std::filesystem::remove_all(dir);
}

}  // namespace
