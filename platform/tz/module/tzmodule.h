// The C interface of the time-zone module (module/tzmodule.cpp). Only plain C types cross it:
// the module and the program may each carry their own copy of the C++ runtime.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// The abbreviation buffer holds any zone abbreviation of the database ("+0530", "AEDT").
struct vyrna_tz_info {
    int32_t offset;  // seconds east of UTC
    char abbrev[16];
};

// Each returns 0 on success; otherwise 1 with a NUL-terminated message in err.
int vyrna_tz_locate(const char* name, size_t len, const void** zone, char* err, size_t errlen);
int vyrna_tz_current(const void** zone, char* err, size_t errlen);
// The zone's IANA id; the text lives as long as the process.
const char* vyrna_tz_name(const void* zone);
int vyrna_tz_at_instant(const void* zone, int64_t seconds, vyrna_tz_info* out, char* err, size_t errlen);
// The offset in effect at a wall-clock time; for a skipped or repeated clock time, the one in
// effect before the change.
int vyrna_tz_at_wall(const void* zone, int64_t wall, int32_t* offset, char* err, size_t errlen);
}
