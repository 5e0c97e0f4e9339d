// UUIDs: random (version 4) and time-ordered (version 6), with the 36-character text form.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::uuid {

struct UUID {
    std::array<uint8_t, 16> bytes{};
    int Version() const { return bytes[6] >> 4; }
    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
    std::string String() const;
    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;
};

// A random UUID from the system's secure random source.
Result<UUID> NewV4();
// A time-ordered UUID: 100-ns ticks since 1582-10-15, a random clock sequence and a random node
// (chosen once per process). Successive values from one process sort in creation order.
Result<UUID> NewV6();
// Parses the text form (either case).
Result<UUID> Parse(std::string_view text);

}  // namespace platform::uuid
