// A URL split into its parts the way the standard web-URL reader of the command line does, so that
// a URI is judged the same whether it came from a flag, a file or a profile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyrnacli::internal::dbconn {

struct WebURL {
    std::string Scheme;  // lower case
    std::string Opaque;
    bool HasUser = false;
    std::string User;  // as written (escaped)
    bool HasPassword = false;
    std::string Password;  // as written (escaped)
    std::string Host;      // with port, IPv6 literals in brackets
    std::string Path;      // as written
    bool ForceQuery = false;
    std::string RawQuery;
    std::string Fragment;  // as written
    bool OmitHost = false;

    // The host without its port, IPv6 literals without brackets.
    std::string Hostname() const;
    std::string String() const;
    // String() with the password shown as "xxxxx".
    std::string Redacted() const;
};

// Nothing when the text is no URL (control characters, a bad port, a bad escape, ...).
std::optional<WebURL> ParseWebURL(std::string_view raw);

}  // namespace vyrnacli::internal::dbconn
