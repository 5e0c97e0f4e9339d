/*
 * Pairs each encoded request with the callbacks that consume its answer, then matches server
 * responses to those callbacks in request order. Every append method but appendGoodbye writes one
 * message through `out` and pushes its ResponseHandler at the back of a deque. send flushes the
 * whole output buffer to the shared stream. receive reads one response through `in` and hands it
 * to the front handler: a RECORD leaves that handler in place, while SUCCESS, FAILURE and IGNORED
 * consume it. The first read error is kept in `err`, and every later receive returns it without
 * reading again.
 */
#include "driver/internal/vorn/queue.h"

#include "platform/base/format.h"

namespace vyrna::internal::vorn {

// Callbacks that accept a SUCCESS or an IGNORED and do nothing; leaving that callback empty
// instead would make receive report a protocol violation for that response.
void onSuccessNoOp(Success&) {}
void onIgnoredNoOp(const Ignored&) {}

namespace {
// Builds the error for a response whose callback is missing from the front handler; `kind` is
// spliced in, so "IGNORED" gives "...sent an unexpected IGNORED response".
platform::Error violation(const char* kind) {
    return platform::NewError(std::string("protocol violation: the server sent an unexpected ") + kind + " response");
}
}  // namespace

// Only a reference to the stream is stored, so the stream must outlive the queue. onNextMessage_
// runs after each successful read, and onIoErr_ runs on the first read failure.
MessageQueue::MessageQueue(racing::Stream& target, std::function<void()> onNextMessage,
                           std::function<void(const platform::Context&, const platform::Error&)> onIoErr)
    : target_(target), onNextMessage_(std::move(onNextMessage)), onIoErr_(std::move(onIoErr)) {}

// Every append encodes first and then pushes, one handler per message, in the same order. This
// keeps the deque lined up with the order in which the server answers.
void MessageQueue::appendHello(const dbtype::Map& hello, ResponseHandler h) {
    out.appendHello(hello);
    push(std::move(h));
}
void MessageQueue::appendLogon(const dbtype::Map& token, ResponseHandler h) {
    out.appendLogon(token);
    push(std::move(h));
}
void MessageQueue::appendLogoff(ResponseHandler h) {
    out.appendLogoff();
    push(std::move(h));
}
void MessageQueue::appendBegin(const dbtype::Map& meta, ResponseHandler h) {
    out.appendBegin(meta);
    push(std::move(h));
}
void MessageQueue::appendRun(std::string_view query, const dbtype::Map& params, const dbtype::Map& meta,
                             ResponseHandler h) {
    out.appendRun(query, params, meta);
    push(std::move(h));
}
void MessageQueue::appendPullN(int64_t n, ResponseHandler h) {
    out.appendPullN(n);
    push(std::move(h));
}
void MessageQueue::appendPullNQid(int64_t n, int64_t qid, ResponseHandler h) {
    out.appendPullNQid(n, qid);
    push(std::move(h));
}
void MessageQueue::appendPullAll(ResponseHandler h) {
    out.appendPullAll();
    push(std::move(h));
}
void MessageQueue::appendDiscardN(int64_t n, ResponseHandler h) {
    out.appendDiscardN(n);
    push(std::move(h));
}
void MessageQueue::appendDiscardNQid(int64_t n, int64_t qid, ResponseHandler h) {
    out.appendDiscardNQid(n, qid);
    push(std::move(h));
}
void MessageQueue::appendCommit(ResponseHandler h) {
    out.appendCommit();
    push(std::move(h));
}
void MessageQueue::appendRollback(ResponseHandler h) {
    out.appendRollback();
    push(std::move(h));
}
void MessageQueue::appendReset(ResponseHandler h) {
    out.appendReset();
    push(std::move(h));
}
void MessageQueue::appendRoute(const RoutingContext& context, const std::vector<std::string>& bookmarks,
                               const dbtype::Map& extras, ResponseHandler h) {
    out.appendRoute(context, bookmarks, extras);
    push(std::move(h));
}
void MessageQueue::appendRouteV43(const RoutingContext& context, const std::vector<std::string>& bookmarks,
                                  std::string_view database, ResponseHandler h) {
    out.appendRouteToV43(context, bookmarks, database);
    push(std::move(h));
}
void MessageQueue::appendTelemetry(int64_t api, ResponseHandler h) {
    out.appendTelemetry(api);
    push(std::move(h));
}
// No handler is pushed, because the server sends no reply; receiveAll therefore never waits for
// one.
void MessageQueue::appendGoodbye() { out.appendGoodbye(); }

void MessageQueue::send(const platform::Context& ctx) { out.send(ctx, target_); }

// Reads only while no error is stored. Once `err` is set, the stream is not touched again. With no
// handler left, it returns an error without reading.
platform::Error MessageQueue::receive(const platform::Context& ctx) {
    if (!err) {
        if (handlers_.empty()) return platform::NewError("no more response callback to apply");
        // in.next decodes one message into resp_. A failure is stored in err and reported to
        // onIoErr_ once only, because later calls skip this whole block.
        if (auto e = in.next(ctx, target_, resp_)) {
            err = e;
            if (onIoErr_) onIoErr_(ctx, e);
        } else if (onNextMessage_) {
            onNextMessage_();
        }
    }
    if (err) return err;
    // A RECORD keeps its handler at the front: the rest of that answer belongs to the same request.
    if (resp_.isRecord()) {
        auto& h = handlers_.front();
        // A RECORD for a request that takes no records still pops that handler before the error is
        // returned, so the next response goes to the next request.
        if (!h.onRecord) {
            handlers_.pop_front();
            return violation("RECORD");
        }
        h.onRecord(std::move(resp_.record));
        return nullptr;
    }
    // Any non-RECORD response ends the request. The handler is moved out and popped before its
    // callback runs, so the callback sees the queue without its own entry.
    ResponseHandler h = std::move(handlers_.front());
    handlers_.pop_front();
    switch (resp_.kind) {
        case Response::Kind::Failure: {
            // The server error is both passed to onFailure and returned. receiveAll therefore
            // stops at the first FAILURE and leaves the later handlers queued for another call.
            auto failure = resp_.failureError();
            if (!h.onFailure) return violation("FAILURE");
            h.onFailure(ctx, failure);
            return failure;
        }
        case Response::Kind::Ignored:
            if (!h.onIgnored) return violation("IGNORED");
            h.onIgnored(in.hyd.ignored);
            return nullptr;
        case Response::Kind::Success:
            if (!h.onSuccess) return violation("SUCCESS");
            h.onSuccess(*resp_.success);
            return nullptr;
        // Any other kind is an error; the handler has already been popped by this point.
        default:
            return platform::NewError("did not expect message none");
    }
}

// Loops until the deque is empty. The first error, including a server FAILURE, stops it with the
// remaining handlers still queued, so a second call resumes with the next answer.
platform::Error MessageQueue::receiveAll(const platform::Context& ctx) {
    while (!handlers_.empty())
        if (auto e = receive(ctx)) return e;
    return nullptr;
}

// Puts a handler ahead of all queued ones, so the next non-RECORD response is given to it.
void MessageQueue::pushFront(ResponseHandler h) { handlers_.push_front(std::move(h)); }

// The reading side and the writing side each keep their own copy of the id, so both are set here
// together.
void MessageQueue::setLogId(const std::string& id) {
    in.hyd.logId = id;
    out.logId = id;
}

// The same raw pointer goes to both sides, and neither owns it.
void MessageQueue::setVornLogger(log::VornLogger* logger) {
    in.hyd.vornLogger = logger;
    out.vornLogger = logger;
}

}  // namespace vyrna::internal::vorn
