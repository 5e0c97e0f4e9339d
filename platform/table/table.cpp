/*
 * Renders a table as box-drawing text. Render splits each cell into lines, upper-cases the headers
 * and sizes every column to its widest line in displayed columns rather than bytes. It then draws
 * rules and padded rows. DisplayWidth counts columns per grapheme cluster with utf8proc, widening
 * flags and VS16 emoji to two. The sizing pass and the padding both use it, so they agree.
 */
#include "platform/table/table.h"

#include <utf8proc.h>

#include <algorithm>

namespace platform::table {

namespace {

// Regional indicator symbols, which combine in pairs into flags.
bool regionalIndicator(utf8proc_int32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Measures one grapheme cluster as the widest code point in it. The result is raised to 2 for
// clusters made only of regional indicators, or marked with VS16 and holding a code point of
// nonzero width.
struct Cluster {
    int width = 0;
    bool any = false;
    bool emojiPresentation = false;  // followed by VS16
    // Starts true and is cleared by any other code point, so it matters only once any is set.
    bool onlyRegional = true;

    void add(utf8proc_int32_t c) {
        if (c == 0xFE0F) emojiPresentation = true;
        if (!regionalIndicator(c)) onlyRegional = false;
        width = std::max(width, utf8proc_charwidth(c));
        any = true;
    }
    int finish() const {
        if (!any) return 0;
        if (onlyRegional || (emojiPresentation && width > 0)) return 2;  // flags, "❤️"
        return width;
    }
};

// Splits a cell into its lines, dropping the carriage return of "\r\n" and laying tabs out as blanks.
std::vector<std::string> lines(std::string_view s) {
    // For example, "a\r\nb\tc" gives {"a", "b    c"}, and "" gives {""}. A trailing newline adds a
    // final empty line. Tabs always become four blanks, whatever their column.
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t nl = s.find('\n', start);
        std::string_view l = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        std::string line;
        line.reserve(l.size());
        for (char c : l) {
            if (c == '\t') {
                line.append("    ");
            } else {
                line.push_back(c);
            }
        }
        out.push_back(std::move(line));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Each column gets width + 2 dashes, covering the blank on either side of the cell text.
void rule(std::string& out, const std::vector<int>& widths, const char* left, const char* mid, const char* right) {
    out.append(left);
    for (size_t i = 0; i < widths.size(); ++i) {
        if (i) out.append(mid);
        for (int k = 0; k < widths[i] + 2; ++k) out.append("─");
    }
    out.append(right);
}

using Row = std::vector<std::vector<std::string>>;  // cells, each a list of lines

// Draws a row as many lines high as its tallest cell, padding shorter or missing cells with
// blanks. Each line starts with a newline, so the caller adds the newline before the next rule.
void row(std::string& out, const Row& cells, const std::vector<int>& widths) {
    size_t height = 1;
    for (const auto& c : cells) height = std::max(height, c.size());
    for (size_t ln = 0; ln < height; ++ln) {
        out.push_back('\n');
        out.append("│");
        for (size_t i = 0; i < widths.size(); ++i) {
            if (i) out.append("│");
            std::string_view text;
            if (i < cells.size() && ln < cells[i].size()) text = cells[i][ln];
            out.push_back(' ');
            out.append(text);
            // Pads to width + 1 columns. For example, width 3 and text "ab" give "│ ab  │". widths
            // holds the maximum of these same DisplayWidth values, so the count cannot go
            // negative.
            out.append(static_cast<size_t>(widths[i] - DisplayWidth(text)) + 1, ' ');
        }
        out.append("│");
    }
}

}  // namespace

int DisplayWidth(std::string_view s) {
    bool ascii = true;
    for (char ch : s) {
        auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u >= 0x7f) {
            ascii = false;
            break;
        }
    }
    // Printable ASCII takes one column per byte. Control bytes or any non-ASCII byte send the
    // string down the slow path.
    if (ascii) return static_cast<int>(s.size());
    int total = 0;
    Cluster cl;
    utf8proc_int32_t prev = -1;
    utf8proc_int32_t state = 0;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t c;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
        if (n <= 0) {  // an undecodable byte stands for one column
            // The open cluster is closed and the break state reset, so a bad byte always separates
            // clusters.
            total += cl.finish();
            cl = Cluster{};
            prev = -1;
            state = 0;
            total += 1;
            ++p, --left;
            continue;
        }
        // The stateful break check needs the previous code point and carries state across the
        // whole run, since some breaks depend on more than two code points.
        if (prev >= 0 && utf8proc_grapheme_break_stateful(prev, c, &state)) {
            total += cl.finish();
            cl = Cluster{};
        }
        cl.add(c);
        prev = c;
        p += n, left -= n;
    }
    return total + cl.finish();
}

// Maps each code point through utf8proc_toupper one for one. Undecodable bytes are copied
// unchanged.
std::string Upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t c;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
        if (n <= 0) {
            out.push_back(static_cast<char>(*p));
            ++p, --left;
            continue;
        }
        // Four bytes hold any code point in UTF-8.
        utf8proc_uint8_t buf[4];
        utf8proc_ssize_t k = utf8proc_encode_char(utf8proc_toupper(c), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(k));
        p += n, left -= n;
    }
    return out;
}

// Headers fix the column count: missing cells become one empty line, and extra cells are ignored.
// With no headers the result is empty; otherwise it starts with the top rule and ends with the
// bottom rule, with no trailing newline.
std::string Render(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
    if (headers.empty()) return "";
    std::vector<int> widths(headers.size(), 0);
    auto measure = [&](const std::vector<std::string>& texts) {
        Row r;
        for (size_t i = 0; i < headers.size(); ++i) {
            r.push_back(i < texts.size() ? lines(texts[i]) : std::vector<std::string>{""});
            for (const auto& l : r.back()) widths[i] = std::max(widths[i], DisplayWidth(l));
        }
        return r;
    };
    std::vector<std::string> upper;
    upper.reserve(headers.size());
    for (const auto& h : headers) upper.push_back(Upper(h));
    Row head = measure(upper);
    std::vector<Row> body;
    body.reserve(rows.size());
    for (const auto& r : rows) body.push_back(measure(r));

    std::string out;
    rule(out, widths, "┌", "┬", "┐");
    row(out, head, widths);
    // The header separator is drawn only when there are body rows.
    if (!body.empty()) {
        out.push_back('\n');
        rule(out, widths, "├", "┼", "┤");
    }
    for (const auto& r : body) row(out, r, widths);
    out.push_back('\n');
    rule(out, widths, "└", "┴", "┘");
    return out;
}

}  // namespace platform::table
