/*
 * Loads the host's machine identifier from the first of two files that holds a non-blank value. It
 * then derives a per-application hex digest from it, so callers can use an identifier that does
 * not expose the raw one.
 */
#include "platform/machineid/machineid.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/base/format.h"

namespace platform::machineid {

namespace {

// Strips ASCII white space at both ends. A string made only of white space, such as "\n", comes
// back empty.
std::string trim(std::string s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

}  // namespace

Result<std::string> Read(fs::FileSystem& fs) {
    // Holds the latest failure. When both files fail, the returned error wraps the failure of the
    // second path.
    Error last;
    for (const char* path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
        auto data = fs.ReadFile(path);
        if (!data) {
            last = data.error();
            continue;
        }
        std::string id = trim(*data);
        // A blank file is treated like a missing one, and the next path is tried.
        if (id.empty()) {
            last = Errorf("%s is empty", path);
            continue;
        }
        return id;
    }
    return Errorf("machine id: %w", last);
}

std::string Protected(std::string_view machineID, std::string_view appID) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), machineID.data(), static_cast<int>(machineID.size()),
         reinterpret_cast<const unsigned char*>(appID.data()), appID.size(), mac, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Each byte becomes two digits, high nibble first. For example, 0xA5 gives 'a' then '5'.
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[mac[i] >> 4];
        out += hex[mac[i] & 0xf];
    }
    return out;
}

}  // namespace platform::machineid
