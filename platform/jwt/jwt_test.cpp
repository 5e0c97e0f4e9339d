/*
 * Checks signed tokens with an outside Python verifier run through popen, so signature, encoding
 * and claims are judged by code other than the signer. Also checks that an expiry before issue is
 * refused and that Base64URL output is unpadded and uses the URL alphabet.
 */
#include "platform/jwt/jwt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Lowercase hex lets keys with NUL or high bytes travel as one shell argument.
std::string Hex(std::string_view s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Runs the PyJWT verifier; returns its exit status and output.
std::pair<int, std::string> Verify(const std::string& token, std::string_view key) {
    // 2>&1 puts the verifier's error text into the output, so a failed assertion shows it.
    std::string cmd = std::string("/usr/bin/python3 ") + VYRNA_SOURCE_DIR + "/platform/jwt/testdata/verify.py '" + token +
                      "' '" + Hex(key) + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {-1, "popen failed"};
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int rc = pclose(p);
    return {WEXITSTATUS(rc), out};
}

}  // namespace

TEST(JWT, IndependentVerifierAcceptsTokenAndReadsClaims) {
    struct Case {
        std::string key;
    } cases[] = {{"salt-http://127.0.0.1:44222-3f1c"}, {""}, {std::string("bin\0\xff\x01key", 9)}};
    for (const auto& c : cases) {
        auto tok = platform::jwt::SignHS256({1700000000, 1700604800}, c.key);
        ASSERT_TRUE(tok.ok()) << tok.error().Message();
        auto [rc, out] = Verify(*tok, c.key);
        ASSERT_EQ(rc, 0) << out;
        EXPECT_EQ(out,
                  "{\"claims\": {\"exp\": 1700604800, \"iat\": 1700000000}, \"header\": {\"alg\": \"HS256\", "
                  "\"typ\": \"JWT\"}}\n");
    }
}

TEST(JWT, IndependentVerifierRejectsWrongKeyOrTamperedToken) {
    auto tok = platform::jwt::SignHS256({10, 20}, "right");
    ASSERT_TRUE(tok.ok());
    EXPECT_EQ(Verify(*tok, "wrong").first, 1);
    std::string tampered = *tok;
    // Flips the low bit of the second character after the first dot, inside the payload; with the
    // right key the verifier must still refuse it.
    tampered[tampered.find('.') + 2] ^= 1;
    EXPECT_EQ(Verify(tampered, "right").first, 1);
}

TEST(JWT, RefusesExpiryBeforeIssue) { EXPECT_FALSE(platform::jwt::SignHS256({20, 10}, "k").ok()); }

TEST(JWT, Base64URLHasNoPaddingAndUsesUrlAlphabet) {
    struct Case {
        std::string in, out;
    } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
    for (const auto& c : cases) EXPECT_EQ(platform::jwt::Base64URL(c.in), c.out) << c.in;
}
