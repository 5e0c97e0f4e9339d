// The usage-event service held by the configuration object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace common::clievents {

// One property of an event; the list keeps the order in which the keys were added.
struct Property {
    using Value = std::variant<std::string, bool, int64_t>;
    std::string key;
    Value value;
    friend bool operator==(const Property&, const Property&) = default;
};
using Properties = std::vector<Property>;

// One event as handed to the service. EmitEvent sets `event`, whatever the caller passed.
struct TrackEvent {
    std::string event;
    Properties properties;
};

class Service {
public:
    virtual ~Service() = default;
    virtual void Disable() = 0;
    // Queues one event named "<app>_<suffix>"; never blocks.
    virtual void EmitEvent(const std::string& suffix, TrackEvent event) = 0;
    // Closes the queue once and waits until the worker has sent or failed every queued event.
    virtual void Flush() = 0;
};

using ServicePtr = std::shared_ptr<Service>;

}  // namespace common::clievents
