/*
 * Wraps dlopen and dlsym so that failing to load a library or find a symbol panics with the reason
 * instead of returning null.
 */
#include "platform/dynload/dynload.h"

#include <dlfcn.h>

#include <string>

#include "platform/base/error.h"

namespace platform::dynload {

void* Library(const char* soname) {
    // With RTLD_NOW, unresolved symbols fail here.
    void* lib = dlopen(soname, RTLD_NOW | RTLD_GLOBAL);
    if (!lib) {
        const char* why = dlerror();
        platform::Panic(std::string("cannot load ") + soname + ": " + (why ? why : "unknown failure"));
    }
    return lib;
}

void* Symbol(void* lib, const char* name) {
    void* sym = dlsym(lib, name);
    if (!sym) platform::Panic(std::string("missing symbol ") + name);
    return sym;
}

}  // namespace platform::dynload
