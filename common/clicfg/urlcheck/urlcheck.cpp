/*
 * Decides whether a URL may serve as a remote endpoint. ValidateRemoteURL splits the text with a
 * local parser that applies the checks of common URL parsers (control characters, scheme,
 * userinfo, escapes, port digits) and keeps only the scheme and host. The host is stripped of port
 * and brackets and read as an IP literal wherever the resolver would read one. Metadata, private,
 * link-local, multicast and unspecified addresses are then refused, and loopback passes. Plain
 * http is allowed only for loopback literals or "localhost"; https is allowed for any host that
 * survives.
 */
#include "common/clicfg/urlcheck/urlcheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/base/format.h"

namespace common::clicfg::urlcheck {

using platform::Errorf;
using platform::Error;

namespace {

// The parts of a URL that the check needs, split by the common rules of URL parsers: scheme (lower
// case), and the host with its percent escapes decoded (port and brackets still on).
struct ParsedURL {
    std::string scheme;
    std::string host;
};

// Only Host and Zone add rules of their own; the other modes need only well-formed escapes.
enum class Mode { Host, Zone, UserPassword, Path, Fragment };

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Expects a character that already passed isHex; any other character gives a meaningless value.
int unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
// The range check keeps the test to ASCII even where the locale's isalnum accepts higher bytes.
bool isAlnum(unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; }

// Whether c must be escaped in the given part; only the host and zone rules matter for validity.
bool shouldEscapeHost(unsigned char c) {
    if (isAlnum(c)) return false;
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
        case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        case '-': case '_': case '.': case '~':
            return false;
        default:
            return true;
    }
}

Error escapeError(std::string_view s) {
    // Quotes at most the percent sign and the two characters after it, so "%zz1" is reported as
    // "%zz".
    if (s.size() > 3) s = s.substr(0, 3);
    return Errorf("invalid URL escape %q", std::string(s));
}

// Decodes percent escapes, refusing the forms a URL may not hold in that part.
platform::Result<std::string> unescape(std::string_view s, Mode mode) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            // Two characters must follow the percent sign, so "%4" at the end or "%g0" is refused.
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return escapeError(s.substr(i));
            // For example, "%C3" gives 0xC3, which is 195.
            int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
            // Hosts may escape only bytes outside ASCII (and "%25", the zone introducer).
            if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return escapeError(s.substr(i));
            // In a zone an escape may encode a non-ASCII byte, a space, "%25", or an ASCII byte
            // the host rules allow, such as "%41"; "%2F" is refused.
            if (mode == Mode::Zone && v < 0x80 && s.substr(i, 3) != "%25" && v != ' ' &&
                shouldEscapeHost(static_cast<unsigned char>(v)))
                return escapeError(s.substr(i));
            out += static_cast<char>(v);
            i += 3;
            continue;
        }
        // Unescaped ASCII in a host or zone must be in the allowed set, so "/" or a space is
        // refused; raw non-ASCII bytes pass.
        if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && shouldEscapeHost(c))
            return Errorf("invalid character %q in host name", std::string(1, static_cast<char>(c)));
        out += static_cast<char>(c);
        ++i;
    }
    return out;
}

// Accepts empty text, or a colon followed by any number of digits: ":" and ":8080" pass, ":8a"
// fails, and the number's range is not checked.
bool validOptionalPort(std::string_view p) {
    if (p.empty()) return true;
    if (p[0] != ':') return false;
    return std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validUserinfo(std::string_view s) {
    // The percent sign covers escapes, and "@" is allowed because the authority is split at the
    // last "@", so earlier ones belong to the userinfo.
    static constexpr std::string_view extra = "-._:~!$&'()*+,;=%@";
    return std::all_of(s.begin(), s.end(), [](char c) {
        return isAlnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
    });
}

platform::Result<std::string> parseHost(std::string_view host) {
    if (!host.empty() && host[0] == '[') {
        size_t i = host.rfind(']');
        if (i == std::string_view::npos) return Errorf("missing ']' in host");
        // Everything after the last "]" must be an optional port, so "[::1]x" fails.
        std::string colonPort(host.substr(i + 1));
        if (!validOptionalPort(colonPort)) return Errorf("invalid port %q after host", colonPort);
        // Only the text before "]" is searched for "%25". The zone from there up to "]" is decoded
        // with the looser zone rules, while the address before it and the "]" and port after it
        // use the host rules.
        size_t zone = host.substr(0, i).find("%25");
        if (zone != std::string_view::npos) {
            auto h1 = unescape(host.substr(0, zone), Mode::Host);
            if (!h1) return h1.error();
            auto h2 = unescape(host.substr(zone, i - zone), Mode::Zone);
            if (!h2) return h2.error();
            auto h3 = unescape(host.substr(i), Mode::Host);
            if (!h3) return h3.error();
            return *h1 + *h2 + *h3;
        }
    } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
        std::string colonPort(host.substr(i));
        if (!validOptionalPort(colonPort)) return Errorf("invalid port %q after host", colonPort);
    }
    // A bracketed host without a zone is decoded whole under the host rules, where brackets and
    // colons are allowed characters.
    return unescape(host, Mode::Host);
}

Error parseURLInner(std::string_view raw, ParsedURL& u) {
    for (char ch : raw) {
        unsigned char c = static_cast<unsigned char>(ch);
        // Tabs, newlines and DEL are refused before any other parsing.
        if (c < 0x20 || c == 0x7f) return Errorf("net/url: invalid control character in URL");
    }
    std::string_view rest = raw;
    // Scheme: a letter, then letters, digits, "+", "-", "."; a colon first is no scheme but an error.
    for (size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (std::isalpha(static_cast<unsigned char>(c))) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            // A digit, "+", "-" or "." in first place means there is no scheme, and the whole text
            // is read as a path.
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return Errorf("missing protocol scheme");
            u.scheme = std::string(rest.substr(0, i));
            std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
            rest = rest.substr(i + 1);
        }
        // Any other character ends the scan; if no colon was reached, there is no scheme.
        break;
    }
    // The query is cut off and never checked.
    if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
    if (rest.empty() || rest[0] != '/') {
        // A scheme without a leading slash makes the URL opaque, as in "http:x", so the host stays
        // empty and ValidateRemoteURL reports it has no host.
        if (!u.scheme.empty()) return Error();  // opaque: no host
        std::string_view segment = rest.substr(0, rest.find('/'));
        // "1x:y" has no scheme because it starts with a digit, so its colon is refused here
        // instead of being read as a scheme.
        if (segment.find(':') != std::string_view::npos)
            return Errorf("first path segment in URL cannot contain colon");
    }
    // An authority starts with "//"; without a scheme, "///x" stays a path instead of getting an
    // empty host.
    if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
        rest = rest.substr(2);
        size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        std::string_view hostPart = authority;
        // The last "@" separates userinfo from host, so "a@b@host" has userinfo "a@b".
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            if (!validUserinfo(userinfo)) return Errorf("net/url: invalid userinfo");
            auto ui = unescape(userinfo, Mode::UserPassword);
            if (!ui) return ui.error();
            hostPart = authority.substr(at + 1);
        }
        auto host = parseHost(hostPart);
        if (!host) return host.error();
        u.host = std::move(*host);
    }
    // The remaining path is decoded only to check its escapes, and the result is dropped.
    auto path = unescape(rest, Mode::Path);
    if (!path) return path.error();
    return Error();
}

// Splits raw the way the common URL parsers do; failures read "parse <raw quoted>: <reason>".
Error parseURL(std::string_view raw, ParsedURL& u) {
    std::string_view main = raw;
    // The text is split at the first "#", and only the fragment's escapes are checked.
    if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
        main = raw.substr(0, hash);
        auto frag = unescape(raw.substr(hash + 1), Mode::Fragment);
        if (!frag) return Errorf("parse %q: %w", std::string(raw), frag.error());
    }
    if (Error e = parseURLInner(main, u)) return Errorf("parse %q: %w", std::string(raw), e);
    return Error();
}

// The host without its port and without the brackets of an IPv6 literal.
std::string hostname(const std::string& hostPort) {
    std::string host = hostPort;
    size_t colon = host.rfind(':');
    // The last colon is cut only when digits follow it, so "[::1]:80" becomes "[::1]" and then
    // "::1", while "[::1]" keeps its colons because ":1]" is not a port.
    if (colon != std::string::npos && validOptionalPort(std::string_view(host).substr(colon))) host.resize(colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

std::string lowerTrimDot(std::string_view s) {
    std::string out(s);
    // One trailing dot is dropped, so "LocalHost." compares as "localhost".
    if (!out.empty() && out.back() == '.') out.pop_back();
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool isV4(const IP& ip) {
    // IPv4 addresses are held in IPv4-mapped form: ten zero bytes, two 0xff bytes, then the four
    // address bytes.
    static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(ip.data(), prefix, 12) == 0;
}

IP fromV4(uint32_t hostOrder) {
    // The bytes after the mapped prefix hold the address in network order, so 0x7f000001 gives the
    // mapped form of 127.0.0.1.
    IP ip{};
    ip[10] = ip[11] = 0xff;
    ip[12] = static_cast<uint8_t>(hostOrder >> 24);
    ip[13] = static_cast<uint8_t>(hostOrder >> 16);
    ip[14] = static_cast<uint8_t>(hostOrder >> 8);
    ip[15] = static_cast<uint8_t>(hostOrder);
    return ip;
}

constexpr IP kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// The cloud metadata address, held in mapped form to match the result of ParseHostLiteral.
const IP kMetadata = fromV4((169u << 24) | (254u << 16) | (169u << 8) | 254u);

bool isLoopback(const IP& ip) { return isV4(ip) ? ip[12] == 127 : ip == kLoopback6; }

}  // namespace

bool ParseHostLiteral(std::string_view host, IP& out) {
    // A NUL byte would make the C calls below see a shorter host, so such text is refused first.
    if (host.empty() || host.find('\0') != std::string_view::npos) return false;
    if (host.find(':') != std::string_view::npos) {
        // A zone ("%eth0") names an interface, not another address: judge the address before it.
        std::string addr(host.substr(0, host.find('%')));
        in6_addr a6{};
        if (inet_pton(AF_INET6, addr.c_str(), &a6) != 1) return false;
        std::memcpy(out.data(), a6.s6_addr, 16);
        return true;
    }
    // The resolver reads every inet_aton form (1 to 4 parts, each decimal, octal or hex) as an
    // address, and a single trailing dot does not stop some resolvers from doing so.
    std::string v4(host);
    if (v4.back() == '.') v4.pop_back();
    // The character filter keeps ordinary names away from inet_aton: "0x7f.1" passes it, while
    // "example.com" fails on its non-hex letters.
    if (v4.empty() || !std::all_of(v4.begin(), v4.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'x' || c == 'X';
        }))
        return false;
    in_addr a4{};
    // inet_aton accepts 1 to 4 parts, so "127.1" and "2130706433" both give 127.0.0.1.
    if (inet_aton(v4.c_str(), &a4) == 0) return false;
    out = fromV4(ntohl(a4.s_addr));
    return true;
}

std::string IPString(const IP& ip) {
    if (isV4(ip)) return platform::Sprintf("%d.%d.%d.%d", ip[12], ip[13], ip[14], ip[15]);
    uint16_t g[8];
    // Pairs bytes into eight 16-bit groups, high byte first.
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
    // The longest run of two or more zero groups (the first of equal runs) becomes "::".
    int best = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        // Only a strictly longer run replaces the current best, so ties keep the first run and a
        // lone zero group prints as "0"; 2001:db8:0:0:0:0:0:1 gives "2001:db8::1".
        if (j - i > bestLen && j - i >= 2) best = i, bestLen = j - i;
        i = j;
    }
    std::string s;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            s += "::";
            // Skips the rest of the run; the next group then follows "::" directly, because s
            // already ends with a colon.
            i += bestLen - 1;
            continue;
        }
        if (!s.empty() && s.back() != ':') s += ':';
        // %x prints lower-case hex without leading zeros.
        s += platform::Sprintf("%x", g[i]);
    }
    return s;
}

Error validateIP(const IP& ip) {
    const std::string text = IPString(ip);
    auto refuse = [&](const char* what) { return Errorf("url host %q %s and is blocked", text, what); };
    if (isV4(ip)) {
        const uint8_t a = ip[12], b = ip[13], c = ip[14], d = ip[15];
        // Every address in 127/8 is loopback and passes before any other check.
        if (a == 127) return Error();
        // For 172 the high nibble of the second byte must be 1, which covers 172.16 through
        // 172.31.
        if (a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168)) return refuse("is in a private network");
        if (a == 169 && b == 254) return refuse("is link-local unicast");
        // 224.0.0/24 gets its own message, and the rest of 224/4 falls through to the general
        // multicast check.
        if (a == 224 && b == 0 && c == 0) return refuse("is link-local multicast");
        if ((a & 0xf0) == 224) return refuse("is multicast");
        if (a == 0 && b == 0 && c == 0 && d == 0) return refuse("is the unspecified address");
        return Error();
    }
    // IPv4-mapped addresses were handled above, so only ::1 counts as IPv6 loopback.
    if (ip == kLoopback6) return Error();
    // The first byte masked with 0xfe equal to 0xfc covers fc00::/7.
    if ((ip[0] & 0xfe) == 0xfc) return refuse("is in a private network");
    // Covers fe80::/10, where the top two bits of the second byte are 10.
    if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return refuse("is link-local unicast");
    // The low nibble of the second byte is the multicast scope, and 2 is link-local.
    if (ip[0] == 0xff && (ip[1] & 0x0f) == 0x02) return refuse("is link-local multicast");
    if (ip[0] == 0xff) return refuse("is multicast");
    // All-zero bytes are "::"; this cannot match isV4, because bytes 10 and 11 are zero.
    if (ip == IP{}) return refuse("is the unspecified address");
    return Error();
}

Error ValidateRemoteURL(std::string_view raw) {
    // Empty text and text made only of whitespace are refused before parsing.
    if (std::all_of(raw.begin(), raw.end(), [](unsigned char c) { return std::isspace(c) != 0; }))
        return Errorf("url is empty");
    ParsedURL u;
    if (Error e = parseURL(raw, u)) return Errorf("url is malformed: %w", e);
    if (u.scheme != "http" && u.scheme != "https")
        return Errorf("url scheme %q not allowed (only http and https)", u.scheme);
    const std::string host = hostname(u.host);
    if (host.empty()) return Errorf("url has no host: %q", std::string(raw));

    IP ip{};
    // A name that is not a literal leaves literal false; names are never resolved here.
    const bool literal = ParseHostLiteral(host, ip);
    // The metadata address gets its own message in every spelling of IPv4 the resolver accepts.
    if (lowerTrimDot(host) == "169.254.169.254" ||
        (literal && ip == kMetadata && host.find(':') == std::string::npos))
        return Errorf("url host %q is the cloud metadata IP and is blocked", host);
    if (literal) {
        if (Error e = validateIP(ip)) return e;
    }
    // An https host that is a name, or a literal that passed validateIP, is allowed.
    if (u.scheme == "https") return Error();
    // Plain http is limited to loopback: any 127/8 literal, ::1, or the name "localhost" in any
    // case, with or without a trailing dot.
    if ((literal && isLoopback(ip)) || lowerTrimDot(host) == "localhost") return Error();
    return Errorf("http url to non-loopback host %q is not allowed (use https)", host);
}

}  // namespace common::clicfg::urlcheck
