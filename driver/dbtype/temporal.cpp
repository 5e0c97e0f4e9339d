/*
 * Builds and prints the driver's temporal values around one TimeValue. It keeps wall-clock seconds
 * counted from the epoch in its own zone, nanos normalized to [0, 1e9), and the UTC offset in
 * seconds, so the instant is wall minus offset. The instant factories look the offset up at the
 * instant and add it. The wall factories look it up at that clock time, and the Offset variants
 * take a bounds-checked fixed offset instead. Fields splits wall into calendar and clock parts
 * through the civil routines, and the String methods format those parts as ISO 8601 style text.
 */
#include "driver/dbtype/temporal.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/base/format.h"
#include "platform/tz/tz.h"

namespace vyrna::dbtype {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// The time-zone database is asked only within about +-30000 years of the epoch: the calendar
// arithmetic of the time library is not defined far beyond that.
constexpr int64_t kZoneLookupLimit = 940'000'000'000LL;

// The process's local zone: $TZ when it names a known zone, else /etc/localtime, else UTC.
const platform::tz::Zone* localZone() {
    // The zone is resolved once, on the first call, and cached for the process, so later changes
    // to TZ are not seen. A TZ of UTC, UTC0 or Etc/UTC gives nullptr, which the offset helpers
    // read as offset 0.
    static const platform::tz::Zone* z = [] () -> const platform::tz::Zone* {
        if (const char* tz = std::getenv("TZ"); tz && *tz) {
            std::string_view id = tz;
            if (id.front() == ':') id.remove_prefix(1);
            if (id == "UTC" || id == "UTC0" || id == "Etc/UTC") return nullptr;
            if (auto named = platform::tz::Locate(id)) return *named;
        }
        auto current = platform::tz::Current();
        return current ? *current : nullptr;
    }();
    return z;
}

platform::Result<int32_t> checkedOffset(int64_t offset) {
    // Real offsets stay within a day; anything wider is not a zone offset.
    if (offset < -86400 * 2 || offset > 86400 * 2)
        return platform::Errorf("zone offset %d out of range", offset);
    return static_cast<int32_t>(offset);
}

// Moves whole seconds of nanos into seconds.
platform::Error carry(int64_t& seconds, int64_t& nanos) {
    // Floor division keeps nanos non-negative: seconds 10 with nanos -1 become seconds 9 with
    // nanos 999999999.
    int64_t add = civil::FloorDiv(nanos, kNanosPerSecond);
    nanos = civil::FloorMod(nanos, kNanosPerSecond);
    if (__builtin_add_overflow(seconds, add, &seconds)) return platform::NewError("time value out of range");
    return nullptr;
}

platform::Result<int32_t> offsetAtInstant(const platform::tz::Zone* tz, int64_t seconds) {
    if (!tz) return 0;
    if (seconds > kZoneLookupLimit || seconds < -kZoneLookupLimit)
        return platform::NewError("time value outside the range of the time-zone database");
    auto info = platform::tz::AtInstant(tz, seconds);
    if (!info) return info.error();
    return info->offset;
}

platform::Result<int32_t> offsetAtWall(const platform::tz::Zone* tz, int64_t wall) {
    if (!tz) return 0;
    if (wall > kZoneLookupLimit || wall < -kZoneLookupLimit)
        return platform::NewError("time value outside the range of the time-zone database");
    // A skipped or repeated clock time takes the offset in effect before the change.
    return platform::tz::OffsetAtWall(tz, wall);
}

// UTC and fixed-offset zones map to nullptr, so FromInstant and FromWall with such a zone use
// offset 0 without a lookup.
const platform::tz::Zone* zoneTz(const Zone& z) {
    switch (z.kind) {
        case Zone::Kind::Named: return z.tz;
        case Zone::Kind::Local: return localZone();
        default: return nullptr;
    }
}

std::string yearText(int64_t y) {
    char b[32];
    // Years keep at least four digits, and negative years take a leading minus: -5 prints as -0005
    // and 12345 as 12345.
    if (y < 0)
        std::snprintf(b, sizeof b, "-%04lld", static_cast<long long>(-y));
    else
        std::snprintf(b, sizeof b, "%04lld", static_cast<long long>(y));
    return b;
}

std::string dateText(const Civil& c) {
    char b[16];
    std::snprintf(b, sizeof b, "-%02d-%02d", c.month, c.day);
    return yearText(c.year) + b;
}

// Trailing zeros are cut, so 500000000 nanos prints as .5. Every caller passes nonzero nanos only,
// since zero would leave a lone dot.
std::string fraction(int64_t nanos) {
    char b[16];
    std::snprintf(b, sizeof b, "%09lld", static_cast<long long>(nanos));
    std::string s = b;
    while (!s.empty() && s.back() == '0') s.pop_back();
    return "." + s;
}

std::string clockText(const Civil& c) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d:%02d:%02d", c.hour, c.minute, c.second);
    std::string s = b;
    if (c.nanos != 0) s += fraction(c.nanos);
    return s;
}

// Leftover seconds below a minute are dropped: an offset of -19800 prints as -05:30.
std::string offsetText(int32_t offset) {
    if (offset == 0) return "Z";
    char b[16];
    int32_t a = offset < 0 ? -offset : offset;
    std::snprintf(b, sizeof b, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    return b;
}

}  // namespace

platform::Result<Zone> Zone::Load(std::string_view id) {
    // Only the exact id UTC maps to the UTC kind. Any other id, Etc/UTC included, becomes a named
    // zone from the database.
    if (id == "UTC") return Zone::Utc();
    auto z = platform::tz::Locate(id);
    if (!z) return platform::Errorf("unknown time zone %s", id);
    return Zone::Named(*z);
}

std::string Zone::Name() const {
    switch (kind) {
        case Kind::UTC: return "UTC";
        case Kind::Offset: return "Offset";
        case Kind::Named: return tz ? platform::tz::Name(tz) : "UTC";
        case Kind::Local: {
            auto* z = localZone();
            return z ? platform::tz::Name(z) : "UTC";
        }
    }
    return "UTC";
}

platform::Result<TimeValue> TimeValue::FromInstant(int64_t seconds, int64_t nanos, Zone zone) {
    if (auto e = carry(seconds, nanos)) return e;
    auto off = offsetAtInstant(zoneTz(zone), seconds);
    if (!off) return off.error();
    TimeValue t;
    // The wall time is the instant plus the offset found at that instant, and an overflow of that
    // sum is an error rather than a wrap.
    if (__builtin_add_overflow(seconds, int64_t{*off}, &t.wall)) return platform::NewError("time value out of range");
    t.nanos = static_cast<int32_t>(nanos);
    t.offset = *off;
    t.zone = zone;
    return t;
}

platform::Result<TimeValue> TimeValue::FromInstantOffset(int64_t seconds, int64_t nanos, int64_t offset) {
    auto off = checkedOffset(offset);
    if (!off) return off.error();
    if (auto e = carry(seconds, nanos)) return e;
    TimeValue t;
    if (__builtin_add_overflow(seconds, int64_t{*off}, &t.wall)) return platform::NewError("time value out of range");
    t.nanos = static_cast<int32_t>(nanos);
    t.offset = *off;
    t.zone = Zone::FixedOffset();
    return t;
}

platform::Result<TimeValue> TimeValue::FromWall(int64_t wall, int64_t nanos, Zone zone) {
    if (auto e = carry(wall, nanos)) return e;
    auto off = offsetAtWall(zoneTz(zone), wall);
    // A clock time without zone keeps its fields even where the local zone cannot say its offset.
    if (!off && zone.kind != Zone::Kind::Local) return off.error();
    TimeValue t;
    t.wall = wall;
    t.nanos = static_cast<int32_t>(nanos);
    t.offset = off ? *off : 0;
    t.zone = zone;
    return t;
}

platform::Result<TimeValue> TimeValue::FromWallOffset(int64_t wall, int64_t nanos, int64_t offset) {
    auto off = checkedOffset(offset);
    if (!off) return off.error();
    if (auto e = carry(wall, nanos)) return e;
    TimeValue t;
    t.wall = wall;
    t.nanos = static_cast<int32_t>(nanos);
    t.offset = *off;
    t.zone = Zone::FixedOffset();
    return t;
}

std::optional<int64_t> TimeValue::UnixSeconds() const {
    int64_t s;
    if (__builtin_sub_overflow(wall, int64_t{offset}, &s)) return std::nullopt;
    return s;
}

Civil TimeValue::Fields() const {
    Civil c;
    // Floor division keeps the time of day in [0, 86400) before the epoch as well: wall -1 is day
    // -1 at 23:59:59.
    int64_t days = civil::FloorDiv(wall, 86400);
    int64_t secs = civil::FloorMod(wall, 86400);
    civil::CivilFromDays(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>(secs % 3600 / 60);
    c.second = static_cast<int>(secs % 60);
    c.nanos = nanos;
    return c;
}

std::string TimeValue::String() const {
    Civil c = Fields();
    std::string s = dateText(c) + "T" + clockText(c) + offsetText(offset);
    // Only named and local zones add a bracketed zone name after the offset. UTC and fixed-offset
    // values end at the offset.
    if (zone.kind == Zone::Kind::Named || zone.kind == Zone::Kind::Local) s += "[" + zone.Name() + "]";
    return s;
}

std::string Date::String() const { return dateText(t.Fields()); }
std::string LocalTime::String() const { return clockText(t.Fields()); }
std::string Time::String() const { return clockText(t.Fields()) + offsetText(t.offset); }
std::string LocalDateTime::String() const {
    Civil c = t.Fields();
    return dateText(c) + "T" + clockText(c);
}

std::string Duration::String() const {
    // A zero duration prints as PT0S. Otherwise each part that is zero is left out.
    if (Months == 0 && Days == 0 && Seconds == 0 && Nanos == 0) return "PT0S";
    std::string s = "P";
    auto num = [](int64_t v) { return std::to_string(v); };
    if (Months != 0 || Days != 0) {
        // Months split into years and months by truncating division, so -14 months prints as
        // -1Y-2M.
        int64_t years = Months / 12, months = Months % 12;
        if (years != 0) s += num(years) + "Y";
        if (months != 0) s += num(months) + "M";
        if (Days != 0) s += num(Days) + "D";
    }
    if (Seconds != 0 || Nanos != 0) {
        s += "T";
        // Whole seconds of Nanos join the seconds, and full minutes of Seconds become minutes. For
        // example, Seconds 3725 gives minutes 62 and seconds 5, which print later as 1H2M5S.
        int64_t seconds = Seconds % 60 + Nanos / kNanosPerSecond;
        int64_t minutes = Seconds / 60 + seconds / 60;
        seconds %= 60;
        auto sign = [](int64_t v) -> int64_t { return (v > 0) - (v < 0); };
        // When minutes and seconds have opposite signs, one minute moves into the seconds so both
        // share a sign: 2 minutes and -30 seconds become 1 minute and 30 seconds.
        if (minutes != 0 && seconds != 0 && sign(minutes) != sign(seconds)) {
            int64_t sm = sign(minutes), ss = sign(seconds);
            minutes += ss;
            seconds += sm * 60;
        }
        int64_t hours = minutes / 60;
        minutes %= 60;
        if (hours != 0) s += num(hours) + "H";
        if (minutes != 0) s += num(minutes) + "M";
        // Seconds and fraction are printed under one sign. Negative nanos with positive seconds
        // borrow a second, so seconds 2 and nanos -500000000 print as 1.5S, and a negative value
        // under one second prints with -0.
        int64_t nanos = Nanos % kNanosPerSecond;
        if (nanos == 0) {
            if (seconds != 0) s += num(seconds) + "S";
        } else if (nanos < 0) {
            if (seconds < 0)
                s += num(seconds) + fraction(-nanos) + "S";
            else if (seconds == 0)
                s += "-0" + fraction(-nanos) + "S";
            else
                s += num(seconds - 1) + fraction(nanos + kNanosPerSecond) + "S";
        } else {
            if (seconds < -1)
                s += num(seconds + 1) + fraction(kNanosPerSecond - nanos) + "S";
            else if (seconds == -1)
                s += "-0" + fraction(kNanosPerSecond - nanos) + "S";
            else
                s += num(seconds) + fraction(nanos) + "S";
        }
    }
    return s;
}

namespace civil {

// Counts days in 400-year eras, with years starting in March so February's leap day falls at the
// end of the year. The result is nullopt on int64 overflow, and month and day are not
// range-checked.
std::optional<int64_t> DaysFromCivil(int64_t y, int m, int d) {
    // January and February count as the last two months of the previous year.
    if (m <= 2 && __builtin_sub_overflow(y, 1, &y)) return std::nullopt;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t mp = (m + 9) % 12;
    const int64_t doy = (153 * mp + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t r;
    if (__builtin_mul_overflow(era, int64_t{146097}, &r)) return std::nullopt;
    if (__builtin_add_overflow(r, doe - 719468, &r)) return std::nullopt;
    return r;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
    // Callers keep |z| far below the limits (days of an int64 count of seconds).
    z += 719468;
    // The same era split as DaysFromCivil, run in reverse; floor division keeps negative day
    // counts in the right era.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // The year goes up by one for January and February because era years start in March.
    y = yoe + era * 400 + (m <= 2);
}

}  // namespace civil

}  // namespace vyrna::dbtype
