// Shared libraries loaded on first use. libcurl and libsecret (with GLib under it) bring some forty
// libraries with them; loaded at start-up they cost more than the rest of a short command, so the
// program links small forwarding functions instead (curl.cpp, secret.cpp) that load the library the
// first time one of its functions is called.
#pragma once

namespace platform::dynload {

// The library named by soname, loaded once; a library that cannot be loaded is a fault.
void* Library(const char* soname);

// The address of name in lib; a missing symbol is a fault.
void* Symbol(void* lib, const char* name);

}  // namespace platform::dynload
