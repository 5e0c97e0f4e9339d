// A minimal client of Mixpanel's ingestion API: one operation, track.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/http.h"
#include "platform/json/fwd.h"

namespace common::clievents {

inline constexpr const char* kMixpanelLib = "vyrna-cli-mixpanel";
inline constexpr const char* kMixpanelLibVersion = "1.0.0";

struct MixpanelEvent {
    std::string name;
    const platform::json::Value* properties;  // an object; not owned
};

class MixpanelClient {
public:
    // Sends to baseURL (without trailing "/") through `client`, or through a client of its own when
    // none is given; every request is bounded by 2 seconds either way.
    MixpanelClient(std::string token, std::string baseURL, platform::http::ClientPtr client);

    // The event's properties with "token", "distinct_id", "mp_lib" and "$lib_version" set.
    platform::json::Value NewEvent(const std::string& distinctID, const platform::json::Value& props) const;

    // POST <base>/track?verbose=1 with a JSON array of {"event","properties"}; the verbose answer's
    // status 0 makes its error text the failure.
    platform::Error Track(const platform::Context& ctx, const std::vector<MixpanelEvent>& events) const;

    static constexpr std::chrono::seconds kTimeout{2};

private:
    std::string token_;
    std::string baseURL_;
    platform::http::ClientPtr client_;
};

}  // namespace common::clievents
