/*
 * Tests UUID versions, variant bits, text round trips and parse errors, and that version 6 values
 * carry the current time and sort by creation.
 */
#include "platform/uuid/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace platform::uuid {
namespace {

// The Unix time in 100-ns ticks that a version-6 value carries.
int64_t unixTicks(const UUID& u) {
    // Reverses NewV6's packing: 48 bits from bytes 0-5, four from the low nibble of byte 6 and
    // eight from byte 7, then minus the offset between the two epochs.
    uint64_t t = 0;
    for (int i = 0; i < 6; ++i) t = t << 8 | u.bytes[i];
    t = t << 12 | static_cast<uint64_t>(u.bytes[6] & 0x0f) << 8 | u.bytes[7];
    return static_cast<int64_t>(t - 122192928000000000ull);
}

TEST(Uuid, VersionsVariantAndText) {
    for (auto make : {NewV4, NewV6}) {
        auto u = make();
        ASSERT_TRUE(u);
        EXPECT_EQ(u->bytes[8] & 0xc0, 0x80);  // RFC variant
        std::string s = u->String();
        ASSERT_EQ(s.size(), 36u);
        auto back = Parse(s);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, *u);
    }
    EXPECT_EQ(NewV4()->Version(), 4);
    EXPECT_EQ(NewV6()->Version(), 6);
    // Index 14 is the first digit after the second dash, the high nibble of byte 6.
    EXPECT_EQ(NewV6()->String()[14], '6');
}

TEST(Uuid, V6CarriesTimeAndSortsInOrder) {
    auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count() / 100;
    std::vector<UUID> made;
    for (int i = 0; i < 1000; ++i) made.push_back(*NewV6());
    auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count() / 100;
    EXPECT_GE(unixTicks(made.front()), before);
    // Allows up to 1000 ticks past the clock, since each of the 1000 calls may be pushed one tick
    // ahead when the clock has not advanced.
    EXPECT_LE(unixTicks(made.back()), after + 1000);
    for (size_t i = 1; i < made.size(); ++i) ASSERT_LT(made[i - 1].String(), made[i].String());
    std::set<std::string> v4;
    for (int i = 0; i < 1000; ++i) v4.insert(NewV4()->String());
    EXPECT_EQ(v4.size(), 1000u);
}

TEST(Uuid, ParseRejects) {
    for (const char* bad : {"", "123", "0123456789abcdef0123456789abcdef0123",
                            "01234567-89ab-cdef-0123-456789abcdeg", "01234567+89ab-cdef-0123-456789abcdef"})
        EXPECT_FALSE(Parse(bad)) << bad;
    EXPECT_TRUE(Parse("01234567-89AB-CDEF-0123-456789abcdef"));
}

}  // namespace
}  // namespace platform::uuid
