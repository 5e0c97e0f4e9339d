// Temporal values: a point in time shown in a zone, and the date/time kinds built on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::tz {
struct Zone;
}

namespace vyrna::dbtype {

// The zone a time value is shown in.
struct Zone {
    enum class Kind : uint8_t { UTC, Offset, Named, Local };
    Kind kind = Kind::UTC;
    const platform::tz::Zone* tz = nullptr;  // for Named

    static Zone Utc() { return {}; }
    // A fixed-offset zone; its name is "Offset".
    static Zone FixedOffset() { return {Kind::Offset, nullptr}; }
    static Zone Local() { return {Kind::Local, nullptr}; }
    static Zone Named(const platform::tz::Zone* z) { return {Kind::Named, z}; }
    // Looks a zone id up in the host's time-zone database ("UTC" gives the UTC zone).
    static platform::Result<Zone> Load(std::string_view id);

    // "UTC", "Offset", the IANA id, or the local zone's id.
    std::string Name() const;
    bool operator==(const Zone&) const = default;
};

// Calendar fields of a time value's clock.
struct Civil {
    int64_t year = 1970;
    int month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int32_t nanos = 0;
};

// A point on the time line with a zone. Held as the clock time of that zone (seconds counted as if
// the clock were UTC) and the offset in effect, so the calendar fields read back exactly as built.
struct TimeValue {
    int64_t wall = 0;    // clock seconds since 1970-01-01T00:00 of the zone's clock
    int32_t nanos = 0;   // 0 to 999,999,999
    int32_t offset = 0;  // seconds east of UTC in effect at this point
    Zone zone;

    // The instant `seconds`+`nanos` after the epoch in `zone`. Nanoseconds outside one second carry
    // into the seconds. Fails on overflow or when the zone cannot say its offset there.
    static platform::Result<TimeValue> FromInstant(int64_t seconds, int64_t nanos, Zone zone);
    // As FromInstant, in a fixed zone named "Offset".
    static platform::Result<TimeValue> FromInstantOffset(int64_t seconds, int64_t nanos, int64_t offset);
    // The clock time `wall`+`nanos` placed in `zone` (Local and Named zones resolve the offset; a
    // skipped or repeated clock time takes the time library's choice).
    static platform::Result<TimeValue> FromWall(int64_t wall, int64_t nanos, Zone zone);
    static platform::Result<TimeValue> FromWallOffset(int64_t wall, int64_t nanos, int64_t offset);

    // Seconds since the epoch in UTC; absent when it does not fit.
    std::optional<int64_t> UnixSeconds() const;
    Civil Fields() const;
    std::string ZoneName() const { return zone.Name(); }
    // RFC 3339-like text with nanoseconds and the zone's offset.
    std::string String() const;
    bool operator==(const TimeValue&) const = default;
};

// A calendar date, held as midnight UTC of that date.
struct Date {
    TimeValue t;
    const TimeValue& AsTime() const { return t; }
    std::string String() const;
    bool operator==(const Date&) const = default;
};

// A time of day with an offset, in a fixed zone named "Offset".
struct Time {
    TimeValue t;
    const TimeValue& AsTime() const { return t; }
    std::string String() const;
    bool operator==(const Time&) const = default;
};

// A time of day without zone, in the local zone.
struct LocalTime {
    TimeValue t;
    const TimeValue& AsTime() const { return t; }
    std::string String() const;
    bool operator==(const LocalTime&) const = default;
};

// A date and time of day without zone, in the local zone.
struct LocalDateTime {
    TimeValue t;
    const TimeValue& AsTime() const { return t; }
    std::string String() const;
    bool operator==(const LocalDateTime&) const = default;
};

// Months, days, seconds and nanoseconds, each independent of the others.
struct Duration {
    int64_t Months = 0;
    int64_t Days = 0;
    int64_t Seconds = 0;
    int64_t Nanos = 0;
    std::string String() const;
    bool operator==(const Duration&) const = default;
};

// Helpers shared with the codec.
namespace civil {
// Days since 1970-01-01 of a proleptic Gregorian date, and back; valid for every int64 year that fits.
std::optional<int64_t> DaysFromCivil(int64_t y, int m, int d);
void CivilFromDays(int64_t days, int64_t& y, int& m, int& d);
// Floor division and the matching remainder (0 <= r < b for b > 0).
inline int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
inline int64_t FloorMod(int64_t a, int64_t b) {
    int64_t r = a % b;
    return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}
}  // namespace civil

}  // namespace vyrna::dbtype
