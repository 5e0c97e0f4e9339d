// Map decoding: key order, repeated keys and the remembered key orders of earlier maps; texts of
// every short length.
#include "driver/internal/vorn/hydrator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/internal/brevane/brevane.h"

namespace vyrna::internal::vorn {
namespace {

using dbtype::Value;

// A map as it arrives: keys in this order, each with an integer, or a nested map.
struct WireMap {
    std::vector<std::string> keys;
    std::vector<WireMap> nested;  // when set, key i holds nested[i]
};

void pack(brevane::Packer& p, const WireMap& m, int64_t& next) {
    p.MapHeader(m.keys.size());
    for (size_t i = 0; i < m.keys.size(); i++) {
        p.String(m.keys[i]);
        if (i < m.nested.size())
            pack(p, m.nested[i], next);
        else
            p.Int64(next++);
    }
}

// What the map must decode to: sorted keys, the later of repeated keys kept.
Value expected(const WireMap& m, int64_t& next) {
    std::vector<dbtype::Map::Entry> e;
    for (size_t i = 0; i < m.keys.size(); i++) {
        if (i < m.nested.size())
            e.emplace_back(m.keys[i], expected(m.nested[i], next));
        else
            e.emplace_back(m.keys[i], Value(next++));
    }
    return dbtype::Map::FromEntries(std::move(e));
}

std::vector<std::string> reversedKeys(int n) {
    std::vector<std::string> k;
    for (int i = n; i > 0; i--) k.push_back("k" + std::to_string(1000 + i));
    return k;
}

// One decoder reads every map of a case in turn, as a connection reads the rows of a result.
TEST(HydratorMapOrder, SequencesOfMaps) {
    struct Case {
        const char* name;
        std::vector<WireMap> maps;
    } cases[] = {
        {"sorted", {{{"a", "b", "c"}}, {{"a", "b", "c"}}}},
        {"same unsorted keys again", {{{"b", "a", "c"}}, {{"b", "a", "c"}}, {{"b", "a", "c"}}}},
        {"same first key, others differ", {{{"b", "a", "c"}}, {{"b", "x", "a"}}, {{"b", "a", "c"}}}},
        {"differs at the last key", {{{"n", "m", "z"}}, {{"n", "m", "a"}}}},
        {"repeated key after a remembered start", {{{"b", "a", "c"}}, {{"b", "a", "a"}}, {{"b", "c", "b"}}}},
        {"repeated keys only", {{{"x", "x"}}, {{"x", "x"}}}},
        {"empty keys and prefixes", {{{"ab", "", "a"}}, {{"ab", "", "a"}}}},
        {"nested map of the same keys",
         {{{"b", "a"}, {WireMap{{"b", "a"}, {WireMap{{"b", "a"}}}}}}, {{"b", "a"}, {WireMap{{"b", "a"}}}}}},
        {"nested map of other keys", {{{"y", "x"}, {WireMap{{"q", "p", "r"}}}}, {{"y", "x"}, {WireMap{{"q", "p"}}}}}},
        {"many keys in reverse", {{reversedKeys(100)}, {reversedKeys(100)}}},
        {"more keys than are remembered", {{reversedKeys(40)}, {reversedKeys(40)}}},
    };
    for (const auto& c : cases) {
        Hydrator h;
        int64_t packed = 0, want = 0;
        for (size_t i = 0; i < c.maps.size(); i++) {
            std::vector<uint8_t> buf;
            brevane::Packer p;
            p.Begin(&buf);
            pack(p, c.maps[i], packed);
            ASSERT_FALSE(p.End());
            h.unpacker.Reset(buf);
            Value got = h.nextValue();
            ASSERT_FALSE(h.failed()) << c.name << " map " << i;
            EXPECT_EQ(h.unpacker.Remaining(), 0u) << c.name << " map " << i;
            Value w = expected(c.maps[i], want);
            EXPECT_EQ(got, w) << c.name << " map " << i;
            std::vector<std::string> keys;
            for (const auto& [k, v] : *got.Get<dbtype::Map>()) keys.push_back(k);
            EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << c.name << " map " << i;
        }
    }
}

// A map cut short, or with a key that is not a string, fails without harm to the maps after it.
TEST(HydratorMapOrder, BrokenMapsAfterARememberedOrder) {
    struct Case {
        const char* name;
        std::vector<uint8_t> broken;
    } cases[] = {
        // {"b": 1, "a": <cut>
        {"cut after a key", {0xA3, 0x81, 'b', 0x01, 0x81, 'a'}},
        // {"b": 1, 7: 2, ...}
        {"integer key", {0xA3, 0x81, 'b', 0x01, 0x07, 0x02}},
        // {"b": 1, "a": 2, "c": <list of 3, one given>
        {"cut inside the last value", {0xA3, 0x81, 'b', 0x01, 0x81, 'a', 0x02, 0x81, 'c', 0x93, 0x01}},
    };
    const std::vector<uint8_t> good = {0xA3, 0x81, 'b', 0x01, 0x81, 'a', 0x02, 0x81, 'c', 0x03};
    const Value want(dbtype::Map{{"a", 2}, {"b", 1}, {"c", 3}});
    for (const auto& c : cases) {
        Hydrator h;
        h.unpacker.Reset(good);
        ASSERT_EQ(h.nextValue(), want) << c.name;
        h.unpacker.Reset(c.broken);
        (void)h.nextValue();
        EXPECT_TRUE(h.failed()) << c.name;
        h.err = nullptr;
        h.unpacker.Reset(good);
        EXPECT_EQ(h.nextValue(), want) << c.name;
        EXPECT_FALSE(h.failed()) << c.name;
    }
}


// Texts of each length around the sizes a string keeps inline, as values, keys (twice, so the
// second map reads with the remembered order), list items and node labels.
TEST(HydratorText, EveryShortLength) {
    Hydrator h;
    for (size_t n = 0; n <= 40; n++) {
        std::string t;
        for (size_t i = 0; i < n; i++) t.push_back(static_cast<char>('a' + (i * 7 + n) % 26));
        std::vector<uint8_t> buf;
        brevane::Packer p;
        p.Begin(&buf);
        for (int round = 0; round < 2; round++) {
            p.MapHeader(3);
            p.String("z");
            p.String(t);
            p.String(t);
            p.ArrayHeader(2);
            p.String(t);
            p.String("");
            p.String("y");
            p.StructHeader('N', 4);
            p.Int64(1);
            p.ArrayHeader(1);
            p.String(t);
            p.MapHeader(0);
            p.String(t);
        }
        ASSERT_FALSE(p.End());
        h.unpacker.Reset(buf);
        for (int round = 0; round < 2; round++) {
            Value got = h.nextValue();
            ASSERT_FALSE(h.failed()) << n;
            const auto& m = *got.Get<dbtype::Map>();
            ASSERT_EQ(m.size(), 3u) << n;
            EXPECT_EQ(*m.Get("z"), Value(t)) << n;
            EXPECT_EQ(*m.Get(t), Value(dbtype::List{t, ""})) << n;
            const auto* node = m.Get("y")->Get<dbtype::Node>();
            ASSERT_NE(node, nullptr) << n;
            EXPECT_EQ(node->Labels, std::vector<std::string>{t}) << n;
            EXPECT_EQ(node->ElementId, t) << n;
        }
        EXPECT_EQ(h.unpacker.Remaining(), 0u) << n;
    }
}

// Setting a text replaces whatever the string held, whether it kept its text inline or not.
TEST(HydratorText, SetReplacesAnyFormerText) {
    struct Before {
        const char* name;
        std::string text;
        size_t capacity;
    } befores[] = {{"empty", "", 0}, {"short", "abc", 0}, {"long", std::string(40, 'q'), 0},
                   {"empty with room", "", 100}};
    for (const auto& b : befores) {
        for (size_t n : {0, 1, 7, 8, 15, 16, 40}) {
            std::string v(n, 'v'), s = b.text;
            s.reserve(b.capacity);
            Hydrator::setText(s, v);
            EXPECT_EQ(s, v) << b.name << ", length " << n;
        }
    }
}


// Counts far beyond what the message holds fail at its end, making room only for what it holds.
TEST(HydratorText, HugeCountsInShortMessagesFail) {
    struct Case {
        const char* name;
        std::vector<uint8_t> msg;
    } cases[] = {
        {"list", {0xD6, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02}},
        {"map", {0xDA, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 'a', 0x01}},
        {"lists in lists", {0xD6, 0xFF, 0xFF, 0xFF, 0xFF, 0xD6, 0xFF, 0xFF, 0xFF, 0xFF, 0xD6, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"node labels", {0xB4, 'N', 0x01, 0xD6, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 'L'}},
        {"text", {0xD2, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
    };
    for (const auto& c : cases) {
        Hydrator h;
        h.unpacker.Reset(c.msg);
        (void)h.nextValue();
        EXPECT_TRUE(h.failed()) << c.name;
    }
}

}  // namespace
}  // namespace vyrna::internal::vorn
