/*
 * Writes a JSON value as indented TOON text in one recursive pass: objects as key lines, and
 * arrays as a "[#N]" header followed by inline values, table rows or "- " list items. Encoder
 * holds the growing text, a first-line flag and a sticky too-deep flag that each nested array or
 * object checks on entry. Texts and keys stay bare only where the checks at the top allow it, and
 * encode turns the flag into an error.
 */
#include "platform/toon/toon.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/base/format.h"
#include "platform/json/json.h"

namespace platform::toon {

namespace {

constexpr char kDelim = ',';
constexpr int kIndent = 2;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// -?\d+(\.\d+)?(e[+-]?\d+)? case-insensitive, or 0\d+.
bool numericLike(std::string_view s) {
    size_t i = 0, n = s.size();
    // A leading zero followed only by digits, such as "05", counts as numeric-looking, so the text
    // gets quoted.
    if (n >= 2 && s[0] == '0' && isDigit(s[1])) {
        bool all = true;
        for (char c : s) all = all && isDigit(c);
        if (all) return true;
    }
    if (i < n && s[i] == '-') ++i;
    size_t d = i;
    while (i < n && isDigit(s[i])) ++i;
    // At least one digit is needed before any point or exponent, so "-" and "-x" fail here.
    if (i == d) return false;
    if (i < n && s[i] == '.') {
        size_t f = ++i;
        while (i < n && isDigit(s[i])) ++i;
        // A point needs digits after it, so "1." is not numeric and may stay bare.
        if (i == f) return false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t e = i;
        while (i < n && isDigit(s[i])) ++i;
        if (i == e) return false;
    }
    return i == n;
}

// The white space that a trim removes, at the start (front) or end of s: ASCII and Unicode spaces.
bool spaceAt(std::string_view s, bool front) {
    if (s.empty()) return false;
    unsigned char c = static_cast<unsigned char>(front ? s.front() : s.back());
    // Only the end byte is tested for a space or for tab through carriage return; the wider
    // characters are matched as whole byte sequences at that end.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
    static const std::string_view wide[] = {
        "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
        "\xEF\xBB\xBF"};
    for (auto w : wide)
        if (front ? s.starts_with(w) : s.ends_with(w)) return true;
    return false;
}

bool safeUnquoted(std::string_view s) {
    // Empty text, or text with space at either end, is quoted; inner spaces may stay bare, as in
    // "in side".
    if (s.empty() || spaceAt(s, true) || spaceAt(s, false)) return false;
    // Text that reads as a literal or a number is quoted so that it stays a string, for example
    // "true", "42" or "1E+9".
    if (s == "true" || s == "false" || s == "null" || numericLike(s)) return false;
    // A leading hyphen is quoted so the text cannot look like the "- " item marker; "x-y" stays
    // bare.
    if (s[0] == '-') return false;
    for (char c : s) {
        switch (c) {
            case ':': case '"': case '\\': case '[': case ']': case '{': case '}':
            case '\n': case '\r': case '\t': case kDelim:
                return false;
            default: break;
        }
    }
    return true;
}

// A bare key starts with a letter or underscore and goes on with letters, digits, underscores and
// dots, as in "x.y_z9"; "123" and "" get quoted.
bool safeKey(std::string_view k) {
    if (k.empty()) return false;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!alpha(k[0])) return false;
    for (char c : k)
        if (!alpha(c) && !isDigit(c) && c != '.') return false;
    return true;
}

// Only these five characters are escaped, and every other byte is copied as it is.
void appendQuoted(std::string& out, std::string_view s) {
    out.push_back('"');
    for (char c : s) {
        switch (c) {
            case '\\': out.append("\\\\"); break;
            case '"': out.append("\\\""); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default: out.push_back(c);
        }
    }
    out.push_back('"');
}

void appendKey(std::string& out, std::string_view k) {
    if (safeKey(k)) {
        out.append(k);
    } else {
        appendQuoted(out, k);
    }
}

// Non-finite numbers have no JSON form, so they become null.
void appendFloat(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    if (v == 0) {
        out.push_back('0');  // also -0
        return;
    }
    // Per the tests this gives plain decimals without an exponent, for example 1e6 as 1000000 and
    // 1.5000 as 1.5.
    out.append(json::FormatFloatPlain(v));
}

template <class J>
bool isPrimitive(const J& v) {
    return !v.is_object() && !v.is_array();
}

template <class J>
bool allPrimitive(const J& arr) {
    for (const auto& e : arr)
        if (!isPrimitive(e)) return false;
    return true;
}

template <class J>
class Encoder {
public:
    std::string out;
    bool tooDeep = false;

    void value(const J& v) {
        if (isPrimitive(v)) {
            primitive(v);
        } else if (v.is_array()) {
            array(nullptr, v, 0);
        } else {
            object(v, 0);
        }
    }

private:
    // The newline goes before each line but the first, so the text neither starts nor ends with
    // one.
    void line(int depth) {
        if (!first_) out.push_back('\n');
        first_ = false;
        out.append(static_cast<size_t>(depth * kIndent), ' ');
    }
    void item(int depth) {
        line(depth);
        out.append("- ");
    }
    bool enter(int depth) {
        // Depth 0 is the root; depth kMaxDepth is still allowed, and kMaxDepth + 1 is the first
        // depth to fail.
        if (depth > kMaxDepth) tooDeep = true;
        return !tooDeep;
    }

    void primitive(const J& v) {
        using T = nlohmann::detail::value_t;
        switch (v.type()) {
            case T::string: {
                const auto& s = v.template get_ref<const std::string&>();
                if (safeUnquoted(s)) {
                    out.append(s);
                } else {
                    appendQuoted(out, s);
                }
                return;
            }
            case T::boolean: out.append(v.template get<bool>() ? "true" : "false"); return;
            case T::number_integer: {
                char buf[24];
                auto r = std::to_chars(buf, buf + sizeof buf, v.template get<int64_t>());
                out.append(buf, r.ptr);
                return;
            }
            case T::number_unsigned: {
                char buf[24];
                auto r = std::to_chars(buf, buf + sizeof buf, v.template get<uint64_t>());
                out.append(buf, r.ptr);
                return;
            }
            case T::number_float: appendFloat(out, v.template get<double>()); return;
            default: out.append("null"); return;
        }
    }

    // key[#N]{fields}: with an absent key for root arrays and list items.
    void header(const std::string* key, size_t n, const std::vector<std::string>* fields) {
        if (key) appendKey(out, *key);
        out.append("[#");
        out.append(std::to_string(n));
        out.push_back(']');
        if (fields) {
            out.push_back('{');
            for (size_t i = 0; i < fields->size(); ++i) {
                if (i) out.push_back(kDelim);
                appendKey(out, (*fields)[i]);
            }
            out.push_back('}');
        }
        out.push_back(':');
    }

    void inlineValues(const J& arr) {
        bool firstV = true;
        for (const auto& e : arr) {
            // One blank before the first value and the delimiter before each later one give "[#3]:
            // a,b,c".
            out.push_back(firstV ? ' ' : kDelim);
            firstV = false;
            primitive(e);
        }
    }

    // The fields of a uniform array of flat objects, in the first object's order; false when not tabular.
    bool tabularFields(const J& arr, std::vector<std::string>& fields) {
        if (arr.empty()) return false;
        for (const auto& e : arr)
            if (!e.is_object()) return false;
        const J& first = arr.front();
        if (first.empty()) return false;
        for (auto it = first.begin(); it != first.end(); ++it) fields.push_back(it.key());
        for (const auto& row : arr) {
            // Equal size plus every field of the first object present means every row has the same
            // key set; {"id":1} followed by {"extra":true,"id":2} fails on size.
            if (row.size() != fields.size()) return false;
            for (const auto& f : fields) {
                auto it = row.find(f);
                if (it == row.end() || !isPrimitive(*it)) return false;
            }
        }
        return true;
    }

    void rows(const J& arr, const std::vector<std::string>& fields, int depth) {
        for (const auto& row : arr) {
            line(depth);
            for (size_t i = 0; i < fields.size(); ++i) {
                if (i) out.push_back(kDelim);
                primitive(row.find(fields[i]).value());
            }
        }
    }

    // The array's header at the current position (after the line start or "- "), then its body.
    void arrayAfterStart(const std::string* key, const J& arr, int depth) {
        if (!enter(depth)) return;
        // The order of the checks picks the form: empty first, then all-primitive values inline,
        // then tabular rows, then list items one level deeper.
        if (arr.empty()) {
            header(key, 0, nullptr);
            return;
        }
        if (allPrimitive(arr)) {
            header(key, arr.size(), nullptr);
            inlineValues(arr);
            return;
        }
        std::vector<std::string> fields;
        if (tabularFields(arr, fields)) {
            header(key, arr.size(), &fields);
            rows(arr, fields, depth + 1);
            return;
        }
        header(key, arr.size(), nullptr);
        for (const auto& e : arr) listItem(e, depth + 1);
    }

    void array(const std::string* key, const J& arr, int depth) {
        line(depth);
        arrayAfterStart(key, arr, depth);
    }

    // An empty object writes nothing, which leaves a bare "key:" line or, at the root, empty text.
    void object(const J& obj, int depth) {
        if (!enter(depth)) return;
        for (auto it = obj.begin(); it != obj.end(); ++it) field(it.key(), *it, depth);
    }

    void field(const std::string& key, const J& v, int depth) {
        // An array puts its key inside the header, as in items[#2]:, instead of writing "key:"
        // first.
        if (v.is_array()) {
            array(&key, v, depth);
            return;
        }
        line(depth);
        appendKey(out, key);
        out.push_back(':');
        if (v.is_object()) {
            object(v, depth + 1);
        } else {
            out.push_back(' ');
            primitive(v);
        }
    }

    void listItem(const J& v, int depth) {
        if (!enter(depth)) return;
        if (isPrimitive(v)) {
            item(depth);
            primitive(v);
        } else if (v.is_array()) {
            // Arrays inside lists: "- [#M]: ..." inline, or their own items one level down.
            item(depth);
            arrayAfterStart(nullptr, v, depth);
        } else if (v.empty()) {
            line(depth);
            out.push_back('-');
        } else {
            // The first field shares the hyphen line; the remaining fields go at depth + 1, so
            // their keys line up with it after "- ".
            auto it = v.begin();
            item(depth);
            const J& fv = *it;
            if (fv.is_array()) {
                // An array as the first field keeps its header on the hyphen line and puts its
                // body at depth + 1, level with the other fields.
                arrayAfterStart(&it.key(), fv, depth);
            } else {
                appendKey(out, it.key());
                out.push_back(':');
                if (fv.is_object()) {
                    // Its children go to depth + 2, one level deeper than the sibling keys at
                    // depth + 1, as in "- data:" followed by "nested: true" four blanks further
                    // in.
                    object(fv, depth + 2);
                } else {
                    out.push_back(' ');
                    primitive(fv);
                }
            }
            for (++it; it != v.end(); ++it) field(it.key(), *it, depth + 1);
        }
    }

    bool first_ = true;
};

template <class J>
Result<std::string> encode(const J& v) {
    Encoder<J> e;
    e.value(v);
    // A value that is too deep gives only the error, and the partial text is dropped.
    if (e.tooDeep) return Errorf("toon: value nested deeper than %d levels", kMaxDepth);
    return std::move(e.out);
}

}  // namespace

Result<std::string> Encode(const json::Value& v) { return encode(v); }
Result<std::string> Encode(const json::Ordered& v) { return encode(v); }

}  // namespace platform::toon
