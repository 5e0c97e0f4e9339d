// The request encoder: every request as one framed message in the connection's output buffer.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dbtype/value.h"
#include "driver/internal/brevane/brevane.h"
#include "driver/internal/vorn/chunker.h"
#include "driver/log/logger.h"
#include "platform/base/context.h"

namespace vyrna::internal::vorn {

using RoutingContext = std::map<std::string, std::string>;

class Outgoing {
public:
    Chunker chunker{1024, 3};
    brevane::Packer packer;
    // Receives every encoding failure; the failed message is never sent.
    std::function<void(const platform::Error&)> onPackErr;
    // Receives write failures of send, with the call's context.
    std::function<void(const platform::Context&, const platform::Error&)> onIoErr;
    log::VornLogger* vornLogger = nullptr;
    std::string logId;
    // Zoned date-times in the UTC forms (protocol 5 and 6, and 4 with the "utc" patch).
    bool useUtc = false;

    void appendHello(const dbtype::Map& hello);
    void appendLogon(const dbtype::Map& token);
    void appendLogoff();
    void appendBegin(const dbtype::Map& meta);
    void appendCommit();
    void appendRollback();
    void appendRun(std::string_view query, const dbtype::Map& params, const dbtype::Map& meta);
    void appendPullN(int64_t n);
    void appendPullNQid(int64_t n, int64_t qid);
    void appendDiscardN(int64_t n);
    void appendDiscardNQid(int64_t n, int64_t qid);
    void appendPullAll();
    void appendRouteToV43(const RoutingContext& context, const std::vector<std::string>& bookmarks,
                          std::string_view database);
    void appendRoute(const RoutingContext& context, const std::vector<std::string>& bookmarks, const dbtype::Map& extras);
    void appendReset();
    void appendGoodbye();
    void appendTelemetry(int64_t api);
    // Writes every appended message; a failure goes to onIoErr.
    void send(const platform::Context& ctx, racing::Stream& w);

    // One map by the value rules, and one value (structures included).
    void packMap(const dbtype::Map& m);
    void packX(const dbtype::Value& v);

private:
    void begin(uint8_t tag, int fields);
    void end();
    void refuse(std::string type);
    void logClient(std::string_view msg, const log::Args& args = {});
    void packNQid(uint8_t tag, int64_t n, const int64_t* qid);
    void packTime(const dbtype::TimeValue& t);

    size_t start_ = 0;
    bool failed_ = false;
};

}  // namespace vyrna::internal::vorn
