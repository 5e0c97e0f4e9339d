// Sources of authentication: the token manager interface and the static token.
#pragma once

#include "driver/db/errors.h"
#include "driver/dbtype/value.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace vyrna::auth {

class Token;

// Gives the token to authenticate with now. The connections call only GetAuthToken.
class TokenManager {
public:
    virtual ~TokenManager() = default;
    virtual platform::Result<Token> GetAuthToken(const platform::Context& ctx) = 0;
    // Whether the failure was handled (the token renewed, say).
    virtual platform::Result<bool> HandleSecurityException(const platform::Context& ctx, const Token& token,
                                                           const db::VyrnaError& failure) = 0;
};

// A fixed set of authentication entries ("scheme", "principal", "credentials", ...); it is its own
// manager and never changes.
class Token final : public TokenManager {
public:
    Token() = default;
    explicit Token(dbtype::Map tokens) : Tokens(std::move(tokens)) {}
    dbtype::Map Tokens;

    platform::Result<Token> GetAuthToken(const platform::Context&) override { return *this; }
    platform::Result<bool> HandleSecurityException(const platform::Context&, const Token&,
                                                   const db::VyrnaError&) override {
        return false;
    }
};

}  // namespace vyrna::auth
