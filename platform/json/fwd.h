// Light declarations of the JSON value types, for headers that only pass values around.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace platform::json {
// A generic value: objects are maps sorted by key bytes.
using Value = nlohmann::json;
// A record value: objects keep the order in which their members were added.
using Ordered = nlohmann::ordered_json;
}  // namespace platform::json
