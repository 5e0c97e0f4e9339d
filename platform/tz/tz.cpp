/*
 * Loads, on first use, a module of C functions whose bytes are embedded in the program, and
 * forwards zone lookups and offset queries to it. module() runs openModule once for all threads
 * and resolves five entry points by name into one static table. On any failure it keeps only a
 * message, and a null locate pointer marks the whole table unusable. Locate and Current test that
 * marker and return the module's zone pointer typed as the opaque Zone; Name, AtInstant and
 * OffsetAtWall take such a zone and so skip the test. Every call but Name gives the module a
 * 256-byte buffer for its error text.
 */
#include "platform/tz/tz.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/tz/module/tzmodule.h"

// The module's bytes, placed in the program by the build.
extern "C" const unsigned char vyrna_tzmodule_begin[];
extern "C" const unsigned char vyrna_tzmodule_end[];

namespace platform::tz {

namespace {

struct Module {
    decltype(&vyrna_tz_locate) locate = nullptr;
    decltype(&vyrna_tz_current) current = nullptr;
    decltype(&vyrna_tz_name) name = nullptr;
    decltype(&vyrna_tz_at_instant) atInstant = nullptr;
    decltype(&vyrna_tz_at_wall) atWall = nullptr;
    std::string failure;  // why the module could not be loaded
};

// Loops because write may store fewer bytes than asked. Any error gives false, and the caller then
// skips dlopen.
bool writeAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Loads the module from an anonymous memory file, or where that is refused, from a private
// temporary file removed straight after.
void* openModule(std::string& failure) {
    const size_t size = static_cast<size_t>(vyrna_tzmodule_end - vyrna_tzmodule_begin);
    // MFD_CLOEXEC keeps the descriptor out of programs this process executes. dlopen reaches the
    // memory file through its /proc/self/fd path, and the descriptor can be closed once the
    // library is mapped.
    int fd = memfd_create("vyrna-tz", MFD_CLOEXEC);
    if (fd >= 0) {
        void* h = nullptr;
        if (writeAll(fd, vyrna_tzmodule_begin, size))
            h = dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
        close(fd);
        if (h) return h;
    }
    // mkstemp makes a file only its owner can read. The mapping made by dlopen outlives the unlink
    // below.
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/vyrna-tz-XXXXXX";
    fd = mkstemp(path.data());
    if (fd < 0) {
        failure = "cannot write the time-zone module";
        return nullptr;
    }
    void* h = nullptr;
    // RTLD_NOW resolves every symbol of the module at load, so an unresolved one fails here rather
    // than at a later call.
    if (writeAll(fd, vyrna_tzmodule_begin, size)) h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    close(fd);
    unlink(path.c_str());
    if (!h) {
        const char* why = dlerror();
        failure = std::string("cannot load the time-zone module: ") + (why ? why : "unknown failure");
    }
    return h;
}

// The load runs only once even when it fails, so the process keeps returning the same failure
// message.
const Module& module() {
    static Module m;
    static std::once_flag once;
    std::call_once(once, [] {
        void* h = openModule(m.failure);
        if (!h) return;
        m.locate = reinterpret_cast<decltype(m.locate)>(dlsym(h, "vyrna_tz_locate"));
        m.current = reinterpret_cast<decltype(m.current)>(dlsym(h, "vyrna_tz_current"));
        m.name = reinterpret_cast<decltype(m.name)>(dlsym(h, "vyrna_tz_name"));
        m.atInstant = reinterpret_cast<decltype(m.atInstant)>(dlsym(h, "vyrna_tz_at_instant"));
        m.atWall = reinterpret_cast<decltype(m.atWall)>(dlsym(h, "vyrna_tz_at_wall"));
        // Clearing only locate is enough: Locate and Current test locate alone, so a non-null
        // locate means all five pointers are set.
        if (!m.locate || !m.current || !m.name || !m.atInstant || !m.atWall) {
            m.locate = nullptr;
            m.failure = "the time-zone module lacks a function";
        }
    });
    return m;
}

// Zone is never defined; its pointer is only a typed handle for the module's void pointer.
const void* raw(const Zone* z) { return static_cast<const void*>(z); }

}  // namespace

platform::Result<const Zone*> Locate(std::string_view id) {
    const Module& m = module();
    if (!m.locate) return platform::NewError(m.failure);
    const void* z = nullptr;
    char err[256] = "";
    if (m.locate(id.data(), id.size(), &z, err, sizeof err) != 0) return platform::NewError(err);
    return static_cast<const Zone*>(z);
}

platform::Result<const Zone*> Current() {
    const Module& m = module();
    if (!m.locate) return platform::NewError(m.failure);
    const void* z = nullptr;
    char err[256] = "";
    if (m.current(&z, err, sizeof err) != 0) return platform::NewError(err);
    return static_cast<const Zone*>(z);
}

std::string Name(const Zone* z) {
    // A zone exists only once the module is loaded.
    return module().name(raw(z));
}

platform::Result<Info> AtInstant(const Zone* z, int64_t seconds) {
    vyrna_tz_info info{};
    char err[256] = "";
    if (module().atInstant(raw(z), seconds, &info, err, sizeof err) != 0) return platform::NewError(err);
    return Info{info.offset, info.abbrev};
}

platform::Result<int32_t> OffsetAtWall(const Zone* z, int64_t wall) {
    int32_t offset = 0;
    char err[256] = "";
    if (module().atWall(raw(z), wall, &offset, err, sizeof err) != 0) return platform::NewError(err);
    return offset;
}

}  // namespace platform::tz
