/*
 * Builds the agent record for HELLO from compile-time facts. product is the driver name and
 * version joined by "/". platform is the OS and architecture joined by "; ", for example "linux;
 * amd64" on 64-bit x86 Linux. language is the compiler and its version, for example
 * "clang/17.0.1".
 */
#include "driver/internal/vornagent/vornagent.h"

#include <string>

namespace vyrna::internal::vornagent {

namespace {

constexpr const char* kDriverName = "vyrna-cxx-driver";
constexpr const char* kDriverVersion = "6.0.0";

const char* osName() {
#if defined(__linux__)
    return "linux";
#elif defined(__APPLE__)
    return "darwin";
#elif defined(_WIN32)
    return "windows";
#elif defined(__FreeBSD__)
    return "freebsd";
#else
    return "unknown";
#endif
}

const char* archName() {
#if defined(__x86_64__) || defined(_M_X64)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "386";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

std::string language() {
#if defined(__clang__)
    return "clang/" + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
           std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
    return "gcc/" + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
           std::to_string(__GNUC_PATCHLEVEL__);
#else
    // The fallback prints the language standard value, for example "c++/201703".
    return "c++/" + std::to_string(__cplusplus);
#endif
}

}  // namespace

VornAgent VornAgent::New() {
    VornAgent a;
    a.product_ = std::string(kDriverName) + "/" + kDriverVersion;
    a.platform_ = std::string(osName()) + "; " + archName();
    a.language_ = language();
    return a;
}

}  // namespace vyrna::internal::vornagent
