// Value structures in both directions, pinned by hex test vectors.
#include <gtest/gtest.h>

#include <functional>

#include "driver/db/errors.h"
#include "driver/internal/testutil/hex.h"
#include "driver/internal/vorn/hydrator.h"
#include "driver/internal/vorn/outgoing.h"

namespace vyrna::internal::vorn {
namespace {

using dbtype::Value;
using testutil::Hex;
using testutil::ToHex;

// One decoded value paired with the first error that decoding produced.
struct Decoded {
    Value v;
    platform::Error err;  // decoder error, else reader error
};

// `keep` is static and refilled on each call. It stays alive after return, but a second call
// replaces the input of the first.
Decoded decode(std::string_view hex, int major = 5, bool utc = true) {
    static std::vector<uint8_t> keep;
    keep = Hex(hex);
    Hydrator h;
    // `major` and `utc` choose the structure layouts. Protocol 4 without utc takes the legacy
    // date-time tags and the shorter node and relationship structs; 5 with utc takes the newer
    // ones. The Failures cases show each side rejecting the other's.
    h.vornMajor = major;
    h.useUtc = utc;
    h.unpacker.Reset(keep);
    Decoded d;
    d.v = h.nextValue();
    // When both are set, the unpacker's error wins over the hydrator's; that is the one the tests
    // compare against.
    d.err = h.unpacker.Err ? h.unpacker.Err : h.err;
    return d;
}

// Fragments for the path vectors: two protocol-4 nodes and two relationships, identified in the
// checks by ids 1 and 2 and ids 9 and 10. `cat` joins them.
const char* A4 = "B3 4E 01 90 A0";  // node 1, protocol 4 layout
const char* B4 = "B3 4E 02 90 A0";
const char* R9 = "B3 72 09 81 54 A0";
const char* R10 = "B3 72 0A 81 55 A0";

// Joins hex fragments with single spaces, leaving one space after the last as well.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (auto p : parts) (s += p) += " ";
    return s;
}

TEST(Hydrate, Structures) {
    struct Case {
        const char* name;
        std::string hex;
        int major;
        bool utc;
        std::function<void(const Value&)> check;
    } cases[] = {
        {"node v4", "B3 4E 07 91 81 4C A1 81 6B 01", 4, false,
         [](const Value& v) {
             ASSERT_TRUE(v.Is<dbtype::Node>());
             // Protocol 4 sends no element id, so the node's id 7 is given the element id "7".
             EXPECT_EQ(*v.Get<dbtype::Node>(), (dbtype::Node{7, "7", {"L"}, {{"k", 1}}}));
         }},
        {"node v5", "B4 4E 07 90 A0 81 61", 5, true,
         [](const Value& v) { EXPECT_EQ(v.Get<dbtype::Node>()->ElementId, "a"); }},
        {"rel v5", "B8 52 01 02 03 81 54 A0 81 72 81 73 81 65", 5, true,
         [](const Value& v) {
             // In protocol 5 the relationship carries its own element ids for itself, its start
             // and its end, alongside the numeric ones.
             EXPECT_EQ(*v.Get<dbtype::Relationship>(), (dbtype::Relationship{1, "r", 2, "s", 3, "e", "T", {}}));
         }},
        {"rel v4", "B5 52 01 02 03 81 54 A0", 4, false,
         [](const Value& v) { EXPECT_EQ(v.Get<dbtype::Relationship>()->EndElementId, "3"); }},
        {"point2d", "B3 58 C9 1C 23 C1 3F F8 00 00 00 00 00 00 C1 C0 00 00 00 00 00 00 00", 5, true,
         [](const Value& v) { EXPECT_EQ(*v.Get<dbtype::Point2D>(), (dbtype::Point2D{1.5, -2, 7203})); }},
        {"point3d", "B4 59 01 C1 00 00 00 00 00 00 00 00 C1 00 00 00 00 00 00 00 00 C1 00 00 00 00 00 00 00 00", 5, true,
         [](const Value& v) { EXPECT_EQ(v.Get<dbtype::Point3D>()->SpatialRefId, 1u); }},
        {"date -1", "B1 44 FF", 5, true, [](const Value& v) { EXPECT_EQ(v.Get<dbtype::Date>()->String(), "1969-12-31"); }},
        {"time", "B2 54 CB 00 00 03 46 30 B8 A0 00 C9 0E 10", 5, true,
         [](const Value& v) {
             const auto& t = v.Get<dbtype::Time>()->t;
             EXPECT_EQ(v.Get<dbtype::Time>()->String(), "01:00:00+01:00");
             // A time with a fixed offset and no place name reports the zone name "Offset".
             EXPECT_EQ(t.ZoneName(), "Offset");
         }},
        {"localtime", "B1 74 CA 3B 9A CA 00", 5, true,
         [](const Value& v) { EXPECT_EQ(v.Get<dbtype::LocalTime>()->String(), "00:00:01"); }},
        {"localdatetime", "B2 64 CA 38 BB 1A 8B C9 03 E8", 5, true,
         [](const Value& v) { EXPECT_EQ(v.Get<dbtype::LocalDateTime>()->String(), "2000-02-29T01:02:03.000001"); }},
        {"duration", "B4 45 0E 00 01 CA 1D CD 65 00", 5, true,
         [](const Value& v) { EXPECT_EQ(v.Get<dbtype::Duration>()->String(), "P1Y2MT1.5S"); }},
        {"utc offset", "B3 49 00 00 C9 0E 10", 5, true,
         [](const Value& v) { EXPECT_EQ(v.Get<dbtype::TimeValue>()->String(), "1970-01-01T01:00:00+01:00"); }},
        {"legacy offset", "B3 46 00 00 C9 0E 10", 4, false,
         [](const Value& v) { EXPECT_EQ(v.Get<dbtype::TimeValue>()->String(), "1970-01-01T00:00:00+01:00"); }},
        {"utc zone id", "B3 69 00 00 8C 45 75 72 6F 70 65 2F 50 61 72 69 73", 5, true,
         [](const Value& v) {
             // The utc case renders 01:00 and the legacy case 00:00, though the two vectors differ
             // only in their tag. The utc form reads the seconds as an instant; the legacy form
             // reads them as wall time at the zone.
             EXPECT_EQ(v.Get<dbtype::TimeValue>()->String(), "1970-01-01T01:00:00+01:00[Europe/Paris]");
         }},
        {"legacy zone id", "B3 66 00 00 8C 45 75 72 6F 70 65 2F 50 61 72 69 73", 4, false,
         [](const Value& v) {
             EXPECT_EQ(v.Get<dbtype::TimeValue>()->String(), "1970-01-01T00:00:00+01:00[Europe/Paris]");
         }},
        {"unknown zone beside other values", "92 B3 69 00 00 88 4E 6F 2F 5A 6F 6E 65 21 01", 5, true,
         [](const Value& v) {
             // An unknown zone does not fail the decode. That element becomes an InvalidValue
             // naming the structure, and the next list element still reads as 1.
             const auto& l = *v.Get<dbtype::List>();
             ASSERT_EQ(l.size(), 2u);
             ASSERT_TRUE(l[0].Is<dbtype::InvalidValue>());
             EXPECT_EQ(l[0].Get<dbtype::InvalidValue>()->Message, "utcDateTimeNamedZone");
             EXPECT_EQ(l[1], Value(1));
         }},
        {"legacy unknown zone", "B3 66 00 00 88 4E 6F 2F 5A 6F 6E 65 21", 4, false,
         [](const Value& v) { EXPECT_EQ(v.Get<dbtype::InvalidValue>()->Message, "dateTimeNamedZone"); }},
        {"zone far in time", "B3 69 CB 7F 00 00 00 00 00 00 00 00 83 55 54 43", 5, true,
         [](const Value& v) { EXPECT_TRUE(v.Is<dbtype::TimeValue>()); }},
        {"vector f64", "B2 56 CC 01 C1 CC 08 3F F8 00 00 00 00 00 00", 5, true,
         [](const Value& v) { EXPECT_EQ(v.Get<dbtype::VectorFloat64>()->Elems, std::vector<double>{1.5}); }},
        {"vector i8 empty", "B2 56 CC 01 C8 CC 00", 5, true,
         [](const Value& v) { EXPECT_TRUE(v.Get<dbtype::VectorInt8>()->Elems.empty()); }},
        {"vector i16", "B2 56 CC 01 C9 CC 04 FF FE 00 03", 5, true,
         [](const Value& v) { EXPECT_EQ(v.Get<dbtype::VectorInt16>()->Elems, (std::vector<int16_t>{-2, 3})); }},
        {"vector f32", "B2 56 CC 01 C6 CC 04 3F 80 00 00", 5, true,
         [](const Value& v) { EXPECT_EQ(v.Get<dbtype::VectorFloat32>()->Elems, std::vector<float>{1.0f}); }},
        {"unsupported no message", "B4 3F 84 54 79 70 65 05 00 A1 87 6D 65 73 73 61 67 65 05", 5, true,
         [](const Value& v) {
             // Without a message entry in the map, Message stays nullopt; the next case shows it
             // filled.
             EXPECT_EQ(*v.Get<dbtype::UnsupportedType>(), (dbtype::UnsupportedType{"Type", {5, 0}, std::nullopt}));
         }},
        {"unsupported message", "B4 3F 84 54 79 70 65 06 01 A1 87 6D 65 73 73 61 67 65 82 68 69", 5, true,
         [](const Value& v) { EXPECT_EQ(v.Get<dbtype::UnsupportedType>()->Message, std::optional<std::string>("hi")); }},
        {"path forward", cat({"B3 50 92", A4, B4, "91", R9, "92 01 01"}), 4, false,
         [](const Value& v) {
             // A path with one hop from node 1 to node 2. The relationship gets its ends from the
             // walk: start 1, end 2, type "T".
             const auto& p = *v.Get<dbtype::Path>();
             ASSERT_EQ(p.Relationships.size(), 1u);
             EXPECT_EQ(p.Relationships[0].StartId, 1);
             EXPECT_EQ(p.Relationships[0].EndId, 2);
             EXPECT_EQ(p.Relationships[0].Type, "T");
             EXPECT_EQ(p.Nodes.size(), 2u);
         }},
        {"path backward", cat({"B3 50 92", A4, B4, "91", R9, "92 FF 01"}), 4, false,
         [](const Value& v) {
             // Walking the same relationship the other way swaps its ends: start 2 and end element
             // "1".
             const auto& r = v.Get<dbtype::Path>()->Relationships[0];
             EXPECT_EQ(r.StartId, 2);
             EXPECT_EQ(r.EndElementId, "1");
         }},
        {"path there and back", cat({"B3 50 92", A4, B4, "92", R9, R10, "94 01 01 02 00"}), 4, false,
         [](const Value& v) {
             // Out along relationship 9 and back along 10. The second hop's ends mirror the first,
             // while Nodes still has size 2.
             const auto& p = *v.Get<dbtype::Path>();
             ASSERT_EQ(p.Relationships.size(), 2u);
             EXPECT_EQ(p.Relationships[0].Id, 9);
             EXPECT_EQ(p.Relationships[0].StartId, 1);
             EXPECT_EQ(p.Relationships[1].Id, 10);
             EXPECT_EQ(p.Relationships[1].StartId, 2);
             EXPECT_EQ(p.Relationships[1].EndId, 1);
             EXPECT_EQ(p.Nodes.size(), 2u);
         }},
        {"empty path", "B3 50 90 90 90", 5, true,
         [](const Value& v) { EXPECT_EQ(*v.Get<dbtype::Path>(), dbtype::Path{}); }},
    };
    // SCOPED_TRACE labels failures with the case name. ASSERT_FALSE ends the whole test at the
    // first decode error, so later cases are not run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decode(c.hex, c.major, c.utc);
        ASSERT_FALSE(d.err) << d.err.Message();
        c.check(d.v);
    }
}

// Each case compares the exact message, including the ProtocolError prefix and any message or
// field name. A change in wording on the decoding side must be mirrored here.
TEST(Hydrate, Failures) {
    struct Case {
        const char* name;
        std::string hex;
        int major;
        bool utc;
        std::string err;
    } cases[] = {
        {"node count v5", "B3 4E 07 91 81 4C A1 81 6B 01", 5, true,
         "ProtocolError: message node could not be hydrated: Invalid length of struct, expected 4 but was 3"},
        {"rel count", "B5 52 01 02 03 81 54 A0", 5, true,
         "ProtocolError: message relationship could not be hydrated: Invalid length of struct, expected 8 but was 5"},
        {"F under utc", "B3 46 00 00 00", 5, true, "ProtocolError: Received unknown struct tag: 70"},
        {"I under legacy", "B3 49 00 00 00", 4, false, "ProtocolError: Received unknown struct tag: 73"},
        {"unknown tag", "B0 5A", 5, true, "ProtocolError: Received unknown struct tag: 90"},
        {"undefined marker", "C4", 5, true, "ProtocolError: Received unknown brevane value type: 0"},
        {"vector odd int16", "B2 56 CC 01 C9 CC 03 00 01 02", 5, true,
         "ProtocolError: message vector could not be hydrated: Vector values must be multiple of 2 bytes for int16"},
        {"vector f64 size", "B2 56 CC 01 C1 CC 04 00 00 00 00", 5, true,
         "ProtocolError: message vector could not be hydrated: Vector values must be multiple of 8 bytes for float64"},
        {"vector type", "B2 56 CC 01 C4 CC 00", 5, true,
         "ProtocolError: message vector could not be hydrated: Unknown vector type marker: 196"},
        {"vector type field", "B2 56 01 CC 00", 5, true,
         "ProtocolError: message vector could not be hydrated: Expected byte array for vector type marker"},
        {"vector type width", "B2 56 CC 02 C1 C1 CC 00", 5, true,
         "ProtocolError: message vector could not be hydrated: Vector type marker must be exactly 1 byte"},
        {"vector values field", "B2 56 CC 01 C1 01", 5, true,
         "ProtocolError: message vector could not be hydrated: Expected byte array for vector values"},
        {"vector count", "B1 56 CC 01 C1", 5, true,
         "ProtocolError: message vector could not be hydrated: Invalid length of struct, expected 2 but was 1"},
        {"path node cast", "B3 50 91 01 90 90", 4, false,
         "ProtocolError: field nodes of message path could not be hydrated: value could not be cast to Node"},
        {"path rnode cast", cat({"B3 50 91", A4, "91 01 90"}), 4, false,
         "ProtocolError: field rnodes of message path could not be hydrated: value could be not cast to *relNode"},
        {"path odd indices", cat({"B3 50 91", A4, "90 91 01"}), 4, false,
         "ProtocolError: field indices of message path could not be hydrated: there should be an even number of indices, found 1"},
        {"path rel index 0", cat({"B3 50 92", A4, B4, "91", R9, "92 00 01"}), 4, false,
         "ProtocolError: field indices of message path could not be hydrated: relationship index 0 out of range"},
        {"path rel index 2", cat({"B3 50 92", A4, B4, "91", R9, "92 02 01"}), 4, false,
         "ProtocolError: field indices of message path could not be hydrated: relationship index 2 out of range"},
        {"path rel index min", cat({"B3 50 92", A4, B4, "91", R9, "92 CB 80 00 00 00 00 00 00 00 01"}), 4, false,
         "ProtocolError: field indices of message path could not be hydrated: relationship index -9223372036854775808 out of range"},
        {"path node index 5", cat({"B3 50 92", A4, B4, "91", R9, "92 01 05"}), 4, false,
         "ProtocolError: field indices of message path could not be hydrated: node index 5 out of range"},
        {"path no nodes", cat({"B3 50 90 91", R9, "92 01 00"}), 4, false,
         "ProtocolError: field indices of message path could not be hydrated: indices given for a path without nodes"},
        {"date overflow", "B1 44 CB 7F FF FF FF FF FF FF FF", 5, true,
         "ProtocolError: message date could not be hydrated: day count out of range"},
        {"nanos carry past the largest second", "B3 49 CB 7F FF FF FF FF FF FF FF CA 3B 9A CA 00 00", 5, true,
         "ProtocolError: message utcDateTimeOffset could not be hydrated: time value out of range"},
        {"offset out of range", "B3 49 00 00 CB 7F FF FF FF FF FF FF FF", 5, true,
         "ProtocolError: message utcDateTimeOffset could not be hydrated: zone offset 9223372036854775807 out of range"},
        {"list of 4G in 6 bytes", "D6 FF FF FF FF 01", 5, true, "IO error"},
        {"map of 4G in 6 bytes", "DA FF FF FF FF 81", 5, true, "IO error"},
        {"string of 4G", "D2 FF FF FF FF 61 62 63 64 65", 5, true, "IO error"},
        {"map key not text", "A1 01 02", 5, true, "ProtocolError: map key is not a string"},
        {"truncated node", "B4 4E 07", 5, true, "IO error"},
        {"deep lists", [] {
             // 200 nested one-element lists, well past the 128-level limit named in the error.
             std::string s;
             for (int i = 0; i < 200; i++) s += "91 ";
             return s + "01";
         }(), 5, true, "ProtocolError: value nested deeper than 128 levels"},
        {"deep structures", [] {
             // The same structure opening repeated 300 times with nothing closing it. The expected
             // depth error shows the limit fires before the input runs out.
             std::string s;
             for (int i = 0; i < 300; i++) s += "B3 50 91 ";
             return s;
         }(), 5, true, "ProtocolError: value nested deeper than 128 levels"},
    };
    // Unlike Structures, EXPECT_EQ keeps the loop going past a mismatch, and the case name goes
    // into the failure output.
    for (const auto& c : cases) {
        auto d = decode(c.hex, c.major, c.utc);
        EXPECT_EQ(d.err.Message(), c.err) << c.name;
    }
}

// The packed value as hex, plus every error passed to onPackErr.
struct Encoded {
    std::string hex;
    std::vector<platform::Error> errs;
};

// The body of one RUN-less message: a single value packed inside a one-field structure.
Encoded encode(const Value& v, bool utc = true) {
    // Outgoing is used with no stream at all; only its chunker buffer is read back.
    Outgoing o;
    o.useUtc = utc;
    Encoded e;
    o.onPackErr = [&](const platform::Error& err) { e.errs.push_back(err); };
    o.appendTelemetry(0);  // a message before stays when the next one fails
    // Offset where BEGIN starts, so the TELEMETRY bytes before it are left out.
    size_t before = o.chunker.buf.size();
    o.appendBegin(dbtype::Map{{"v", v}});
    // Copies just the BEGIN message's bytes.
    std::vector<uint8_t> body(o.chunker.buf.begin() + static_cast<long>(before), o.chunker.buf.end());
    // Strip placeholder, B1 11 A1 81 76 and the end marker.
    if (body.size() >= 9) body = std::vector<uint8_t>(body.begin() + 7, body.end() - 2);
    // Below 9 bytes the strip is skipped. e.hex is therefore only the bare value when packing
    // succeeded.
    e.hex = ToHex(body);
    // sizes holds one entry per finished message: two after TELEMETRY and BEGIN, one when BEGIN
    // failed. This shows that a failure drops only its own message.
    EXPECT_EQ(o.chunker.sizes.size(), e.errs.empty() ? 2u : 1u);
    return e;
}

TEST(Pack, Structures) {
    // The offset time for the "time" case, built from wall-clock seconds and an offset of 3600.
    auto offsetTime = *dbtype::TimeValue::FromWallOffset(3600, 0, 3600);
    // 43200 s is half a day, so this instant falls within the day that "date -1" names; the two
    // cases still pack to different bytes.
    auto noonBefore = *dbtype::TimeValue::FromInstant(-43200, 0, dbtype::Zone::Utc());
    auto paris = *dbtype::TimeValue::FromInstant(0, 0, *dbtype::Zone::Load("Europe/Paris"));
    struct Case {
        const char* name;
        Value v;
        bool utc;
        const char* want;
    } cases[] = {
        {"point2d", dbtype::Point2D{1.5, -2, 7203}, true, "B3 58 C9 1C 23 C1 3F F8 00 00 00 00 00 00 C1 C0 00 00 00 00 00 00 00"},
        {"point3d", dbtype::Point3D{0, 0, 1, 9157}, true,
         "B4 59 C9 23 C5 C1 00 00 00 00 00 00 00 00 C1 00 00 00 00 00 00 00 00 C1 3F F0 00 00 00 00 00 00"},
        {"date -1", dbtype::Date{{-86400, 0, 0, dbtype::Zone::Utc()}}, true, "B1 44 FF"},
        {"date truncates", dbtype::Date{noonBefore}, true, "B1 44 00"},
        {"time", dbtype::Time{offsetTime}, true, "B2 54 CB 00 00 03 46 30 B8 A0 00 C9 0E 10"},
        {"localtime", dbtype::LocalTime{{1, 0, 0, dbtype::Zone::Local()}}, true, "B1 74 CA 3B 9A CA 00"},
        {"localdatetime", dbtype::LocalDateTime{{1, 2, 0, dbtype::Zone::Local()}}, true, "B2 64 01 02"},
        {"duration", dbtype::Duration{1, 2, 3, 4}, true, "B4 45 01 02 03 04"},
        {"utc zone, utc form", dbtype::TimeValue{0, 0, 0, dbtype::Zone::Utc()}, true, "B3 69 00 00 83 55 54 43"},
        {"utc zone, legacy form", dbtype::TimeValue{0, 0, 0, dbtype::Zone::Utc()}, false, "B3 66 00 00 83 55 54 43"},
        {"offset, utc form", *dbtype::TimeValue::FromInstantOffset(0, 0, 3600), true, "B3 49 00 00 C9 0E 10"},
        {"offset, legacy form", *dbtype::TimeValue::FromInstantOffset(0, 0, 3600), false, "B3 46 C9 0E 10 00 C9 0E 10"},
        {"named, utc form", paris, true, "B3 69 00 00 8C 45 75 72 6F 70 65 2F 50 61 72 69 73"},
        {"named, legacy form", paris, false, "B3 66 C9 0E 10 00 8C 45 75 72 6F 70 65 2F 50 61 72 69 73"},
        {"float32 widened", 1.5f, true, "C1 3F F8 00 00 00 00 00 00"},
        {"uint max int", uint64_t{9223372036854775807ULL}, true, "CB 7F FF FF FF FF FF FF FF"},
        {"vector", dbtype::VectorFloat32{{1.0f}}, true, "B2 56 CC 01 C6 CC 04 3F 80 00 00"},
        {"nested", dbtype::List{nullptr, true, "a", dbtype::Bytes{1}, dbtype::Map{{"k", -17}}}, true,
         "95 C0 C3 81 61 CC 01 01 A1 81 6B C8 EF"},
    };
    for (const auto& c : cases) {
        auto e = encode(c.v, c.utc);
        EXPECT_TRUE(e.errs.empty()) << c.name;
        EXPECT_EQ(e.hex, c.want) << c.name;
        // These kinds are checked only by their hex, with no round-trip; the float32 case, as its
        // name says, is packed widened.
        if (c.v.kind() == dbtype::Kind::DateTime || c.v.kind() == dbtype::Kind::Float || c.v.kind() == dbtype::Kind::Uint)
            continue;
        // What is written reads back as the same value.
        auto d = decode(c.want, 5, c.utc);
        ASSERT_FALSE(d.err) << c.name << ": " << d.err.Message();
        // Only "date -1" is compared after reading back. A Date built from the noon instant does
        // not keep its time of day.
        if (c.v.kind() != dbtype::Kind::Date || std::string(c.name) == "date -1") {
            EXPECT_EQ(d.v, c.v) << c.name;
        }
    }
}

// Graph values and InvalidValue are refused as parameters, even inside a list, and a uint64 of
// 2^63 does not fit int64. Each case yields one onPackErr call, and encode's check confirms BEGIN
// is dropped while TELEMETRY stays.
TEST(Pack, Refusals) {
    struct Case {
        const char* name;
        Value v;
        std::string err;
    } cases[] = {
        {"node", dbtype::Node{}, "Usage of type 'dbtype.Node' is not supported"},
        {"relationship", dbtype::Relationship{}, "Usage of type 'dbtype.Relationship' is not supported"},
        {"path in a list", dbtype::List{1, dbtype::Path{}}, "Usage of type 'dbtype.Path' is not supported"},
        {"invalid value", dbtype::InvalidValue{"x", platform::NewError("y")}, "Usage of type 'dbtype.InvalidValue' is not supported"},
        {"uint64 2^63", uint64_t{9223372036854775808ULL}, "Trying to pack uint64 that doesn't fit into int64"},
    };
    for (const auto& c : cases) {
        auto e = encode(c.v);
        // Exactly one error per failed message, which is why e.errs[0] is enough to check.
        ASSERT_EQ(e.errs.size(), 1u) << c.name;
        EXPECT_EQ(e.errs[0].Message(), c.err) << c.name;
    }
}

}  // namespace
}  // namespace vyrna::internal::vorn
