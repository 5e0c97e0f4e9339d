// RFC 3339 time texts as the program's own files store them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vyrnacli::internal::timefmt {

using TimePoint = std::chrono::system_clock::time_point;

// A parsed time with the zone offset it was written in.
struct ZonedTime {
    TimePoint time;
    int offsetSeconds = 0;  // east of UTC
};

// "2006-01-02T15:04:05.999999999Z" in UTC: nanoseconds with trailing zeros left out, no fraction at zero.
std::string FormatRFC3339Nano(TimePoint t);
// Whole seconds, in the given zone ("Z" for UTC, else "+hh:mm" / "-hh:mm").
std::string FormatRFC3339(TimePoint t, int offsetSeconds = 0);
// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)"; none for anything else.
std::optional<ZonedTime> ParseRFC3339(std::string_view text);

}  // namespace vyrnacli::internal::timefmt
