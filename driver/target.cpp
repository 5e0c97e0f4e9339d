/*
 * Turns a driver URI into a Target. The URL is parsed, and its scheme is looked up in a fixed
 * table that sets the routing, encryption and verification flags. The dial address comes either
 * from the socket path or from the host, with port 7687 added when none is given. Routing schemes
 * then get a routing context built from the query by RoutingContextFromUrl. That call runs after
 * the host has its port, so the "address" entry carries the defaulted port. Refusals made here are
 * usage errors, while errors from URL parsing are returned unchanged.
 */
#include "driver/target.h"

#include "driver/internal/errorutil/errors.h"
#include "platform/base/format.h"

namespace vyrna {

namespace {

platform::Error Usage(std::string msg) { return platform::MakeError<internal::errorutil::UsageError>(std::move(msg)); }

std::string Trim(std::string_view s) {
    const char* ws = " \t\n\v\f\r";
    size_t b = s.find_first_not_of(ws);
    // An empty or all-whitespace input returns "" here, before the length arithmetic would run on
    // npos.
    if (b == std::string_view::npos) return "";
    size_t e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

struct Scheme {
    const char* name;
    bool routing, unix, skipEncryption, skipVerify;
};
constexpr Scheme kSchemes[] = {
    {"vorn", false, false, true, false},       {"vorn+s", false, false, false, false},
    {"vorn+ssc", false, false, false, true},   {"vyrna", true, false, true, false},
    {"vyrna+s", true, false, false, false},    {"vyrna+ssc", true, false, false, true},
    {"vorn+unix", false, true, true, false},
};

}  // namespace

platform::Result<Target> ParseTarget(std::string_view uri) {
    auto parsed = internal::url::Parse(uri);
    if (!parsed.ok()) return parsed.error();
    Target t;
    t.Url = std::move(parsed).value();
    const Scheme* scheme = nullptr;
    // The loop has no break, but the table's names are distinct, so at most one entry matches.
    for (const auto& s : kSchemes)
        if (t.Url.Scheme == s.name) scheme = &s;
    if (!scheme) return Usage(platform::Sprintf("URI scheme %s is not supported", t.Url.Scheme));
    t.Routing = scheme->routing;
    t.SkipEncryption = scheme->skipEncryption;
    t.SkipVerify = scheme->skipVerify;
    if (scheme->unix) {
        if (!t.Url.Host.empty()) return Usage(platform::Sprintf("Host part should be empty for scheme %s", t.Url.Scheme));
        t.Network = "unix";
        // For a unix socket, the address is the URL path, such as "/run/db.sock".
        t.Address = t.Url.Path;
    } else {
        // Url.Host itself is changed, so both Address and the stored Url carry the default port:
        // "db" becomes "db:7687", "[::1]" becomes "[::1]:7687", and "db:7688" is left as is.
        if (!t.Url.Host.empty() && t.Url.Port().empty()) t.Url.Host += ":7687";
        t.Address = t.Url.Host;
    }
    // A non-routing scheme with a query is refused here. Otherwise RoutingContextFromUrl would
    // return no context and the query would be silently ignored.
    if (!t.Routing && !t.Url.RawQuery.empty())
        return Usage(platform::Sprintf("Routing context is not supported for URL scheme %s", t.Url.Scheme));
    auto ctx = RoutingContextFromUrl(t.Routing, t.Url);
    if (!ctx.ok()) return ctx.error();
    t.RoutingContext = std::move(ctx).value();
    return t;
}

// Each query key needs exactly one value, which must still be non-empty after trimming. "address"
// is reserved and is set last from url.Host. For example, "?region=eu&zone=%20a%20" on host
// dbhost:7688 gives {address: dbhost:7688, region: eu, zone: a}.
platform::Result<std::optional<std::map<std::string, std::string>>> RoutingContextFromUrl(bool useRouting,
                                                                                        const internal::url::URL& url) {
    using Context = std::optional<std::map<std::string, std::string>>;
    // Not routing gives an empty optional, which is distinct from an empty map.
    if (!useRouting) return Context();
    std::map<std::string, std::string> ctx;
    for (const auto& [key, values] : url.Query()) {
        if (values.size() > 1) return Usage(platform::Sprintf("Duplicated routing context key '%s'", key));
        if (values.empty()) return Usage(platform::Sprintf("Empty routing context key '%s'", key));
        std::string value = Trim(values[0]);
        if (value.empty()) return Usage(platform::Sprintf("Empty routing context value for key '%s'", key));
        if (key == "address") return Usage(platform::Sprintf("Illegal key '%s' for routing context", key));
        ctx[key] = value;
    }
    // Host is used as it stands, so a caller must add the default port before calling.
    ctx["address"] = url.Host;
    return Context(std::move(ctx));
}

}  // namespace vyrna
