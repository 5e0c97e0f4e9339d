/*
 * Parse splits URL text by cutting off, in order, the fragment, the scheme, the query and the
 * authority; whatever remains is the path. It rejects control characters, bad ports and bad
 * percent escapes, and it decodes the host and the path. User information and the raw query are
 * stored as written. Hostname, Port, Query and String then work only on the stored fields; Query
 * decodes pairs on each call, reading '+' as a space.
 */
#include "driver/internal/url/url.h"

#include <cctype>
#include <optional>

#include "platform/base/format.h"

namespace vyrna::internal::url {

namespace {

// Returns the value of one hex digit, or -1 for any other character.
int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; `plus` turns '+' into a space (query form). Absent on a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plus, std::string* bad = nullptr) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '%') {
            // An escape needs two characters after the '%': in "a%4", i is 1 and the size is 3, so
            // 1 + 2 >= 3 fails and bad becomes "%4".
            if (i + 2 >= s.size()) {
                if (bad) *bad = std::string(s.substr(i, 3));
                return std::nullopt;
            }
            int h = Hex(s[i + 1]), l = Hex(s[i + 2]);
            if (h < 0 || l < 0) {
                if (bad) *bad = std::string(s.substr(i, 3));
                return std::nullopt;
            }
            // "%41" gives 4 * 16 + 1 = 65, which is 'A'; "%2F" gives '/' in the result.
            out += static_cast<char>(h * 16 + l);
            i += 2;
        } else if (c == '+' && plus) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// A lone ":" passes; the number's range is not checked.
bool ValidPort(std::string_view port) {  // ":digits" or empty
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    for (char c : port.substr(1))
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

platform::Result<URL> Parse(std::string_view text) {
    auto fail = [&](const std::string& why) -> platform::Error {
        return platform::Errorf("parse %q: %s", std::string(text), why);
    };
    URL u;
    std::string_view rest = text;
    // The fragment is cut first and kept undecoded, so a '#' ends the query and the path.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        u.Fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    // The fragment is already removed, so its characters are not checked here.
    for (char c : rest)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");

    // The scheme: a letter, then letters, digits, '+', '-' or '.', up to the first ':'.
    for (size_t i = 0; i < rest.size(); i++) {
        char c = rest[i];
        if (std::isalpha(static_cast<unsigned char>(c))) continue;
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return fail("missing protocol scheme");
            u.Scheme = std::string(rest.substr(0, i));
            for (auto& ch : u.Scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            rest = rest.substr(i + 1);
        }
        break;
    }
    // The query is cut before the authority, so a '?' never ends up in the host.
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.RawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.starts_with("//")) {
        rest = rest.substr(2);
        // The authority ends at the first '/'; without one, the path is empty.
        size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        // rfind makes the last '@' the separator, so any earlier '@' stays in User.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            u.User = std::string(authority.substr(0, at));
            authority = authority.substr(at + 1);
        }
        // In a bracketed host the port is checked after ']', so "[::1]:7687" checks ":7687".
        if (authority.starts_with("[")) {
            size_t close = authority.find(']');
            if (close == std::string_view::npos) return fail("missing ']' in host");
            std::string_view port = authority.substr(close + 1);
            if (!ValidPort(port)) return fail(platform::Sprintf("invalid port %q after host", std::string(port)));
        } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
            std::string_view port = authority.substr(colon);
            if (!ValidPort(port)) return fail(platform::Sprintf("invalid port %q after host", std::string(port)));
        }
        std::string bad;
        auto host = Unescape(authority, false, &bad);
        if (!host) return fail(platform::Sprintf("invalid URL escape %q", bad));
        u.Host = *host;
    } else if (u.Scheme.empty() && rest.find(':') != std::string_view::npos &&
               rest.find(':') < rest.find('/')) {
        // With no scheme and no "//", "a:b/c" fails because a colon comes before the first '/';
        // when there is no '/', any colon fails.
        return fail("first path segment in URL cannot contain colon");
    }
    std::string bad;
    auto path = Unescape(rest, false, &bad);
    if (!path) return fail(platform::Sprintf("invalid URL escape %q", bad));
    u.Path = *path;
    return u;
}

// "[::1]:7687" gives "::1" and "h:7687" gives "h"; when ']' is missing, everything after '[' is
// returned.
std::string URL::Hostname() const {
    std::string_view h = Host;
    if (h.starts_with("[")) {
        size_t close = h.find(']');
        return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    if (auto colon = h.rfind(':'); colon != std::string_view::npos) return std::string(h.substr(0, colon));
    return std::string(h);
}

// The colon search starts at ']' so IPv6 colons are skipped: "[::1]:7687" gives "7687" and "h"
// gives "".
std::string URL::Port() const {
    std::string_view h = Host;
    size_t from = 0;
    if (h.starts_with("[")) {
        from = h.find(']');
        if (from == std::string_view::npos) return "";
    }
    auto colon = h.find(':', from);
    if (colon == std::string_view::npos) return "";
    return std::string(h.substr(colon + 1));
}

Values URL::Query() const {
    Values out;
    std::string_view rest = RawQuery;
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        // Empty pairs are dropped, and so is any pair that contains ';'.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        size_t eq = pair.find('=');
        auto key = Unescape(pair.substr(0, eq), true);
        // A pair without '=' gets an empty value, so "a&a=1" gives a: ["", "1"].
        auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        if (!key || !value) continue;
        // A linear search keeps keys in order of first appearance and appends repeated keys'
        // values.
        auto it = out.begin();
        for (; it != out.end(); ++it)
            if (it->first == *key) break;
        if (it == out.end()) {
            out.emplace_back(*key, std::vector<std::string>{});
            it = out.end() - 1;
        }
        it->second.push_back(*value);
    }
    return out;
}

// "//" is written whenever there is a scheme, even with an empty host. Path is written decoded, so
// an escape such as "%2F" comes back as "/".
std::string URL::String() const {
    std::string s = Scheme.empty() ? "" : Scheme + ":";
    if (!Host.empty() || !User.empty() || !Scheme.empty()) s += "//";
    if (!User.empty()) s += User + "@";
    s += Host + Path;
    if (!RawQuery.empty()) s += "?" + RawQuery;
    if (!Fragment.empty()) s += "#" + Fragment;
    return s;
}

}  // namespace vyrna::internal::url
