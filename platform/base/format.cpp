/*
 * Implements printf-style formatting over an array of type-erased arguments. VSprintf scans the
 * format, parses flags, width (possibly from an argument through *), precision and verb, then
 * hands each argument to formatOne. formatOne picks a text form by argument kind and verb and pads
 * it. Errors given to %w are pushed into an optional vector, which is how Errorf collects causes.
 * Quote, FormatFloatShortest and FormatDuration produce the %q, float %v and duration texts.
 * Malformed formats never throw; they leave markers such as %!d(MISSING) in the output.
 */
#include "platform/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace platform {

// Copies every field. When the source owns its text (a duration), s_ is rebound to this object's
// own copy, because a copied view would still point into the source's string, which may be
// destroyed first.
FmtArg& FmtArg::operator=(const FmtArg& o) {
    kind_ = o.kind_;
    owned_ = o.owned_;
    s_ = o.owned_.empty() ? o.s_ : std::string_view(owned_);
    i_ = o.i_;
    u_ = o.u_;
    f_ = o.f_;
    b_ = o.b_;
    e_ = o.e_;
    sl_ = o.sl_;
    il_ = o.il_;
    return *this;
}

std::string FmtArg::DurationText(std::chrono::nanoseconds d) { return FormatDuration(d); }

namespace {

// Options parsed from one directive; a width or prec of -1 means it was not given.
struct Spec {
    bool minus = false, plus = false, sharp = false, zero = false, space = false;
    int width = -1, prec = -1;
};

// Pads body to sp.width. The '-' flag left-aligns, the '0' flag zero-fills numeric bodies only,
// and the default right-aligns with spaces. A body already at least as wide is appended as is.
// Example: %05d of -7 gives body "-7" and a fill of 3, so the output is "-0007".
void pad(std::string& out, const std::string& body, const Spec& sp, bool numeric = false) {
    int n = static_cast<int>(body.size());
    if (sp.width <= n) {
        out += body;
        return;
    }
    size_t fill = static_cast<size_t>(sp.width - n);
    if (sp.minus) {
        out += body;
        out.append(fill, ' ');
    } else if (sp.zero && numeric) {
        // Zeros go after a sign or a 0x prefix.
        size_t pre = 0;
        if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) pre = 1;
        // Example: "0xff" at width 6 keeps the prefix first and becomes "0x00ff".
        if (body.size() >= pre + 2 && body[pre] == '0' && (body[pre + 1] == 'x' || body[pre + 1] == 'X')) pre += 2;
        out += body.substr(0, pre);
        out.append(fill, '0');
        out += body.substr(pre);
    } else {
        out.append(fill, ' ');
        out += body;
    }
}

// Writes the high nibble, then the low one, so 255 gives "ff" and 5 gives "05".
void appendHexByte(std::string& out, unsigned char c, bool upper) {
    const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out += d[c >> 4];
    out += d[c & 15];
}

// Builds sign, prefix and digits from a magnitude the caller has already made non-negative. Any
// verb other than x, X, o or b prints base 10. The 70-byte buffer holds the 64 digits of the
// widest base-2 value. A precision is a minimum digit count, so %.3d of 7 gives "007". The # flag
// adds 0x or 0X for hex and 0 for octal; + or space puts a sign before positive values.
std::string intText(uint64_t mag, bool neg, char verb, const Spec& sp) {
    std::string digits;
    int base = 10;
    bool upper = false;
    switch (verb) {
        case 'x': base = 16; break;
        case 'X': base = 16; upper = true; break;
        case 'o': base = 8; break;
        case 'b': base = 2; break;
        default: break;
    }
    char buf[70];
    auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
    digits.assign(buf, r.ptr);
    if (upper)
        for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec)
        digits.insert(0, static_cast<size_t>(sp.prec - static_cast<int>(digits.size())), '0');
    std::string prefix;
    if (sp.sharp) {
        if (base == 16) prefix = upper ? "0X" : "0x";
        if (base == 8) prefix = "0";
    }
    std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
    return sign + prefix + digits;
}

std::string floatText(double v, char verb, const Spec& sp) {
    // NaN and infinities get fixed texts before any precision is applied.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-Inf" : (sp.plus ? "+Inf" : "+Inf");
    std::string s;
    // %v, and %g without a precision, use the shortest round-trip text. Other verbs build a
    // snprintf format such as "%.2f", with a default precision of 6; for example, %.2f of 3.14159
    // gives "3.14".
    if (verb == 'v' || (verb == 'g' && sp.prec < 0)) {
        s = FormatFloatShortest(v);
    } else {
        char fmt[16];
        int p = sp.prec < 0 ? 6 : sp.prec;
        std::snprintf(fmt, sizeof fmt, "%%.%d%c", p, verb);
        char buf[512];
        std::snprintf(buf, sizeof buf, fmt, v);
        s = buf;
    }
    // The + flag adds a sign to non-negative results; negative ones already start with '-'.
    if (sp.plus && !s.empty() && s[0] != '-') s.insert(0, "+");
    return s;
}

// Appends one argument in the form its kind and verb call for, then pads it with sp. When wrapped
// is null, %w still prints the error but records nothing.
void formatOne(std::string& out, char verb, const Spec& sp, const FmtArg& a, std::vector<Error>* wrapped) {
    using K = FmtArg::Kind;
    switch (a.kind()) {
        case K::Nil:
            // An absent error or a null C string prints "<nil>" under %w, %v and %s; other verbs
            // print a marker such as "%!d(<nil>)".
            pad(out, verb == 'w' || verb == 'v' || verb == 's' ? "<nil>" : "%!" + std::string(1, verb) + "(<nil>)", sp);
            return;
        case K::Err: {
            // Only %w records the error as a cause; %v or %s prints the same message without
            // wrapping it.
            if (verb == 'w' && wrapped) wrapped->push_back(*a.err());
            std::string m = a.err()->Message();
            if (verb == 'q') m = Quote(m);
            pad(out, m, sp);
            return;
        }
        case K::Str: {
            std::string_view s = a.str();
            if (verb == 'q') {
                pad(out, Quote(s), sp);
            } else if (verb == 'x' || verb == 'X') {
                std::string h;
                // %x of a string hex-encodes each byte, so "hi" gives "6869".
                for (unsigned char c : s) appendHexByte(h, c, verb == 'X');
                pad(out, h, sp);
            } else {
                std::string t(s);
                // A precision truncates by bytes, so %.2s of "abc" gives "ab".
                if (sp.prec >= 0 && static_cast<int>(t.size()) > sp.prec) t.resize(static_cast<size_t>(sp.prec));
                pad(out, t, sp);
            }
            return;
        }
        case K::Bool:
            pad(out, a.b() ? "true" : "false", sp);
            return;
        case K::Int:
        case K::Uint: {
            bool neg = a.kind() == K::Int && a.i() < 0;
            // The magnitude of a negative value is taken by unsigned subtraction from zero. This
            // also covers the smallest int64: -9223372036854775808 yields a magnitude of
            // 9223372036854775808 with no signed overflow.
            uint64_t mag = a.kind() == K::Uint ? a.u()
                                               : (neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.i())
                                                      : static_cast<uint64_t>(a.i()));
            // %c writes the value as a UTF-8 sequence of 1 to 4 bytes, with the length chosen by
            // code point range.
            if (verb == 'c') {
                std::string t;
                uint32_t cp = static_cast<uint32_t>(mag);
                if (cp < 0x80) t += static_cast<char>(cp);
                else if (cp < 0x800) { t += static_cast<char>(0xC0 | (cp >> 6)); t += static_cast<char>(0x80 | (cp & 0x3F)); }
                else if (cp < 0x10000) { t += static_cast<char>(0xE0 | (cp >> 12)); t += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); t += static_cast<char>(0x80 | (cp & 0x3F)); }
                else { t += static_cast<char>(0xF0 | (cp >> 18)); t += static_cast<char>(0x80 | ((cp >> 12) & 0x3F)); t += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); t += static_cast<char>(0x80 | (cp & 0x3F)); }
                pad(out, t, sp);
                return;
            }
            // Integers under float verbs are converted to double and formatted like floats.
            if (verb == 'f' || verb == 'g' || verb == 'e') {
                double d = a.kind() == K::Int ? static_cast<double>(a.i()) : static_cast<double>(a.u());
                pad(out, floatText(d, verb, sp), sp, true);
                return;
            }
            // Verbs other than x, X, o and b, such as %d, %v and %s, print decimal.
            char v = (verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b') ? verb : 'd';
            Spec s2 = sp;
            pad(out, intText(mag, neg, v, s2), sp, true);
            return;
        }
        case K::Float:
            // %d and %s of a float are treated as %v.
            pad(out, floatText(a.f(), verb == 'd' || verb == 's' ? 'v' : verb, sp), sp, true);
            return;
        // Lists print as space-separated items in brackets; %q quotes each string item, so {"a",
        // "b c"} gives ["a" "b c"].
        case K::StrList: {
            std::string t = "[";
            const auto& l = *a.strList();
            for (size_t i = 0; i < l.size(); ++i) {
                if (i) t += ' ';
                t += verb == 'q' ? Quote(l[i]) : l[i];
            }
            t += ']';
            pad(out, t, sp);
            return;
        }
        case K::IntList: {
            std::string t = "[";
            const auto& l = *a.intList();
            for (size_t i = 0; i < l.size(); ++i) {
                if (i) t += ' ';
                t += std::to_string(l[i]);
            }
            t += ']';
            pad(out, t, sp);
            return;
        }
    }
}

}  // namespace

// Walks the format byte by byte. Each '%' starts a directive whose flags, width, precision and
// verb are parsed in that order, and ai tracks the next unused argument. The reserve allows about
// 16 output bytes per argument.
std::string VSprintf(std::string_view f, const FmtArg* args, size_t n, std::vector<Error>* wrapped) {
    std::string out;
    out.reserve(f.size() + 16 * n);
    size_t ai = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        char c = f[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // A '%' at the very end has no verb, so the marker is written and scanning stops.
        if (i + 1 >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        Spec sp;
        size_t j = i + 1;
        for (; j < f.size(); ++j) {
            char fl = f[j];
            if (fl == '-') sp.minus = true;
            else if (fl == '+') sp.plus = true;
            else if (fl == '#') sp.sharp = true;
            else if (fl == '0') sp.zero = true;
            else if (fl == ' ') sp.space = true;
            else break;
        }
        // A '*' width takes the next argument. An argument that is not a signed integer is still
        // consumed but leaves the width unset.
        if (j < f.size() && f[j] == '*') {
            if (ai < n && args[ai].kind() == FmtArg::Kind::Int) sp.width = static_cast<int>(args[ai].i());
            ++ai;
            ++j;
        } else {
            while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
                // Example: "%12d" reads '1' and then '2', giving width 12.
                sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[j] - '0');
                ++j;
            }
        }
        if (j < f.size() && f[j] == '.') {
            ++j;
            // A '.' with no digits after it means precision 0.
            sp.prec = 0;
            while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
                sp.prec = sp.prec * 10 + (f[j] - '0');
                ++j;
            }
        }
        if (j >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        char verb = f[j];
        i = j;
        // %% prints one percent sign and consumes no argument.
        if (verb == '%') {
            out += '%';
            continue;
        }
        // A directive with no argument left prints %!<verb>(MISSING), so "%d %s" with no arguments
        // gives two such markers.
        if (ai >= n) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        formatOne(out, verb, sp, args[ai++], wrapped);
    }
    // Arguments that no directive used are listed as %!(EXTRA a, b). Each is formatted with %v and
    // no wrapping.
    if (ai < n) {
        out += "%!(EXTRA ";
        for (size_t k = ai; k < n; ++k) {
            if (k > ai) out += ", ";
            std::string one;
            formatOne(one, 'v', Spec{}, args[k], nullptr);
            out += one;
        }
        out += ")";
    }
    return out;
}

namespace {
// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t utf8Len(std::string_view s, size_t i, uint32_t& cp) {
    // The lead byte sets the length and its payload bits; each continuation byte must have the
    // form 10xxxxxx and adds six bits.
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    if (c < 0x80) { cp = c; return 1; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return 0;
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong encodings, surrogate values and code points above 0x10FFFF are rejected, so Quote
    // escapes their bytes one at a time.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}
}  // namespace

// Handles one UTF-8 sequence at a time. Any byte that does not start a valid sequence becomes a
// backslash-x escape with two lowercase hex digits, so the single byte 0xff prints as \xff.
std::string Quote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        size_t len = utf8Len(s, i, cp);
        if (len == 0) {
            unsigned char b = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
            ++i;
            continue;
        }
        switch (cp) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                // Other control characters and DEL use the same two-digit \x form.
                if (cp < 0x20 || cp == 0x7F) {
                    out += "\\x";
                    out += hex[cp >> 4];
                    out += hex[cp & 15];
                } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u%04x", cp);
                    out += buf;
                } else {
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

// Takes std::to_chars' shortest scientific text and splits it into sign, digit string and decimal
// exponent. It then lays the digits out in plain or exponent form. Zero returns early and keeps
// its sign through signbit.
std::string FormatFloatShortest(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);  // d.ddddde[+-]XX
    size_t e = sci.find('e');
    std::string mant = sci.substr(0, e);
    int exp = std::stoi(sci.substr(e + 1));
    bool neg = mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out = neg ? "-" : "";
    // Example: 1000000.0 gives digits "1" and exponent 6, so the exponent form "1e+06". 0.00001
    // has exponent -5 and gives "1e-05".
    if (exp < -4 || exp >= 6) {  // the %v rule: exponent form from 1e+06 and below 1e-04
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += eb;
    } else if (exp < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
    } else {
        // The first intLen digits go before the point, with zeros added when there are fewer.
        // Example: 123456.0 has digits "123456" and exponent 5, so all six are integer digits. 1.5
        // has digits "15" and exponent 0, giving "1.5".
        size_t intLen = static_cast<size_t>(exp) + 1;
        if (digits.size() <= intLen) {
            out += digits;
            out.append(intLen - digits.size(), '0');
        } else {
            out += digits.substr(0, intLen) + "." + digits.substr(intLen);
        }
    }
    return out;
}

std::string FormatDuration(std::chrono::nanoseconds dur) {
    // Below one second a single unit is used: ns, then the microsecond unit, then ms. From one
    // second up the value is broken into h, m and s. Fractions drop trailing zeros. The magnitude
    // is taken by unsigned negation so the smallest int64 works, and the sign is restored at the
    // end.
    int64_t d = dur.count();
    if (d == 0) return "0s";
    bool neg = d < 0;
    uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
    std::string out;
    auto frac = [](uint64_t v, uint64_t unit) {
        // v/unit with the fraction's trailing zeros dropped
        std::string s = std::to_string(v / unit);
        uint64_t rem = v % unit;
        if (rem) {
            std::string f = std::to_string(rem);
            // The remainder is left-padded to the unit's digit count minus one. For 1500ns, unit
            // 1000 has four digits, so "500" needs no zeros, trims to "5", and gives "1.5".
            std::string z(std::to_string(unit).size() - 1 - f.size(), '0');
            f = z + f;
            while (!f.empty() && f.back() == '0') f.pop_back();
            s += "." + f;
        }
        return s;
    };
    if (u < 1000ULL) {
        out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
        out = frac(u, 1000ULL) + "\xC2\xB5s";
    } else if (u < 1000000000ULL) {
        out = frac(u, 1000000ULL) + "ms";
    } else {
        uint64_t secsTotal = u / 1000000000ULL;
        uint64_t h = secsTotal / 3600, m = (secsTotal / 60) % 60;
        // Hours and minutes are removed and the rest, still in nanoseconds, becomes seconds with a
        // fraction: 90s gives h 0, m 1 and 30 seconds, hence "1m30s". Once hours are present,
        // minutes print even when zero, so 2h gives "2h0m0s".
        uint64_t secNanos = u - (h * 3600 + m * 60) * 1000000000ULL;
        std::string sec = frac(secNanos, 1000000000ULL) + "s";
        if (h > 0) out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
        else if (m > 0) out = std::to_string(m) + "m" + sec;
        else out = sec;
    }
    return neg ? "-" + out : out;
}

}  // namespace platform
