// How a driver's URI chooses its router, network, encryption and address.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "driver/internal/url/url.h"
#include "platform/base/error.h"

namespace vyrna {

struct Target {
    internal::url::URL Url;  // with the default port added to the host
    std::string Address;     // host:port, or the socket path of vorn+unix
    bool Routing = false;
    std::string Network = "tcp";
    bool SkipEncryption = false;
    bool SkipVerify = false;
    // Present for the routing schemes.
    std::optional<std::map<std::string, std::string>> RoutingContext;
};

// Parses and checks the URI of a driver.
platform::Result<Target> ParseTarget(std::string_view uri);

// The routing context of a routing URI (its query and "address"); none when not routing.
platform::Result<std::optional<std::map<std::string, std::string>>> RoutingContextFromUrl(bool useRouting,
                                                                                        const internal::url::URL& url);

}  // namespace vyrna
