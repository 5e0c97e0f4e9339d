/*
 * Checks the JSON writer and parser against exact expected text. The tests cover string escaping,
 * number forms, key order for generic and ordered values, indentation, agreement between
 * member-by-member writing, streaming to a sink and whole-value marshalling, and parse errors
 * including the depth limit.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <nlohmann/json.hpp>

using namespace platform::json;

namespace {

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
        {"h\xC3\xA9llo \xE4\xB8\xAD \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
    };
    for (const auto& c : cases) {
        std::string out;
        AppendQuoted(out, c.in);
        EXPECT_EQ(out, c.want) << c.in;
    }
}

TEST(JsonWriter, Numbers) {
    struct Case {
        double in;
        std::string want;
    };
    const Case cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {2, "2"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {1.5e-10, "1.5e-10"},
        {123456789, "123456789"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {-1.25e300, "-1.25e+300"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.in;

    Value v = {{"i", -42}, {"u", std::numeric_limits<uint64_t>::max()}, {"f", 2.0}};
    // Keys come out sorted. The uint64 maximum is written as an unsigned integer, and 2.0 is
    // written as 2.
    EXPECT_EQ(Marshal(v), R"({"f":2,"i":-42,"u":18446744073709551615})");
}

TEST(JsonWriter, PlainFloatsHaveNoExponent) {
    struct Case {
        double in;
        std::string want;
    };
    const Case cases[] = {
        {2, "2"}, {0.5, "0.5"}, {-0.0, "-0"}, {1e21, "1000000000000000000000"}, {1e23, "100000000000000000000000"},
        {1.5e-7, "0.00000015"}, {-123.456, "-123.456"}, {NAN, "NaN"}, {-INFINITY, "-Inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatFloatPlain(c.in), c.want) << c.in;
    // The unit "  " replaces the tab at each level, so the inner 1 sits under two units.
    EXPECT_EQ(MarshalIndent(Value::array({"a", Value::array({1})}), "  "), "[\n  \"a\",\n  [\n    1\n  ]\n]");
}

TEST(JsonWriter, NonFiniteFloatsBecomeStrings) {
    Value v = Value::array({std::nan(""), INFINITY, -INFINITY});
    EXPECT_EQ(Marshal(v), R"(["NaN","Infinity","-Infinity"])");
}

TEST(JsonWriter, KeyOrderGenericSortedRecordsDeclared) {
    // Byte order: upper case before lower case, and a non-ASCII key after both.
    Value g = Value::parse(R"({"b":1,"a":{"z":1,"B":2},"\u00e9":3,"A":4})");
    // Sorting is by raw bytes, so "A" comes before "a", and the two-byte UTF-8 key comes last.
    EXPECT_EQ(Marshal(g), "{\"A\":4,\"a\":{\"B\":2,\"z\":1},\"b\":1,\"\xC3\xA9\":3}");
    Ordered rec;
    rec["zeta"] = 1;
    rec["alpha"] = 2;
    EXPECT_EQ(Marshal(rec), R"({"zeta":1,"alpha":2})");
}

TEST(JsonWriter, IndentWithTabs) {
    Ordered rec;
    rec["name"] = "n";
    rec["list"] = Ordered::array({1, Ordered::object({{"k", true}})});
    rec["empty"] = Ordered::object();
    rec["none"] = Ordered::array();
    rec["nil"] = nullptr;
    EXPECT_EQ(MarshalIndent(rec),
              "{\n\t\"name\": \"n\",\n\t\"list\": [\n\t\t1,\n\t\t{\n\t\t\t\"k\": true\n\t\t}\n\t],\n"
              "\t\"empty\": {},\n\t\"none\": [],\n\t\"nil\": null\n}");
    EXPECT_EQ(Marshal(rec), R"({"name":"n","list":[1,{"k":true}],"empty":{},"none":[],"nil":null})");
}

TEST(JsonWriter, StreamingRecordMatchesValue) {
    std::string out;
    Writer w(out, true);
    w.BeginArray();
    for (int i = 0; i < 2; ++i) {
        w.BeginObject();
        w.Field("id", i);
        w.Field("ok", i == 1);
        w.Key("tags");
        w.Write(Value::array({"x"}));
        w.EndObject();
    }
    w.EndArray();
    // Writing members one by one must give the same text as marshalling the equal ordered value.
    EXPECT_EQ(out, MarshalIndent(Ordered::parse(R"([{"id":0,"ok":false,"tags":["x"]},{"id":1,"ok":true,"tags":["x"]}])")));
}

TEST(JsonWriter, StreamedToSinkMatchesWhole) {
    Value big = Value::array();
    for (int i = 0; i < 20000; ++i) big.push_back({{"i", i}, {"s", "text <" + std::to_string(i) + ">"}});
    std::ostringstream sink;
    Writer w(sink, true);
    w.Write(big);
    w.Flush();
    EXPECT_EQ(sink.str(), MarshalIndent(big));
    // Over 200,000 bytes means several 64 KiB flushes happened before the final Flush.
    EXPECT_GT(sink.str().size(), 200000u);
}

TEST(JsonParse, ErrorsAreValues) {
    auto ok = Parse(R"({"a":[1,2.5]})");
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE((*ok)["a"][0].is_number_integer());
    EXPECT_FALSE(Parse("{").ok());
    EXPECT_FALSE(Parse("").ok());
    // 10,001 levels exceed kMaxParseDepth, and exactly 10,000 are still accepted.
    EXPECT_FALSE(Parse(std::string(10001, '[') + std::string(10001, ']')).ok());
    EXPECT_TRUE(Parse(std::string(10000, '[') + std::string(10000, ']')).ok());
    // Brackets and an escaped backslash inside a string do not count toward depth.
    EXPECT_TRUE(Parse(R"(["[[[\"\\"])").ok());
}

}  // namespace
