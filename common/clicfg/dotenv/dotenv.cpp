/*
 * Turns the text of a .env file into a map from names to values. DecodeText first turns UTF-16
 * text into UTF-8 and drops a UTF-8 byte-order mark. parse then splits the text into lines and
 * reads each one as an optional export, a key, '=' or ': ', and a bare, single-quoted or
 * double-quoted value. A quoted value may run over the following lines until its closing quote.
 * Reader expands values from the process environment first and then from the entries already
 * stored in the same map, so a value can only refer to earlier lines. Parse stops at the first bad
 * line, ParseLenient skips it, and both then mark the result incomplete.
 */
#include "common/clicfg/dotenv/dotenv.h"

#include <cstdint>
#include <vector>

namespace common::clicfg::dotenv {

namespace {

// The longest accepted physical line in bytes (65536). A longer line counts as a bad line,
// including one that would continue a quoted value.
constexpr size_t kMaxLine = 64 * 1024;

// Encodes one code point as 1 to 4 UTF-8 bytes. For example, 0xE9 is below 0x800, so it becomes
// 0xC0|3 = 0xC3 followed by 0x80|0x29 = 0xA9.
void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Reads s as 16-bit units in the given byte order and writes them out as UTF-8. A high surrogate
// followed by a low one becomes one code point. A lone surrogate of either kind becomes U+FFFD.
std::string fromUTF16(std::string_view s, bool bigEndian) {
    std::string out;
    auto unit = [&](size_t i) -> uint32_t {
        auto b0 = static_cast<uint8_t>(s[i]), b1 = static_cast<uint8_t>(s[i + 1]);
        return bigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0);
    };
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        uint32_t u = unit(i);
        // This branch needs a high surrogate with a whole unit after it. For example, 0xD83D then
        // 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < s.size()) {
            uint32_t lo = unit(i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
                appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                // Steps over the low surrogate just used; the loop's own step moves past the high
                // one.
                i += 2;
                continue;
            }
        }
        appendUTF8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
    }
    // An odd byte count leaves one last byte that the loop could not pair.
    if (s.size() % 2) appendUTF8(out, 0xFFFD);
    return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// These are the characters allowed in a key. Dots are accepted, so app.name is a valid key.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}
// A $NAME reference allows only upper-case letters, digits and underscores. So $home and ${lower}
// stay literal text, and a dotted key can never be referenced.
bool isExpandChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Splits at LF, CR or CRLF.
std::vector<std::string_view> splitLines(std::string_view s) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\n' && s[i] != '\r') continue;
        lines.push_back(s.substr(start, i - start));
        // A CR directly followed by LF ends one line, not two.
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
        start = i + 1;
    }
    // A last line without a line ending is kept. A trailing line ending does not add an empty last
    // line.
    if (start < s.size()) lines.push_back(s.substr(start));
    return lines;
}

// The position of the first quote q in s not preceded by a backslash, or npos.
size_t closingQuote(std::string_view s, char q) {
    for (size_t i = 0; i < s.size(); ++i) {
        // For a double quote, a backslash hides the character after it. So an escaped quote never
        // closes the value, while a quote after an escaped backslash does.
        if (s[i] == '\\' && q == '"') {
            ++i;
            continue;
        }
        // For a single quote, only a quote right after a backslash is passed over. The backslash
        // itself is later kept as literal text.
        if (s[i] == q && (q == '"' || i == 0 || s[i - 1] != '\\')) return i;
    }
    return std::string_view::npos;
}

// Holds a reference to the parse's output map. Each lookup therefore sees every earlier line's
// value, and a name set twice is seen with its latest value.
class Reader {
public:
    explicit Reader(std::map<std::string, std::string>& values) : values_(values) {}

    // Expands $NAME and ${NAME}; in double quotes also turns the escapes into their characters.
    std::string expand(std::string_view v, bool doubleQuoted) const {
        std::string out;
        for (size_t i = 0; i < v.size(); ++i) {
            char c = v[i];
            // A backslash before '$' always gives a literal dollar. Other escapes are decoded only
            // in double quotes: n becomes LF, r becomes CR, and any other character stands for
            // itself. Unquoted, the backslash is kept and the next character is read on the next
            // turn.
            if (c == '\\' && i + 1 < v.size()) {
                char n = v[i + 1];
                if (n == '$') {
                    out += '$';
                    ++i;
                    continue;
                }
                if (doubleQuoted) {
                    out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
                    ++i;
                    continue;
                }
                out += c;
                continue;
            }
            // A '$' at the very end, or one not followed by a valid name, is copied as itself; for
            // example, '$ x' keeps the '$'.
            if (c == '$' && i + 1 < v.size()) {
                size_t start = i + 1, end = start;
                bool braced = v[start] == '{';
                if (braced) ++start, end = start;
                while (end < v.size() && isExpandChar(v[end])) ++end;
                // A braced name needs its '}' directly after the name characters. ${lower} fails
                // this check and is copied as text.
                bool ok = end > start && (!braced || (end < v.size() && v[end] == '}'));
                if (ok) {
                    out += lookup(std::string(v.substr(start, end - start)));
                    // For a braced name, i lands on '}'; for a bare name, on the last name
                    // character. The loop's ++i then moves past it.
                    i = braced ? end : end - 1;
                    continue;
                }
            }
            out += c;
        }
        return out;
    }

    // Looks in the process environment first, where a set but empty value still wins, then in
    // earlier entries of the file. An unknown name expands to the empty string.
    std::string lookup(const std::string& name) const {
        if (auto v = lookupEnv(name)) return *v;
        auto it = values_.find(name);
        return it == values_.end() ? std::string() : it->second;
    }

private:
    std::map<std::string, std::string>& values_;
};

// Whatever follows a value: nothing, or white space and a comment.
bool onlyComment(std::string_view rest) {
    rest = trim(rest);
    return rest.empty() || rest.front() == '#';
}

}  // namespace

// The two UTF-16 marks are tested before the three-byte UTF-8 mark. Text with none of them is
// copied unchanged.
std::string DecodeText(std::string_view content) {
    if (content.size() >= 2 && static_cast<uint8_t>(content[0]) == 0xFF && static_cast<uint8_t>(content[1]) == 0xFE)
        return fromUTF16(content.substr(2), false);
    if (content.size() >= 2 && static_cast<uint8_t>(content[0]) == 0xFE && static_cast<uint8_t>(content[1]) == 0xFF)
        return fromUTF16(content.substr(2), true);
    if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
    return std::string(content);
}

namespace {

// lenient: a line that breaks the dialect is skipped and reading goes on after it.
Parsed parse(std::string_view content, bool lenient) {
    Parsed out;
    // text owns the decoded bytes that every line view points into, so it must live until the loop
    // ends.
    const std::string text = DecodeText(content);
    const auto lines = splitLines(text);
    // The reader shares out.values, so expansion sees the entries stored by earlier turns of the
    // loop.
    Reader reader(out.values);
    // Strict-mode exit: it keeps the entries read so far and marks the result incomplete.
    auto stop = [&] {
        out.complete = false;
        return out;
    };
    for (size_t li = 0; li < lines.size(); ++li) {
        // first records the line where the entry began. In lenient mode, bad rewinds li to first,
        // so an unclosed quote loses only its opening line, and the lines it had taken in are read
        // again as entries. In strict mode, bad returns false and the caller stops.
        const size_t first = li;
        // In lenient mode a bad line is skipped (an unclosed quote: its first line only).
        auto bad = [&](bool& skip) {
            if (!lenient) return false;
            out.complete = false;
            li = first;
            skip = true;
            return true;
        };
        bool skip = false;
        if (lines[li].size() > kMaxLine) {
            if (bad(skip)) continue;
            return stop();
        }
        std::string_view line = trim(lines[li]);
        if (line.empty() || line.front() == '#') continue;

        // 'export' is dropped only when white space follows it. So exportX=1 sets the key exportX,
        // while a bare 'export' or 'export B' fails the separator check below.
        if (line.substr(0, 6) == "export" && line.size() > 6 && isSpace(line[6])) line = trim(line.substr(6));
        size_t n = 0;
        while (n < line.size() && isNameChar(line[n])) ++n;
        // No key characters at the start of the line, as in '-B=2'.
        if (n == 0) {
            if (bad(skip)) continue;
            return stop();
        }
        std::string name(line.substr(0, n));
        std::string_view rest = line.substr(n);
        size_t ws = 0;
        while (ws < rest.size() && isSpace(rest[ws])) ++ws;
        // White space may come before '='. The colon form needs ':' right after the key and a
        // blank after the colon, so B:x is a bad line.
        if (ws < rest.size() && rest[ws] == '=') {
            rest = trim(rest.substr(ws + 1));
        } else if (!rest.empty() && rest[0] == ':' && rest.size() > 1 && isSpace(rest[1])) {
            rest = trim(rest.substr(1));
        } else {
            if (bad(skip)) continue;
            return stop();
        }

        std::string value;
        if (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) {
            const char q = rest.front();
            // raw is a copy so that the following lines can be appended to it.
            std::string raw(rest.substr(1));
            size_t close = closingQuote(raw, q);
            // An unclosed quote continues over the following lines, joined with line feeds.
            while (close == std::string::npos) {
                if (++li >= lines.size() || lines[li].size() > kMaxLine) {
                    if (bad(skip)) break;
                    return stop();
                }
                // from-1 is the position of the line feed about to be added. The search resumes
                // there, because the text before it held no closing quote, and the result c is
                // mapped back into raw by adding from-1.
                size_t from = raw.size() + 1;
                raw += '\n';
                raw += lines[li];
                size_t c = closingQuote(std::string_view(raw).substr(from - 1), q);
                if (c != std::string::npos) close = from - 1 + c;
            }
            // A lenient skip has already rewound li, so continue resumes at the line after the
            // opening quote.
            if (skip) continue;
            // After the closing quote only white space and a comment may follow, so 'x' y is a bad
            // line.
            if (!onlyComment(std::string_view(raw).substr(close + 1))) {
                if (bad(skip)) continue;
                return stop();
            }
            std::string_view inner = std::string_view(raw).substr(0, close);
            // Single-quoted text is kept as written, with no expansion. Double-quoted text has its
            // names and escapes expanded.
            value = q == '\'' ? std::string(inner) : reader.expand(inner, true);
        } else {
            // Unquoted, the first '#' starts a comment even with no blank before it, so B=x#y
            // gives x.
            std::string_view v = rest.substr(0, rest.find('#'));
            value = reader.expand(trim(v), false);
        }
        // A repeated key overwrites the earlier value.
        out.values[name] = std::move(value);
    }
    return out;
}

}  // namespace

Parsed Parse(std::string_view content) { return parse(content, false); }
Parsed ParseLenient(std::string_view content) { return parse(content, true); }

}  // namespace common::clicfg::dotenv
