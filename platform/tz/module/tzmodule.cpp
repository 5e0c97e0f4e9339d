// The time-zone module: the time-zone library behind a C interface. It is built as a shared object
// of its own and embedded in the program (platform/tz), so that the program can link the C++ runtime
// statically while the library keeps the shared runtime it was built against.
#include "platform/tz/module/tzmodule.h"

#include <date/tz.h>

#include <cstring>
#include <exception>
#include <string>

namespace {

// Copies text into a buffer of size bytes, cut to fit and NUL-terminated.
void copyText(char* dst, size_t size, const char* text) {
    if (!dst || size == 0) return;
    std::strncpy(dst, text, size - 1);
    dst[size - 1] = '\0';
}

const date::time_zone* zoneOf(const void* z) { return static_cast<const date::time_zone*>(z); }

// Runs f; an exception becomes the result 1 with its message in err (none may cross the C interface).
template <typename F>
int guarded(char* err, size_t errlen, F&& f) {
    try {
        f();
        return 0;
    } catch (const std::exception& e) {
        copyText(err, errlen, e.what());
    } catch (...) {
        copyText(err, errlen, "time-zone lookup failed");
    }
    return 1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int vyrna_tz_locate(const char* name, size_t len, const void** zone,
                                                            char* err, size_t errlen) {
    return guarded(err, errlen, [&] { *zone = date::locate_zone(std::string(name, len)); });
}

__attribute__((visibility("default"))) int vyrna_tz_current(const void** zone, char* err, size_t errlen) {
    return guarded(err, errlen, [&] { *zone = date::current_zone(); });
}

__attribute__((visibility("default"))) const char* vyrna_tz_name(const void* zone) {
    return zoneOf(zone)->name().c_str();
}

__attribute__((visibility("default"))) int vyrna_tz_at_instant(const void* zone, int64_t seconds,
                                                                vyrna_tz_info* out, char* err, size_t errlen) {
    return guarded(err, errlen, [&] {
        auto info = zoneOf(zone)->get_info(date::sys_seconds(std::chrono::seconds(seconds)));
        out->offset = static_cast<int32_t>(info.offset.count());
        copyText(out->abbrev, sizeof out->abbrev, info.abbrev.c_str());
    });
}

__attribute__((visibility("default"))) int vyrna_tz_at_wall(const void* zone, int64_t wall, int32_t* offset,
                                                             char* err, size_t errlen) {
    return guarded(err, errlen, [&] {
        auto info = zoneOf(zone)->get_info(date::local_seconds(std::chrono::seconds(wall)));
        *offset = static_cast<int32_t>(info.first.offset.count());
    });
}
}
