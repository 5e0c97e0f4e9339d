/*
 * Splits a URL into WebURL parts and rebuilds it, optionally with the password masked. ParseWebURL
 * peels the parts off in a fixed order: the fragment, then a control-character check, the scheme,
 * the query, the opaque form, the authority and finally the path; each part keeps its escaped
 * text. The authority is split by parseAuthority and checked by parseHost and the character-set
 * helpers. build reassembles the parts for String and Redacted, and Hostname strips the port and
 * brackets from Host.
 */
#include "vyrna-cli/internal/dbconn/weburl.h"

#include <cctype>
#include <cstring>

namespace vyrnacli::internal::dbconn {
namespace {

// The casts to unsigned char keep bytes above 0x7f from reaching the ctype functions as negative
// values.
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool hasControl(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

// Every "%" starts two hex digits.
bool validEscapes(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        // Needs two characters after '%': "%4" at the end fails, while "%41" passes.
        if (i + 2 >= s.size()) return false;
        if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
        // Skips the two digits, so in "%25" the escaped '%' is not read again as a new escape.
        i += 2;
    }
    return true;
}

// Accepts an empty string, or ':' followed only by digits; neither the count nor the value of the
// digits is limited, so ":" and ":99999" both pass.
bool validOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    for (char c : port.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

bool validUserinfo(std::string_view s) {
    for (char c : s) {
        if (isAlnum(c)) continue;
        // strchr also finds the string's terminating NUL, so the explicit c == '\0' test is what
        // rejects NUL bytes.
        if (std::strchr("-._:~!$&'()*+,;=%@", c) == nullptr || c == '\0') return false;
    }
    return true;
}

// Characters a host may hold as written (ASCII only; bytes above 0x7f pass).
bool validHostChars(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80 || isAlnum(c)) continue;
        if (std::strchr("-_.~!$&'()*+,;=:[]<>\"%", c) == nullptr || c == '\0') return false;
    }
    return true;
}

bool parseHost(std::string_view host) {
    if (!host.empty() && host[0] == '[') {
        // For a bracketed IPv6 literal, only the text after the last ']' may be a port, e.g.
        // "[::1]:7687" leaves ":7687".
        size_t i = host.rfind(']');
        if (i == std::string_view::npos) return false;
        if (!validOptionalPort(host.substr(i + 1))) return false;
    } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
        if (!validOptionalPort(host.substr(i))) return false;
    }
    return validEscapes(host) && validHostChars(host);
}

bool parseAuthority(std::string_view authority, WebURL& u) {
    // The last '@' separates userinfo from host, so '@' may appear inside userinfo: "a@b@host"
    // gives userinfo "a@b" and host "host".
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (!parseHost(host)) return false;
    u.Host = std::string(host);
    if (at == std::string_view::npos) return true;
    std::string_view info = authority.substr(0, at);
    if (!validUserinfo(info) || !validEscapes(info)) return false;
    u.HasUser = true;
    // The first ':' splits user from password, so "u:p:q" gives user "u" and password "p:q".
    size_t colon = info.find(':');
    if (colon == std::string_view::npos) {
        u.User = std::string(info);
    } else {
        u.User = std::string(info.substr(0, colon));
        u.Password = std::string(info.substr(colon + 1));
        u.HasPassword = true;
    }
    return true;
}

std::string build(const WebURL& u, bool redact) {
    std::string s;
    if (!u.Scheme.empty()) s += u.Scheme + ":";
    if (!u.Opaque.empty()) {
        s += u.Opaque;
    } else {
        if (!u.Scheme.empty() || !u.Host.empty() || u.HasUser) {
            // With OmitHost, no host and no user, nothing of the authority is written, which
            // yields "scheme:/path" without "//".
            if (!(u.OmitHost && u.Host.empty() && !u.HasUser)) {
                if (!u.Host.empty() || !u.Path.empty() || u.HasUser) s += "//";
                if (u.HasUser) {
                    s += u.User;
                    if (u.HasPassword) s += ":" + (redact ? std::string("xxxxx") : u.Password);
                    s += "@";
                }
                s += u.Host;
            }
        }
        // Inserts a '/' when a host is followed by a path that does not start with one.
        if (!u.Path.empty() && u.Path[0] != '/' && !u.Host.empty()) s += "/";
        s += u.Path;
    }
    // ForceQuery keeps a lone trailing '?' even though RawQuery is empty.
    if (u.ForceQuery || !u.RawQuery.empty()) s += "?" + u.RawQuery;
    if (!u.Fragment.empty()) s += "#" + u.Fragment;
    return s;
}

}  // namespace

std::string WebURL::Hostname() const {
    std::string_view h = Host;
    size_t colon = h.rfind(':');
    // The port is stripped only when the suffix is a valid port; in "[::1]" the last ':' starts
    // ":1]", so it stays and only the brackets are removed, giving "::1". "[::1]:7687" also gives
    // "::1".
    if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return std::string(h);
}

std::string WebURL::String() const { return build(*this, false); }
std::string WebURL::Redacted() const { return build(*this, true); }

std::optional<WebURL> ParseWebURL(std::string_view raw) {
    WebURL u;
    std::string_view rest = raw;
    // The split happens at the first '#'. The fragment is checked only for escapes; the
    // control-character check below covers only the text before it.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
        u.Fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
        if (!validEscapes(u.Fragment)) return std::nullopt;
    }
    if (hasControl(rest)) return std::nullopt;

    // The scheme: a letter, then letters, digits, "+", "-", "."; only when a ":" ends it.
    for (size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (std::isalpha(static_cast<unsigned char>(c))) continue;
        if (isAlnum(c) || c == '+' || c == '-' || c == '.') {
            // A digit, '+', '-' or '.' in the first position means there is no scheme, so the scan
            // stops.
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return std::nullopt;  // missing scheme
            u.Scheme = std::string(rest.substr(0, i));
            for (auto& ch : u.Scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            rest = rest.substr(i + 1);
        }
        // Any other character, such as '/', also ends the scan, leaving Scheme empty.
        break;
    }

    // A single '?' at the very end sets ForceQuery and leaves RawQuery empty.
    if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
        u.ForceQuery = true;
        rest = rest.substr(0, rest.size() - 1);
    } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
        u.RawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    // With a scheme, a rest that does not start with '/' becomes Opaque, e.g. "mailto:x" gives
    // Opaque "x". Without a scheme, a ':' in the first segment is rejected, e.g. "1a:b".
    if (rest.empty() || rest[0] != '/') {
        if (!u.Scheme.empty()) {
            u.Opaque = std::string(rest);
            return u;
        }
        std::string_view segment = rest.substr(0, rest.find('/'));
        if (segment.find(':') != std::string_view::npos) return std::nullopt;
    }

    // Without a scheme, "///" is not read as an empty authority, and the whole text stays the
    // path.
    if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        if (!parseAuthority(authority, u)) return std::nullopt;
    } else if (!u.Scheme.empty() && !rest.empty() && rest[0] == '/') {
        // Marks "scheme:/path" so that build writes it back without adding "//".
        u.OmitHost = true;
    }
    if (!validEscapes(rest)) return std::nullopt;
    u.Path = std::string(rest);
    return u;
}

}  // namespace vyrnacli::internal::dbconn
