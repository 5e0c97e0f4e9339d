#include "driver/internal/vorn/vorn3.h"

#include <chrono>

#include "driver/db/routingtable.h"
#include "driver/internal/errorutil/errors.h"
#include "driver/internal/vorn/vorn5.h"
#include "platform/base/format.h"

namespace vyrna::internal::vorn {

namespace {

log::Void voidLogger;
const char* kComponent = "vorn3";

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
    : conn_(std::move(conn)),
      serverName_(std::move(serverName)),
      queue_(
          *conn_, [this] { idleDate_ = idb::Now(); },
          [this](const platform::Context&, const platform::Error& e) {
              // A failed read: the connection is dead; the listener is not told on this version.
              err_ = e;
              log_->Error(kComponent, logId_, e);
              state_ = vorn3_dead;
          }),
      birthDate_(idb::Now()),
      log_(logger ? logger : &voidLogger),
      idleDate_(birthDate_),
      errorListener_(errorListener) {
    queue_.in.buf.resize(4096);
    queue_.in.connReadTimeout = std::chrono::nanoseconds(-1);
    queue_.in.hyd.vornMajor = 3;
    queue_.in.hyd.useUtc = false;
    queue_.out.useUtc = false;
    queue_.out.onPackErr = [this](const platform::Error& e) {
        keepError(e);
        state_ = vorn3_dead;
    };
    queue_.out.onIoErr = [this](const platform::Context&, const platform::Error& e) {
        keepError(e);
        if (endsTheSocket(e))
            if (auto ce = conn_->Close()) err_ = errorutil::CombineErrors(e, ce);
        state_ = vorn3_dead;
    };
    queue_.setVornLogger(vornLogger);
}

void vorn3::keepError(const platform::Error& e) {
    if (!err_) err_ = e;
}

platform::Error vorn3::assertState(std::initializer_list<int> allowed) {
    if (err_) return err_;
    for (int s : allowed)
        if (s == state_) return nullptr;
    std::vector<int> list(allowed);
    auto e = platform::Errorf("invalid state %d, expected: %+v", state_, list);
    log_->Error(kComponent, logId_, e);
    return e;
}

platform::Error vorn3::assertHandle(idb::TxHandle tx) {
    if (tx == txId_) return nullptr;
    auto e = platform::NewError("invalid transaction handle");
    log_->Error(kComponent, logId_, e);
    return e;
}

platform::Error vorn3::checkImpersonation(const std::string& user) const {
    if (user.empty()) return nullptr;
    return platform::MakeError<vyrna::db::FeatureNotSupportedError>(serverName_, "user impersonation",
                                                                     "requires least server v4.4");
}

void vorn3::onFailure(const platform::Context& ctx, const platform::Error& failure) {
    state_ = vorn3_failed;
    err_ = failure;
    auto* ve = failure.As<vyrna::db::VyrnaError>();
    if (ve && ve->Classification() == "ClientError")
        log_->Debugf(kComponent, logId_, "%s", {failure.Message()});
    else
        log_->Error(kComponent, logId_, failure);
    if (errorListener_)
        if (auto le = errorListener_->OnVyrnaError(ctx, *this, failure)) err_ = errorutil::CombineErrors(failure, le);
}

ResponseHandler vorn3::handler(std::function<void(Success&)> onSuccess) {
    ResponseHandler h;
    h.onSuccess = onSuccess ? std::move(onSuccess) : onSuccessNoOp;
    h.onFailure = [this](const platform::Context& ctx, const platform::Error& f) { onFailure(ctx, f); };
    h.onIgnored = onIgnoredNoOp;
    return h;
}

// Sends what is queued and reads every answer.
platform::Error vorn3::request(const platform::Context& ctx) {
    queue_.send(ctx);
    if (err_) return err_;
    (void)queue_.receiveAll(ctx);
    return err_;
}

platform::Error vorn3::Connect(const platform::Context& ctx, int minor, const idb::ReAuthToken& auth,
                               const std::string& userAgent, const std::optional<idb::RoutingContext>&,
                               const idb::NotificationConfig& notificationConfig) {
    if (auto e = assertState({vorn3_unauthorized})) return e;
    minor_ = minor;
    if (auto e = idb::CheckReAuth(auth, *this)) return e;
    if (!auth.Manager) return platform::NewError("no token manager");
    auto token = auth.Manager->GetAuthToken(ctx);
    if (!token) return token.error();
    auth_ = token->Tokens;
    authManager_ = auth.Manager;
    // The routing context is not sent on this version.
    dbtype::Map hello;
    hello.Set("user_agent", userAgent);
    for (const auto& e : auth_)
        if (e.first != "user_agent") hello.Set(e.first, e.second);
    if (auto e = idb::CheckNotificationFiltering(*this, notificationConfig)) return e;
    queue_.appendHello(hello, handler([this](Success& s) {
        connId_ = s.connectionId;
        serverVersion_ = s.server;
        logId_ = platform::Sprintf("%s@%s", connId_, serverName_);
        queue_.setLogId(logId_);
    }));
    if (auto e = request(ctx)) return e;
    state_ = vorn3_ready;
    log_->Infof(kComponent, logId_, "Connected", {});
    return nullptr;
}

dbtype::Map vorn3::txMeta(const idb::TxConfig& cfg) {
    // Built as for the later versions; at major 3 no database, impersonation or notification key.
    return BuildTxMeta(MakeInternalTx(cfg, ""), Version(), [this] {
        log_->Infof(kComponent, logId_,
                    "The transaction timeout was rounded up to the next millisecond due to a fractional millisecond "
                    "value in the config.",
                    {});
    });
}

platform::Result<idb::TxHandle> vorn3::TxBegin(const platform::Context& ctx, const idb::TxConfig& txConfig, bool) {
    if (state_ == vorn3_streaming)
        if (auto e = drain(ctx, true)) return e;
    if (auto e = assertState({vorn3_ready})) return e;
    if (auto e = checkImpersonation(txConfig.ImpersonatedUser)) return e;
    if (auto e = idb::CheckNotificationFiltering(*this, txConfig.NotificationConfig)) return e;
    // BEGIN is always awaited on this version.
    queue_.appendBegin(txMeta(txConfig), handler(nullptr));
    if (auto e = request(ctx)) return e;
    state_ = vorn3_tx;
    txId_ = static_cast<idb::TxHandle>(
        std::chrono::duration_cast<std::chrono::seconds>(idb::Now().time_since_epoch()).count());
    return txId_;
}

platform::Error vorn3::endTx(const platform::Context& ctx, idb::TxHandle tx, bool commit) {
    if (auto e = assertHandle(tx)) return e;
    if (state_ == vorn3_streamingtx)
        if (auto e = drain(ctx, false)) return e;
    if (auto e = assertState({vorn3_tx})) return e;
    if (commit)
        queue_.appendCommit(handler([this](Success& s) {
            if (!s.bookmark.empty()) bookmark_ = s.bookmark;
        }));
    else
        queue_.appendRollback(handler(nullptr));
    if (auto e = request(ctx)) return e;
    state_ = vorn3_ready;
    return nullptr;
}

platform::Error vorn3::TxCommit(const platform::Context& ctx, idb::TxHandle tx) { return endTx(ctx, tx, true); }
platform::Error vorn3::TxRollback(const platform::Context& ctx, idb::TxHandle tx) { return endTx(ctx, tx, false); }

platform::Result<idb::StreamHandle> vorn3::Run(const platform::Context& ctx, const idb::Command& cmd,
                                              const idb::TxConfig& txConfig) {
    if (auto e = assertState({vorn3_streaming, vorn3_ready})) return e;
    if (auto e = checkImpersonation(txConfig.ImpersonatedUser)) return e;
    if (auto e = idb::CheckNotificationFiltering(*this, txConfig.NotificationConfig)) return e;
    return run(ctx, cmd, txMeta(txConfig));
}

platform::Result<idb::StreamHandle> vorn3::RunTx(const platform::Context& ctx, idb::TxHandle tx,
                                                const idb::Command& cmd) {
    if (auto e = assertHandle(tx)) return e;
    return run(ctx, cmd, dbtype::Map{});
}

ResponseHandler vorn3::pullAllHandler(const std::shared_ptr<stream>& s) {
    ResponseHandler h;
    h.onRecord = [s](vyrna::db::Record&& r) {
        s->hadRecord = true;
        if (s->discarding) return;
        r.KeyList = s->keys;
        s->push(std::move(r));
    };
    h.onSuccess = [this, s](Success& succ) {
        auto sum = std::make_shared<vyrna::db::Summary>(succ.summary());
        sum->Agent = serverVersion_;
        sum->Major = 3;
        sum->Minor = minor_;
        sum->ServerName = serverName_;
        sum->TFirst = s->tfirst;
        sum->StreamSummary.HadRecord = s->hadRecord;
        sum->StreamSummary.HadKey = !s->keys->empty();
        if (state_ == vorn3_streaming) {
            if (!sum->Bookmark.empty()) bookmark_ = sum->Bookmark;
            state_ = vorn3_ready;
        } else {
            state_ = vorn3_tx;
        }
        s->sum = std::move(sum);
        streams_.remove(*s);
    };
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
    queue_.appendRun(cmd.Korvex, cmd.Params, meta, handler([this, s](Success& succ) {
                         s->keys = std::make_shared<const std::vector<std::string>>(std::move(succ.fields));
                         s->tfirst = succ.tfirst;
                         streams_.attach(s);
                     }));
    queue_.appendPullAll(pullAllHandler(s));
    queue_.send(ctx);
    if (err_) return err_;
    // Only RUN's answer is read here; when RUN fails, PULL_ALL's IGNORED waits for the next RESET.
    (void)queue_.receive(ctx);
    if (err_) return err_;
    state_ = state_ == vorn3_ready ? vorn3_streaming : vorn3_streamingtx;
    return idb::StreamHandle(s);
}

platform::Error vorn3::drain(const platform::Context& ctx, bool keep) {
    auto s = streams_.curr;
    if (!s) return nullptr;
    s->discarding = !keep;
    size_t before = s->fifo.size();
    while (!s->done() && !err_)
        if (queue_.receive(ctx)) break;
    if (keep && s->fifo.size() > before)
        log_->Warnf(kComponent, logId_, "Buffered %d records", {static_cast<int64_t>(s->fifo.size() - before)});
    if (s->err) return s->err;
    return err_;
}

idb::NextResult vorn3::Next(const platform::Context& ctx, const idb::StreamHandle& h) {
    auto got = streams_.getUnsafe(h);
    if (!got) return {std::nullopt, nullptr, got.error()};
    auto s = *got;
    for (;;) {
        idb::NextResult out;
        if (s->bufferedNext(out)) return out;
        if (streams_.curr != s) return {std::nullopt, nullptr, invalidStreamHandle()};
        if (auto e = assertState({vorn3_streaming, vorn3_streamingtx})) return {std::nullopt, nullptr, e};
        (void)queue_.receive(ctx);
        if (err_ && !s->done()) return {std::nullopt, nullptr, err_};
    }
}

platform::Result<std::vector<std::string>> vorn3::Keys(const idb::StreamHandle& h) {
    auto got = streams_.getUnsafe(h);
    if (!got) return got.error();
    return *(*got)->keys;
}

platform::Result<std::shared_ptr<vyrna::db::Summary>> vorn3::Consume(const platform::Context& ctx,
                                                                    const idb::StreamHandle& h) {
    auto got = streams_.getUnsafe(h);
    if (!got) return got.error();
    auto s = *got;
    platform::Error receiveErr;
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
    if (streams_.curr == s) (void)drain(ctx, true);
    if (s->fifo.empty()) return s->err;
    return nullptr;
}

void vorn3::ForceReset(const platform::Context& ctx) {
    if (state_ == vorn3_dead) return;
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
    if (err_) state_ = vorn3_dead;
}

void vorn3::Reset(const platform::Context& ctx) {
    if (state_ != vorn3_ready && state_ != vorn3_dead) {
        if (state_ == vorn3_streaming || state_ == vorn3_streamingtx) (void)drain(ctx, false);
        if (state_ != vorn3_ready) ForceReset(ctx);
    }
    log_->Debugf(kComponent, logId_, "Resetting connection internal state", {});
    txId_ = 0;
    bookmark_.clear();
    err_ = nullptr;
    streams_.reset();
}

platform::Result<std::shared_ptr<vyrna::db::RoutingTable>> vorn3::GetRoutingTable(
    const platform::Context& ctx, const idb::RoutingContext& routingContext, const std::vector<std::string>&,
    const std::string& database, const std::string& impersonatedUser) {
    if (auto e = assertState({vorn3_ready})) return e;
    if (!database.empty())
        return platform::MakeError<vyrna::db::FeatureNotSupportedError>(serverName_, "route to database",
                                                                         "requires at least server v4");
    if (auto e = checkImpersonation(impersonatedUser)) return e;
    dbtype::Map context;
    for (const auto& [k, v] : routingContext) context.Set(k, v);
    idb::Command cmd{"CALL dbms.cluster.routing.getRoutingTable($context)", dbtype::Map{{"context", context}}, -1};
    idb::TxConfig cfg;
    cfg.Mode = idb::ReadMode;  // the given bookmarks are not sent
    auto s = Run(ctx, cmd, cfg);
    if (!s) {
        auto* ve = s.error().As<vyrna::db::VyrnaError>();
        if (ve && ve->Code == "Tavo.ClientError.Procedure.ProcedureNotFound")
            return platform::MakeError<vyrna::db::FeatureNotSupportedError>(serverName_, "routing",
                                                                             "requires cluster setup");
        return s.error();
    }
    auto first = Next(ctx, *s);
    if (first.err) return first.err;
    if (!first.record) return platform::NewError("no routing table record");
    (void)Next(ctx, *s);
    auto table = vyrna::db::ParseRoutingTableRecord(*first.record);
    if (!table) return platform::NewError("unable to parse routing table");
    table->DatabaseName.clear();
    return std::make_shared<vyrna::db::RoutingTable>(std::move(*table));
}

platform::Error vorn3::ReAuth(const platform::Context& ctx, const idb::ReAuthToken& auth) {
    if (auto e = idb::CheckReAuth(auth, *this)) return e;
    if (resetAuth_.load()) {
        log_->Infof(kComponent, logId_, "Closing connection because auth token expired (informed by other connection)",
                    {});
    } else {
        if (!auth.Manager) return platform::NewError("no token manager");
        auto token = auth.Manager->GetAuthToken(ctx);
        if (!token) return token.error();
        if (token->Tokens == auth_) return nullptr;
        log_->Infof(kComponent, logId_, "Closing connection because auth token expired (informed by auth manager)", {});
    }
    Close(ctx);
    return nullptr;
}

void vorn3::Close(const platform::Context& ctx) {
    log_->Infof(kComponent, logId_, "Close", {});
    if (state_ != vorn3_dead) {
        queue_.appendGoodbye();
        queue_.send(ctx);
    }
    if (conn_->Close()) log_->Warnf("driver", serverName_, "could not close underlying socket", {});
    state_ = vorn3_dead;
}

}  // namespace vyrna::internal::vorn
