/*
 * Implements the binary value encoding, message framing, text formatting, pattern matching and
 * script value parser used by the fake server. Encode writes each Value as a marker byte: tiny
 * forms carry small integers and the sizes of strings, lists, maps and structures in the marker
 * itself, and wider forms add a big-endian length. DecodeAt reads these back recursively with a
 * depth cap. Frame cuts a message body into length-prefixed chunks closed by a zero length. Parser
 * turns script text into Values, including the * and ... wildcards and calls such as bytes(),
 * vector() and node(); Match compares such a pattern against a decoded Value, and Format and
 * FormatMessage render Values in the same syntax. The tables kMessages, kStructs and kVectorTypes
 * serve parsing and formatting alike, so a name maps to the same byte in both directions.
 */
#include "tests/fakes/vornserver/wire.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace vornfake {
namespace {

struct NamedMessage {
  const char* name;
  uint8_t signature;
  int fixedFields;  // -1: any count
};

// PULL_ALL and DISCARD_ALL reuse the PULL and DISCARD signatures but must have 0 fields.
// MessageName finds the earlier entry, so FormatMessage adds "_ALL" itself.
constexpr NamedMessage kMessages[] = {
    {"HELLO", 0x01, -1},     {"GOODBYE", 0x02, -1},  {"RESET", 0x0F, -1},   {"RUN", 0x10, -1},
    {"BEGIN", 0x11, -1},     {"COMMIT", 0x12, -1},   {"ROLLBACK", 0x13, -1}, {"DISCARD", 0x2F, -1},
    {"PULL", 0x3F, -1},      {"TELEMETRY", 0x54, -1}, {"ROUTE", 0x66, -1},  {"LOGON", 0x6A, -1},
    {"LOGOFF", 0x6B, -1},    {"SUCCESS", 0x70, -1},  {"RECORD", 0x71, -1},  {"IGNORED", 0x7E, -1},
    {"FAILURE", 0x7F, -1},   {"PULL_ALL", 0x3F, 0},  {"DISCARD_ALL", 0x2F, 0},
};

struct NamedStruct {
  const char* name;
  uint8_t tag;
};

// ParseCall maps each name to its tag byte, and FormatTo maps a tag back to its name.
constexpr NamedStruct kStructs[] = {
    {"node", 'N'},          {"rel", 'R'},           {"unboundrel", 'r'},
    {"path", 'P'},          {"point2d", 'X'},       {"point3d", 'Y'},
    {"date", 'D'},          {"time", 'T'},          {"localtime", 't'},
    {"localdatetime", 'd'}, {"duration", 'E'},      {"datetime", 'I'},
    {"datetimezone", 'i'},  {"legacydatetime", 'F'}, {"legacydatetimezone", 'f'},
    {"unsupported", '?'},
};

struct VectorType {
  const char* name;
  uint8_t code;
  int width;
  bool isFloat;
};

// Each entry gives the type code, the element width in bytes and whether elements are floating
// point. The codes for float64 and the int types equal the markers Encode writes for a double and
// for the sized integers.
constexpr VectorType kVectorTypes[] = {
    {"float64", 0xC1, 8, true}, {"float32", 0xC6, 4, true}, {"int8", 0xC8, 1, false},
    {"int16", 0xC9, 2, false},  {"int32", 0xCA, 4, false},  {"int64", 0xCB, 8, false},
};

// Writes the low `bytes` bytes of v, most significant first, so PutBE(out, 0x1234, 2) appends 0x12
// 0x34. A negative value cast to uint64_t gives its two's-complement low bytes.
void PutBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Callers must check that `bytes` bytes exist at pos, because nothing here does.
uint64_t GetBE(std::string_view s, size_t pos, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(s[pos + i]);
  return v;
}

// Picks the shortest form. -16..127 takes one byte, so -1 is 0xFF, and -128..-17 takes 0xC8 plus
// one byte. Larger values use the 16, 32 or 64-bit forms. The 8-bit form holds no positive values,
// so 200 becomes 0xC9 0x00 0xC8.
void PutInt(std::string& out, int64_t v) {
  if (v >= -16 && v <= 127) {
    out.push_back(static_cast<char>(static_cast<uint8_t>(v)));
  } else if (v >= -128 && v <= -17) {
    out.push_back(static_cast<char>(0xC8));
    PutBE(out, static_cast<uint64_t>(v), 1);
  } else if (v >= -32768 && v <= 32767) {
    out.push_back(static_cast<char>(0xC9));
    PutBE(out, static_cast<uint64_t>(v), 2);
  } else if (v >= -2147483648LL && v <= 2147483647LL) {
    out.push_back(static_cast<char>(0xCA));
    PutBE(out, static_cast<uint64_t>(v), 4);
  } else {
    out.push_back(static_cast<char>(0xCB));
    PutBE(out, static_cast<uint64_t>(v), 8);
  }
}

// Sizes below 16 go into the low nibble of the tiny marker. Larger sizes use base, base+1 or
// base+2, followed by a 1, 2 or 4-byte length, so a 20-character string starts 0xD0 0x14.
void PutHeader(std::string& out, size_t n, uint8_t tiny, uint8_t base) {
  if (n < 16) {
    out.push_back(static_cast<char>(tiny + n));
  } else if (n < 0x100) {
    out.push_back(static_cast<char>(base));
    PutBE(out, n, 1);
  } else if (n < 0x10000) {
    out.push_back(static_cast<char>(base + 1));
    PutBE(out, n, 2);
  } else {
    out.push_back(static_cast<char>(base + 2));
    PutBE(out, n, 4);
  }
}

// Byte arrays have no tiny form, so even an empty one is written as 0xCC 0x00.
void PutBytesHeader(std::string& out, size_t n) {
  if (n < 0x100) {
    out.push_back(static_cast<char>(0xCC));
    PutBE(out, n, 1);
  } else if (n < 0x10000) {
    out.push_back(static_cast<char>(0xCD));
    PutBE(out, n, 2);
  } else {
    out.push_back(static_cast<char>(0xCE));
    PutBE(out, n, 4);
  }
}

// memcpy reinterprets the bits without breaking aliasing rules, and BitsDouble does the reverse.
uint64_t DoubleBits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

double BitsDouble(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

std::string Offset(size_t pos) { return " at offset " + std::to_string(pos); }

// Reads one value at pos and moves pos past it, recursing into containers up to depth 64. On
// failure, err names the problem and its offset, and pos and out may be partly advanced.
bool DecodeAt(std::string_view s, size_t& pos, Value& out, std::string& err, int depth) {
  if (depth > 64) {
    err = "values nested too deep" + Offset(pos);
    return false;
  }
  auto need = [&](size_t n) {
    if (s.size() - pos < n) {
      err = "message ends inside a value" + Offset(pos);
      return false;
    }
    return true;
  };
  if (!need(1)) return false;
  const size_t start = pos;
  const uint8_t m = static_cast<uint8_t>(s[pos++]);
  auto length = [&](int bytes, size_t& n) {
    if (!need(bytes)) return false;
    n = GetBE(s, pos, bytes);
    pos += bytes;
    return true;
  };
  // The low two bits of a sized marker select the length width: 0 means 1 byte, 1 means 2 bytes
  // and 2 means 4 bytes.
  auto widthOf = [](uint8_t low) { return low == 0 ? 1 : low == 1 ? 2 : 4; };
  // Leaves its result in out, and the structure case relies on this to take the decoded fields
  // back out of out.
  auto readList = [&](size_t n) {
    List items;
    for (size_t i = 0; i < n; ++i) {
      Value item;
      if (!DecodeAt(s, pos, item, err, depth + 1)) return false;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return true;
  };
  auto readMap = [&](size_t n) {
    Map entries;
    for (size_t i = 0; i < n; ++i) {
      Value key, value;
      const size_t keyAt = pos;
      if (!DecodeAt(s, pos, key, err, depth + 1)) return false;
      // Keys must decode to strings. Entries are appended in order, so duplicate keys are all
      // kept.
      if (!key.Is<std::string>()) {
        err = "map key is not a string" + Offset(keyAt);
        return false;
      }
      if (!DecodeAt(s, pos, value, err, depth + 1)) return false;
      entries.push_back({key.As<std::string>(), std::move(value)});
    }
    out = std::move(entries);
    return true;
  };
  auto readText = [&](size_t n, bool bytes) {
    if (!need(n)) return false;
    std::string text(s.substr(pos, n));
    pos += n;
    if (bytes) {
      out = Bytes{std::move(text)};
    } else {
      out = std::move(text);
    }
    return true;
  };
  size_t n = 0;
  // Markers 0x00-0x7F are the integer itself, and 0xF0-0xFF read as a signed byte give -16..-1,
  // mirroring PutInt's one-byte form.
  if (m <= 0x7F) {
    out = int64_t{m};
    return true;
  }
  if (m >= 0xF0) {
    out = int64_t{static_cast<int8_t>(m)};
    return true;
  }
  if (m >= 0x80 && m <= 0x8F) return readText(m & 0x0F, false);
  if (m >= 0x90 && m <= 0x9F) return readList(m & 0x0F);
  if (m >= 0xA0 && m <= 0xAF) return readMap(m & 0x0F);
  // The low nibble is the field count and the next byte is the tag, so 0xB1 0x70 0xA0 decodes to a
  // tag 0x70 structure holding one empty map.
  if (m >= 0xB0 && m <= 0xBF) {
    if (!need(1)) return false;
    Struct st;
    st.tag = static_cast<uint8_t>(s[pos++]);
    if (!readList(m & 0x0F)) return false;
    st.fields = std::move(std::get<List>(out.v));
    out = std::move(st);
    return true;
  }
  switch (m) {
    case 0xC0: out = Null{}; return true;
    case 0xC1:
      if (!need(8)) return false;
      out = BitsDouble(GetBE(s, pos, 8));
      pos += 8;
      return true;
    case 0xC2: out = false; return true;
    case 0xC3: out = true; return true;
    case 0xC8: case 0xC9: case 0xCA: case 0xCB: {
      // 0xC8..0xCB give 1, 2, 4 and 8 bytes. Shifting the value to the top of 64 bits and back
      // sign-extends it, so 0xC9 0xFF 0x38 reads as -200.
      const int bytes = 1 << (m - 0xC8);
      if (!need(bytes)) return false;
      const uint64_t raw = GetBE(s, pos, bytes);
      pos += bytes;
      const int shift = 64 - 8 * bytes;
      out = static_cast<int64_t>(raw << shift) >> shift;
      return true;
    }
    case 0xCC: case 0xCD: case 0xCE:
      return length(widthOf(m - 0xCC), n) && readText(n, true);
    case 0xD0: case 0xD1: case 0xD2:
      return length(widthOf(m - 0xD0), n) && readText(n, false);
    case 0xD4: case 0xD5: case 0xD6:
      return length(widthOf(m - 0xD4), n) && readList(n);
    case 0xD8: case 0xD9: case 0xDA:
      return length(widthOf(m - 0xD8), n) && readMap(n);
    default: {
      char buf[64];
      // Any marker not handled above, such as 0xC4, is rejected, and the error gives the offset of
      // the marker itself.
      std::snprintf(buf, sizeof buf, "undefined marker 0x%02X", m);
      err = buf + Offset(start);
      return false;
    }
  }
}

void AppendEscaped(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string FormatDouble(double d) {
  // "nan", "inf" and "-inf" are the words Parser reads back.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  // Shortest text that reads back to the same double.
  for (int prec = 1; prec <= 17; ++prec) {
    char trial[40];
    std::snprintf(trial, sizeof trial, "%.*g", prec, d);
    if (std::strtod(trial, nullptr) == d) {
      std::memcpy(buf, trial, sizeof trial);
      break;
    }
  }
  std::string out = buf;
  // Adds ".0" when there is neither a point nor an exponent, so 3.0 prints as "3.0" and parses
  // back as a double rather than an integer.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

// Recognises the 'V' structure built by vector(): a one-byte type code plus packed big-endian
// elements whose total length is a multiple of the width. It appends text such as vector("int16",
// [1, -2]). In any other case it returns false before appending anything.
bool FormatVector(const Struct& st, std::string& out) {
  if (st.tag != 'V' || st.fields.size() != 2 || !st.fields[0].Is<Bytes>() || !st.fields[1].Is<Bytes>())
    return false;
  const std::string& type = st.fields[0].As<Bytes>().data;
  const std::string& data = st.fields[1].As<Bytes>().data;
  if (type.size() != 1) return false;
  for (const auto& vt : kVectorTypes) {
    if (static_cast<uint8_t>(type[0]) != vt.code) continue;
    if (data.size() % vt.width != 0) return false;
    out += "vector(\"";
    out += vt.name;
    out += "\", [";
    for (size_t i = 0; i < data.size(); i += vt.width) {
      if (i) out += ", ";
      const uint64_t raw = GetBE(data, i, vt.width);
      if (vt.isFloat && vt.width == 8) {
        out += FormatDouble(BitsDouble(raw));
      } else if (vt.isFloat) {
        float f;
        const auto bits = static_cast<uint32_t>(raw);
        std::memcpy(&f, &bits, sizeof f);
        out += FormatDouble(f);
      } else {
        // Sign-extends from the element width in the same way DecodeAt does.
        const int shift = 64 - 8 * vt.width;
        out += std::to_string(static_cast<int64_t>(raw << shift) >> shift);
      }
    }
    out += "])";
    return true;
  }
  return false;
}

void FormatTo(const Value& value, std::string& out);

void FormatList(const List& items, std::string& out) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    FormatTo(items[i], out);
  }
}

void FormatTo(const Value& value, std::string& out) {
  struct Visitor {
    std::string& out;
    void operator()(const Null&) { out += "null"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(int64_t i) { out += std::to_string(i); }
    void operator()(double d) { out += FormatDouble(d); }
    void operator()(const std::string& s) { AppendEscaped(out, s); }
    void operator()(const Bytes& b) { out += "bytes(\"" + Hex(b.data) + "\")"; }
    void operator()(const List& l) {
      out += "[";
      FormatList(l, out);
      out += "]";
    }
    void operator()(const Map& m) {
      out += "{";
      for (size_t i = 0; i < m.size(); ++i) {
        if (i) out += ", ";
        AppendEscaped(out, m[i].key);
        out += ": ";
        FormatTo(m[i].value, out);
      }
      out += "}";
    }
    // Vectors are tried first, then named tags. Any other tag prints as struct(0xNN, fields...),
    // which ParseCall reads back because it accepts hex tags.
    void operator()(const Struct& st) {
      if (FormatVector(st, out)) return;
      for (const auto& ns : kStructs) {
        if (ns.tag == st.tag) {
          out += ns.name;
          out += "(";
          FormatList(st.fields, out);
          out += ")";
          return;
        }
      }
      char buf[16];
      std::snprintf(buf, sizeof buf, "struct(0x%02X", st.tag);
      out += buf;
      for (const auto& f : st.fields) {
        out += ", ";
        FormatTo(f, out);
      }
      out += ")";
    }
    void operator()(const Any&) { out += "*"; }
    void operator()(const Rest&) { out += "..."; }
  };
  std::visit(Visitor{out}, value.v);
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Encodes by code point size, so U+00E9 becomes 0xC3 0xA9 and U+1F600 becomes four bytes starting
// with 0xF0.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Returns the first matching table name, or an empty view if none matches.
std::string_view MessageName(uint8_t signature) {
  for (const auto& m : kMessages) {
    if (m.signature == signature) return m.name;
  }
  return {};
}

bool MessageSignature(std::string_view name, uint8_t& signature, int& fixedFields) {
  for (const auto& m : kMessages) {
    if (name == m.name) {
      signature = m.signature;
      fixedFields = m.fixedFields;
      return true;
    }
  }
  // Besides table names, exactly "0x" or "0X" plus two hex digits names a raw signature with any
  // field count, so "0x7f" gives 0x7F.
  if (name.size() == 4 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) {
    char* end = nullptr;
    const std::string digits(name.substr(2));
    const unsigned long v = std::strtoul(digits.c_str(), &end, 16);
    if (end && *end == '\0') {
      signature = static_cast<uint8_t>(v);
      fixedFields = -1;
      return true;
    }
  }
  return false;
}

// Appends to out without clearing it. On failure, err is set and out may hold a partial encoding.
bool Encode(const Value& value, std::string& out, std::string& err) {
  struct Visitor {
    std::string& out;
    std::string& err;
    bool operator()(const Null&) {
      out.push_back(static_cast<char>(0xC0));
      return true;
    }
    bool operator()(bool b) {
      out.push_back(static_cast<char>(b ? 0xC3 : 0xC2));
      return true;
    }
    bool operator()(int64_t i) {
      PutInt(out, i);
      return true;
    }
    bool operator()(double d) {
      out.push_back(static_cast<char>(0xC1));
      PutBE(out, DoubleBits(d), 8);
      return true;
    }
    bool operator()(const std::string& s) {
      PutHeader(out, s.size(), 0x80, 0xD0);
      out += s;
      return true;
    }
    bool operator()(const Bytes& b) {
      PutBytesHeader(out, b.data.size());
      out += b.data;
      return true;
    }
    bool operator()(const List& l) {
      PutHeader(out, l.size(), 0x90, 0xD4);
      for (const auto& item : l) {
        if (!Encode(item, out, err)) return false;
      }
      return true;
    }
    bool operator()(const Map& m) {
      PutHeader(out, m.size(), 0xA0, 0xD8);
      for (const auto& e : m) {
        (*this)(e.key);
        if (!Encode(e.value, out, err)) return false;
      }
      return true;
    }
    bool operator()(const Struct& st) {
      // The count must fit in the low nibble of the 0xB0 marker.
      if (st.fields.size() > 15) {
        err = "a structure holds at most 15 fields";
        return false;
      }
      out.push_back(static_cast<char>(0xB0 + st.fields.size()));
      out.push_back(static_cast<char>(st.tag));
      for (const auto& f : st.fields) {
        if (!Encode(f, out, err)) return false;
      }
      return true;
    }
    bool operator()(const Any&) {
      err = "'*' only matches, it cannot be sent";
      return false;
    }
    bool operator()(const Rest&) {
      err = "'...' only matches, it cannot be sent";
      return false;
    }
  };
  return std::visit(Visitor{out, err}, value.v);
}

bool Decode(std::string_view bytes, size_t& pos, Value& out, std::string& err) {
  return DecodeAt(bytes, pos, out, err, 0);
}

bool DecodeMessage(std::string_view body, Struct& out, std::string& err) {
  // Requiring a tiny structure marker first means a successful decode holds a Struct, which
  // std::get below depends on. No bytes may follow that structure.
  if (body.empty() || (static_cast<uint8_t>(body[0]) & 0xF0) != 0xB0) {
    err = "message is not a structure";
    return false;
  }
  size_t pos = 0;
  Value v;
  if (!Decode(body, pos, v, err)) return false;
  if (pos != body.size()) {
    err = std::to_string(body.size() - pos) + " bytes left after the message structure";
    return false;
  }
  out = std::move(std::get<Struct>(v.v));
  return true;
}

// Each chunk of at most maxChunk bytes is preceded by its two-byte big-endian length, and the
// output ends with a zero length. A 5-byte body with maxChunk 2 gives 00 02 b0 b1 00 02 b2 b3 00
// 01 b4 00 00, and an empty body gives only 00 00.
std::string Frame(std::string_view body, size_t maxChunk) {
  // 0 or anything above 65535 falls back to 65535, the largest two-byte length.
  if (maxChunk == 0 || maxChunk > 65535) maxChunk = 65535;
  std::string out;
  out.reserve(body.size() + 2 * (body.size() / maxChunk + 2));
  for (size_t pos = 0; pos < body.size(); pos += maxChunk) {
    const size_t n = std::min(maxChunk, body.size() - pos);
    PutBE(out, n, 2);
    out.append(body.substr(pos, n));
  }
  out.push_back('\0');
  out.push_back('\0');
  return out;
}

// Writes two lowercase digits per byte, high nibble first.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

std::string Format(const Value& value) {
  std::string out;
  FormatTo(value, out);
  return out;
}

std::string FormatMessage(const Struct& message) {
  std::string out;
  const std::string_view name = MessageName(message.tag);
  if (name.empty()) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", message.tag);
    out = buf;
  } else if (name == "PULL" || name == "DISCARD") {
    out = message.fields.empty() ? std::string(name) + "_ALL" : std::string(name);
  } else {
    out = name;
  }
  for (const auto& f : message.fields) {
    out += " ";
    FormatTo(f, out);
  }
  return out;
}

// ---- matching ----

bool MatchFields(const List& pattern, const List& got) {
  // Compares fields by position. A ... in the pattern accepts whatever follows, even nothing, and
  // ignores pattern items after it; without one, the lengths must be equal. [1, ...] matches [1]
  // and [1, 2, 3] but not [].
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    if (pattern[i].Is<Rest>()) return true;
    if (i >= got.size() || !Match(pattern[i], got[i])) return false;
  }
  return i == got.size();
}

bool Match(const Value& pattern, const Value& got) {
  // * matches anything. Otherwise both values must hold the same alternative, so the integer 1
  // does not match the double 1.0.
  if (pattern.Is<Any>()) return true;
  if (pattern.v.index() != got.v.index()) return false;
  if (pattern.Is<double>()) {
    const double a = pattern.As<double>(), b = got.As<double>();
    // NaN never equals itself, so two NaNs are accepted explicitly.
    return a == b || (std::isnan(a) && std::isnan(b));
  }
  if (pattern.Is<List>()) return MatchFields(pattern.As<List>(), got.As<List>());
  if (pattern.Is<Struct>()) {
    return pattern.As<Struct>().tag == got.As<Struct>().tag &&
           MatchFields(pattern.As<Struct>().fields, got.As<Struct>().fields);
  }
  if (pattern.Is<Map>()) {
    // Key order is ignored, and each pattern key must be present in got with a matching value. The
    // "..." entry, stored under an empty key, allows extra keys; without it, got must have exactly
    // as many entries as were matched.
    const Map& p = pattern.As<Map>();
    const Map& g = got.As<Map>();
    bool rest = false;
    size_t matched = 0;
    for (const auto& pe : p) {
      if (pe.value.Is<Rest>() && pe.key.empty()) {
        rest = true;
        continue;
      }
      bool found = false;
      for (const auto& ge : g) {
        if (ge.key == pe.key) {
          if (!Match(pe.value, ge.value)) return false;
          found = true;
          break;
        }
      }
      if (!found) return false;
      ++matched;
    }
    return rest || matched == g.size();
  }
  // Two nulls always match.
  if (pattern.Is<Null>()) return true;
  if (pattern.Is<bool>()) return pattern.As<bool>() == got.As<bool>();
  if (pattern.Is<int64_t>()) return pattern.As<int64_t>() == got.As<int64_t>();
  if (pattern.Is<std::string>()) return pattern.As<std::string>() == got.As<std::string>();
  if (pattern.Is<Bytes>()) return pattern.As<Bytes>().data == got.As<Bytes>().data;
  return false;
}

// ---- parsing ----

bool Parser::Fail(std::string msg) {
  // Keeps only the first error and reports a 1-based column.
  if (err_.empty()) err_ = msg + " at column " + std::to_string(pos_ + 1);
  return false;
}

void Parser::SkipSpace() {
  // Only space, tab, CR and LF count as whitespace.
  while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n'))
    ++pos_;
}

bool Parser::AtEnd() {
  SkipSpace();
  return pos_ >= s_.size();
}

bool Parser::Consume(char c) {
  SkipSpace();
  if (pos_ < s_.size() && s_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

// Returns false when the next character is not a letter, digit or underscore.
bool Parser::ParseWord(std::string& word) {
  SkipSpace();
  const size_t start = pos_;
  while (pos_ < s_.size() && IsWordChar(s_[pos_])) ++pos_;
  word = std::string(s_.substr(start, pos_ - start));
  return !word.empty();
}

// Expects pos_ at the opening quote and leaves it just past the closing quote.
bool Parser::ParseString(std::string& out) {
  // At the opening quote.
  ++pos_;
  out.clear();
  while (pos_ < s_.size()) {
    const char c = s_[pos_++];
    if (c == '"') return true;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (pos_ >= s_.size()) break;
    const char e = s_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](uint32_t& cp) {
          if (s_.size() - pos_ < 4) return false;
          const std::string digits(s_.substr(pos_, 4));
          char* end = nullptr;
          cp = static_cast<uint32_t>(std::strtoul(digits.c_str(), &end, 16));
          pos_ += 4;
          return end && *end == '\0';
        };
        uint32_t cp;
        if (!hex4(cp)) return Fail("bad \\u escape");
        if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
          pos_ += 2;
          uint32_t low;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return Fail("bad surrogate pair");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(out, cp);
        break;
      }
      default:
        return Fail(std::string("unknown escape \\") + e);
    }
  }
  return Fail("unterminated string");
}

bool Parser::ParseNumber(Value& out) {
  const size_t start = pos_;
  // Takes 1 to 16 hex digits read as unsigned 64 bits, so 0xFFFFFFFFFFFFFFFF becomes -1.
  if (s_.substr(pos_, 2) == "0x" || s_.substr(pos_, 2) == "0X") {
    pos_ += 2;
    const size_t digits = pos_;
    while (pos_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    if (pos_ == digits || pos_ - digits > 16) return Fail("bad hexadecimal number");
    out = static_cast<int64_t>(std::strtoull(std::string(s_.substr(digits, pos_ - digits)).c_str(), nullptr, 16));
    return true;
  }
  // Callers ensure pos_ is inside the text. Any '.' or 'e' makes the number a double, and text
  // such as "1.2.3" fails later because strtod stops early.
  if (s_[pos_] == '-' || s_[pos_] == '+') ++pos_;
  bool isFloat = false;
  while (pos_ < s_.size()) {
    const char c = s_[pos_];
    if (c >= '0' && c <= '9') {
      ++pos_;
    } else if (c == '.' || c == 'e' || c == 'E') {
      isFloat = true;
      ++pos_;
      if ((c == 'e' || c == 'E') && pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) ++pos_;
    } else {
      break;
    }
  }
  const std::string text(s_.substr(start, pos_ - start));
  // A sign with no digits is valid only before inf, so "-inf" and "+inf" parse.
  if (text == "-" || text == "+") {
    std::string word;
    if (ParseWord(word) && word == "inf") {
      out = text == "-" ? -INFINITY : INFINITY;
      return true;
    }
    return Fail("bad number");
  }
  char* end = nullptr;
  errno = 0;
  if (isFloat) {
    out = std::strtod(text.c_str(), &end);
  } else {
    out = static_cast<int64_t>(std::strtoll(text.c_str(), &end, 10));
  }
  // A leftover tail or ERANGE is an error, so integers beyond 64 bits are rejected rather than
  // clamped.
  if (!end || *end != '\0' || errno == ERANGE) return Fail("bad number " + text);
  return true;
}

bool Parser::ParseValue(Value& out) {
  SkipSpace();
  if (pos_ >= s_.size()) return Fail("value expected");
  const char c = s_[pos_];
  if (c == '"') {
    std::string s;
    if (!ParseString(s)) return false;
    out = std::move(s);
    return true;
  }
  // * and ... are allowed anywhere in a value. They are refused only when a message is sent,
  // either in LineParser::Message or in Encode.
  if (c == '*') {
    ++pos_;
    out = Any{};
    return true;
  }
  if (s_.substr(pos_, 3) == "...") {
    pos_ += 3;
    out = Rest{};
    return true;
  }
  if (c == '-' || c == '+' || (c >= '0' && c <= '9')) return ParseNumber(out);
  if (c == '[') {
    ++pos_;
    List items;
    if (!Consume(']')) {
      do {
        Value item;
        if (!ParseValue(item)) return false;
        items.push_back(std::move(item));
      } while (Consume(','));
      if (!Consume(']')) return Fail("',' or ']' expected");
    }
    out = std::move(items);
    return true;
  }
  if (c == '{') {
    ++pos_;
    Map entries;
    if (!Consume('}')) {
      do {
        SkipSpace();
        // ... becomes Rest under an empty key for Match. continue in a do-while jumps to the
        // condition, so more entries may follow it after a comma.
        if (s_.substr(pos_, 3) == "...") {
          pos_ += 3;
          entries.push_back({"", Rest{}});
          continue;
        }
        if (pos_ >= s_.size() || s_[pos_] != '"') return Fail("map key string expected");
        std::string key;
        if (!ParseString(key)) return false;
        if (!Consume(':')) return Fail("':' expected");
        Value value;
        if (!ParseValue(value)) return false;
        entries.push_back({std::move(key), std::move(value)});
      } while (Consume(','));
      if (!Consume('}')) return Fail("',' or '}' expected");
    }
    out = std::move(entries);
    return true;
  }
  std::string word;
  if (!ParseWord(word)) return Fail(std::string("unexpected character '") + c + "'");
  if (word == "null") {
    out = Null{};
  } else if (word == "true") {
    out = true;
  } else if (word == "false") {
    out = false;
  } else if (word == "nan") {
    out = NAN;
  } else if (word == "inf") {
    out = INFINITY;
  } else if (Consume('(')) {
    return ParseCall(word, out);
  } else {
    return Fail("unknown word '" + word + "'");
  }
  return true;
}

bool Parser::ParseCall(const std::string& name, Value& out) {
  List args;
  if (!Consume(')')) {
    do {
      Value arg;
      if (!ParseValue(arg)) return false;
      args.push_back(std::move(arg));
    } while (Consume(','));
    if (!Consume(')')) return Fail("',' or ')' expected");
  }
  // bytes("0a 1b") drops spaces and reads digit pairs. Other characters fail the strtol end check.
  if (name == "bytes") {
    if (args.size() != 1 || !args[0].Is<std::string>()) return Fail("bytes takes one hex string");
    std::string hex;
    for (char h : args[0].As<std::string>()) {
      if (h != ' ') hex.push_back(h);
    }
    if (hex.size() % 2) return Fail("odd number of hex digits");
    std::string data;
    for (size_t i = 0; i < hex.size(); i += 2) {
      char* end = nullptr;
      const std::string two = hex.substr(i, 2);
      const long b = std::strtol(two.c_str(), &end, 16);
      if (!end || *end != '\0') return Fail("bad hex digits '" + two + "'");
      data.push_back(static_cast<char>(b));
    }
    out = Bytes{std::move(data)};
    return true;
  }
  if (name == "float") {
    if (args.size() != 1 || !(args[0].Is<int64_t>() || args[0].Is<double>()))
      return Fail("float takes one number");
    // float(3) gives 3.0, which is how a whole-number double is written without a point.
    out = args[0].Is<int64_t>() ? static_cast<double>(args[0].As<int64_t>()) : args[0].As<double>();
    return true;
  }
  if (name == "struct") {
    if (args.empty()) return Fail("struct needs a tag");
    Struct st;
    // The tag is an integer from 0 to 255 or a one-character string, so struct("N", 1) equals
    // node(1).
    if (args[0].Is<int64_t>() && args[0].As<int64_t>() >= 0 && args[0].As<int64_t>() <= 255) {
      st.tag = static_cast<uint8_t>(args[0].As<int64_t>());
    } else if (args[0].Is<std::string>() && args[0].As<std::string>().size() == 1) {
      st.tag = static_cast<uint8_t>(args[0].As<std::string>()[0]);
    } else {
      return Fail("struct tag must be a byte or a one-character string");
    }
    st.fields.assign(args.begin() + 1, args.end());
    out = std::move(st);
    return true;
  }
  if (name == "vector") {
    if (args.size() != 2 || !args[0].Is<std::string>() || !args[1].Is<List>())
      return Fail("vector takes a type name and a list");
    for (const auto& vt : kVectorTypes) {
      if (args[0].As<std::string>() != vt.name) continue;
      std::string data;
      for (const auto& item : args[1].As<List>()) {
        // Float types accept integers or doubles, and any other value is stored as NaN. Integer
        // types keep only the low bytes, so int8 300 stores 0x2C.
        if (vt.isFloat) {
          const double d = item.Is<double>() ? item.As<double>()
                           : item.Is<int64_t>() ? static_cast<double>(item.As<int64_t>())
                                                : NAN;
          if (vt.width == 8) {
            PutBE(data, DoubleBits(d), 8);
          } else {
            const float f = static_cast<float>(d);
            uint32_t bits;
            std::memcpy(&bits, &f, sizeof bits);
            PutBE(data, bits, 4);
          }
        } else {
          if (!item.Is<int64_t>()) return Fail("integer vector elements must be integers");
          PutBE(data, static_cast<uint64_t>(item.As<int64_t>()), vt.width);
        }
      }
      // Builds the same 'V' structure that FormatVector reads: the one-byte type code followed by
      // the packed data.
      out = Struct{'V', {Bytes{std::string(1, static_cast<char>(vt.code))}, Bytes{std::move(data)}}};
      return true;
    }
    return Fail("unknown vector type " + args[0].As<std::string>());
  }
  // Any other name must be a named structure, and all its arguments become its fields.
  for (const auto& ns : kStructs) {
    if (name == ns.name) {
      out = Struct{ns.tag, std::move(args)};
      return true;
    }
  }
  return Fail("unknown function " + name);
}

}  // namespace vornfake
