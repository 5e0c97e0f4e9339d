/*
 * Converts between system-clock instants and RFC 3339 text. Both formatters share civil, which
 * shifts the instant by a zone offset and splits it into a date, a time of day and sub-second
 * nanoseconds. FormatRFC3339Nano adds a trimmed fraction and always ends in Z, while FormatRFC3339
 * drops the fraction and appends zoneText. ParseRFC3339 checks fixed column positions with digits,
 * reads an optional fraction and a required zone, and returns the UTC instant together with the
 * offset it read.
 */
#include "vyrna-cli/internal/timefmt/timefmt.h"

#include <date/date.h>

#include <cstdio>

namespace vyrnacli::internal::timefmt {
namespace {

// Only hours and minutes are written, so any leftover seconds of the offset are lost; for example,
// -19800 gives "-05:30".
std::string zoneText(int offsetSeconds) {
    if (offsetSeconds == 0) return "Z";
    char buf[32];
    int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
    return buf;
}

std::string civil(TimePoint t, int offsetSeconds, long* nanos) {
    auto local = t + std::chrono::seconds(offsetSeconds);
    // Flooring to days, rather than truncating, keeps the time of day non-negative for instants
    // before 1970.
    auto day = date::floor<date::days>(local);
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(local - day);
    date::year_month_day ymd{day};
    date::hh_mm_ss<std::chrono::nanoseconds> hms{since};
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                  static_cast<long>(hms.seconds().count()));
    // Nanoseconds are reported only when the caller asks for them. FormatRFC3339 passes null, so
    // the fraction is dropped, not rounded.
    if (nanos) *nanos = static_cast<long>(hms.subseconds().count());
    return buf;
}

// Succeeds only when all n characters from pos exist and are ASCII digits; out is left untouched
// on failure.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

}  // namespace

std::string FormatRFC3339Nano(TimePoint t) {
    long nanos = 0;
    std::string out = civil(t, 0, &nanos);
    if (nanos > 0) {
        char frac[32];
        std::snprintf(frac, sizeof frac, ".%09ld", nanos);
        // Trailing zeros are stripped, so 1000 ns prints ".000001000" and becomes ".000001". Since
        // nanos is above zero, some digit is nonzero and the loop stops before the dot.
        std::string f = frac;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    return out + "Z";
}

std::string FormatRFC3339(TimePoint t, int offsetSeconds) {
    return civil(t, offsetSeconds, nullptr) + zoneText(offsetSeconds);
}

std::optional<ZonedTime> ParseRFC3339(std::string_view s) {
    int y, mo, d, h, mi, se;
    // digits checks its own bounds, so the length test may come after it. Requiring at least 20
    // characters means something follows the seconds, as a zone is required.
    if (!digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &mo) || s[7] != '-' ||
        !digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, &h) || s[13] != ':' ||
        !digits(s, 14, 2, &mi) || s[16] != ':' || !digits(s, 17, 2, &se))
        return std::nullopt;
    // A leap second written as 60 is refused, as are out-of-range hours and minutes.
    if (h > 23 || mi > 59 || se > 59) return std::nullopt;
    date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)), date::day(static_cast<unsigned>(d))};
    if (!ymd.ok()) return std::nullopt;
    size_t pos = 19;
    int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        // Each fraction digit is weighted from a tenth of a second down, so ".9" adds 9 ×
        // 100000000. After the ninth digit the scale reaches zero, so further digits are accepted
        // but add nothing.
        int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (scale > 0) nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    int offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, &om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        // Subtracting the offset below turns local time into UTC: 11:35:54+02:00 gives offset 7200
        // and 09:35:54Z.
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Any text after the zone, such as the x in "Zx", is refused.
    if (pos != s.size()) return std::nullopt;
    auto local = date::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(se);
    TimePoint t = std::chrono::time_point_cast<TimePoint::duration>(local - std::chrono::seconds(offset)) +
                  std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos));
    return ZonedTime{t, offset};
}

}  // namespace vyrnacli::internal::timefmt
