// The driver: the entry point that owns the configuration, the pool, the router and the
// home-database cache, and opens sessions.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/config/config.h"
#include "driver/session.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace vyrna::auth {
class Token;
class TokenManager;
}  // namespace vyrna::auth

namespace vyrna {

class Driver {
public:
    virtual ~Driver() = default;
    // Closes the pool; sessions made later fail. Never fails; a second Close does nothing.
    virtual platform::Error Close(const platform::Context& ctx) = 0;
    virtual bool IsEncrypted() const = 0;
    // Never fails outright: a refusal comes back as a session whose every operation fails.
    virtual SessionPtr NewSession(const platform::Context& ctx, const SessionConfig& config) = 0;
    // The parsed URI.
    virtual std::string Target() const = 0;
};

using DriverPtr = std::shared_ptr<Driver>;
using Configurer = std::function<void(config::Config&)>;

// Makes a driver for the URI (vorn, vorn+s, vorn+ssc, vyrna, vyrna+s, vyrna+ssc, vorn+unix); opens
// no connection. Without a token manager the driver authenticates with the scheme "none".
platform::Result<DriverPtr> NewDriver(std::string_view target, std::shared_ptr<auth::TokenManager> auth,
                                      const std::vector<Configurer>& configurers = {});

// The token with only "scheme" = "none".
std::shared_ptr<auth::Token> NoAuth();
// The token of "scheme" = "basic", "principal" and "credentials" (and "realm" when not empty).
std::shared_ptr<auth::Token> BasicAuth(const std::string& username, const std::string& password,
                                       const std::string& realm = "");

}  // namespace vyrna
