/*
 * Splits a Korvex script into statements and cleans each one. splitStatements gathers lines into a
 * buffer until a line ends in a semicolon, after trailing blanks and tabs are removed. It then
 * passes the buffer through stripComments and trimSpace, and keeps the result if anything is left.
 * Both of those helpers walk the text one code point at a time through decodeAt, and copyAt writes
 * the replacement for invalid bytes. The split happens before comments are removed, so a quote or
 * comment never carries across a statement end.
 */
#include "vyrna-cli/query/statements.h"

#include <utf8proc.h>

namespace vyrnacli::query {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The code point at s[i] and its length in bytes; an invalid sequence is one byte of -1.
std::pair<int32_t, size_t> decodeAt(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    // ASCII bytes skip utf8proc, which keeps the common case cheap.
    if (c < 0x80) return {c, 1};
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // A bad or truncated sequence gives a non-positive length; stepping one byte guarantees
    // progress and resyncs on the next byte.
    if (n <= 0) return {-1, 1};
    return {cp, static_cast<size_t>(n)};
}

// Copies the code point at s[i] (or U+FFFD for an invalid byte) and gives the index after it.
size_t copyAt(std::string_view s, size_t i, std::string& out) {
    auto [cp, n] = decodeAt(s, i);
    if (cp < 0)
        out += kReplacement;
    else
        out.append(s.substr(i, n));
    return i + n;
}

bool isSpace(int32_t cp) {
    switch (cp) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
            return true;
        default:
            break;
    }
    // Below U+0100 the switch is the whole answer, so an invalid byte (-1) is never space and the
    // category lookup only runs for code points such as U+3000 or U+2028.
    if (cp < 0x100) return false;
    auto cat = utf8proc_category(cp);
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
    size_t i = 0, start = text.size(), end = 0;
    while (i < text.size()) {
        auto [cp, n] = decodeAt(text, i);
        if (!isSpace(cp)) {
            if (start == text.size()) start = i;
            end = i + n;
        }
        i += n;
    }
    if (start >= end) return {};
    return text.substr(start, end - start);
}

std::string stripComments(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        char c = s[i];
        if (c == '\'' || c == '"' || c == '`') {
            out += c;
            ++i;
            while (i < n) {
                char d = s[i];
                if (d == c) {
                    out += d;
                    ++i;
                    break;
                }
                // Only single and double quotes take escapes; in backticks a backslash is
                // ordinary, so the next backtick closes.
                if (d == '\\' && c != '`') {
                    out += d;
                    ++i;
                    // The escaped code point goes through copyAt, so an invalid byte after a
                    // backslash is still replaced.
                    if (i < n) i = copyAt(s, i, out);
                    continue;
                }
                i = copyAt(s, i, out);
            }
            continue;
        }
        if (c == '/' && i + 1 < n && s[i + 1] == '/') {
            size_t nl = s.find('\n', i + 2);
            // The line feed is not consumed, so the line break after a line comment stays.
            i = nl == std::string_view::npos ? n : nl;
            continue;
        }
        if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            size_t close = s.find("*/", i + 2);
            i = close == std::string_view::npos ? n : close + 2;
            continue;
        }
        i = copyAt(s, i, out);
    }
    return out;
}

std::vector<std::string> splitStatements(std::string_view text) {
    std::vector<std::string> out;
    std::string buf;
    // Comments are stripped per statement, so a block comment opened in one statement ends with
    // it.
    auto flush = [&] {
        const std::string stripped = stripComments(buf);
        auto stmt = trimSpace(stripped);
        if (!stmt.empty()) out.emplace_back(stmt);
        buf.clear();
    };
    size_t pos = 0;
    for (;;) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // A CR before the line feed is dropped, so CRLF input splits like LF input.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view trimmed = line;
        while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
        // Only the last semicolon ends the statement, so "RETURN 1;;" keeps one, and a semicolon
        // followed by a comment does not end anything.
        if (!trimmed.empty() && trimmed.back() == ';') {
            buf.append(trimmed.substr(0, trimmed.size() - 1));
            flush();
        } else {
            // A non-ending line keeps its trailing blanks and gets its line feed back, so
            // multi-line statements keep their layout.
            buf.append(line);
            buf += '\n';
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    // Text after the last ending line becomes a final statement unless it is blank.
    flush();
    return out;
}

}  // namespace vyrnacli::query
