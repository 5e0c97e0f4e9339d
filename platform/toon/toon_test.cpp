/*
 * Encodes parsed JSON values and compares the exact text, covering quoting, keys, numbers, key
 * order, every array form, list items whose first field is nested, non-finite numbers and the
 * depth limit.
 */
#include "platform/toon/toon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

using platform::json::Ordered;
using platform::json::Value;

namespace {

// One conformance case: a name for failure messages, the input JSON and the exact TOON text
// expected.
struct Case {
    const char* name;
    // Parsed as a Value, so the input's key order does not matter.
    const char* json;
    const char* want;
};

// Cases from the format's published conformance fixtures, with our "#" length marker and sorted keys.
const Case kCases[] = {
    // Primitives and the quoting of texts.
    {"safe text", R"("Ada_99")", "Ada_99"},
    {"empty text", R"("")", R"("")"},
    {"literal look-alikes", R"(["true","false","null","42","-3.14","1e-6","05","1E+9"])",
     R"([#8]: "true","false","null","42","-3.14","1e-6","05","1E+9")"},
    {"not numeric", R"(["1.","1e","0x1f","1.5.2"])", "[#4]: 1.,1e,0x1f,1.5.2"},
    {"escapes", R"("a\nb\tc\rd\\e\"f")", R"("a\nb\tc\rd\\e\"f")"},
    {"structural characters", R"(["[3]: x,y","{key}","a:b","a,b"])", R"([#4]: "[3]: x,y","{key}","a:b","a,b")"},
    {"hyphens", R"({"a":"-","b":"- item","c":"-x","d":"x-y"})", "a: \"-\"\nb: \"- item\"\nc: \"-x\"\nd: x-y"},
    {"padding", R"({"a":" padded ","b":"  ","c":"in side"})", "a: \" padded \"\nb: \"  \"\nc: in side"},
    {"unicode bare", R"(["café","你好","hello 👋 world"])", "[#3]: café,你好,hello 👋 world"},
    {"no-break space trims", "\"\\u00a0x\"", "\"\xC2\xA0x\""},
    {"keys", R"({"":1,"-lead":2,"123":3,"a,b":4,"full name":5,"order:id":6,"x.y_z9":7})",
     "\"\": 1\n\"-lead\": 2\n\"123\": 3\n\"a,b\": 4\n\"full name\": 5\n\"order:id\": 6\nx.y_z9: 7"},
    {"escaped key", R"({"line\nbreak":1})", R"("line\nbreak": 1)"},
    // Numbers: plain decimal, -0 as 0, integers exact.
    {"numbers", R"([0,-0,-0.0,3.14,-7,1e6,1e-6,1e20,1e21,1e23,0.3333333333333333,1.5000,-2.5e-3,123.456])",
     "[#14]: 0,0,0,3.14,-7,1000000,0.000001,100000000000000000000,1000000000000000000000,"
     "100000000000000000000000,0.3333333333333333,1.5,-0.0025,123.456"},
    {"large integers", R"([9007199254740993,-9223372036854775808,18446744073709551615])",
     "[#3]: 9007199254740993,-9223372036854775808,18446744073709551615"},
    // Objects.
    {"keys sorted by bytes", R"({"b":1,"a":true,"B":null})", "B: null\na: true\nb: 1"},
    {"nested", R"({"a":{"b":{"c":"deep"}}})", "a:\n  b:\n    c: deep"},
    {"empty nested object", R"({"user":{}})", "user:"},
    {"empty root object", "{}", ""},
    // Arrays of primitives, empty arrays.
    {"inline", R"({"data":["x","y",true,10,null]})", "data[#5]: x,y,true,10,null"},
    {"empty strings in array", R"({"items":["a","","b"]})", R"(items[#3]: a,"",b)"},
    {"empty arrays", R"({"items":[],"root":{"x":[]}})", "items[#0]:\nroot:\n  x[#0]:"},
    {"root arrays", R"([[],["x"]])", "[#2]:\n  - [#0]:\n  - [#1]: x"},
    {"empty root array", "[]", "[#0]:"},
    // Tabular arrays of uniform flat objects.
    {"tabular", R"({"items":[{"price":9.99,"qty":2,"sku":"A1"},{"qty":1,"sku":"B,2","price":14.5}]})",
     "items[#2]{price,qty,sku}:\n  9.99,2,A1\n  14.5,1,\"B,2\""},
    {"tabular nulls and quoted fields", R"([{"full name":"Ada","id":1},{"full name":null,"id":2}])",
     "[#2]{\"full name\",id}:\n  Ada,1\n  null,2"},
    // Lists of mixed or non-uniform items.
    {"different fields", R"({"items":[{"id":1},{"extra":true,"id":2}]})",
     "items[#2]:\n  - id: 1\n  - extra: true\n    id: 2"},
    {"mixed items", R"({"items":[1,{"a":1},"text",[1,2],{}]})",
     "items[#5]:\n  - 1\n  - a: 1\n  - text\n  - [#2]: 1,2\n  -"},
    {"nested column", R"({"items":[{"data":"s","id":1},{"data":{"nested":true},"id":2}]})",
     "items[#2]:\n  - data: s\n    id: 1\n  - data:\n      nested: true\n    id: 2"},
    {"first field array", R"({"items":[{"a":[1,2],"b":"x"}]})", "items[#1]:\n  - a[#2]: 1,2\n    b: x"},
    {"first field tabular", R"({"items":[{"a":[{"id":1},{"id":2}],"note":"x"}]})",
     "items[#1]:\n  - a[#2]{id}:\n    1\n    2\n    note: x"},
    {"first field list", R"({"items":[{"a":[{"id":1,"n":"A"},{"id":2}],"s":"on"}]})",
     "items[#1]:\n  - a[#2]:\n    - id: 1\n      n: A\n    - id: 2\n    s: on"},
    {"first field empty object", R"([{"a":{},"b":1}])", "[#1]:\n  - a:\n    b: 1"},
    // Nested arrays.
    {"arrays of arrays", R"({"pairs":[["a","b"],["c,d","e:f","true"],[]]})",
     "pairs[#3]:\n  - [#2]: a,b\n  - [#3]: \"c,d\",\"e:f\",\"true\"\n  - [#0]:"},
    {"matrix in list item", R"({"items":[{"matrix":[[1,2],[3,4]],"name":"grid"}]})",
     "items[#1]:\n  - matrix[#2]:\n    - [#2]: 1,2\n    - [#2]: 3,4\n    name: grid"},
    // Deeper than the reference encoder goes: an array of arrays of objects loses nothing.
    {"array of arrays of objects", R"([[{"a":1},{"a":2}],[[3]]])",
     "[#2]:\n  - [#2]{a}:\n    1\n    2\n  - [#1]:\n    - [#1]: 3"},
};

// Each case parses, encodes and compares its text; among the expectations, "05" is quoted as
// numeric-looking, "1." stays bare, and a first field holding an object nests two levels under its
// hyphen.
TEST(Toon, PublishedCases) {
    for (const auto& c : kCases) {
        auto v = Value::parse(c.json);
        auto got = platform::toon::Encode(v);
        // ASSERT inside the loop ends the whole test at the first case that fails to encode.
        ASSERT_TRUE(got.ok()) << c.name;
        // The whole string is compared, so a stray trailing newline or wrong indentation also
        // fails.
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

TEST(Toon, OrderedKeepsInsertionOrderAndNonFiniteIsNull) {
    Ordered o;
    // Ordered keeps z ahead of a, unlike Value; NaN and infinity are not finite, so both come out
    // as null.
    o["z"] = std::nan("");
    o["a"] = INFINITY;
    // Non-finite numbers are not an error, so the Result is read directly.
    EXPECT_EQ(*platform::toon::Encode(o), "z: null\na: null");
    // The smallest positive subnormal double comes out in plain decimal with no exponent: a point,
    // 323 zeros, then 5.
    EXPECT_EQ(*platform::toon::Encode(Value(5e-324)), "0." + std::string(323, '0') + "5");
    // The most negative finite double gives its 17 significant digits followed by 292 zeros, 309
    // digits in all.
    EXPECT_EQ(*platform::toon::Encode(Value(-1.7976931348623157e308)), "-17976931348623157" + std::string(292, '0'));
}

TEST(Toon, TooDeepIsAnError) {
    // 1005 nested arrays put the innermost at depth 1004, past the limit of 1000, because each
    // level of list item adds one.
    const int n = platform::toon::kMaxDepth + 5;
    Value v = Value::parse(std::string(n, '[') + std::string(n, ']'));
    EXPECT_FALSE(platform::toon::Encode(v).ok());
}

}  // namespace
