/*
 * Table-driven tests of the path editor. The Set and Delete cases compare the whole output text,
 * so any change to bytes outside the edited member fails them. A further table checks that bad
 * input gives an error, and the last test checks path splitting against name escaping. SetString
 * is checked for string encoding and for refusing bytes that are not valid UTF-8.
 */
#include "platform/jsonpath/jsonpath.h"

#include <gtest/gtest.h>

using namespace platform::jsonpath;

TEST(JsonPath, Set) {
    struct Case {
        std::string name, in, path, value, want;
    };
    const Case cases[] = {
        {"replace keeps layout", "{\n  \"a\": 1,\n  \"b\": 2\n}", "a", "\"x\"", "{\n  \"a\": \"x\",\n  \"b\": 2\n}"},
        {"append laid out", "{\n  \"a\": 1\n}", "_schema_version", "1", "{\n  \"a\": 1,\n  \"_schema_version\": 1\n}"},
        {"append compact", "{\"a\":1}", "b", "true", "{\"a\":1,\"b\":true}"},
        {"append to empty object", "{}", "b", "true", "{\"b\":true}"},
        {"empty text is an object", "", "a.b", "1", "{\"a\":{\"b\":1}}"},
        {"nested existing", "{\"nimb\": {\"base-url\": \"u\", \"auth-url\": \"v\"}}", "nimb.auth-url", "\"w\"",
         "{\"nimb\": {\"base-url\": \"u\", \"auth-url\": \"w\"}}"},
        {"nested append", "{\"nimb\": {\"base-url\": \"u\"}}", "nimb.default-workspace", "\"o/p\"",
         "{\"nimb\": {\"base-url\": \"u\", \"default-workspace\": \"o/p\"}}"},
        {"missing objects created", "{\"x\":1}", "a.b.c", "2", "{\"x\":1,\"a\":{\"b\":{\"c\":2}}}"},
        {"escaped dot is one member", "{\n  \"flag\": {}\n}", "flag\\.mcp-server", "true",
         "{\n  \"flag\": {},\n  \"flag.mcp-server\": true\n}"},
        {"escaped dot replaces literal member", "{\"flag.mcp-server\":false,\"z\":0}", "flag\\.mcp-server", "true",
         "{\"flag.mcp-server\":true,\"z\":0}"},
        {"unicode member and value", "{\"caf\\u00e9\": 1, \"ü\": 2}", "café", "\"日本\"",
         "{\"caf\\u00e9\": \"日本\", \"ü\": 2}"},
        {"odd whitespace", " \t{ \"a\"\r\n :\t[1, {\"b\":2}] ,\"c\" : null }  \n", "c", "3",
         " \t{ \"a\"\r\n :\t[1, {\"b\":2}] ,\"c\" : 3 }  \n"},
        {"value with braces in strings", "{\"a\": \"}{\\\"\", \"b\": 1}", "b", "2", "{\"a\": \"}{\\\"\", \"b\": 2}"},
        {"duplicate: the last (the one readers see)", "{\"a\":1,\"a\":2}", "a", "3", "{\"a\":1,\"a\":3}"},
    };
    for (const auto& c : cases) {
        auto got = Set(c.in, c.path, c.value);
        // ASSERT stops at the first failing case and prints the case name with the error message.
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

TEST(JsonPath, SetStringEncodes) {
    auto got = SetString("{}", "k", "a\"b\n");
    ASSERT_TRUE(got.ok());
    // The quote and the newline in the value come out as the JSON escapes \" and \n.
    EXPECT_EQ(*got, "{\"k\":\"a\\\"b\\n\"}");
    // A lone 0xff byte is not valid UTF-8, so SetString has to fail rather than write it.
    EXPECT_FALSE(SetString("{}", "k", "\xff").ok());
}

TEST(JsonPath, Delete) {
    struct Case {
        std::string name, in, path, want;
    };
    // The first, middle, last and only positions check that the separators stay valid after the
    // member goes. Every member with the duplicated name is removed. A missing member, a missing
    // object on the way, or a string on the way leaves the text unchanged, and empty text stays
    // empty.
    const Case cases[] = {
        {"middle", "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}", "b", "{\n  \"a\": 1,\n  \"c\": 3\n}"},
        {"last", "{\n  \"a\": 1,\n  \"b\": 2\n}", "b", "{\n  \"a\": 1\n}"},
        {"first", "{\"a\":1,\"b\":2}", "a", "{\"b\":2}"},
        {"only", "{\"a\":{\"x\":1}}", "a", "{}"},
        {"nested", "{\"nimb\":{\"beta-enabled\":true,\"base-url\":\"u\"}}", "nimb.beta-enabled",
         "{\"nimb\":{\"base-url\":\"u\"}}"},
        {"escaped dot", "{\"flag.nimb-beta\":true,\"flag\":{\"nimb-beta\":1}}", "flag\\.nimb-beta",
         "{\"flag\":{\"nimb-beta\":1}}"},
        {"missing member", "{\n  \"a\": 1\n}", "b", "{\n  \"a\": 1\n}"},
        {"missing object on the way", "{\"a\": 1}", "nimb.beta-enabled", "{\"a\": 1}"},
        {"not an object on the way", "{\"nimb\": \"x\"}", "nimb.beta-enabled", "{\"nimb\": \"x\"}"},
        {"every duplicate", "{\"a\":1,\"b\":2,\"a\":3}", "a", "{\"b\":2}"},
        {"empty text", "", "a", ""},
    };
    for (const auto& c : cases) {
        auto got = Delete(c.in, c.path);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

TEST(JsonPath, Errors) {
    struct Case {
        std::string name, in, path, value;
        bool del;
    };
    // Set with a string or array on the way is an error, while Delete with a string on the way is
    // not (see the Delete table). The value must be whole JSON, and an empty path is refused.
    const Case cases[] = {
        {"cut short", "{\"a\": 1", "a", "2", false},
        {"cut short delete", "{\"a\": 1", "a", "", true},
        {"trailing garbage", "{\"a\": 1} x", "a", "2", false},
        {"array root", "[1,2]", "a", "2", false},
        {"array root delete", "[1,2]", "a", "", true},
        {"string on the way", "{\"nimb\": \"x\"}", "nimb.base-url", "\"u\"", false},
        {"array on the way", "{\"nimb\": []}", "nimb.base-url", "\"u\"", false},
        {"bad value", "{}", "a", "{", false},
        {"empty path", "{}", "", "1", false},
    };
    for (const auto& c : cases) {
        auto got = c.del ? Delete(c.in, c.path) : Set(c.in, c.path, c.value);
        EXPECT_FALSE(got.ok()) << c.name;
    }
    auto got = Set("{\"nimb\": 1}", "nimb.base-url", "1");
    ASSERT_FALSE(got.ok());
    // The exact message names the member that is not an object.
    EXPECT_EQ(got.error().Message(), "jsonpath: \"nimb\" is not an object");
}

TEST(JsonPath, SplitAndEscape) {
    EXPECT_EQ(SplitPath("a.b\\.c"), (std::vector<std::string>{"a", "b.c"}));
    // EscapeName followed by SplitPath must give back the single original name, with its dots and
    // backslashes intact.
    EXPECT_EQ(SplitPath(EscapeName("x.y\\z")), (std::vector<std::string>{"x.y\\z"}));
}
