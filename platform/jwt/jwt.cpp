/*
 * Builds HS256 JSON Web Tokens. SignHS256 writes a fixed header and an "exp"/"iat" payload and
 * encodes each with Base64URL. It then signs "header.payload" with OpenSSL's HMAC over SHA-256 and
 * appends the encoded MAC as the third part.
 */
#include "platform/jwt/jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>


namespace platform::jwt {

std::string Base64URL(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // This reserves the padded length, an upper bound for the unpadded output.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Going through unsigned char keeps bytes of 0x80 and up from sign-extending into the high
    // bits.
    auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    // Each full group of three bytes becomes four characters of six bits each, taken from the top
    // of the 24-bit value down.
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    // One leftover byte gives two characters and two give three, with no '=' padding. For "f"
    // (0x66): v>>18 is 25, giving 'Z', and v>>12&63 is 32, giving 'g', so the result is "Zg".
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t v = at(i) << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
    } else if (rest == 2) {
        uint32_t v = at(i) << 16 | at(i + 1) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
    }
    return out;
}

Result<std::string> SignHS256(const Claims& claims, std::string_view key) {
    // Equal times pass; only an expiry earlier than issued-at is refused.
    if (claims.expiresAt < claims.issuedAt) return NewError("jwt: expiry before issued-at");
    const std::string header = R"({"alg":"HS256","typ":"JWT"})";
    const std::string payload =
        "{\"exp\":" + std::to_string(claims.expiresAt) + ",\"iat\":" + std::to_string(claims.issuedAt) + "}";
    std::string signingInput = Base64URL(header) + "." + Base64URL(payload);

    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    // HMAC() takes a null key pointer as "no key"; give it a valid pointer for an empty key.
    static const unsigned char kEmpty = 0;
    const void* keyPtr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
    if (HMAC(EVP_sha256(), keyPtr, static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac,
             &macLen) == nullptr) {
        return NewError("jwt: HMAC-SHA256 failed");
    }
    // The MAC covers only the encoded header and payload joined by a dot, so it is computed before
    // this dot and the signature are appended.
    signingInput += '.';
    signingInput += Base64URL(std::string_view(reinterpret_cast<const char*>(mac), macLen));
    return signingInput;
}

}  // namespace platform::jwt
