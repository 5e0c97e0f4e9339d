/*
 * Implements the version-3 connection on top of vornbase. Each public call checks `state_`,
 * appends messages with their response handlers to `queue_`, sends them and reads the answers. The
 * handlers then move `state_` among ready, streaming, tx, streamingtx, failed and dead. Errors
 * land in `err_` through the read, write, pack and failure hooks, and `request`, `run` and `drain`
 * report it after reading. Before BEGIN or a new RUN, the open stream (`streams_.curr`) is drained
 * first. `Reset` and `ForceReset` bring the connection back to ready.
 */
#include "driver/internal/vorn/vorn3.h"

#include <chrono>

#include "driver/db/routingtable.h"
#include "driver/internal/errorutil/errors.h"
#include "driver/internal/vorn/vorn5.h"
#include "platform/base/format.h"

namespace vyrna::internal::vorn {

namespace {

// True only for a write timeout or a canceled write; `onWriteError` closes the socket just for
// these two.
bool endsTheSocket(const platform::Error& e) {
    return e.As<errorutil::ConnectionWriteTimeout>() || e.As<errorutil::ConnectionWriteCanceled>();
}

}  // namespace

std::shared_ptr<vorn3> NewVorn3(std::string serverName, std::shared_ptr<racing::Socket> conn,
                                idb::ConnectionErrorListener* errorListener, log::Logger* logger,
                                log::VornLogger* vornLogger) {
    return std::make_shared<vorn3>(std::move(serverName), std::move(conn), errorListener, logger, vornLogger);
}

vorn3::vorn3(std::string serverName, std::shared_ptr<racing::Socket> conn, idb::ConnectionErrorListener* errorListener,
             log::Logger* logger, log::VornLogger* vornLogger)
    : vornbase(3, std::move(serverName), std::move(conn), errorListener, logger, vornLogger) {}

// A failed read: the connection is dead; the listener is not told on this version.
void vorn3::onReadError(const platform::Context&, const platform::Error& e) {
    // Overwrites any earlier `err_`, unlike `keepError`, so later calls report the read error.
    err_ = e;
    log_->Error(component(), logId_, e);
    state_ = vorn3_dead;
}

// Keeps the first error. For a timeout or cancel it also closes the socket; if `Close` fails,
// `err_` becomes `e` combined with the close error, replacing any older kept error.
void vorn3::onWriteError(const platform::Context&, const platform::Error& e) {
    keepError(e);
    if (endsTheSocket(e))
        if (auto ce = conn_->Close()) err_ = errorutil::CombineErrors(e, ce);
    state_ = vorn3_dead;
}

void vorn3::onPackError(const platform::Error& e) {
    keepError(e);
    state_ = vorn3_dead;
}

// The first recorded error wins; later errors from pack or write failures are dropped.
void vorn3::keepError(const platform::Error& e) {
    if (!err_) err_ = e;
}

// An empty name means no impersonation was asked for; any other name is refused as unsupported.
platform::Error vorn3::checkImpersonation(const std::string& user) const {
    if (user.empty()) return nullptr;
    return platform::MakeError<vyrna::db::FeatureNotSupportedError>(serverName_, "user impersonation",
                                                                     "requires least server v4.4");
}

// The listener's verdict, when non-null, replaces the raw failure as the error callers see.
void vorn3::onFailure(const platform::Context& ctx, const platform::Error& failure) {
    state_ = vorn3_failed;
    err_ = failure;
    logFailure(failure, false);
    if (auto combined = listenerVerdict(ctx, failure)) err_ = combined;
}

// A send failure has already set `err_` through the write hooks, so reading is skipped in that
// case.
platform::Error vorn3::request(const platform::Context& ctx) {
    queue_.send(ctx);
    if (err_) return err_;
    unexpectedAnswer(queue_.receiveAll(ctx));
    return err_;
}

// A reading error with `err_` still empty means the answer was neither a success nor a failure the
// handlers recorded.
void vorn3::unexpectedAnswer(const platform::Error& receiveErr) {
    // Failures and broken reads are recorded already; an answer of the wrong kind is not, and
    // must not pass for a success.
    if (!receiveErr || err_) return;
    err_ = platform::NewError("expected success or database error");
    log_->Error(component(), logId_, err_);
    state_ = vorn3_dead;
}

platform::Error vorn3::Connect(const platform::Context& ctx, int minor, const idb::ReAuthToken& auth,
                               const std::string& userAgent, const std::optional<idb::RoutingContext>&,
                               const idb::NotificationConfig& notificationConfig) {
    if (auto e = beginConnect(ctx, minor, auth)) return e;
    // The routing context is not sent on this version.
    dbtype::Map hello;
    hello.Set("user_agent", userAgent);
    addToken(hello);
    // Checked before HELLO is appended, so an unsupported notification config returns without
    // sending HELLO.
    if (auto e = idb::CheckNotificationFiltering(*this, notificationConfig)) return e;
    // On success the handler takes the server's identity from HELLO's answer.
    queue_.appendHello(hello, handler([this](Success& s) { takeHelloIdentity(s); }));
    if (auto e = request(ctx)) return e;
    // Runs only after HELLO's answer came back without error.
    connected();
    return nullptr;
}

platform::Result<idb::TxHandle> vorn3::TxBegin(const platform::Context& ctx, const idb::TxConfig& txConfig, bool) {
    // An open auto-commit stream is read to its end with its records kept; its PULL_ALL success
    // returns the state to ready, which the next check requires.
    if (state_ == vorn3_streaming)
        if (auto e = drain(ctx, true)) return e;
    if (auto e = assertState({vorn3_ready})) return e;
    if (auto e = checkImpersonation(txConfig.ImpersonatedUser)) return e;
    if (auto e = idb::CheckNotificationFiltering(*this, txConfig.NotificationConfig)) return e;
    // BEGIN is always awaited on this version. Its metadata is built as for the later versions; at
    // major 3 it holds no database, impersonation or notification key.
    queue_.appendBegin(txMeta(txConfig, ""), handler(nullptr));
    if (auto e = request(ctx)) return e;
    state_ = vorn3_tx;
    // The handle is the current time in whole seconds since the epoch; `duration_cast` drops the
    // fraction, so 12.9 s gives 12.
    txId_ = static_cast<idb::TxHandle>(
        std::chrono::duration_cast<std::chrono::seconds>(idb::Now().time_since_epoch()).count());
    return txId_;
}

platform::Error vorn3::endTxStreams(const platform::Context& ctx) {
    // Only a stream inside a transaction is drained, and its records are dropped; otherwise there
    // is nothing to end.
    return state_ == vorn3_streamingtx ? drain(ctx, false) : nullptr;
}

platform::Result<idb::StreamHandle> vorn3::Run(const platform::Context& ctx, const idb::Command& cmd,
                                              const idb::TxConfig& txConfig) {
    // Streaming is allowed here because `run` drains the open stream before sending.
    if (auto e = assertState({vorn3_streaming, vorn3_ready})) return e;
    if (auto e = checkImpersonation(txConfig.ImpersonatedUser)) return e;
    if (auto e = idb::CheckNotificationFiltering(*this, txConfig.NotificationConfig)) return e;
    return run(ctx, cmd, txMeta(txConfig, ""));
}

platform::Result<idb::StreamHandle> vorn3::RunTx(const platform::Context& ctx, idb::TxHandle tx,
                                                const idb::Command& cmd) {
    if (auto e = assertTxHandle(tx)) return e;
    // Sends empty metadata; the transaction's settings went with BEGIN.
    return run(ctx, cmd, dbtype::Map{});
}

// Builds the PULL_ALL handler that fills stream `s` and, on completion, moves the connection back
// out of streaming.
ResponseHandler vorn3::pullAllHandler(const std::shared_ptr<stream>& s) {
    ResponseHandler h;
    h.onRecord = [s](vyrna::db::Record&& r) {
        s->hadRecord = true;
        // `hadRecord` is set even while discarding.
        if (s->discarding) return;
        r.KeyList = s->keys;
        s->push(std::move(r));
    };
    h.onSuccess = [this, s](Success& succ) {
        auto sum = summaryOf(*s, succ);
        if (state_ == vorn3_streaming) {
            // Only auto-commit results update the bookmark, and only with a non-empty one; results
            // in a transaction return to tx.
            if (!sum->Bookmark.empty()) bookmark_ = sum->Bookmark;
            state_ = vorn3_ready;
        } else {
            state_ = vorn3_tx;
        }
        s->sum = std::move(sum);
        streams_.remove(*s);
    };
    // The stream keeps the failure as its own error and is detached before the connection-wide
    // failure handling runs.
    h.onFailure = [this, s](const platform::Context& ctx, const platform::Error& f) {
        s->err = f;
        streams_.remove(*s);
        onFailure(ctx, f);
    };
    h.onIgnored = onIgnoredNoOp;
    return h;
}

platform::Result<idb::StreamHandle> vorn3::run(const platform::Context& ctx, const idb::Command& cmd,
                                              const dbtype::Map& meta) {
    if (state_ == vorn3_streaming || state_ == vorn3_streamingtx)
        if (auto e = drain(ctx, true)) return e;
    if (auto e = assertState({vorn3_tx, vorn3_ready})) return e;
    auto s = streams_.make(-1);
    // RUN's success gives the field names and `tfirst`, then makes `s` the current stream.
    queue_.appendRun(cmd.Korvex, cmd.Params, meta, handler([this, s](Success& succ) {
                         s->keys = std::make_shared<const std::vector<std::string>>(std::move(succ.fields));
                         s->tfirst = succ.tfirst;
                         streams_.attach(s);
                     }));
    queue_.appendPullAll(pullAllHandler(s));
    // RUN and PULL_ALL go out together in one send.
    queue_.send(ctx);
    if (err_) return err_;
    // Only RUN's answer is read here; when RUN fails, PULL_ALL's IGNORED waits for the next RESET.
    unexpectedAnswer(queue_.receive(ctx));
    if (err_) return err_;
    // For example, ready becomes streaming and tx becomes streamingtx.
    state_ = state_ == vorn3_ready ? vorn3_streaming : vorn3_streamingtx;
    return idb::StreamHandle(s);
}

// With `keep` false, `discarding` makes `onRecord` drop records. The stream's own error is
// returned before the connection's.
platform::Error vorn3::drain(const platform::Context& ctx, bool keep) {
    auto s = streams_.curr;
    if (!s) return nullptr;
    s->discarding = !keep;
    size_t before = s->fifo.size();
    while (!s->done() && !err_)
        if (queue_.receive(ctx)) break;
    if (keep && s->fifo.size() > before)
        log_->Warnf(component(), logId_, "Buffered %d records", {static_cast<int64_t>(s->fifo.size() - before)});
    if (s->err) return s->err;
    return err_;
}

// Serves buffered records first; only while the stream is current does it read one answer per loop
// round.
idb::NextResult vorn3::Next(const platform::Context& ctx, const idb::StreamHandle& h) {
    auto got = streams_.getUnsafe(h);
    if (!got) return {std::nullopt, nullptr, got.error()};
    auto s = *got;
    for (;;) {
        idb::NextResult out;
        if (s->bufferedNext(out)) return out;
        // A stream that is no longer current and has nothing buffered cannot be read further.
        if (streams_.curr != s) return {std::nullopt, nullptr, invalidStreamHandle()};
        if (auto e = assertState({vorn3_streaming, vorn3_streamingtx})) return {std::nullopt, nullptr, e};
        (void)queue_.receive(ctx);
        // A connection error is reported only while the stream is unfinished; a finished stream
        // still hands out what it holds.
        if (err_ && !s->done()) return {std::nullopt, nullptr, err_};
    }
}

platform::Result<std::shared_ptr<vyrna::db::Summary>> vorn3::Consume(const platform::Context& ctx,
                                                                    const idb::StreamHandle& h) {
    auto got = streams_.getUnsafe(h);
    if (!got) return got.error();
    auto s = *got;
    platform::Error receiveErr;
    // Only the current, unfinished stream is read, and its records are dropped.
    if (streams_.curr == s && !s->done()) receiveErr = drain(ctx, false);
    s->emptyRecords();
    if (s->err) return s->err;
    if (s->sum) return s->sum;
    // Never an empty summary without an error.
    return receiveErr ? receiveErr : invalidStreamHandle();
}

platform::Error vorn3::Buffer(const platform::Context& ctx, const idb::StreamHandle& h) {
    auto got = streams_.getUnsafe(h);
    if (!got) return got.error();
    auto s = *got;
    // Records are kept; an error is returned only when nothing is left to read, so buffered
    // records come first.
    if (streams_.curr == s) (void)drain(ctx, true);
    if (s->fifo.empty()) return s->err;
    return nullptr;
}

void vorn3::ForceReset(const platform::Context& ctx) {
    // A dead connection is left as it is.
    if (state_ == vorn3_dead) return;
    // Clears `err_` so the leftover answers can be read.
    err_ = nullptr;
    // Answers left over from earlier requests (an IGNORED for PULL_ALL) come first; then RESET's.
    while (!queue_.isEmpty() && !err_) (void)queue_.receive(ctx);
    if (err_) return;
    ResponseHandler h;
    h.onSuccess = [this](Success&) { state_ = vorn3_ready; };
    h.onFailure = [this](const platform::Context&, const platform::Error&) { state_ = vorn3_dead; };
    h.onIgnored = [this](const Ignored&) { state_ = vorn3_dead; };
    queue_.appendReset(std::move(h));
    queue_.send(ctx);
    if (!err_) (void)queue_.receive(ctx);
    // Any error while reading or sending leaves the connection dead.
    if (err_) state_ = vorn3_dead;
}

void vorn3::Reset(const platform::Context& ctx) {
    // Ready and dead need no traffic. A drained auto-commit stream can already reach ready, and
    // RESET is sent only if it did not.
    if (state_ != vorn3_ready && state_ != vorn3_dead) {
        if (state_ == vorn3_streaming || state_ == vorn3_streamingtx) (void)drain(ctx, false);
        if (state_ != vorn3_ready) ForceReset(ctx);
    }
    // Runs on every path, including ready and dead.
    clearAfterReset();
}

platform::Result<std::shared_ptr<vyrna::db::RoutingTable>> vorn3::GetRoutingTable(
    const platform::Context& ctx, const idb::RoutingContext& routingContext, const std::vector<std::string>&,
    const std::string& database, const std::string& impersonatedUser) {
    // Bookmarks are ignored; only ready is accepted.
    if (auto e = assertState({vorn3_ready})) return e;
    if (!database.empty())
        return platform::MakeError<vyrna::db::FeatureNotSupportedError>(serverName_, "route to database",
                                                                         "requires at least server v4");
    if (auto e = checkImpersonation(impersonatedUser)) return e;
    dbtype::Map context;
    // The routing context goes as one map parameter named `context`.
    for (const auto& [k, v] : routingContext) context.Set(k, v);
    idb::Command cmd{"CALL dbms.cluster.routing.getRoutingTable($context)", dbtype::Map{{"context", context}}, -1};
    idb::TxConfig cfg;
    cfg.Mode = idb::ReadMode;  // the given bookmarks are not sent
    auto s = Run(ctx, cmd, cfg);
    if (!s) {
        auto* ve = s.error().As<vyrna::db::VyrnaError>();
        // A missing procedure is reported as routing being unsupported.
        if (ve && ve->Code == "Tavo.ClientError.Procedure.ProcedureNotFound")
            return platform::MakeError<vyrna::db::FeatureNotSupportedError>(serverName_, "routing",
                                                                             "requires cluster setup");
        return s.error();
    }
    // Tables of this version name no database.
    return RoutingTableFromProcedure(*this, ctx, *s, "");
}

}  // namespace vyrna::internal::vorn
