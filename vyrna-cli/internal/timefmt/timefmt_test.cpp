#include "vyrna-cli/internal/timefmt/timefmt.h"

#include <gtest/gtest.h>

namespace vyrnacli::internal::timefmt {
namespace {

using namespace std::chrono;

// Round-trips four fractions through the formatter and the parser: none, one digit, nine digits,
// and one microsecond whose leading zeros must stay while its trailing zeros go.
TEST(TimeFmt, NanoTextDropsTrailingZerosAndParsesBack) {
    struct Case {
        nanoseconds frac;
        std::string want;
    };
    const std::vector<Case> cases = {
        {nanoseconds(0), "2025-12-15T09:35:54Z"},
        {nanoseconds(500000000), "2025-12-15T09:35:54.5Z"},
        {nanoseconds(123456789), "2025-12-15T09:35:54.123456789Z"},
        {nanoseconds(1000), "2025-12-15T09:35:54.000001Z"},
    };
    for (const auto& c : cases) {
        auto t = system_clock::time_point(seconds(1765791354)) + duration_cast<system_clock::duration>(c.frac);
        EXPECT_EQ(FormatRFC3339Nano(t), c.want);
        auto back = ParseRFC3339(c.want);
        ASSERT_TRUE(back) << c.want;
        EXPECT_EQ(back->time, t);
    }
}

TEST(TimeFmt, ZonesAndMalformedTexts) {
    auto z = ParseRFC3339("2025-12-15T11:35:54.9+02:00");
    ASSERT_TRUE(z);
    EXPECT_EQ(z->offsetSeconds, 7200);
    // Without an offset, the same instant formats in UTC, two hours earlier and without the
    // fraction.
    EXPECT_EQ(FormatRFC3339(z->time), "2025-12-15T09:35:54Z");
    EXPECT_EQ(FormatRFC3339(z->time, z->offsetSeconds), "2025-12-15T11:35:54+02:00");
    // Each text must be refused: empty, date only, no zone, 30 February, a dot without digits,
    // trailing text after Z, and hour 25.
    for (const char* bad : {"", "2025-12-15", "2025-12-15T09:35:54", "2025-02-30T00:00:00Z", "2025-12-15T09:35:54.Z",
                            "2025-12-15T09:35:54Zx", "2025-12-15T25:00:00Z"})
        EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

}  // namespace
}  // namespace vyrnacli::internal::timefmt
