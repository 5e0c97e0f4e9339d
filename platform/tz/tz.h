// Time zones of the host's time-zone database. The database library is C++ built against the
// shared C++ runtime, which costs every command milliseconds to load; the program links its runtime
// statically instead and reaches the library through a small module of C functions embedded in the
// program and loaded the first time a zone is needed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::tz {

// A zone of the database; valid for the life of the process.
struct Zone;

platform::Result<const Zone*> Locate(std::string_view id);
// The host's zone (/etc/localtime); an error when it has none the database knows.
platform::Result<const Zone*> Current();
std::string Name(const Zone* z);

struct Info {
    int32_t offset = 0;  // seconds east of UTC
    std::string abbrev;
};
// The offset and abbreviation in effect at an instant (seconds since the epoch).
platform::Result<Info> AtInstant(const Zone* z, int64_t seconds);
// The offset in effect at a wall-clock time; for a skipped or repeated clock time, the one in
// effect before the change.
platform::Result<int32_t> OffsetAtWall(const Zone* z, int64_t wall);

}  // namespace platform::tz
