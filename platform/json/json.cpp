/*
 * Writes JSON text byte for byte, both from nlohmann values and from member-by-member calls on
 * Writer, and parses text back with a nesting guard. AppendQuoted escapes strings through a byte
 * table, and it checks UTF-8 only on bytes at 0x80 or above. FormatFloat and FormatFloatPlain turn
 * doubles into text. Writer keeps a stack of member counts, one per open container, plus an
 * afterKey_ flag. Every value call runs beforeValue, which places commas and indentation from this
 * state, so callers must pair Begin/End calls and put Key before each object member. With an
 * ostream sink the buffer is flushed in chunks, and the caller must call Flush at the end.
 */
#include "platform/json/json.h"

#include <charconv>
#include <cmath>
#include <ostream>
#include <nlohmann/json.hpp>

namespace platform::json {

namespace {

// Lower-case hex digits used by appendU.
constexpr char kHex[] = "0123456789abcdef";

// Bytes that the fast path must stop at: quote, backslash, controls, the HTML three, non-ASCII.
struct EscapeTable {
    // One entry per byte value. A true entry sends AppendQuoted off its copy-through fast path.
    bool special[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) special[c] = true;
        special[static_cast<unsigned char>('"')] = true;
        special[static_cast<unsigned char>('\\')] = true;
        special[static_cast<unsigned char>('<')] = true;
        special[static_cast<unsigned char>('>')] = true;
        special[static_cast<unsigned char>('&')] = true;
        for (int c = 0x80; c < 0x100; ++c) special[c] = true;
    }
};
// Built at compile time, so no table setup runs at startup.
constexpr EscapeTable kEscape;

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i, uint32_t* cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n;
    uint32_t v;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2, v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, v = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, v = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is invalid.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b(i + k) & 0x3F);
    }
    // Rejects overlong three- and four-byte forms and encoded surrogates. ED A0 80, for example,
    // decodes to 0xD800 and is refused.
    if ((n == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)))
        return 0;
    *cp = v;
    return n;
}

void appendU(std::string& out, unsigned v) {
    char buf[6] = {'\\', 'u', kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
    out.append(buf, 6);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
    out.push_back('"');
    // Bytes from start to i that need no escaping are copied in one append when an escape or the
    // end is reached.
    size_t start = 0, i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (!kEscape.special[c]) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            uint32_t cp;
            size_t n = utf8Len(s, i, &cp);
            // Valid UTF-8 passes through unchanged, except U+2028 and U+2029, which are escaped
            // like controls.
            if (n != 0 && cp != 0x2028 && cp != 0x2029) {
                i += n;
                continue;
            }
            out.append(s.data() + start, i - start);
            // An invalid byte becomes one U+FFFD and the scan moves on by a single byte. So
            // "\xff\xc3(" gives two replacements and then "(".
            if (n == 0) {
                out.append("\\ufffd");
                i += 1;
            } else {
                appendU(out, cp);
                i += n;
            }
            start = i;
            continue;
        }
        out.append(s.data() + start, i - start);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            default: appendU(out, c); break;
        }
        ++i;
        start = i;
    }
    // Copies the tail that follows the last escape, or the whole input if nothing needed escaping.
    out.append(s.data() + start, s.size() - start);
    out.push_back('"');
}

std::string FormatFloat(double v) {
    char buf[64];
    double a = std::fabs(v);
    // Zero and magnitudes from 1e-6 up to 1e21 use plain digits. Smaller or larger values switch
    // to an exponent.
    bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    // to_chars without a precision gives the shortest digits that read back as the same double.
    auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (exp) {
        // "1e-07" -> "1e-7", as the shortest-form convention writes it.
        size_t n = s.size();
        // Only a two-digit exponent with a leading zero after '-' is touched, so "1e-07" becomes
        // "1e-7" while "1e+21" and "5e-324" stay as they are.
        if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    }
    return s;
}

std::string FormatFloatPlain(double v) {
    // Non-finite values use different spellings here than in Writer::Float, which uses "Infinity".
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    char buf[64];
    // The shortest scientific form supplies the digits and exponent, which are then laid out again
    // without an exponent.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    size_t e = sci.find('e');
    std::string_view mant = sci.substr(0, e);
    int exp = 0;
    // from_chars does not accept a leading '+', so it is skipped. "1e+21" gives 21 and "1.5e-07"
    // gives -7.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
    std::string out;
    if (mant.front() == '-') {
        out.push_back('-');
        mant.remove_prefix(1);
    }
    std::string digits;
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    // Trace of 1.5e-7: digits "15" and exponent -7 give a point of -6, so the output is "0." then
    // six zeros then "15", which is "0.00000015".
    int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
        out.append("0.");
        out.append(static_cast<size_t>(-point), '0');
        out.append(digits);
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out.append(digits);
        out.append(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        // Example: -123.456 has digits "123456" and a point of 3, giving "-123.456".
        out.append(digits, 0, static_cast<size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<size_t>(point));
    }
    return out;
}

void Writer::Flush() {
    // Without a sink, out_ is the caller's string itself, so there is nothing to move.
    if (!sink_ || out_.empty()) return;
    sink_->write(out_.data(), static_cast<std::streamsize>(out_.size()));
    out_.clear();
}

void Writer::beforeValue() {
    // Flushing only at value boundaries keeps pieces near kChunk. A single value can still push
    // the buffer past it before the next check.
    if (sink_ && out_.size() >= kChunk) Flush();
    // A value right after its key takes no comma or newline, since Key already placed them.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    // A top-level value has no container, so nothing goes before it.
    if (counts_.empty()) return;
    // The count goes up on every member. Members after the first are preceded by a comma.
    if (counts_.back()++ > 0) out_.push_back(',');
    if (indent_) newline(counts_.size());
}

void Writer::newline(size_t depth) {
    out_.push_back('\n');
    for (size_t i = 0; i < depth; ++i) out_.append(unit_);
}

void Writer::BeginObject() {
    beforeValue();
    out_.push_back('{');
    counts_.push_back(0);
}

void Writer::BeginArray() {
    beforeValue();
    out_.push_back('[');
    counts_.push_back(0);
}

void Writer::EndObject() {
    int n = counts_.back();
    counts_.pop_back();
    // Empty containers stay on one line as {} or []. Otherwise the closer goes on a new line at
    // the enclosing depth.
    if (indent_ && n > 0) newline(counts_.size());
    out_.push_back('}');
}

void Writer::EndArray() {
    int n = counts_.back();
    counts_.pop_back();
    if (indent_ && n > 0) newline(counts_.size());
    out_.push_back(']');
}

// The key goes through beforeValue like a value, which gives it the comma and indent of an object
// member.
void Writer::Key(std::string_view k) {
    beforeValue();
    AppendQuoted(out_, k);
    out_.append(indent_ ? ": " : ":");
    // Makes the next value call skip its separator.
    afterKey_ = true;
}

void Writer::String(std::string_view s) {
    beforeValue();
    AppendQuoted(out_, s);
}

void Writer::Int(int64_t v) {
    beforeValue();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
    beforeValue();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::Float(double v) {
    // NaN and infinities have no JSON number form, so they are written as strings, using String's
    // own separator handling.
    if (std::isnan(v)) return String("NaN");
    if (std::isinf(v)) return String(v < 0 ? "-Infinity" : "Infinity");
    beforeValue();
    out_.append(FormatFloat(v));
}

void Writer::Float32(float v) {
    if (std::isnan(v)) return String("NaN");
    if (std::isinf(v)) return String(v < 0 ? "-Infinity" : "Infinity");
    beforeValue();
    char buf[64];
    float a = std::fabs(v);
    // The thresholds match FormatFloat, but to_chars on a float gives the shortest digits that
    // read back as the same 32-bit value.
    bool exp = a != 0 && (a < 1e-6f || a >= 1e21f);
    auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (exp) {
        size_t n = s.size();
        if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    }
    out_.append(s);
}

void Writer::Bool(bool b) {
    beforeValue();
    out_.append(b ? "true" : "false");
}

void Writer::Null() {
    beforeValue();
    out_.append("null");
}

namespace {
std::string base64(const std::vector<uint8_t>& b) {
    // The standard base64 alphabet.
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Each full group of 3 bytes becomes 4 characters from 24 bits, taken 6 bits at a time.
    for (; i + 2 < b.size(); i += 3) {
        uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        out += t[v >> 18], out += t[(v >> 12) & 63], out += t[(v >> 6) & 63], out += t[v & 63];
    }
    // One leftover byte gives two characters and "==". Two leftover bytes give three characters
    // and "=". For example, 4 bytes encode to 8 characters.
    if (i + 1 == b.size()) {
        uint32_t v = b[i] << 16;
        out += t[v >> 18], out += t[(v >> 12) & 63], out += "==";
    } else if (i + 2 == b.size()) {
        uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
        out += t[v >> 18], out += t[(v >> 12) & 63], out += t[(v >> 6) & 63], out += '=';
    }
    return out;
}
}  // namespace

std::string Base64(const std::vector<uint8_t>& bytes) { return base64(bytes); }

template <class J>
void Writer::writeValue(const J& v) {
    using T = nlohmann::detail::value_t;
    // Object member order comes from the value type: Value iterates keys in sorted order, and
    // Ordered in insertion order.
    switch (v.type()) {
        case T::object:
            BeginObject();
            for (auto it = v.begin(); it != v.end(); ++it) {
                Key(it.key());
                writeValue(*it);
            }
            EndObject();
            return;
        case T::array:
            BeginArray();
            for (const auto& e : v) writeValue(e);
            EndArray();
            return;
        case T::string: String(v.template get_ref<const std::string&>()); return;
        case T::boolean: Bool(v.template get<bool>()); return;
        case T::number_integer: Int(v.template get<int64_t>()); return;
        case T::number_unsigned: Uint(v.template get<uint64_t>()); return;
        case T::number_float: Float(v.template get<double>()); return;
        // nlohmann binary values are written as base64 strings.
        case T::binary: String(base64(v.get_binary())); return;
        case T::null:
        case T::discarded:
        // discarded, and any type not listed, come out as null.
        default: Null(); return;
    }
}

void Writer::Write(const Value& v) { writeValue(v); }
void Writer::Write(const Ordered& v) { writeValue(v); }

std::string Marshal(const Value& v) {
    std::string s;
    // The Writer appends straight into s, so no Flush is needed.
    Writer(s).Write(v);
    return s;
}
std::string Marshal(const Ordered& v) {
    std::string s;
    Writer(s).Write(v);
    return s;
}
std::string MarshalIndent(const Value& v) {
    std::string s;
    Writer(s, true).Write(v);
    return s;
}
std::string MarshalIndent(const Value& v, std::string_view unit) {
    std::string s;
    Writer(s, true, unit).Write(v);
    return s;
}
std::string MarshalIndent(const Ordered& v) {
    std::string s;
    Writer(s, true).Write(v);
    return s;
}

namespace {
// Nesting deeper than this is refused, so that the recursive walks over a value stay within the stack.
constexpr int kMaxParseDepth = 10000;

// Counts brackets outside strings without fully parsing. Inside a string, the byte after a
// backslash is skipped, so an escaped quote does not end the string.
bool tooDeep(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The count reaches 10,000 within limits, and the 10,001st opener refuses the text.
            if (++depth > kMaxParseDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}
}  // namespace

Result<Value> Parse(std::string_view text) {
    // The depth is checked before nlohmann parses, so deeply nested input is refused before
    // parsing starts.
    if (tooDeep(text)) return NewError("invalid JSON: exceeded max depth");
    try {
        return Value::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        // nlohmann reports malformed input as an exception. Here it becomes an error value whose
        // message starts with "invalid JSON: ".
        return NewError(std::string("invalid JSON: ") + e.what());
    }
}

}  // namespace platform::json
