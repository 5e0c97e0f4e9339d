/*
 * Table-driven checks of parameter parsing: JSON decoding with its numeric edges and text
 * fallbacks, the split into key, modifier and value, the order and wording of usage errors, and
 * the JSON-list test that guards embed text.
 */
#include "vyrna-cli/query/params.h"

#include <gtest/gtest.h>

#include "common/clierr/clierr.h"

namespace vyrnacli::query {
namespace {

using vyrna::dbtype::List;
using vyrna::dbtype::Map;
using vyrna::dbtype::Value;

TEST(DecodeValue, Cases) {
    struct Case {
        const char* in;
        Value want;
    };
    // The cases straddle the signed 64-bit limit: 9223372036854775807 stays an integer, one more
    // becomes a float, and an exponent past the double range stays text.
    const Case cases[] = {
        {"5", Value(int64_t{5})},
        {" -12 ", Value(int64_t{-12})},
        {"9223372036854775807", Value(int64_t{9223372036854775807})},
        {"-9223372036854775808", Value(std::numeric_limits<int64_t>::min())},
        {"9223372036854775808", Value(9223372036854775808.0)},
        {"1e400000000000000000000", Value("1e400000000000000000000")},
        {"5.0", Value(5.0)},
        {"1e2", Value(100.0)},
        {"2.5", Value(2.5)},
        {"Alice", Value("Alice")},
        {"true", Value(true)},
        {"false", Value(false)},
        {"null", Value()},
        {"", Value("")},
        {"\"quoted\"", Value("quoted")},
        {"5 6", Value("5 6")},
        {"007", Value("007")},
        {"10ms", Value("10ms")},
        {R"({"xs":[1,2.5],"s":"t"})", Value(Map{{"s", "t"}, {"xs", List{int64_t{1}, 2.5}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Value got = decodeValue(c.in);
        // The variant index is checked as well, so 5.0 must decode as a float and 5 as an integer,
        // not merely to equal values.
        EXPECT_EQ(got.variant().index(), c.want.variant().index());
        EXPECT_EQ(got, c.want);
    }
}

TEST(DecodeValue, DeepNestingStaysText) {
    // 100000 nested opening brackets go far past the converter's depth limit, so the input must
    // come back unchanged as text.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    EXPECT_EQ(decodeValue(deep), Value(deep));
}

TEST(ParseParams, Values) {
    // Eight inputs give six names: n is given twice and keeps 6, and v goes to Embeds only.
    auto r = parseParams({"n=5", "name=Alice", "flag=true", "empty=", "a=b=c", "n=6", "f=1.5", "v:embed=some text"});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const Map& m = r->Values;
    EXPECT_EQ(m.size(), 6u);
    EXPECT_EQ(*m.Get("n"), Value(int64_t{6}));
    EXPECT_EQ(*m.Get("name"), Value("Alice"));
    EXPECT_EQ(*m.Get("flag"), Value(true));
    EXPECT_EQ(*m.Get("empty"), Value(""));
    EXPECT_EQ(*m.Get("a"), Value("b=c"));
    EXPECT_TRUE(m.Get("f")->Is<double>());
    EXPECT_FALSE(m.Contains("v"));
    EXPECT_EQ(r->Embeds, (std::vector<EmbedJob>{{"v", "some text"}}));
}

TEST(ParseParams, EmbedText) {
    // Embed text is taken verbatim: it is not parsed as JSON, its blanks are kept, and any ":" or
    // "=" after the first "=" is kept.
    auto r = parseParams({"v:embed=[not json", "w:embed= keep blanks ", "x:embed=a:b=c"});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(r->Values.empty());
    EXPECT_EQ(r->Embeds,
              (std::vector<EmbedJob>{{"v", "[not json"}, {"w", " keep blanks "}, {"x", "a:b=c"}}));
    // No arguments still yield an empty, usable Values map.
    auto none = parseParams({});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->Values.empty());
}

TEST(ParseParams, Errors) {
    struct Case {
        std::vector<std::string> in;
        std::string message;
    };
    // Every message quotes the raw argument. The key is split at its first ":", so "a:embed:x" has
    // the modifier "embed:x".
    const Case cases[] = {
        {{"novalue"}, R"(invalid --param "novalue": expected key=value)"},
        {{"=5"}, R"(invalid --param "=5": empty key)"},
        {{":embed=x"}, R"(invalid --param ":embed=x": empty key)"},
        {{"a:=x"}, R"(invalid --param "a:=x": unknown modifier "")"},
        {{"a:Embed=x"}, R"(invalid --param "a:Embed=x": unknown modifier "Embed")"},
        {{"a:embed:x=y"}, R"(invalid --param "a:embed:x=y": unknown modifier "embed:x")"},
        {{"v:embed=[1,2]"}, R"(--param "v:embed=[1,2]": :embed expects text, got JSON array)"},
        {{"v:embed= [0.1, 0.2]\n"}, R"(--param "v:embed= [0.1, 0.2]\n": :embed expects text, got JSON array)"},
        // The first bad value ends the parse.
        {{"ok=1", "bad", "=x"}, R"(invalid --param "bad": expected key=value)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = parseParams(c.in);
        ASSERT_FALSE(r.ok());
        auto* ce = common::clierr::AsCLIError(r.error());
        ASSERT_NE(ce, nullptr);
        // Usage errors carry exit code 2.
        EXPECT_EQ(ce->Code, 2);
        EXPECT_EQ(ce->Message, c.message);
    }
}

TEST(SplitKeyModifier, Cases) {
    auto a = splitKeyModifier("v:embed:x");
    EXPECT_EQ(a.Name, "v");
    EXPECT_EQ(a.Modifier, "embed:x");
    EXPECT_TRUE(a.HasModifier);
    auto b = splitKeyModifier("plain");
    EXPECT_EQ(b.Name, "plain");
    EXPECT_FALSE(b.HasModifier);
}

TEST(LooksLikeJSONArray, Cases) {
    EXPECT_TRUE(looksLikeJSONArray(" [1, 2] "));
    EXPECT_TRUE(looksLikeJSONArray("[]"));
    // An opening bracket alone is not enough: the whole trimmed text must be valid JSON.
    EXPECT_FALSE(looksLikeJSONArray("[1,"));
    EXPECT_FALSE(looksLikeJSONArray("{\"a\":1}"));
    // Only a leading bracket counts, so a list later in the text does not.
    EXPECT_FALSE(looksLikeJSONArray("text [1]"));
    EXPECT_FALSE(looksLikeJSONArray(""));
}

}  // namespace
}  // namespace vyrnacli::query
