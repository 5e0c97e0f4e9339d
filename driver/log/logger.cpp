/*
 * Turns driver values into JSON text for the logs and hands out connection ids. A private Writer
 * appends to one string, recursing through lists, maps, nodes, relationships and paths. A
 * non-finite float marks the Writer not ok, which empties the whole result. SerializeTrace and
 * most Loggable String methods each use a fresh Writer. The string dictionary instead sorts its
 * pairs and writes JSON directly. Redaction of "credentials" applies only to the top level of the
 * dictionary forms.
 */
#include "driver/log/logger.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace vyrna::log {

std::string NewId() {
    static std::atomic<uint32_t> counter{0};
    // fetch_add returns the value before the increment, so the first call yields "1". Concurrent
    // callers each get a distinct number until the 32-bit counter wraps.
    return std::to_string(counter.fetch_add(1) + 1);
}

namespace {

// Escapes quotes, backslashes and control bytes. Every other byte is copied as is, so bytes that
// are not valid UTF-8 pass through unchanged.
void jsonString(std::string& out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char b[8];
                    std::snprintf(b, sizeof b, "\\u%04x", c);
                    out += b;
                } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
                    out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                    i += 2;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// Writes standard padded base64 inside quotes, so empty bytes give two quotes. For example, one
// byte 0x4D gives "TQ==" and the bytes "Ma" give "TWE=".
void base64(std::string& out, const dbtype::Bytes& b) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out += '"';
    size_t i = 0;
    // Full groups of three bytes become four characters. The one or two bytes left over are
    // handled below with "=" padding.
    for (; i + 2 < b.size(); i += 3) {
        uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    if (i + 1 == b.size()) {
        uint32_t v = uint32_t(b[i]) << 16;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == b.size()) {
        uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += '=';
    }
    out += '"';
}

class Writer {
public:
    std::string out;
    // Once false it stays false. Writing continues, but result() discards the text.
    bool ok = true;

    void num(double d) {
        if (!std::isfinite(d)) {
            ok = false;
            return;
        }
        char b[64];
        // to_chars writes the shortest text that reads back to the same double, for example 2.5
        // gives "2.5".
        auto r = std::to_chars(b, b + sizeof b, d);
        out.append(b, r.ptr);
    }
    void key(std::string_view k) {
        jsonString(out, k);
        out += ':';
    }
    void map(const dbtype::Map& m, bool redact) {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : m) {
            if (!first) out += ',';
            first = false;
            key(k);
            // Only this level is redacted; nested maps, node and relationship props are written
            // with redact false.
            if (redact && k == "credentials")
                jsonString(out, "<redacted>");
            else
                value(v);
        }
        out += '}';
    }
    void strings(const std::vector<std::string>& l) {
        out += '[';
        for (size_t i = 0; i < l.size(); i++) {
            if (i) out += ',';
            jsonString(out, l[i]);
        }
        out += ']';
    }
    template <class V>
    void numbers(const V& v) {
        out += '[';
        for (size_t i = 0; i < v.Elems.size(); i++) {
            if (i) out += ',';
            // Float elements go through num, so a NaN in a vector empties the result. Integer
            // elements are widened to int64, so an Int8 of -3 prints as "-3" rather than as a
            // character.
            if constexpr (std::is_floating_point_v<typename decltype(v.Elems)::value_type>)
                num(v.Elems[i]);
            else
                out += std::to_string(static_cast<int64_t>(v.Elems[i]));
        }
        out += ']';
    }
    void node(const dbtype::Node& n) {
        out += "{\"Id\":" + std::to_string(n.Id) + ",\"ElementId\":";
        jsonString(out, n.ElementId);
        out += ",\"Labels\":";
        strings(n.Labels);
        out += ",\"Props\":";
        map(n.Props, false);
        out += '}';
    }
    void rel(const dbtype::Relationship& r) {
        out += "{\"Id\":" + std::to_string(r.Id) + ",\"ElementId\":";
        jsonString(out, r.ElementId);
        out += ",\"StartId\":" + std::to_string(r.StartId) + ",\"StartElementId\":";
        jsonString(out, r.StartElementId);
        out += ",\"EndId\":" + std::to_string(r.EndId) + ",\"EndElementId\":";
        jsonString(out, r.EndElementId);
        out += ",\"Type\":";
        jsonString(out, r.Type);
        out += ",\"Props\":";
        map(r.Props, false);
        out += '}';
    }
    void value(const dbtype::Value& v) {
        using K = dbtype::Kind;
        switch (v.kind()) {
            case K::Null: out += "null"; break;
            case K::Bool: out += *v.Get<bool>() ? "true" : "false"; break;
            case K::Int: out += std::to_string(*v.Get<int64_t>()); break;
            // Printed as unsigned, so values above the int64 maximum keep their digits.
            case K::Uint: out += std::to_string(*v.Get<uint64_t>()); break;
            case K::Float: num(*v.Get<double>()); break;
            case K::String: jsonString(out, *v.Get<std::string>()); break;
            case K::Bytes: base64(out, *v.Get<dbtype::Bytes>()); break;
            case K::List: {
                out += '[';
                const auto& l = *v.Get<dbtype::List>();
                for (size_t i = 0; i < l.size(); i++) {
                    if (i) out += ',';
                    value(l[i]);
                }
                out += ']';
                break;
            }
            case K::Map: map(*v.Get<dbtype::Map>(), false); break;
            case K::Node: node(*v.Get<dbtype::Node>()); break;
            case K::Relationship: rel(*v.Get<dbtype::Relationship>()); break;
            case K::Path: {
                const auto& p = *v.Get<dbtype::Path>();
                out += "{\"Nodes\":[";
                for (size_t i = 0; i < p.Nodes.size(); i++) {
                    if (i) out += ',';
                    node(p.Nodes[i]);
                }
                out += "],\"Relationships\":[";
                for (size_t i = 0; i < p.Relationships.size(); i++) {
                    if (i) out += ',';
                    rel(p.Relationships[i]);
                }
                out += "]}";
                break;
            }
            case K::Point2D: {
                const auto& p = *v.Get<dbtype::Point2D>();
                out += "{\"X\":";
                num(p.X);
                out += ",\"Y\":";
                num(p.Y);
                out += ",\"SpatialRefId\":" + std::to_string(p.SpatialRefId) + "}";
                break;
            }
            case K::Point3D: {
                const auto& p = *v.Get<dbtype::Point3D>();
                out += "{\"X\":";
                num(p.X);
                out += ",\"Y\":";
                num(p.Y);
                out += ",\"Z\":";
                num(p.Z);
                out += ",\"SpatialRefId\":" + std::to_string(p.SpatialRefId) + "}";
                break;
            }
            // Temporal values are written as their String() text in quotes.
            case K::Date: jsonString(out, v.Get<dbtype::Date>()->t.String()); break;
            case K::Time: jsonString(out, v.Get<dbtype::Time>()->t.String()); break;
            case K::LocalTime: jsonString(out, v.Get<dbtype::LocalTime>()->t.String()); break;
            case K::LocalDateTime: jsonString(out, v.Get<dbtype::LocalDateTime>()->t.String()); break;
            case K::DateTime: jsonString(out, v.Get<dbtype::TimeValue>()->String()); break;
            case K::Duration: {
                const auto& d = *v.Get<dbtype::Duration>();
                out += "{\"Months\":" + std::to_string(d.Months) + ",\"Days\":" + std::to_string(d.Days) +
                       ",\"Seconds\":" + std::to_string(d.Seconds) + ",\"Nanos\":" + std::to_string(d.Nanos) + "}";
                break;
            }
            // Each vector kind becomes an object with one "Elems" array.
            case K::VectorFloat64: out += "{\"Elems\":"; numbers(*v.Get<dbtype::VectorFloat64>()); out += '}'; break;
            case K::VectorFloat32: out += "{\"Elems\":"; numbers(*v.Get<dbtype::VectorFloat32>()); out += '}'; break;
            case K::VectorInt8: out += "{\"Elems\":"; numbers(*v.Get<dbtype::VectorInt8>()); out += '}'; break;
            case K::VectorInt16: out += "{\"Elems\":"; numbers(*v.Get<dbtype::VectorInt16>()); out += '}'; break;
            case K::VectorInt32: out += "{\"Elems\":"; numbers(*v.Get<dbtype::VectorInt32>()); out += '}'; break;
            case K::VectorInt64: out += "{\"Elems\":"; numbers(*v.Get<dbtype::VectorInt64>()); out += '}'; break;
            case K::InvalidValue: {
                const auto& i = *v.Get<dbtype::InvalidValue>();
                out += "{\"Message\":";
                jsonString(out, i.Message);
                // Err is always an empty object; the error itself is not written.
                out += ",\"Err\":{}}";
                break;
            }
            case K::UnsupportedType: {
                const auto& u = *v.Get<dbtype::UnsupportedType>();
                out += "{\"Name\":";
                jsonString(out, u.Name);
                out += ",\"MinimumProtocolVersion\":{\"Major\":" + std::to_string(u.MinimumProtocolVersion.Major) +
                       ",\"Minor\":" + std::to_string(u.MinimumProtocolVersion.Minor) + "},\"Message\":";
                // An absent message is written as null.
                if (u.Message)
                    jsonString(out, *u.Message);
                else
                    out += "null";
                out += '}';
                break;
            }
        }
    }
    // The empty string signals that some float could not be encoded.
    std::string result() const { return ok ? out : std::string(); }
};

}  // namespace

std::string SerializeTrace(const dbtype::Value& v) {
    Writer w;
    w.value(v);
    return w.result();
}

std::string LoggableDictionary::String() const {
    Writer w;
    w.map(m, true);
    return w.result();
}

std::string LoggableStringDictionary::String() const {
    std::vector<std::pair<std::string, std::string>> sorted(m.begin(), m.end());
    // Sorting by key, then value, makes the output independent of input order. Duplicate keys are
    // both written.
    std::sort(sorted.begin(), sorted.end());
    std::string out = "{";
    for (size_t i = 0; i < sorted.size(); i++) {
        if (i) out += ',';
        jsonString(out, sorted[i].first);
        out += ':';
        // Redaction depends on the key alone, whatever the value.
        jsonString(out, sorted[i].first == "credentials" ? std::string("<redacted>") : sorted[i].second);
    }
    return out + "}";
}

std::string LoggableList::String() const {
    Writer w;
    // The list is wrapped as a Value so it takes the List case of value().
    w.value(dbtype::Value(l));
    return w.result();
}

std::string LoggableStringList::String() const {
    Writer w;
    w.strings(l);
    return w.result();
}

}  // namespace vyrna::log
