/*
 * Unit tests for the value types. They check the text forms of durations, points, temporal values,
 * vectors and placeholders, Map ordering and replacement, and the lifetime handling of Value
 * across every kind. A few small checks of record lookup by key and of the string collection
 * helpers sit alongside. Temporal cases build TimeValue through its factories. The lifetime tests
 * rely on everyKind producing one value per Kind in enum order.
 */
#include "driver/dbtype/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver/db/record.h"
#include "driver/internal/collections/collections.h"

namespace vyrna::dbtype {
namespace {

// Each case gives the four Duration fields and the expected ISO 8601-style text.
TEST(DurationText, Cases) {
    struct Case {
        int64_t months, days, seconds, nanos;
        const char* want;
    } cases[] = {
        {14, 0, 0, 0, "P1Y2M"},
        {-14, 0, 0, 0, "P-1Y-2M"},
        {0, 0, 0, 0, "PT0S"},
        {0, 1, 61, 0, "P1DT1M1S"},
        {0, 0, 25 * 3600 + 61, 0, "PT25H1M1S"},
        {0, 0, 1, 500000000, "PT1.5S"},
        {0, 0, -1, 0, "PT-1S"},
        {0, 0, 0, -500000000, "PT-0.5S"},
        {0, 0, -1, 500000000, "PT-0.5S"},
        {0, 0, 1, -500000000, "PT0.5S"},
        {0, 0, -5, 500000000, "PT-4.5S"},
        {0, 0, 61, -2000000000, "PT59S"},
        {0, 0, 60, 0, "PT1M"},
        {0, 0, 1, -1000000000, "PT"},
        {0, 40, 0, 0, "P40D"},
        {0, 0, -61, 0, "PT-1M-1S"},
        {0, 0, INT64_MIN, INT64_MIN, "PT-2562047790577263H-17M-24.854775808S"},
    };
    // Seconds and nanoseconds are expected to combine before formatting. With -1 s and +0.5e9 ns
    // the text is PT-0.5S, and with 61 s and -2e9 ns it is PT59S. The case 1 s with -1e9 ns
    // expects "PT", whereas all-zero fields expect "PT0S". The INT64_MIN case expects the sum to
    // be formed without wrapping.
    for (const auto& c : cases) {
        Duration d{c.months, c.days, c.seconds, c.nanos};
        EXPECT_EQ(d.String(), c.want) << c.months << " " << c.days << " " << c.seconds << " " << c.nanos;
    }
}

TEST(PointText, Cases) {
    EXPECT_EQ((Point2D{1.5, -2, 7203}).String(), "Point{SpatialRefId=7203, X=1.500000, Y=-2.000000}");
    EXPECT_EQ((Point3D{1, 2, 3, 9157}).String(), "Point{SpatialRefId=9157, X=1.000000, Y=2.000000, Z=3.000000}");
}

TEST(TemporalText, Cases) {
    // 10 h 15 min 30 s = 36930 clock seconds.
    const int64_t t = 10 * 3600 + 15 * 60 + 30;
    auto withOffset = [&](int64_t nanos, int64_t off) {
        auto tv = TimeValue::FromWallOffset(t, nanos, off);
        EXPECT_TRUE(tv.ok());
        return Time{*tv}.String();
    };
    // 5400 s is +01:30. A zero offset prints as Z, and trailing zeros of the fraction are dropped,
    // so 250000000 ns becomes .25.
    EXPECT_EQ(withOffset(250000000, 5400), "10:15:30.25+01:30");
    EXPECT_EQ(withOffset(250000000, 0), "10:15:30.25Z");
    EXPECT_EQ(withOffset(0, 0), "10:15:30Z");
    EXPECT_EQ(withOffset(0, -3600), "10:15:30-01:00");

    // One day before the epoch as UTC clock time.
    auto d = TimeValue::FromWall(-86400, 0, Zone::Utc());
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(Date{*d}.String(), "1969-12-31");
    // 3723 s is 01:02:03 and 1000 ns is one microsecond, so the fraction prints as .000001. The
    // same value read as LocalTime prints only its time of day.
    auto ldt = TimeValue::FromWall(951782400 + 3723, 1000, Zone::Local());  // 2000-02-29T01:02:03
    ASSERT_TRUE(ldt.ok());
    EXPECT_EQ(LocalDateTime{*ldt}.String(), "2000-02-29T01:02:03.000001");
    EXPECT_EQ(LocalTime{*ldt}.String(), "01:02:03.000001");
}

TEST(TimeValue, CarriesAndChecksRange) {
    // -1 ns borrows one second, giving wall -1 and nanos 999999999.
    auto t = TimeValue::FromInstant(0, -1, Zone::Utc());
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->wall, -1);
    EXPECT_EQ(t->nanos, 999999999);
    // Each of these overflows int64 once the nanosecond carry or the offset is applied, so each
    // must fail rather than wrap.
    EXPECT_FALSE(TimeValue::FromInstant(INT64_MAX, 1000000000, Zone::Utc()).ok());
    EXPECT_FALSE(TimeValue::FromInstantOffset(INT64_MAX, 0, 3600).ok());
    EXPECT_FALSE(TimeValue::FromInstantOffset(0, 0, INT64_MIN).ok());
    auto z = Zone::Load("Europe/Paris");
    ASSERT_TRUE(z.ok()) << z.error().Message();
    EXPECT_EQ(z->Name(), "Europe/Paris");
    auto p = TimeValue::FromInstant(0, 0, *z);
    ASSERT_TRUE(p.ok());
    // The test expects Paris to be one hour east of UTC at the epoch.
    EXPECT_EQ(p->offset, 3600);
    // The test expects this far instant to fail in a named zone.
    EXPECT_FALSE(TimeValue::FromInstant(INT64_MAX / 2, 0, *z).ok());
    EXPECT_FALSE(Zone::Load("Nowhere/Atlantis").ok());
    // Far-away dates still give calendar fields without overflow.
    TimeValue far{INT64_MIN, 0, 0, Zone::Utc()};
    // INT64_MIN clock seconds must still give calendar fields, with a year far below -1e9.
    EXPECT_LT(far.Fields().year, -1000000000);
}

TEST(VectorText, Cases) {
    EXPECT_EQ((VectorFloat64{{1, 2.5}}).String(), "vector([1.0, 2.5], 2, FLOAT NOT NULL)");
    EXPECT_EQ((VectorInt8{}).String(), "vector([], 0, INTEGER8 NOT NULL)");
    EXPECT_EQ((VectorInt64{{-3, 7}}).String(), "vector([-3, 7], 2, INTEGER NOT NULL)");
    // Infinity and NaN print as words. 0.1f keeps its short float form.
    EXPECT_EQ((VectorFloat32{{std::numeric_limits<float>::infinity(), std::nanf(""), 0.1f}}).String(),
              "vector([Infinity, NaN, 0.1], 3, FLOAT32 NOT NULL)");
    struct Case {
        double v;
        const char* want;
    } cases[] = {
        {100000000.25, "1.0000000025e+08"}, {1000.5, "1000.5"}, {100000000, "100000000.0"}, {0.5, "0.5"},
        {0.00001, "1e-05"}, {-0.0, "-0.0"}, {1e21, "1000000000000000000000.0"}, {-3, "-3.0"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"}, {0.0001, "0.0001"},
    };
    // The cases cover each branch of FormatVectorFloat: whole, fixed, scientific and infinite
    // values.
    for (const auto& c : cases) EXPECT_EQ(FormatVectorFloat(c.v, false), c.want) << c.v;
}

TEST(Placeholders, Text) {
    EXPECT_EQ((UnsupportedType{"Weird", {6, 0}, std::nullopt}).String(), "UnsupportedType[Weird]");
    InvalidValue iv{"dateTimeNamedZone", platform::NewError("unknown \"zone\"")};
    EXPECT_EQ(iv.String(), "{\"message\": \"dateTimeNamedZone\", \"error\": \"unknown \\\"zone\\\"\"}");
}

TEST(MapValue, SortedLastWins) {
    // The later "b" wins over the earlier one, and "a" sorts first.
    auto m = Map::FromEntries({{"b", 1}, {"a", 2}, {"b", 3}});
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.begin()->first, "a");
    EXPECT_EQ(*m.Get("b"), Value(3));
    // "0" sorts before "a" by byte value, so Set inserts it at the front.
    m.Set("0", "x");
    EXPECT_EQ(m.begin()->first, "0");
    EXPECT_TRUE(m.Erase("a"));
    EXPECT_EQ(m.Get("a"), nullptr);
    Value n = Node{1, "1", {"L"}, {{"k", List{1, "x"}}}};
    Value n2 = Node{1, "1", {"L"}, {{"k", List{1, "x"}}}};
    EXPECT_EQ(n, n2);
    EXPECT_EQ(n.kind(), Kind::Node);
    EXPECT_EQ(n.Get<Node>()->Labels[0], "L");
    // Only 64-bit unsigned types map to Uint. An unsigned int is narrower than 8 bytes, so
    // Value(5u) holds an Int.
    EXPECT_EQ(Value(uint64_t{5}).kind(), Kind::Uint);
    EXPECT_EQ(Value(5u).kind(), Kind::Int);
}

// One value of every kind, the heap-holding ones with text too long to sit inside a string.
std::vector<Value> everyKind() {
    // Forty characters is the length used for text in every heap-holding member.
    const std::string longText(40, 'x');
    Node n;
    n.Id = 7;
    n.ElementId = longText;
    n.Labels = {longText, "L"};
    n.Props = Map{{"k", List{longText, 1}}};
    Relationship r;
    r.Type = longText;
    r.Props = Map{{"w", 1.5}};
    Path p;
    p.Nodes = {n, n};
    p.Relationships = {r};
    UnsupportedType u;
    u.Name = longText;
    u.Message = longText;
    return {
        Value(),
        Value(true),
        Value(int64_t{-3}),
        Value(uint64_t{1} << 63),
        Value(2.5),
        Value(longText),
        Value(Bytes(40, 0xAB)),
        Value(List{longText, Map{{longText, List{1, longText}}}}),
        Value(Map{{longText, longText}, {"a", List{}}}),
        Value(n),
        Value(r),
        Value(p),
        Value(Point2D{1, 2, 4326}),
        Value(Point3D{1, 2, 3, 4979}),
        Value(Date{TimeValue{86400, 0, 0, Zone::Utc()}}),
        Value(Time{TimeValue{60, 5, 3600, Zone::FixedOffset()}}),
        Value(LocalTime{TimeValue{61, 0, 0, Zone::Local()}}),
        Value(LocalDateTime{TimeValue{62, 0, 0, Zone::Local()}}),
        Value(TimeValue{63, 1, 0, Zone::Utc()}),
        Value(Duration{1, 2, 3, 4}),
        Value(VectorFloat64{{1.5, -0.25}}),
        Value(VectorFloat32{{1.5f}}),
        Value(VectorInt8{{-1}}),
        Value(VectorInt16{{-2}}),
        Value(VectorInt32{{-3}}),
        Value(VectorInt64{{-4}}),
        Value(InvalidValue{longText, platform::NewError(longText)}),
        Value(u),
    };
}

// Copies, moves and replacements across every pair of kinds keep contents apart and leak
// nothing (the sanitizer build checks the heap).
TEST(ValueLifetime, CopyMoveAndReplaceAcrossKinds) {
    const auto kinds = everyKind();
    // The vector must cover every Kind once, at the index equal to its enum value, as asserted
    // below.
    ASSERT_EQ(kinds.size(), size_t(Kind::UnsupportedType) + 1);
    for (size_t i = 0; i < kinds.size(); i++) {
        ASSERT_EQ(size_t(kinds[i].kind()), i);
        Value copy(kinds[i]);
        EXPECT_EQ(copy, kinds[i]) << i;
        Value moved(std::move(copy));
        EXPECT_EQ(moved, kinds[i]) << i;
        for (size_t j = 0; j < kinds.size(); j++) {
            Value a(kinds[j]);
            // Copy assignment and move assignment over every other kind must free the old
            // alternative and leave an equal value.
            a = kinds[i];
            EXPECT_EQ(a.kind(), kinds[i].kind()) << i << " over " << j;
            EXPECT_EQ(a, kinds[i]) << i << " over " << j;
            Value b(kinds[j]), src(kinds[i]);
            b = std::move(src);
            EXPECT_EQ(b, kinds[i]) << i << " moved over " << j;
            Value c(kinds[j]);
            // emplace replaces whatever kind c held. The List case checks that copies of each kind
            // survive inside a container.
            c.emplace<std::string>(40, 'y');
            EXPECT_EQ(c, Value(std::string(40, 'y'))) << j;
            c.emplace<List>(3, Value(kinds[i]));
            ASSERT_TRUE(c.Is<List>());
            EXPECT_EQ(c.Get<List>()->at(2), kinds[i]) << i << " in a list over " << j;
        }
        Value self(kinds[i]);
        const Value& alias = self;
        // Self-assignment is guarded by the this != &o check, so the value stays intact. After the
        // self-move the test checks only the kind.
        self = alias;
        EXPECT_EQ(self, kinds[i]) << i;
        self = std::move(self);
        EXPECT_EQ(self.kind(), kinds[i].kind()) << i;
    }
    // A copy shares nothing that a change to the original could reach.
    Value m(Map{{"k", std::string(40, 'x')}});
    Value copy(m);
    // emplace<Map>() replaces m with an empty map. The copy made earlier must still see the
    // original text.
    m.emplace<Map>().Set("k", 1);
    EXPECT_EQ(*copy.Get<Map>()->Get("k"), Value(std::string(40, 'x')));
}

// A failing replacement leaves a usable null value behind, not a half-built one.
TEST(ValueLifetime, ThrowingReplacementLeavesNull) {
    struct Boom {
        // Converting a Boom to a string throws, so the std::string construction inside emplace
        // fails partway through.
        operator std::string() const { throw std::runtime_error("boom"); }
    };
    Value v(List{std::string(40, 'x')});
    EXPECT_THROW(v.emplace<std::string>(Boom{}), std::runtime_error);
    // The catch path in emplace rebuilds the variant as monostate before rethrowing, so v is null
    // and can be assigned to again.
    EXPECT_TRUE(v.IsNull());
    v = List{1};
    EXPECT_EQ(v, Value(List{1}));
}

TEST(RecordGet, FirstMatchAndShortRecords) {
    // Three values under the keys a, b and a. The test expects the first "a" to match and the
    // lookup to be case-sensitive.
    db::Record r{{1, 2, 3}, std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a", "b", "a"})};
    ASSERT_NE(r.Get("a"), nullptr);
    EXPECT_EQ(*r.Get("a"), Value(1));
    EXPECT_EQ(r.Get("A"), nullptr);
    // The record has three keys but only one value. The test expects Get for the second key to
    // return null.
    db::Record shortRec{{1}, r.KeyList};
    EXPECT_EQ(shortRec.Get("b"), nullptr);
}

TEST(Collections, SetAndContains) {
    using namespace internal::collections;
    // The test expects SliceContains to compare case-sensitively.
    EXPECT_TRUE(SliceContains({"x", "utc"}, "utc"));
    EXPECT_FALSE(SliceContains({"UTC"}, "utc"));
    auto s = Set::NewSet({"a", "b"});
    // Adding an element that is already present leaves one copy, so after removing "b" only "a"
    // remains.
    s.Add("a");
    s.Remove("b");
    EXPECT_TRUE(s.Contains("a"));
    EXPECT_EQ(s.Values(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace vyrna::dbtype
