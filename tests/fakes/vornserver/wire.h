// Values, Brevane bytes and the script's value notation for the fake Vorn server.
// Written apart from the driver's codec on purpose: a mistake shared by both sides would hide.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vornfake {

struct Value;
struct MapEntry;
using List = std::vector<Value>;
using Map = std::vector<MapEntry>;  // keeps the order written in the script

struct Null {};
struct Any {};   // `*`: matches one value of any kind
struct Rest {};  // `...`: matches the remaining list elements, fields or map entries
struct Bytes {
  std::string data;
};
struct Struct {
  uint8_t tag = 0;
  List fields;
};

struct Value {
  std::variant<Null, bool, int64_t, double, std::string, Bytes, List, Map, Struct, Any, Rest> v;

  Value() = default;
  template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, Value> && !std::is_same_v<std::decay_t<T>, int>)
  Value(T x) : v(std::move(x)) {}  // NOLINT: values are built from their parts all the time
  Value(int x) : v(int64_t{x}) {}
  Value(const char* s) : v(std::string(s)) {}

  template <typename T>
  bool Is() const { return std::holds_alternative<T>(v); }
  template <typename T>
  const T& As() const { return std::get<T>(v); }
};

struct MapEntry {
  std::string key;
  Value value;
};

// Message signatures of the protocol.
std::string_view MessageName(uint8_t signature);  // empty when unknown
bool MessageSignature(std::string_view name, uint8_t& signature, int& fixedFields);

// Brevane writing; Any and Rest cannot be written and give false with a reason in `err`.
bool Encode(const Value& value, std::string& out, std::string& err);
// Reads one value at `pos`; false with a reason naming the offset on malformed input.
bool Decode(std::string_view bytes, size_t& pos, Value& out, std::string& err);
// One message body: a structure spanning the whole input.
bool DecodeMessage(std::string_view body, Struct& out, std::string& err);

// Chunked framing of one message body (chunks of at most maxChunk bytes, then 00 00).
std::string Frame(std::string_view body, size_t maxChunk = 65535);

// The notation of scripts: JSON plus integers vs floats (1 vs 1.0), `*`, `...`,
// bytes("hex"), float(x), struct(tag, fields...), vector("int8", [...]) and named structures
// (node, rel, unboundrel, path, point2d, point3d, date, time, localtime, localdatetime,
// duration, datetime, datetimezone, legacydatetime, legacydatetimezone, unsupported).
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}
  bool ParseValue(Value& out);
  void SkipSpace();
  bool AtEnd();
  bool Consume(char c);  // skips blanks, then takes c when it is next
  bool ParseWord(std::string& word);  // letters, digits, '_' (and a leading "0x")
  size_t Pos() const { return pos_; }
  const std::string& Error() const { return err_; }
  bool Fail(std::string msg);

 private:
  bool ParseString(std::string& out);
  bool ParseNumber(Value& out);
  bool ParseCall(const std::string& name, Value& out);

  std::string_view s_;
  size_t pos_ = 0;
  std::string err_;
};

std::string Format(const Value& value);
std::string FormatMessage(const Struct& message);
std::string Hex(std::string_view bytes);

// Pattern matching: maps ignore entry order; Any and Rest as described above; int and float differ.
bool Match(const Value& pattern, const Value& got);
bool MatchFields(const List& pattern, const List& got);

}  // namespace vornfake
