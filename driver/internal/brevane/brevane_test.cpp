/*
 * Tests the brevane packer and unpacker against exact byte sequences. One group of tests packs
 * values through the pack helper and compares the output, or its first bytes, with expected hex.
 * Another group resets an Unpacker over given bytes, steps with Next and reads values. Both sides
 * keep their error in shared state: the Packer reports its error from End, and the Unpacker holds
 * it in Err, which each case checks after all reads.
 */
#include "driver/internal/brevane/brevane.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "driver/internal/testutil/hex.h"

namespace vyrna::internal::brevane {
namespace {

using testutil::Hex;
using testutil::ToHex;

// Begin binds the fresh buffer, f writes into it, and End returns the error. The buffer comes back
// even on failure, so callers can check both what was written and what failed.
std::vector<uint8_t> pack(const std::function<void(Packer&)>& f, platform::Error* err = nullptr) {
    std::vector<uint8_t> buf;
    Packer p;
    p.Begin(&buf);
    f(p);
    auto e = p.End();
    if (err) *err = e;
    return buf;
}

// Each value must take the shortest form. For example, -16..127 fit in one byte ("F0" is -16). -17
// needs C8 plus one two's-complement byte (EF). 128 no longer fits a signed byte, so it takes C9
// plus two big-endian bytes (00 80).
TEST(Pack, IntegersSmallestForm) {
    struct Case {
        int64_t v;
        const char* want;
    } cases[] = {
        {-16, "F0"}, {-17, "C8 EF"}, {-1, "FF"}, {0, "00"}, {127, "7F"}, {128, "C9 00 80"}, {-128, "C8 80"},
        {-129, "C9 FF 7F"}, {32767, "C9 7F FF"}, {32768, "CA 00 00 80 00"}, {-32769, "CA FF FF 7F FF"},
        {2147483647, "CA 7F FF FF FF"}, {2147483648LL, "CB 00 00 00 00 80 00 00 00"},
        {-2147483649LL, "CB FF FF FF FF 7F FF FF FF"}, {INT64_MAX, "CB 7F FF FF FF FF FF FF FF"},
        {INT64_MIN, "CB 80 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToHex(pack([&](Packer& p) { p.Int64(c.v); })), ToHex(Hex(c.want))) << c.v;
        // The expected bytes are decoded again, so each case checks the encoding in both
        // directions.
        std::vector<uint8_t> b = Hex(c.want);
        Unpacker u;
        u.Reset(b);
        u.Next();
        EXPECT_EQ(u.Curr, PackedInt);
        EXPECT_EQ(u.Int(), c.v);
        EXPECT_FALSE(u.Err);
        // Zero remaining bytes proves Int consumed exactly the marker and its payload.
        EXPECT_EQ(u.Remaining(), 0u);
    }
}

// Only the leading bytes are compared, so long strings and byte arrays are checked by header
// alone. The vector cases expect a struct header with two fields followed by two byte arrays, the
// second holding the packed elements.
TEST(Pack, ScalarsAndHeaders) {
    struct Case {
        const char* name;
        std::function<void(Packer&)> f;
        std::string want;  // hex of the first bytes
    } cases[] = {
        {"float", [](Packer& p) { p.Float64(1.5); }, "C1 3F F8 00 00 00 00 00 00"},
        {"nil bool", [](Packer& p) { p.Nil(); p.Bool(true); p.Bool(false); }, "C0 C3 C2"},
        {"str15", [](Packer& p) { p.String(std::string(15, 'a')); }, "8F"},
        {"str16", [](Packer& p) { p.String(std::string(16, 'a')); }, "D0 10"},
        {"str256", [](Packer& p) { p.String(std::string(256, 'a')); }, "D1 01 00"},
        {"str65536", [](Packer& p) { p.String(std::string(65536, 'a')); }, "D2 00 01 00 00"},
        {"bytes0", [](Packer& p) { p.Bytes({}); }, "CC 00"},
        {"bytes256", [](Packer& p) { p.Bytes(std::vector<uint8_t>(256)); }, "CD 01 00"},
        {"bytes65536", [](Packer& p) { p.Bytes(std::vector<uint8_t>(65536)); }, "CE 00 01 00 00"},
        {"list", [](Packer& p) { p.ArrayHeader(3); p.ArrayHeader(16); p.ArrayHeader(65535); p.ArrayHeader(4294967294ULL); },
         "93 D4 10 D5 FF FF D6 FF FF FF FE"},
        {"map", [](Packer& p) { p.MapHeader(0); p.MapHeader(255); p.MapHeader(256); }, "A0 D8 FF D9 01 00"},
        {"struct", [](Packer& p) { p.StructHeader(0x12, 0); p.StructHeader(0x10, 3); }, "B0 12 B3 10"},
        {"strings", [](Packer& p) { p.Strings(std::vector<std::string>{"a", "bc"}); }, "92 81 61 82 62 63"},
        {"ints", [](Packer& p) { p.Ints(std::vector<int64_t>{1, 200}); }, "92 01 C9 00 C8"},
        {"floats", [](Packer& p) { p.Float64s(std::vector<double>{0}); }, "91 C1 00 00 00 00 00 00 00 00"},
        {"stringmap", [](Packer& p) { p.StringMap(std::map<std::string, std::string>{{"k", "v"}}); }, "A1 81 6B 81 76"},
        {"int64map", [](Packer& p) { p.Int64Map(std::map<std::string, int64_t>{{"n", -1}}); }, "A1 81 6E FF"},
        {"uint64max", [](Packer& p) { p.Uint64(9223372036854775807ULL); }, "CB 7F FF FF FF FF FF FF FF"},
        {"uint32", [](Packer& p) { p.Uint32(4294967295U); }, "CB 00 00 00 00 FF FF FF FF"},
        {"vec f32", [](Packer& p) { p.VectorFloat32(std::vector<float>{1.0f}); }, "B2 56 CC 01 C6 CC 04 3F 80 00 00"},
        {"vec i8 empty", [](Packer& p) { p.VectorInt8({}); }, "B2 56 CC 01 C8 CC 00"},
        {"vec i16", [](Packer& p) { p.VectorInt16(std::vector<int16_t>{-2, 3}); }, "B2 56 CC 01 C9 CC 04 FF FE 00 03"},
        {"vec i32", [](Packer& p) { p.VectorInt32(std::vector<int32_t>{1}); }, "B2 56 CC 01 CA CC 04 00 00 00 01"},
        {"vec i64", [](Packer& p) { p.VectorInt64(std::vector<int64_t>{-1}); }, "B2 56 CC 01 CB CC 08 FF FF FF FF FF FF FF FF"},
        {"vec f64", [](Packer& p) { p.VectorFloat64(std::vector<double>{-2}); }, "B2 56 CC 01 C1 CC 08 C0 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        platform::Error err;
        auto got = pack(c.f, &err);
        auto want = Hex(c.want);
        EXPECT_FALSE(err) << c.name << ": " << err.Message();
        // Truncating got to the expected length drops the payload, such as the 65536 'a's after
        // "D2 00 01 00 00". A shorter output still fails, because the lengths differ.
        got.resize(std::min(got.size(), want.size()));
        EXPECT_EQ(ToHex(got), ToHex(want)) << c.name;
    }
}

// Each case makes a single call that must be refused. The failing call writes nothing, and End
// returns an OverflowError with the given message. StructHeader(1, 16) fails because the field
// count lives in the low four bits of the B0..BF marker, as "B3" for three fields shows.
TEST(Pack, Overflows) {
    struct Case {
        const char* name;
        std::function<void(Packer&)> f;
        std::string msg;
    } cases[] = {
        {"uint64", [](Packer& p) { p.Uint64(9223372036854775808ULL); }, "Trying to pack uint64 that doesn't fit into int64"},
        {"list", [](Packer& p) { p.ArrayHeader(4294967295ULL); }, "Trying to pack too large list of size 4294967295 "},
        {"map", [](Packer& p) { p.MapHeader(4294967295ULL); }, "Trying to pack too large list of size 4294967295 "},
        // The data is never read: the header is refused first.
        {"text", [](Packer& p) { p.String(std::string_view(reinterpret_cast<const char*>(&p), 4294967295ULL)); },
         "Trying to pack too large list of size 4294967295 "},
        {"bytes", [](Packer& p) { p.Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&p), 4294967296ULL)); },
         "Trying to pack too large byte array of size 4294967296"},
        {"struct", [](Packer& p) { p.StructHeader(1, 16); }, "Trying to pack struct with 16 fields"},
    };
    for (const auto& c : cases) {
        platform::Error err;
        auto got = pack(c.f, &err);
        EXPECT_TRUE(got.empty()) << c.name;
        EXPECT_EQ(err.Message(), c.msg) << c.name;
        // The error type, not only its text, marks these failures as overflows.
        EXPECT_NE(err.As<OverflowError>(), nullptr);
    }
    // The last failure stays; Begin clears it.
    std::vector<uint8_t> buf;
    Packer p;
    p.Begin(&buf);
    // Packing goes on after a failure. The Int64(1) still writes "01", and End reports the list
    // error rather than the earlier uint64 one.
    p.Uint64(UINT64_MAX);
    p.ArrayHeader(4294967295ULL);
    p.Int64(1);
    EXPECT_EQ(p.End().Message(), "Trying to pack too large list of size 4294967295 ");
    EXPECT_EQ(ToHex(buf), "01");
    // A new Begin with no writes ends without error.
    p.Begin(&buf);
    EXPECT_FALSE(p.End());
}

// Walks all 256 marker bytes and checks the type kMarkers gives each. The chained tests rely on
// order: 0x95 fails "<= 0x8F" and then lands in "<= 0x9F" as an array. Bytes such as C4..C7, CF,
// D3, D7 and DB..EF fall through to PackedUndef.
TEST(Unpack, Markers) {
    for (int b = 0; b < 256; b++) {
        uint8_t want;
        if (b <= 0x7F || b >= 0xF0 || (b >= 0xC8 && b <= 0xCB)) want = PackedInt;
        else if (b <= 0x8F || (b >= 0xD0 && b <= 0xD2)) want = PackedStr;
        else if (b <= 0x9F || (b >= 0xD4 && b <= 0xD6)) want = PackedArray;
        else if (b <= 0xAF || (b >= 0xD8 && b <= 0xDA)) want = PackedMap;
        else if (b <= 0xBF) want = PackedStruct;
        else if (b == 0xC0) want = PackedNil;
        else if (b == 0xC1) want = PackedFloat;
        else if (b == 0xC2) want = PackedFalse;
        else if (b == 0xC3) want = PackedTrue;
        else if (b >= 0xCC && b <= 0xCE) want = PackedByteArray;
        else want = PackedUndef;
        EXPECT_EQ(kMarkers[b].typ, want) << b;
    }
}

// Each case resets an Unpacker over its bytes, runs the check, and compares the final Err message
// with the expected one. An empty string means no error.
TEST(Unpack, ValuesAndErrors) {
    struct Case {
        const char* name;
        const char* bytes;
        std::function<void(Unpacker&)> check;
        std::string err;
    } cases[] = {
        {"undef no error", "C4", [](Unpacker& u) { u.Next(); EXPECT_EQ(u.Curr, PackedUndef); }, ""},
        {"past end", "", [](Unpacker& u) { u.Next(); EXPECT_EQ(u.Curr, PackedInt); EXPECT_EQ(u.Int(), 0); }, "IO error"},
        {"float short", "C1 3F F8 00 00 00 00 00",
         [](Unpacker& u) {
             u.Next();
             double d = u.Float();
             uint64_t bits;
             std::memcpy(&bits, &d, 8);
             // A truncated float yields a NaN bit pattern rather than 0.
             EXPECT_EQ(bits, 0x7FF8000000000001ULL);
         }, "IO error"},
        {"float", "C1 3F F8 00 00 00 00 00 00", [](Unpacker& u) { u.Next(); EXPECT_EQ(u.Float(), 1.5); }, ""},
        {"string short", "D0 05 61 62",
         [](Unpacker& u) { u.Next(); EXPECT_EQ(u.String(), ""); EXPECT_EQ(u.Offset(), 2u); }, "IO error"},
        {"string 4 GiB", "D2 FF FF FF FF 61 62 63 64 65",
         [](Unpacker& u) { u.Next(); EXPECT_EQ(u.String(), ""); EXPECT_EQ(u.Offset(), 5u); }, "IO error"},
        {"string", "83 61 62 63 D0 01 7A", [](Unpacker& u) { u.Next(); EXPECT_EQ(u.String(), "abc"); u.Next(); EXPECT_EQ(u.String(), "z"); }, ""},
        {"bytes", "CD 00 02 01 02", [](Unpacker& u) { u.Next(); EXPECT_EQ(u.Curr, PackedByteArray); EXPECT_EQ(u.ByteArray(), (std::vector<uint8_t>{1, 2})); }, ""},
        {"bool nil", "C0", [](Unpacker& u) { u.Next(); EXPECT_FALSE(u.Bool()); EXPECT_FALSE(u.Bool()); }, "Illegal value for bool"},
        {"first error stays", "C0", [](Unpacker& u) { u.Next(); (void)u.Bool(); u.Next(); u.Next(); }, "Illegal value for bool"},
        {"bools", "C3 C2", [](Unpacker& u) { u.Next(); EXPECT_TRUE(u.Bool()); u.Next(); EXPECT_FALSE(u.Bool()); }, ""},
        {"len", "9F D5 01 00 DA 00 01 00 00 B3 4E", [](Unpacker& u) {
             u.Next(); EXPECT_EQ(u.Len(), 15u);
             u.Next(); EXPECT_EQ(u.Len(), 256u);
             u.Next(); EXPECT_EQ(u.Curr, PackedMap); EXPECT_EQ(u.Len(), 65536u);
             u.Next(); EXPECT_EQ(u.Curr, PackedStruct); EXPECT_EQ(u.Len(), 3u); EXPECT_EQ(u.StructTag(), 0x4E);
         }, ""},
        {"len short", "D6 00 01", [](Unpacker& u) { u.Next(); EXPECT_EQ(u.Len(), 0u); }, "IO error"},
        {"illegal length", "C1 00 00 00 00 00 00 00 00", [](Unpacker& u) { u.Next(); EXPECT_EQ(u.Len(), 0u); }, "Illegal length: 8 (2)"},
        {"int short", "CA 00 01", [](Unpacker& u) { u.Next(); EXPECT_EQ(u.Int(), 0); }, "IO error"},
        {"tag at end", "B0", [](Unpacker& u) { u.Next(); EXPECT_EQ(u.StructTag(), 0); }, "IO error"},
    };
    for (const auto& c : cases) {
        auto b = Hex(c.bytes);
        Unpacker u;
        u.Reset(b);
        c.check(u);
        EXPECT_EQ(u.Err.Message(), c.err) << c.name;
    }
}

}  // namespace
}  // namespace vyrna::internal::brevane
