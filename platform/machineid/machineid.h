// The host's machine identifier, which must never leave the program in the clear.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/fs/fs.h"

namespace platform::machineid {

// Reads "/var/lib/dbus/machine-id", else "/etc/machine-id", trimmed of white space; an empty
// identifier is an error.
Result<std::string> Read(fs::FileSystem& fs);

// HMAC-SHA256 keyed with the machine identifier over appID, as 64 lower-case hex digits: an
// identifier per application that does not reveal the machine's.
std::string Protected(std::string_view machineID, std::string_view appID);

}  // namespace platform::machineid
