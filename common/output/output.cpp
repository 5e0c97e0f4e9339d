/*
 * Turns command results and raw response bodies into one of three printed forms: tab-indented
 * JSON, a bordered table, or TOON. ResolveOutput picks the form from the setting first, then the
 * agent check, then the terminal check. For results, the table form renders rows through cellText
 * and platform::table::Render; json writes straight through a Writer; toon writes compact JSON,
 * re-parses it into a generic value, replaces control characters and encodes it. Raw bodies go out
 * unchanged as json, become table rows when they have a tabular shape, and otherwise fall back to
 * the bytes with control characters replaced.
 */
#include "common/output/output.h"

#include <utf8proc.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <ostream>

#include "common/clicfg/clicfg.h"
#include "platform/base/error.h"
#include "platform/cli/command.h"
#include "platform/base/format.h"
#include "platform/json/json.h"
#include "platform/table/table.h"
#include "platform/toon/toon.h"

namespace common::output {

using platform::json::Value;

namespace {

// Tab, newline and carriage return pass, while every other byte below 32 and DEL count as control.
// Bytes of 128 and above never do, so a multibyte UTF-8 sequence, including a two-byte C1 code, is
// left alone.
bool isControl(unsigned char c) { return (c < 32 && c != '\t' && c != '\n' && c != '\r') || c == 127; }

void write(std::ostream& out, std::string_view s) { out.write(s.data(), static_cast<std::streamsize>(s.size())); }

// The default text form of a value inside a map cell: texts bare, lists "[a b]", maps "map[k:v]".
void appendPlain(std::string& out, const Value& v) {
    // Recurses through arrays and objects. Objects follow the generic value's key order, which the
    // tests show as sorted, so keys z, a, n print as a, n, z. Floats take the shortest form, so
    // 1e21 nested here prints as 1e+21. Types not listed fall to default and append nothing.
    switch (v.type()) {
        case Value::value_t::null: out += "<nil>"; break;
        case Value::value_t::string: out += v.get_ref<const std::string&>(); break;
        case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
        case Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
        case Value::value_t::number_float: out += platform::FormatFloatShortest(v.get<double>()); break;
        case Value::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ' ';
                first = false;
                appendPlain(out, e);
            }
            out += ']';
            break;
        }
        case Value::value_t::object: {
            out += "map[";
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ' ';
                first = false;
                out += it.key();
                out += ':';
                appendPlain(out, *it);
            }
            out += ']';
            break;
        }
        default: break;
    }
}

// Picks the cell text by type: null is empty, strings have controls replaced, and arrays become
// indented JSON, so a list spans several table lines. Floats take plain notation, so 2.0 gives 2
// and 1e21 prints in full. Maps take the bracket form with controls replaced. Integers and
// booleans reach default, whose digits and letters need no stripping.
std::string cellText(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "";
        case Value::value_t::string: return StripControl(v.get<std::string>());
        case Value::value_t::array: return platform::json::MarshalIndent(v, "  ");
        case Value::value_t::number_float: return platform::json::FormatFloatPlain(v.get<double>());
        case Value::value_t::object: {
            // Keys and nested texts of a map reach the terminal too.
            std::string s;
            appendPlain(s, v);
            return StripControl(std::move(s));
        }
        default: {
            std::string s;
            appendPlain(s, v);
            return s;
        }
    }
}

// Splits on every colon and keeps empty pieces. "a:b" gives [a, b], "a:" gives [a, ""], and a path
// without a colon gives a one-element list.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t i = path.find(':', start);
        parts.push_back(path.substr(start, i == std::string::npos ? std::string::npos : i - start));
        if (i == std::string::npos) break;
        start = i + 1;
    }
    return parts;
}

// Walks the parts as object keys. A missing key, or any step that is not an object, gives an empty
// cell, so "conn:uri" on {"conn":"text"} prints nothing. Only the last value may be of any type,
// and cellText renders it.
std::string nestedField(const Value& row, const std::vector<std::string>& parts) {
    const Value* cur = &row;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!cur->is_object()) return "";
        auto it = cur->find(parts[i]);
        if (it == cur->end()) return "";
        if (i + 1 < parts.size() && !it->is_object()) return "";
        cur = &*it;
    }
    return cellText(*cur);
}

// Column paths are split once rather than per row. Each row gets one cell per field, in field
// order. When rows is not an array, the table holds only its header.
void printTable(std::ostream& out, const Value& rows, const std::vector<std::string>& fields) {
    std::vector<std::vector<std::string>> paths;
    paths.reserve(fields.size());
    for (const auto& f : fields) paths.push_back(splitPath(f));
    std::vector<std::vector<std::string>> cells;
    if (rows.is_array()) {
        cells.reserve(rows.size());
        for (const auto& row : rows) {
            std::vector<std::string> r;
            r.reserve(paths.size());
            for (const auto& p : paths) r.push_back(nestedField(row, p));
            cells.push_back(std::move(r));
        }
    }
    std::string text = platform::table::Render(fields, cells);
    // With no fields at all, the tests expect this to come out as a bare empty line.
    text.push_back('\n');
    write(out, text);
}

// A cheap scan, so that stripInPlace reassigns only the strings that actually hold a control byte.
bool needsStrip(const std::string& s) {
    for (char c : s)
        if (isControl(static_cast<unsigned char>(c))) return true;
    return false;
}

// WalkStrings with StripControl over a value this code owns, changing it in place (no second copy).
void stripInPlace(Value& v) {
    if (v.is_string()) {
        auto& s = v.get_ref<std::string&>();
        if (needsStrip(s)) s = StripControl(std::move(s));
    } else if (v.is_array()) {
        for (auto& e : v) stripInPlace(e);
    } else if (v.is_object()) {
        // Object keys cannot be changed in place. When any key needs stripping, the object is
        // rebuilt with stripped keys and moved values. Two keys that strip to the same text end as
        // one entry, the later in iteration order overwriting the earlier.
        bool keys = false;
        for (auto it = v.begin(); it != v.end(); ++it) {
            // Values are stripped before any rebuild, so the values moved into the new object are
            // already clean.
            stripInPlace(*it);
            keys = keys || needsStrip(it.key());
        }
        if (keys) {
            Value out = Value::object();
            for (auto it = v.begin(); it != v.end(); ++it) out[StripControl(it.key())] = std::move(*it);
            v = std::move(out);
        }
    }
}

// Compact JSON -> generic value -> control characters stripped -> TOON; the compact JSON when TOON fails.
void printToon(std::ostream& out, const std::string& compact) {
    // The compact text comes from this program's own Writer, so a parse failure is treated as a
    // panic rather than a fallback.
    auto generic = platform::json::Parse(compact);
    if (!generic) platform::Panic(platform::Errorf("decoding the JSON form for TOON: %w", generic.error()));
    stripInPlace(*generic);
    auto text = platform::toon::Encode(*generic);
    // When TOON encoding fails, the compact JSON is printed instead, without the control-character
    // pass applied to the parsed value.
    std::string s = text ? std::move(*text) : compact;
    s.push_back('\n');
    write(out, s);
}

// Adds a newline only when the bytes do not already end in one, so "42\n" prints with a single
// newline and "[]" gains one.
void writePassthrough(std::ostream& out, std::string_view bytes) {
    write(out, bytes);
    if (bytes.empty() || bytes.back() != '\n') out.put('\n');
}

// The fallback for bodies that cannot be rendered: the raw bytes with control bytes turned to "?",
// so "oops\x1b[2J" prints as "oops?[2J".
void writeUnrenderable(std::ostream& out, std::string_view body) {
    writePassthrough(out, StripControl(std::string(body)));
}

// The rows of a raw body, or nothing when it has no tabular shape.
std::optional<std::vector<Value>> passthroughRows(const Value& v) {
    // An array qualifies only when every element is an object. One non-object rejects the whole
    // array, and an empty array gives zero rows.
    auto objectsOnly = [](const Value& arr) -> std::optional<std::vector<Value>> {
        std::vector<Value> rows;
        for (const auto& e : arr) {
            if (!e.is_object()) return std::nullopt;
            rows.push_back(e);
        }
        return rows;
    };
    if (v.is_array()) return objectsOnly(v);
    if (!v.is_object()) return std::nullopt;
    auto data = v.find("data");
    // A data array of objects wins. A data array holding non-objects falls through to the envelope
    // check.
    if (data != v.end() && data->is_array()) {
        if (auto rows = objectsOnly(*data)) return rows;
    }
    if (data != v.end()) {
        // An envelope is an object whose keys are only data, links and errors. Inside one, a data
        // object becomes the single row, and any other data type gives no rows. Data beside
        // another key, such as total, is not an envelope.
        bool envelope = true;
        for (auto it = v.begin(); it != v.end(); ++it)
            if (it.key() != "data" && it.key() != "links" && it.key() != "errors") envelope = false;
        if (envelope) {
            if (data->is_object()) return std::vector<Value>{*data};
            return std::nullopt;
        }
    }
    // Any other object, with or without data, is one row of its own keys.
    return std::vector<Value>{v};
}

// Names each key once, in first-seen order across rows. Within a row, keys follow the map's byte
// order, so rows {b,a} and then {c} give the columns a, b, c.
std::vector<std::string> passthroughFields(const std::vector<Value>& rows) {
    std::vector<std::string> fields;
    std::set<std::string> seen;
    for (const auto& row : rows)
        for (auto it = row.begin(); it != row.end(); ++it)  // generic maps iterate in byte order
            if (seen.insert(it.key()).second) fields.push_back(it.key());
    return fields;
}

// Each failing step falls back to the stripped raw body: unparseable JSON, no tabular shape, no
// columns (an empty array or rows of empty objects), or a key holding a colon, which printTable
// would read as a nested path.
void printPassthroughTable(std::ostream& out, std::string_view body) {
    auto parsed = platform::json::Parse(body);
    if (!parsed) return writeUnrenderable(out, body);
    // Stripping comes before the row and column steps, so column names and cells are already free
    // of controls.
    stripInPlace(*parsed);
    auto rows = passthroughRows(*parsed);
    if (!rows) return writeUnrenderable(out, body);
    auto fields = passthroughFields(*rows);
    if (fields.empty()) return writeUnrenderable(out, body);
    for (const auto& f : fields)
        if (f.find(':') != std::string::npos) return writeUnrenderable(out, body);
    printTable(out, Value(std::move(*rows)), fields);
}

}  // namespace

// Only the exact lowercase names count. Any other setting, including empty or "TABLE", defers to
// the agent check and then the terminal check, so an agent gets toon even on a terminal.
std::string ResolveOutput(std::string_view formatSetting) {
    if (formatSetting == "json" || formatSetting == "table" || formatSetting == "toon") return std::string(formatSetting);
    if (IsAgent()) return "toon";
    if (StdoutIsTerminal()) return "table";
    return "json";
}

void PrintBodyMap(std::ostream& out, std::string_view formatSetting, const ResponseData& values,
                  const std::vector<std::string>& fields) {
    // Table takes the rows from AsArray, while toon and json take WriteJSON. Toon writes compact
    // JSON into a string; json writes the indented form straight to the stream, and Flush runs
    // before the closing newline so the newline lands after the JSON.
    std::string format = ResolveOutput(formatSetting);
    if (format == "table") return printTable(out, values.AsArray(), fields);
    if (format == "toon") {
        std::string s;
        platform::json::Writer w(s);
        values.WriteJSON(w);
        return printToon(out, s);
    }
    platform::json::Writer w(out, true);
    values.WriteJSON(w);
    w.Flush();
    out.put('\n');
}

void PrintBodyMaps(std::ostream& out, std::string_view formatSetting, const std::vector<const ResponseData*>& items,
                   const std::vector<std::vector<std::string>>& fields) {
    std::string format = ResolveOutput(formatSetting);
    // Each item becomes its own table, with a blank line between tables. An item without a
    // matching field list gets the empty one, and so prints as an empty line.
    if (format == "table") {
        static const std::vector<std::string> none;
        for (size_t i = 0; i < items.size(); ++i) {
            if (i) out.put('\n');
            printTable(out, items[i]->AsArray(), i < fields.size() ? fields[i] : none);
        }
        return;
    }
    // For json and toon, all items go into one array, so toon sees a uniform list and can print it
    // in tabular form.
    auto all = [&](platform::json::Writer& w) {
        w.BeginArray();
        for (const auto* item : items) item->WriteJSON(w);
        w.EndArray();
    };
    if (format == "toon") {
        std::string s;
        platform::json::Writer w(s);
        all(w);
        return printToon(out, s);
    }
    platform::json::Writer w(out, true);
    all(w);
    w.Flush();
    out.put('\n');
}

// An empty body prints nothing, not even a newline. Json writes the bytes untouched, control
// characters included. Toon parses, strips and encodes, and falls back to the stripped raw text
// when either step fails, as with nesting too deep for the encoder.
void PrintPassthrough(std::ostream& out, std::string_view formatSetting, std::string_view body) {
    if (body.empty()) return;
    std::string format = ResolveOutput(formatSetting);
    if (format == "json") return writePassthrough(out, body);
    if (format == "table") return printPassthroughTable(out, body);
    auto parsed = platform::json::Parse(body);
    if (!parsed) return writeUnrenderable(out, body);
    stripInPlace(*parsed);
    auto text = platform::toon::Encode(*parsed);
    if (!text) return writeUnrenderable(out, body);
    writePassthrough(out, *text);
}

namespace {
// A configuration without a Global section gives an empty setting, which ResolveOutput treats like
// any unset value.
std::string formatSetting(const clicfg::Config& cfg) { return cfg.Global ? cfg.Global->Format() : std::string(); }
}  // namespace

// The command is not consulted; only the configuration's setting reaches the resolver.
std::string ResolveOutput(const platform::cli::Command&, const clicfg::Config& cfg) {
    return ResolveOutput(formatSetting(cfg));
}

void PrintBodyMap(const platform::cli::Command& cmd, const clicfg::Config& cfg, const ResponseData& values,
                  const std::vector<std::string>& fields) {
    PrintBodyMap(cmd.OutOrStdout(), formatSetting(cfg), values, fields);
}

void PrintBodyMaps(const platform::cli::Command& cmd, const clicfg::Config& cfg,
                   const std::vector<const ResponseData*>& items, const std::vector<std::vector<std::string>>& fields) {
    PrintBodyMaps(cmd.OutOrStdout(), formatSetting(cfg), items, fields);
}

void PrintPassthrough(const platform::cli::Command& cmd, const clicfg::Config& cfg, std::string_view body) {
    PrintPassthrough(cmd.OutOrStdout(), formatSetting(cfg), body);
}

// A first scan looks for a control byte. When none is found, the argument is returned as given, so
// a moved-in string costs no copy. Otherwise the text is decoded one code point at a time: a byte
// that starts no valid sequence becomes the fixed three-byte sequence and decoding resumes one
// byte later, a single-byte control becomes "?", and every other sequence is copied as it stands.
std::string StripControl(std::string s) {
    size_t first = 0;
    while (first < s.size() && !isControl(static_cast<unsigned char>(s[first]))) ++first;
    // Because of this early return, an invalid byte survives unchanged when there is no control
    // byte ("bad\xff only"). It is replaced only when a control byte elsewhere triggers decoding.
    if (first == s.size()) return s;
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t c;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
        if (n <= 0) {
            out.append("\xEF\xBF\xBD");
            ++p, --left;
            continue;
        }
        // The n == 1 test limits the check to single-byte code points, so C1 controls encoded in
        // two bytes are kept.
        if (n == 1 && isControl(static_cast<unsigned char>(c))) {
            out.push_back('?');
        } else {
            out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        }
        p += n, left -= n;
    }
    return out;
}

// Builds a new value and leaves the input untouched. fn receives each key and each string by
// value; numbers, booleans and null are copied. Keys that map to the same result collide in the
// new object, and the later one wins.
Value WalkStrings(const Value& v, const std::function<std::string(std::string)>& fn) {
    switch (v.type()) {
        case Value::value_t::string: return fn(v.get<std::string>());
        case Value::value_t::array: {
            Value out = Value::array();
            out.get_ref<Value::array_t&>().reserve(v.size());
            for (const auto& e : v) out.push_back(WalkStrings(e, fn));
            return out;
        }
        case Value::value_t::object: {
            Value out = Value::object();
            for (auto it = v.begin(); it != v.end(); ++it) out[fn(it.key())] = WalkStrings(*it, fn);
            return out;
        }
        default: return v;
    }
}

}  // namespace common::output
