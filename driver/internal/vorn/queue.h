// The response queue of the pipelining connections: requests are encoded into one output buffer
// and written together; each answer goes to the handler of the request it belongs to, oldest first.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/dbtype/value.h"
#include "driver/internal/racing/racing.h"
#include "driver/internal/vorn/incoming.h"
#include "driver/internal/vorn/outgoing.h"
#include "driver/log/logger.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace vyrna::internal::vorn {

// The callbacks of one queued request; any may be absent.
struct ResponseHandler {
    std::function<void(Success&)> onSuccess;
    std::function<void(db::Record&&)> onRecord;
    // `failure` holds the server's VyrnaError.
    std::function<void(const platform::Context&, const platform::Error& failure)> onFailure;
    std::function<void(const Ignored&)> onIgnored;
};

void onSuccessNoOp(Success&);
void onIgnoredNoOp(const Ignored&);

class MessageQueue {
public:
    MessageQueue(racing::Stream& target, std::function<void()> onNextMessage,
                 std::function<void(const platform::Context&, const platform::Error&)> onIoErr);

    Incoming in;
    Outgoing out;

    void appendHello(const dbtype::Map& hello, ResponseHandler h);
    void appendLogon(const dbtype::Map& token, ResponseHandler h);
    void appendLogoff(ResponseHandler h);
    void appendBegin(const dbtype::Map& meta, ResponseHandler h);
    void appendRun(std::string_view query, const dbtype::Map& params, const dbtype::Map& meta, ResponseHandler h);
    void appendPullN(int64_t n, ResponseHandler h);
    void appendPullNQid(int64_t n, int64_t qid, ResponseHandler h);
    void appendPullAll(ResponseHandler h);
    void appendDiscardN(int64_t n, ResponseHandler h);
    void appendDiscardNQid(int64_t n, int64_t qid, ResponseHandler h);
    void appendCommit(ResponseHandler h);
    void appendRollback(ResponseHandler h);
    void appendReset(ResponseHandler h);
    void appendRoute(const RoutingContext& context, const std::vector<std::string>& bookmarks,
                     const dbtype::Map& extras, ResponseHandler h);
    void appendRouteV43(const RoutingContext& context, const std::vector<std::string>& bookmarks,
                        std::string_view database, ResponseHandler h);
    void appendTelemetry(int64_t api, ResponseHandler h);
    // The server does not answer GOODBYE.
    void appendGoodbye();

    // Writes everything appended; a failure reaches the connection through out.onIoErr.
    void send(const platform::Context& ctx);
    // Reads one message and hands it to the oldest handler.
    platform::Error receive(const platform::Context& ctx);
    // receive until no handler is left, stopping at the first error.
    platform::Error receiveAll(const platform::Context& ctx);
    void pushFront(ResponseHandler h);
    bool isEmpty() const { return handlers_.empty(); }
    // Whether the message last read was a RECORD.
    bool lastWasRecord() const { return resp_.isRecord(); }
    size_t size() const { return handlers_.size(); }

    void setLogId(const std::string& id);
    void setVornLogger(log::VornLogger* logger);

    // The first read or decode error; never cleared.
    platform::Error err;

private:
    void push(ResponseHandler h) { handlers_.push_back(std::move(h)); }

    racing::Stream& target_;
    std::deque<ResponseHandler> handlers_;
    std::function<void()> onNextMessage_;
    std::function<void(const platform::Context&, const platform::Error&)> onIoErr_;
    Response resp_;
};

}  // namespace vyrna::internal::vorn
