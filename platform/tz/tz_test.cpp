/*
 * Checks the module against known Paris transitions, zones whose offsets are not whole hours,
 * wall-clock gaps and overlaps, unknown names, and a load raced by eight threads.
 */
#include "platform/tz/tz.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using platform::tz::AtInstant;
using platform::tz::Locate;
using platform::tz::OffsetAtWall;

// 2026-03-29 01:00 UTC: Paris moves from +01:00 to +02:00; 2026-10-25 01:00 UTC: back.
constexpr int64_t kSpring = 1774746000;
constexpr int64_t kAutumn = 1792890000;

// Each case also checks that Name gives back the identifier used to locate the zone.
TEST(TzModule, OffsetsAndAbbreviationsAtInstants) {
    struct Case {
        const char* zone;
        int64_t at;
        int32_t offset;
        const char* abbrev;
    } cases[] = {
        {"Europe/Paris", kSpring - 1, 3600, "CET"},
        {"Europe/Paris", kSpring, 7200, "CEST"},
        {"Europe/Paris", kAutumn - 1, 7200, "CEST"},
        {"Europe/Paris", kAutumn, 3600, "CET"},
        {"Asia/Kolkata", 0, 19800, "IST"},
        {"America/St_Johns", kSpring, -9000, "NDT"},
        {"Etc/UTC", kSpring, 0, "UTC"},
    };
    for (const auto& c : cases) {
        auto z = Locate(c.zone);
        ASSERT_TRUE(z) << c.zone << ": " << z.error().Message();
        EXPECT_EQ(platform::tz::Name(*z), c.zone);
        auto info = AtInstant(*z, c.at);
        ASSERT_TRUE(info) << c.zone;
        EXPECT_EQ(info->offset, c.offset) << c.zone << " at " << c.at;
        EXPECT_EQ(info->abbrev, c.abbrev) << c.zone << " at " << c.at;
    }
}

// kSpring is 02:00 on the Paris clock, so the gap spans wall values kSpring+3600 to kSpring+7200.
// kAutumn is 03:00 summer time, so the repeated hour spans kAutumn+3600 to kAutumn+7200. Inside
// both, the offset before the change is expected: 3600 in spring and 7200 in autumn.
TEST(TzModule, WallClockTimesInGapsAndOverlapsTakeTheEarlierOffset) {
    auto paris = Locate("Europe/Paris");
    ASSERT_TRUE(paris);
    struct Case {
        const char* what;
        int64_t wall;  // local clock as seconds since the epoch
        int32_t offset;
    } cases[] = {
        {"before the spring gap", kSpring + 3600 - 1, 3600},
        {"inside the spring gap", kSpring + 3600 + 1800, 3600},
        {"after the spring gap", kSpring + 7200, 7200},
        {"inside the autumn overlap", kAutumn + 3600 + 1800, 7200},
        {"after the autumn overlap", kAutumn + 7200, 3600},
    };
    for (const auto& c : cases) {
        auto off = OffsetAtWall(*paris, c.wall);
        ASSERT_TRUE(off) << c.what;
        EXPECT_EQ(*off, c.offset) << c.what;
    }
}

// When this test runs first in the process, the eight threads race into the one-time module load,
// and each must still find Paris.
TEST(TzModule, UnknownZonesAreErrorsAndTheModuleLoadsOnceAcrossThreads) {
    std::vector<std::thread> threads;
    std::vector<int> found(8, 0);
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&found, i] { found[i] = Locate("Europe/Paris") ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(found, std::vector<int>(8, 1));
    // An empty name, a relative path and a trailing newline must all be refused.
    for (const char* bad : {"Mars/Olympus_Mons", "", "../../etc/passwd", "Europe/Paris\n"}) {
        auto z = Locate(bad);
        EXPECT_FALSE(z) << bad;
    }
}

}  // namespace
