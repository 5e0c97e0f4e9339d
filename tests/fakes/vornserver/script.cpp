/*
 * Parses script text into a Script made of connection blocks, each holding handshake settings and
 * an ordered list of steps. ParseScript splits the text at newlines and hands every numbered line
 * to LineParser::Line, which dispatches on the text before the first colon. "!" lines are
 * directives that either start a block or change the current block's settings. "C" and "C?" lines
 * become Expect steps holding a pattern. "S" lines become server steps, whose messages are encoded
 * and framed with the block's chunk size as soon as they are parsed. Parsing stops at the first
 * bad line, leaving "line N: reason" in err, and Finish checks step order once every line has been
 * read.
 */
#include "tests/fakes/vornserver/script.h"

#include <cctype>
#include <cstdlib>

namespace vornfake {
namespace {

// Returns a copy of s without leading and trailing whitespace, so an all-whitespace input gives an
// empty string. The unsigned char casts keep std::isspace defined for bytes above 0x7F.
std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// Splits s on runs of whitespace and never yields an empty word. For example, "  CHUNK   16 "
// gives {"CHUNK", "16"}, and a blank string gives an empty vector.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Accepts one to three unsigned decimal digits with a value of at most 255, and writes out only on
// success. "007" gives 7, while "256", "-1" and "" are rejected.
bool ParseByte(std::string_view s, uint8_t& out) {
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 255) return false;
  out = static_cast<uint8_t>(v);
  return true;
}

// "5" / "5.4" -> major, minor.
bool ParseVersion(std::string_view s, uint8_t& major, uint8_t& minor) {
  const size_t dot = s.find('.');
  // minor is cleared first so that a bare major such as "5" yields 5.0. A second dot makes the
  // minor part fail, because "4.1" is not all digits.
  minor = 0;
  if (dot == std::string_view::npos) return ParseByte(s, major);
  return ParseByte(s.substr(0, dot), major) && ParseByte(s.substr(dot + 1), minor);
}

// "6.0", "5.0-5.8" or "5.1/3" (minor 1 with back 3, for ranges that wrap).
bool ParseOffer(std::string_view s, Offer& out) {
  // Resetting out keeps back at 0 for the plain "6.0" form. The slash form is tested before the
  // dash form.
  out = {};
  if (const size_t slash = s.find('/'); slash != std::string_view::npos) {
    return ParseVersion(s.substr(0, slash), out.major, out.minor) && ParseByte(s.substr(slash + 1), out.back);
  }
  if (const size_t dash = s.find('-'); dash != std::string_view::npos) {
    uint8_t lowMajor, lowMinor;
    if (!ParseVersion(s.substr(0, dash), lowMajor, lowMinor) ||
        !ParseVersion(s.substr(dash + 1), out.major, out.minor) || lowMajor != out.major ||
        lowMinor > out.minor)
      return false;
    // A range keeps its upper end and stores the distance down to the lower minor, so "5.0-5.8"
    // gives major 5, minor 8 and back 8. Ranges that span two majors, or whose lower minor is
    // above the upper one, are rejected above.
    out.back = static_cast<uint8_t>(out.minor - lowMinor);
    return true;
  }
  return ParseVersion(s, out.major, out.minor);
}

// Whitespace between the digits is skipped, and digits are paired only after the whole string has
// been checked, so out is untouched on failure. "0a 1B" gives the bytes 0x0A and 0x1B. An empty
// input succeeds with an empty out, which callers reject themselves.
bool ParseHex(std::string_view s, std::string& out) {
  std::string digits;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits.push_back(c);
  }
  if (digits.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::strtol(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  return true;
}

// Reads leading decimal digits, then requires the remainder to be exactly "ms" or "s". "200ms"
// gives 200 ms and "2s" gives 2000 ms, while "1.5s", "-2s" and "2 s" all fail.
bool ParseDuration(std::string_view s, std::chrono::milliseconds& out) {
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == 0) return false;
  const long long n = std::strtoll(std::string(s.substr(0, i)).c_str(), nullptr, 10);
  const std::string_view unit = s.substr(i);
  if (unit == "ms") {
    out = std::chrono::milliseconds(n);
  } else if (unit == "s") {
    out = std::chrono::seconds(n);
  } else {
    return false;
  }
  return true;
}

// Builds the referenced Script one line at a time and writes the first error into err. line_ is
// the line being handled; it is used both in error text and as the start line of new blocks.
class LineParser {
 public:
  LineParser(Script& script, std::string& err) : script_(script), err_(err) {}

  bool Line(int number, std::string_view raw) {
    line_ = number;
    const std::string text = Trim(raw);
    // After trimming, blank lines and lines starting with '#' are skipped.
    if (text.empty() || text[0] == '#') return true;
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return Fail("expected 'C:', 'C?:', 'S:' or '!:'");
    // The prefix is everything before the first colon, so "C?: RUN ..." yields "C?". Any later
    // colons stay in rest.
    const std::string prefix = text.substr(0, colon);
    const std::string rest = Trim(std::string_view(text).substr(colon + 1));
    if (prefix == "!") return Directive(rest);
    Step step;
    step.line = number;
    step.text = text;
    if (prefix == "C" || prefix == "C?") {
      step.kind = Step::Kind::Expect;
      step.optional = prefix == "C?";
      if (!Message(rest, step.pattern, true)) return false;
    } else if (prefix == "S") {
      if (!ServerStep(rest, step)) return false;
    } else {
      return Fail("unknown line kind '" + prefix + ":'");
    }
    // Steps that appear before any CONNECTION land in an implicit first block created by
    // Current().
    Current().steps.push_back(std::move(step));
    return true;
  }

  // Rejects any step that follows a HANG, CLOSE or EXIT in the same block, and reports the error
  // at the line of that following step.
  bool Finish() {
    for (const auto& block : script_.blocks) {
      for (size_t i = 0; i < block.steps.size(); ++i) {
        const auto kind = block.steps[i].kind;
        const bool last = i + 1 == block.steps.size();
        if ((kind == Step::Kind::Hang || kind == Step::Kind::Close || kind == Step::Kind::Exit) && !last) {
          line_ = block.steps[i + 1].line;
          return Fail("nothing can follow <HANG>, <CLOSE> or <EXIT> in a connection");
        }
      }
    }
    return true;
  }

 private:
  // Always returns false, so callers can write return Fail(...).
  bool Fail(const std::string& msg) {
    err_ = "line " + std::to_string(line_) + ": " + msg;
    return false;
  }

  // Creates the first block on demand and records the current line as its start, so directives and
  // steps that come before any CONNECTION still have a block.
  Block& Current() {
    if (script_.blocks.empty()) {
      script_.blocks.emplace_back();
      script_.blocks.back().line = line_;
    }
    return script_.blocks.back();
  }

  bool Directive(const std::string& rest) {
    const auto words = Words(rest);
    if (words.empty()) return Fail("directive expected after '!:'");
    const std::string& name = words[0];
    // A new block inherits handshake, chunk and TLS failure settings from the previous block, so
    // these are set once for a run of connections. repeat and steps start fresh.
    if (name == "CONNECTION") {
      Block next;
      if (!script_.blocks.empty()) {
        const Block& prev = script_.blocks.back();
        next.handshake = prev.handshake;
        next.chunk = prev.chunk;
        next.tlsFailure = prev.tlsFailure;
      }
      next.line = line_;
      if (words.size() == 3 && words[1] == "REPEAT") {
        next.repeat = std::atoi(words[2].c_str());
        if (next.repeat < 1) return Fail("REPEAT needs a count of 1 or more");
      } else if (words.size() != 1) {
        return Fail("usage: !: CONNECTION [REPEAT n]");
      }
      // The first CONNECTION line opens the first block unless lines came before it.
      if (script_.blocks.size() == 1 && script_.blocks[0].steps.empty() && !sawConnection_) {
        next.handshake = script_.blocks[0].handshake;
        next.chunk = script_.blocks[0].chunk;
        next.tlsFailure = script_.blocks[0].tlsFailure;
        script_.blocks[0] = std::move(next);
      } else {
        script_.blocks.push_back(std::move(next));
      }
      sawConnection_ = true;
      return true;
    }
    Block& block = Current();
    // Settings apply to the latest block and must come before its steps, because S: lines are
    // framed with the block's chunk size at the moment they are parsed.
    if (!block.steps.empty()) return Fail(name + " must come before the connection's C: and S: lines");
    Handshake& hs = block.handshake;
    if (name == "VERSION") {
      // "0" parses as major 0, which Handshake treats as no version accepted.
      if (words.size() != 2 || !ParseVersion(words[1], hs.version.major, hs.version.minor))
        return Fail("usage: !: VERSION major.minor (or 0)");
      hs.kind = Handshake::Kind::Version;
      return true;
    }
    if (name == "MANIFEST") {
      hs.kind = Handshake::Kind::Manifest;
      hs.offers.clear();
      hs.checkChoice = false;
      // Offers are read until "->", which must be followed by exactly one word. That word is
      // either the version the client must choose, or NONE, which leaves choice at major 0.
      // Example: "!: MANIFEST 5.0-5.8 4.4 -> 5.8".
      for (size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "->") {
          if (i + 2 != words.size()) return Fail("one version (or NONE) after '->'");
          hs.checkChoice = true;
          hs.choice = {};
          if (words[i + 1] != "NONE" && !ParseVersion(words[i + 1], hs.choice.major, hs.choice.minor))
            return Fail("bad version after '->'");
          break;
        }
        Offer offer;
        if (!ParseOffer(words[i], offer)) return Fail("bad offer '" + words[i] + "'");
        hs.offers.push_back(offer);
      }
      return true;
    }
    if (name == "HANDSHAKE") {
      hs.kind = Handshake::Kind::Raw;
      // The hex is read from rest after the directive name, so the bytes may be separated by
      // spaces. An empty byte list fails.
      if (!ParseHex(rest.substr(name.size()), hs.raw) || hs.raw.empty())
        return Fail("usage: !: HANDSHAKE hex-bytes");
      return true;
    }
    if (name == "HTTP") {
      hs.kind = Handshake::Kind::Http;
      return true;
    }
    if (name == "PROPOSALS") {
      std::string bytes;
      if (!ParseHex(rest.substr(name.size()), bytes) || bytes.size() != 16)
        return Fail("usage: !: PROPOSALS followed by 16 bytes in hex");
      hs.proposals = bytes;
      return true;
    }
    if (name == "CHUNK") {
      // A missing or non-numeric size becomes 0 and is rejected. 65535 is the largest length
      // Frame's two-byte chunk header holds.
      const long n = words.size() == 2 ? std::atol(words[1].c_str()) : 0;
      if (n < 1 || n > 65535) return Fail("usage: !: CHUNK size (1 to 65535)");
      block.chunk = static_cast<size_t>(n);
      return true;
    }
    if (name == "TLS_FAILURE") {
      block.tlsFailure = true;
      return true;
    }
    return Fail("unknown directive " + name);
  }

  // NAME field... ; for patterns also `*` alone (any message).
  bool Message(const std::string& text, Value& out, bool pattern) {
    Parser p(text);
    // A lone "*" is accepted only in C: patterns. Anything else must start with a message name,
    // which ParseWord reads as letters, digits and underscores.
    if (pattern && Trim(text) == "*") {
      out = Any{};
      return true;
    }
    std::string name;
    if (!p.ParseWord(name)) return Fail("message name expected");
    uint8_t sig = 0;
    int fixed = -1;
    // A name from the message table or a hex form such as "0x71" is accepted. fixed is its exact
    // field count, or -1 for any count.
    if (!MessageSignature(name, sig, fixed)) return Fail("unknown message " + name);
    Struct st;
    st.tag = sig;
    while (!p.AtEnd()) {
      Value v;
      if (!p.ParseValue(v)) return Fail(p.Error());
      // Wildcards are refused in S: messages because Encode cannot write them.
      if (!pattern && (v.Is<Any>() || v.Is<Rest>())) return Fail("'*' and '...' only match");
      st.fields.push_back(std::move(v));
    }
    // Only PULL_ALL and DISCARD_ALL have a fixed count, and that count is 0.
    if (fixed >= 0 && static_cast<int>(st.fields.size()) != fixed) return Fail(name + " takes no fields");
    // A structure marker holds the field count in its low nibble, so 15 is the most it can record.
    if (st.fields.size() > 15) return Fail("a message has at most 15 fields");
    out = std::move(st);
    return true;
  }

  bool Framed(const Value& v, std::string& out) {
    std::string body, why;
    if (!Encode(v, body, why)) return Fail(why);
    out = Frame(body, Current().chunk);
    return true;
  }

  bool ServerStep(const std::string& rest, Step& step) {
    // Anything not starting with '<' is parsed as a message to send. This includes an empty rest,
    // which then fails with "message name expected".
    if (rest.empty() || rest[0] != '<') {
      step.kind = Step::Kind::Send;
      Value msg;
      return Message(rest, msg, false) && Framed(msg, step.bytes);
    }
    if (rest.back() != '>') return Fail("'>' expected at the end of the line");
    const std::string inner = Trim(std::string_view(rest).substr(1, rest.size() - 2));
    const auto words = Words(inner);
    const std::string keyword = words.empty() ? "" : words[0];
    auto noArgs = [&](Step::Kind kind) {
      if (words.size() != 1) return Fail("<" + keyword + "> takes no arguments");
      step.kind = kind;
      return true;
    };
    if (keyword == "DELAY") {
      step.kind = Step::Kind::Delay;
      if (words.size() != 2 || !ParseDuration(words[1], step.delay)) return Fail("usage: <DELAY 200ms> or <DELAY 2s>");
      return true;
    }
    if (keyword == "CLOSE") return noArgs(Step::Kind::Close);
    if (keyword == "HANG") return noArgs(Step::Kind::Hang);
    if (keyword == "EXIT") return noArgs(Step::Kind::Exit);
    if (keyword == "NOOP") return noArgs(Step::Kind::Noop);
    if (keyword == "RAW") {
      step.kind = Step::Kind::Raw;
      // substr(3) drops the "RAW" keyword and leaves the hex bytes.
      if (!ParseHex(std::string_view(inner).substr(3), step.bytes) || step.bytes.empty())
        return Fail("usage: <RAW hex-bytes>");
      return true;
    }
    if (keyword == "STREAM") {
      step.kind = Step::Kind::Stream;
      // substr(6) drops the "STREAM" keyword. What follows is the count, a list of field values,
      // and an optional summary map that defaults to {}.
      Parser p(std::string_view(inner).substr(6));
      Value count, record, summary = Map{};
      if (!p.ParseValue(count) || !count.Is<int64_t>() || count.As<int64_t>() < 0)
        return Fail("usage: <STREAM count [values...] {summary}>");
      if (!p.ParseValue(record) || !record.Is<List>()) return Fail("<STREAM> needs the record's values as a list");
      if (!p.AtEnd() && (!p.ParseValue(summary) || !summary.Is<Map>()))
        return Fail("<STREAM>'s summary must be a map");
      if (!p.AtEnd()) return Fail("unexpected text after the summary of <STREAM>");
      // Builds three framed messages: a RECORD whose single field is the list, a final SUCCESS
      // carrying the summary, and a SUCCESS with {"has_more": true}.
      step.count = count.As<int64_t>();
      return Framed(Struct{0x71, {record}}, step.bytes) && Framed(Struct{0x70, {summary}}, step.summary) &&
             Framed(Struct{0x70, {Map{{"has_more", true}}}}, step.hasMore);
    }
    return Fail("unknown server action <" + keyword + ">");
  }

  Script& script_;
  std::string& err_;
  int line_ = 0;
  bool sawConnection_ = false;
};

}  // namespace

// Lines are numbered from 1, and a '\r' before the newline is removed by Trim. The loop runs while
// pos is at most the size, so "a\nb\n" yields "a", "b" and an empty third line. Empty text yields
// one empty line.
bool ParseScript(std::string_view text, Script& out, std::string& err) {
  out = {};
  LineParser parser(out, err);
  int number = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (!parser.Line(++number, text.substr(pos, end - pos))) return false;
    pos = end + 1;
  }
  return parser.Finish();
}

}  // namespace vornfake
