#include "driver/dbtype/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver/db/record.h"
#include "driver/internal/collections/collections.h"

namespace vyrna::dbtype {
namespace {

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
    const int64_t t = 10 * 3600 + 15 * 60 + 30;
    auto withOffset = [&](int64_t nanos, int64_t off) {
        auto tv = TimeValue::FromWallOffset(t, nanos, off);
        EXPECT_TRUE(tv.ok());
        return Time{*tv}.String();
    };
    EXPECT_EQ(withOffset(250000000, 5400), "10:15:30.25+01:30");
    EXPECT_EQ(withOffset(250000000, 0), "10:15:30.25Z");
    EXPECT_EQ(withOffset(0, 0), "10:15:30Z");
    EXPECT_EQ(withOffset(0, -3600), "10:15:30-01:00");

    auto d = TimeValue::FromWall(-86400, 0, Zone::Utc());
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(Date{*d}.String(), "1969-12-31");
    auto ldt = TimeValue::FromWall(951782400 + 3723, 1000, Zone::Local());  // 2000-02-29T01:02:03
    ASSERT_TRUE(ldt.ok());
    EXPECT_EQ(LocalDateTime{*ldt}.String(), "2000-02-29T01:02:03.000001");
    EXPECT_EQ(LocalTime{*ldt}.String(), "01:02:03.000001");
}

TEST(TimeValue, CarriesAndChecksRange) {
    auto t = TimeValue::FromInstant(0, -1, Zone::Utc());
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->wall, -1);
    EXPECT_EQ(t->nanos, 999999999);
    EXPECT_FALSE(TimeValue::FromInstant(INT64_MAX, 1000000000, Zone::Utc()).ok());
    EXPECT_FALSE(TimeValue::FromInstantOffset(INT64_MAX, 0, 3600).ok());
    EXPECT_FALSE(TimeValue::FromInstantOffset(0, 0, INT64_MIN).ok());
    auto z = Zone::Load("Europe/Paris");
    ASSERT_TRUE(z.ok()) << z.error().Message();
    EXPECT_EQ(z->Name(), "Europe/Paris");
    auto p = TimeValue::FromInstant(0, 0, *z);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->offset, 3600);
    EXPECT_FALSE(TimeValue::FromInstant(INT64_MAX / 2, 0, *z).ok());
    EXPECT_FALSE(Zone::Load("Nowhere/Atlantis").ok());
    // Far-away dates still give calendar fields without overflow.
    TimeValue far{INT64_MIN, 0, 0, Zone::Utc()};
    EXPECT_LT(far.Fields().year, -1000000000);
}

TEST(VectorText, Cases) {
    EXPECT_EQ((VectorFloat64{{1, 2.5}}).String(), "vector([1.0, 2.5], 2, FLOAT NOT NULL)");
    EXPECT_EQ((VectorInt8{}).String(), "vector([], 0, INTEGER8 NOT NULL)");
    EXPECT_EQ((VectorInt64{{-3, 7}}).String(), "vector([-3, 7], 2, INTEGER NOT NULL)");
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
    for (const auto& c : cases) EXPECT_EQ(FormatVectorFloat(c.v, false), c.want) << c.v;
}

TEST(Placeholders, Text) {
    EXPECT_EQ((UnsupportedType{"Weird", {6, 0}, std::nullopt}).String(), "UnsupportedType[Weird]");
    InvalidValue iv{"dateTimeNamedZone", platform::NewError("unknown \"zone\"")};
    EXPECT_EQ(iv.String(), "{\"message\": \"dateTimeNamedZone\", \"error\": \"unknown \\\"zone\\\"\"}");
}

TEST(MapValue, SortedLastWins) {
    auto m = Map::FromEntries({{"b", 1}, {"a", 2}, {"b", 3}});
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.begin()->first, "a");
    EXPECT_EQ(*m.Get("b"), Value(3));
    m.Set("0", "x");
    EXPECT_EQ(m.begin()->first, "0");
    EXPECT_TRUE(m.Erase("a"));
    EXPECT_EQ(m.Get("a"), nullptr);
    Value n = Node{1, "1", {"L"}, {{"k", List{1, "x"}}}};
    Value n2 = Node{1, "1", {"L"}, {{"k", List{1, "x"}}}};
    EXPECT_EQ(n, n2);
    EXPECT_EQ(n.kind(), Kind::Node);
    EXPECT_EQ(n.Get<Node>()->Labels[0], "L");
    EXPECT_EQ(Value(uint64_t{5}).kind(), Kind::Uint);
    EXPECT_EQ(Value(5u).kind(), Kind::Int);
}

TEST(RecordGet, FirstMatchAndShortRecords) {
    db::Record r{{1, 2, 3}, std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a", "b", "a"})};
    ASSERT_NE(r.Get("a"), nullptr);
    EXPECT_EQ(*r.Get("a"), Value(1));
    EXPECT_EQ(r.Get("A"), nullptr);
    db::Record shortRec{{1}, r.KeyList};
    EXPECT_EQ(shortRec.Get("b"), nullptr);
}

TEST(Collections, SetAndContains) {
    using namespace internal::collections;
    EXPECT_TRUE(SliceContains({"x", "utc"}, "utc"));
    EXPECT_FALSE(SliceContains({"UTC"}, "utc"));
    auto s = Set::NewSet({"a", "b"});
    s.Add("a");
    s.Remove("b");
    EXPECT_TRUE(s.Contains("a"));
    EXPECT_EQ(s.Values(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace vyrna::dbtype
