// The OS keyring client over the freedesktop Secret Service (libsecret): one secret text per
// service name and key. Every call is bounded in time, so a missing bus or a keyring that waits
// for an unlock prompt gives an error instead of a hang.
#pragma once

#include <chrono>
#include <string>

#include "platform/base/error.h"

namespace platform::keyring {

// The failure of a lookup or deletion of an entry that does not exist.
const Error& ErrNotFound();
bool IsNotFound(const Error& e);

Result<std::string> Get(const std::string& service, const std::string& key);
// Stores (or replaces) the entry labelled "Password for '<key>' on '<service>'".
Error Set(const std::string& service, const std::string& key, const std::string& secret);
Error Delete(const std::string& service, const std::string& key);

// The time limit of one keyring call.
std::chrono::milliseconds CallTimeout();
void SetCallTimeout(std::chrono::milliseconds d);

}  // namespace platform::keyring
