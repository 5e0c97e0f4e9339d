// Compact JSON Web Tokens signed with HMAC-SHA256 ("HS256").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::jwt {

// The registered claims this signer writes: issued-at and expiry, whole seconds since the epoch.
struct Claims {
    int64_t issuedAt = 0;
    int64_t expiresAt = 0;
};

// header.payload.signature, each part unpadded base64url; the header is {"alg":"HS256","typ":"JWT"}
// and the payload holds exactly "iat" and "exp". The key is used as raw bytes.
Result<std::string> SignHS256(const Claims& claims, std::string_view key);

// Unpadded base64url of the bytes (RFC 4648 section 5).
std::string Base64URL(std::string_view bytes);

}  // namespace platform::jwt
