/*
 * Builds Mixpanel event payloads and posts batches of them to the track endpoint. NewEvent adds
 * the token, distinct ID and library fields to a caller's properties. The caller keeps that object
 * alive and points a MixpanelEvent at it. Track then puts the whole list into one JSON array,
 * sends it through the held HTTP client and reads the verbose JSON answer to decide success.
 */
#include "common/clievents/mixpanel.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/json/json.h"

namespace common::clievents {

MixpanelClient::MixpanelClient(std::string token, std::string baseURL, platform::http::ClientPtr client)
    : token_(std::move(token)), baseURL_(std::move(baseURL)), client_(std::move(client)) {
    // With no injected client, one is built here and bounded by kTimeout, so client_ is never null
    // once construction ends.
    if (!client_) client_ = std::make_shared<platform::http::Client>(platform::http::Options{.timeout = kTimeout});
}

platform::json::Value MixpanelClient::NewEvent(const std::string& distinctID,
                                               const platform::json::Value& props) const {
    // Props that are not an object (null, an array or a scalar) are dropped and replaced by an
    // empty object, so the four added keys always land in an object.
    platform::json::Value p = props.is_object() ? props : platform::json::Value::object();
    p["token"] = token_;
    p["distinct_id"] = distinctID;
    p["mp_lib"] = kMixpanelLib;
    p["$lib_version"] = kMixpanelLibVersion;
    return p;
}

platform::Error MixpanelClient::Track(const platform::Context& ctx, const std::vector<MixpanelEvent>& events) const {
    auto batch = platform::json::Value::array();
    for (const auto& e : events) {
        platform::json::Value item = platform::json::Value::object();
        item["event"] = e.name;
        // A null properties pointer sends an empty object instead of failing.
        item["properties"] = e.properties ? *e.properties : platform::json::Value::object();
        batch.push_back(std::move(item));
    }
    platform::http::Request req{
        .method = "POST",
        .url = baseURL_ + "/track?verbose=1",
        .headers = {{"Content-Type", "application/json"}},
        .body = platform::json::Marshal(batch),
        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout),
        .maxBodyBytes = 1 << 20,
    };
    auto res = client_->Do(ctx, req);
    if (!res) return res.error();
    // The HTTP status is not looked at: the verbose answer says whether the events were taken.
    auto answer = platform::json::Parse(res->body);
    if (!answer) return platform::Errorf("decode mixpanel answer: %w", answer.error());
    if (!answer->is_object()) return platform::NewError("decode mixpanel answer: not an object");
    int64_t status = 0;
    if (auto it = answer->find("status"); it != answer->end() && it->is_number_integer())
        status = it->get<int64_t>();
    // A missing or non-integer status stays 0 and counts as a rejection, just like an explicit 0.
    if (status == 0) {
        std::string text;
        if (auto it = answer->find("error"); it != answer->end() && it->is_string()) text = it->get<std::string>();
        return platform::NewError(text.empty() ? "mixpanel rejected the events" : text);
    }
    return platform::Error();
}

}  // namespace common::clievents
