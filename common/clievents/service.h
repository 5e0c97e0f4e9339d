// The usage-event service held by the configuration object.
#pragma once

#include <memory>
#include <string>

namespace common::clievents {

struct TrackEvent;  // defined with the analytics service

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
