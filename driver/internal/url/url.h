// URLs as the driver reads them: scheme (lower-cased), authority, path and query.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace vyrna::internal::url {

// Query keys in order of first appearance, each with its values in order.
using Values = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct URL {
    std::string Scheme;  // lower case
    std::string User;    // user information before "@", undecoded
    std::string Host;    // host with optional ":port"; IPv6 literals keep their brackets
    std::string Path;    // decoded
    std::string RawQuery;
    std::string Fragment;

    // The host without port and brackets.
    std::string Hostname() const;
    // The port text after the host, empty when none.
    std::string Port() const;
    // The query decoded; malformed pairs are skipped.
    Values Query() const;
    // The URL as text again.
    std::string String() const;
};

// Fails with "parse %q: <reason>" for a malformed URL.
platform::Result<URL> Parse(std::string_view text);

}  // namespace vyrna::internal::url
