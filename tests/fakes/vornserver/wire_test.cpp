#include "tests/fakes/vornserver/wire.h"

#include <gtest/gtest.h>

#include "tests/fakes/vornserver/script.h"

namespace vornfake {
namespace {

Value Parse(const std::string& text) {
  Parser p(text);
  Value v;
  EXPECT_TRUE(p.ParseValue(v)) << text << ": " << p.Error();
  EXPECT_TRUE(p.AtEnd()) << text;
  return v;
}

std::string EncodeHex(const std::string& text) {
  std::string out, err;
  EXPECT_TRUE(Encode(Parse(text), out, err)) << err;
  return Hex(out);
}

TEST(VornFakeWire, NotationEncodesToBrevane) {
  struct Case {
    std::string text;
    std::string hex;
  };
  const Case cases[] = {
      {"-16", "f0"},
      {"-17", "c8ef"},
      {"127", "7f"},
      {"128", "c90080"},
      {"-129", "c9ff7f"},
      {"32768", "ca00008000"},
      {"2147483648", "cb0000000080000000"},
      {"9223372036854775807", "cb7fffffffffffffff"},
      {"1.5", "c13ff8000000000000"},
      {"float(1)", "c13ff0000000000000"},
      {"null", "c0"},
      {"[true, false]", "92c3c2"},
      {R"("a\u00e9")", "8361c3a9"},
      {R"({"n": -1})", "a1816eff"},
      {"bytes(\"\")", "cc00"},
      {"bytes(\"00ff\")", "cc0200ff"},
      {"vector(\"float32\", [1.0])", "b256cc01c6cc043f800000"},
      {"vector(\"int8\", [])", "b256cc01c8cc00"},
      {R"(node(7, ["L"], {}, "4:x:7"))", "b44e0791814ca085343a783a37"},
      {"date(-1)", "b144ff"},
      {"struct(0x58, 7203, 1.0, 2.0)", "b358c91c23c13ff0000000000000c14000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeHex(c.text), c.hex) << c.text;
}

TEST(VornFakeWire, LongFormsAndRoundTrip) {
  struct Case {
    size_t size;
    std::string header;
  };
  for (const Case& c : {Case{15, "8f"}, Case{16, "d010"}, Case{256, "d10100"}, Case{65536, "d200010000"}}) {
    std::string out, err;
    ASSERT_TRUE(Encode(Value(std::string(c.size, 'a')), out, err));
    EXPECT_EQ(Hex(out.substr(0, c.header.size() / 2)), c.header) << c.size;
    size_t pos = 0;
    Value back;
    ASSERT_TRUE(Decode(out, pos, back, err)) << err;
    EXPECT_EQ(pos, out.size());
    EXPECT_EQ(back.As<std::string>().size(), c.size);
  }
  // What the server prints for a received message reads back as a pattern that matches it.
  const std::string text =
      R"([1, 2.5, "x", {"k": [null]}, bytes("01"), path([node(1, [], {}, "1")], [], []), vector("int16", [-2, 3])])";
  std::string out, err;
  ASSERT_TRUE(Encode(Parse(text), out, err)) << err;
  size_t pos = 0;
  Value back;
  ASSERT_TRUE(Decode(out, pos, back, err)) << err;
  EXPECT_EQ(Format(back), text);
  EXPECT_TRUE(Match(Parse(Format(back)), back));
}

TEST(VornFakeWire, DecodeRejectsMalformedInput) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"\xC4", "undefined marker 0xC4 at offset 0"},
      {"\x92\x01", "message ends inside a value at offset 2"},
      {"\xD0\x05" "ab", "message ends inside a value at offset 2"},
      {"\xA1\x01\x01", "map key is not a string at offset 1"},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    Value v;
    std::string err;
    EXPECT_FALSE(Decode(c.bytes, pos, v, err));
    EXPECT_EQ(err, c.error) << Hex(c.bytes);
  }
}

TEST(VornFakeWire, Matching) {
  struct Case {
    std::string pattern, got;
    bool match;
  };
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"*", "{\"a\": 1}", true},
      {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})", true},
      {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
      {R"({"a": 1, ...})", R"({"a": 1, "b": 2})", true},
      {R"({"a": *, ...})", R"({"b": 2})", false},
      {"[1, ...]", "[1, 2, 3]", true},
      {"[1, *]", "[1]", false},
      {"date(*)", "date(5)", true},
      {"date(*)", "localtime(5)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Match(Parse(c.pattern), Parse(c.got)), c.match) << c.pattern << " ~ " << c.got;
}

TEST(VornFakeWire, FrameSplitsLongBodies) {
  EXPECT_EQ(Hex(Frame(std::string("\xB0\x12", 2))), "0002b0120000");
  const std::string framed = Frame(std::string(70000, 'x'));
  EXPECT_EQ(framed.size(), 70000u + 2 + 2 + 2);
  EXPECT_EQ(Hex(framed.substr(0, 2)), "ffff");
  EXPECT_EQ(Hex(framed.substr(2 + 65535, 2)), "1171");
  EXPECT_EQ(Hex(Frame("abc", 2)), "0002616200016300" "00");
}

TEST(VornFakeScript, ErrorsNameTheLine) {
  struct Case {
    std::string script, error;
  };
  const Case cases[] = {
      {"C: RUN \"x\" {}\nS: SUCCES {}", "line 2: unknown message SUCCES"},
      {"S: RECORD [*]", "line 1: '*' only matches, it cannot be sent"},
      {"S: RECORD ...", "line 1: '*' and '...' only match"},
      {"C: HELLO {\n", "line 1: map key string expected at column 8"},
      {"S: <CLOSE>\nS: SUCCESS {}", "line 2: nothing can follow <HANG>, <CLOSE> or <EXIT> in a connection"},
      {"C: RESET\n!: VERSION 4.4", "line 2: VERSION must come before the connection's C: and S: lines"},
      {"!: MANIFEST 5.8-5.1", "line 1: bad offer '5.8-5.1'"},
      {"S: <DELAY 5m>", "line 1: usage: <DELAY 200ms> or <DELAY 2s>"},
      {"C: PULL_ALL {}", "line 1: PULL_ALL takes no fields"},
  };
  for (const auto& c : cases) {
    Script s;
    std::string err;
    EXPECT_FALSE(ParseScript(c.script, s, err)) << c.script;
    EXPECT_EQ(err, c.error);
  }
}

TEST(VornFakeScript, BlocksInheritHandshakeSettings) {
  Script s;
  std::string err;
  ASSERT_TRUE(ParseScript("!: VERSION 4.4\n!: CONNECTION\nC: RESET\n!: CONNECTION REPEAT 3\n!: CHUNK 8\n"
                          "S: <STREAM 3 [1] {\"type\": \"r\"}>\n!: CONNECTION\n!: MANIFEST 6.0 5.1/3 -> NONE\n",
                          s, err))
      << err;
  ASSERT_EQ(s.blocks.size(), 3u);
  EXPECT_EQ(s.blocks[0].handshake.version.major, 4);
  EXPECT_EQ(s.blocks[0].steps.size(), 1u);
  EXPECT_EQ(s.blocks[1].repeat, 3);
  EXPECT_EQ(s.blocks[1].handshake.version.minor, 4);
  EXPECT_EQ(Hex(s.blocks[1].steps[0].bytes), "0004b17191010000");
  EXPECT_EQ(s.blocks[2].chunk, 8u);
  ASSERT_EQ(s.blocks[2].handshake.offers.size(), 2u);
  EXPECT_EQ(s.blocks[2].handshake.offers[1].back, 3);
  EXPECT_TRUE(s.blocks[2].handshake.checkChoice);
  EXPECT_EQ(s.blocks[2].handshake.choice.major, 0);
}

}  // namespace
}  // namespace vornfake
