// The program's JSON writer: byte-exact output over nlohmann values or written member by member.
// Strings: control characters escaped, "<", ">", "&", U+2028 and U+2029 as \u escapes, invalid UTF-8 as
// \ufffd. Numbers: integers as integers, floats in the shortest form that reads back (exponent only
// below 1e-6 or from 1e21 on); NaN and infinities as the strings "NaN", "Infinity", "-Infinity".
// Generic maps come out in ascending byte order of their keys; ordered values in insertion order.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/fwd.h"

namespace platform::json {

// Writes one JSON document into a string, compact or indented with one tab per level.
// Records write their members in declared order through Key + a value call.
class Writer {
public:
    // unit is the text of one indentation level (it must outlive the writer).
    explicit Writer(std::string& out, bool indent = false, std::string_view unit = "\t")
        : out_(out), indent_(indent), unit_(unit) {}
    // Streams to sink in pieces of about 64 KiB, so that long output is never held whole; Flush() ends it.
    explicit Writer(std::ostream& sink, bool indent = false, std::string_view unit = "\t")
        : out_(own_), indent_(indent), unit_(unit), sink_(&sink) {
        own_.reserve(kChunk + 4096);
    }
    // Writes what is buffered to the sink (no-op without one).
    void Flush();

    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    void Key(std::string_view k);

    void String(std::string_view s);
    void Int(int64_t v);
    void Uint(uint64_t v);
    void Float(double v);
    // A 32-bit float in the shortest form that reads back as the same 32-bit value.
    void Float32(float v);
    void Bool(bool b);
    void Null();
    void Write(const Value& v);
    void Write(const Ordered& v);

    // Conveniences: Key then the value.
    void Field(std::string_view k, std::string_view s) { Key(k), String(s); }
    void Field(std::string_view k, const char* s) { Key(k), String(s); }
    void Field(std::string_view k, const std::string& s) { Key(k), String(s); }
    void Field(std::string_view k, int64_t v) { Key(k), Int(v); }
    void Field(std::string_view k, int v) { Key(k), Int(v); }
    void Field(std::string_view k, bool v) { Key(k), Bool(v); }
    void Field(std::string_view k, double v) { Key(k), Float(v); }

private:
    void beforeValue();
    template <class J>
    void writeValue(const J& v);

    void newline(size_t depth);

    static constexpr size_t kChunk = 64 * 1024;
    std::string own_;
    std::string& out_;
    bool indent_;
    std::string_view unit_;
    bool afterKey_ = false;
    std::vector<int> counts_;  // members written so far, per open container
    std::ostream* sink_ = nullptr;
};

// Compact, one line.
std::string Marshal(const Value& v);
std::string Marshal(const Ordered& v);
// Indented with one tab per level and ": " after keys.
std::string MarshalIndent(const Value& v);
std::string MarshalIndent(const Ordered& v);
// Indented with the given text per level.
std::string MarshalIndent(const Value& v, std::string_view unit);

// Appends s as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view s);
// The number text of a float (finite values only; see above for the rest).
std::string FormatFloat(double v);
// The shortest digits that read back, in plain decimal without exponent (1e21 -> "1000000000000000000000",
// -0 -> "-0"); "NaN", "+Inf", "-Inf" for the rest.
std::string FormatFloatPlain(double v);

// Standard base64 with padding (the JSON form of byte strings).
std::string Base64(const std::vector<uint8_t>& bytes);

// Decodes JSON text into a generic value; an error names the position on malformed input.
Result<Value> Parse(std::string_view text);

}  // namespace platform::json
