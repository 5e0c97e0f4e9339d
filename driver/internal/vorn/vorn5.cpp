#include "driver/internal/vorn/vorn5.h"

#include "driver/internal/errorutil/errors.h"
#include "driver/internal/vornagent/vornagent.h"
#include "platform/base/format.h"

namespace vyrna::internal::vorn {

namespace {

log::Void voidLogger;

dbtype::List textList(const std::vector<std::string>& l) {
    dbtype::List out;
    out.reserve(l.size());
    for (const auto& s : l) out.emplace_back(s);
    return out;
}

std::string valueText(const dbtype::Value& v) {
    if (auto* s = v.Get<std::string>()) return *s;
    return log::SerializeTrace(v);
}

bool closesAtOnce(const platform::Error& e) {
    return e.As<errorutil::ConnectionReadTimeout>() || e.As<errorutil::ConnectionReadCanceled>() ||
           e.As<errorutil::ConnectionWriteTimeout>() || e.As<errorutil::ConnectionWriteCanceled>();
}

const char* kAuthorizationExpired = "Tavo.ClientError.Security.AuthorizationExpired";

}  // namespace

internalTx MakeInternalTx(const idb::TxConfig& cfg, const std::string& databaseName) {
    return {cfg.Mode,    cfg.Bookmarks,        cfg.Timeout,          cfg.Meta,
            databaseName, cfg.ImpersonatedUser, cfg.NotificationConfig};
}

dbtype::Map BuildTxMeta(const internalTx& tx, idb::ProtocolVersion v, const std::function<void()>& onRounded) {
    dbtype::Map m;
    if (tx.mode == idb::ReadMode) m.Set("mode", "r");
    if (!tx.bookmarks.empty()) m.Set("bookmarks", textList(tx.bookmarks));
    if (tx.timeout != idb::DefaultTxConfigTimeout) {
        int64_t ns = tx.timeout.count();
        int64_t ms = ns / 1000000;
        if (ns % 1000000 > 0) {
            ms++;
            if (onRounded) onRounded();
        }
        if (ms > 0) m.Set("tx_timeout", ms);
    }
    if (!tx.txMeta.empty()) m.Set("tx_metadata", tx.txMeta);
    if (v.Major >= 4 && !tx.databaseName.empty()) m.Set("db", tx.databaseName);
    if ((v.Major > 4 || (v.Major == 4 && v.Minor >= 4)) && !tx.impersonatedUser.empty())
        m.Set("imp_user", tx.impersonatedUser);
    tx.notificationConfig.ToMeta(m, v);
    return m;
}

vorn5::vorn5(std::string serverName, std::shared_ptr<racing::Socket> conn, idb::ConnectionErrorListener* errorListener,
             log::Logger* logger, log::VornLogger* vornLogger)
    : vorn5(5, std::move(serverName), std::move(conn), errorListener, logger, vornLogger) {}

vorn5::vorn5(int major, std::string serverName, std::shared_ptr<racing::Socket> conn,
             idb::ConnectionErrorListener* errorListener, log::Logger* logger, log::VornLogger* vornLogger)
    : major_(major),
      component_("vorn" + std::to_string(major)),
      conn_(std::move(conn)),
      serverName_(std::move(serverName)),
      queue_(
          *conn_, [this] { idleDate_ = idb::Now(); },
          [this](const platform::Context& ctx, const platform::Error& e) { onIoError(ctx, e); }),
      birthDate_(idb::Now()),
      log_(logger ? logger : &voidLogger),
      idleDate_(birthDate_),
      errorListener_(errorListener) {
    queue_.in.buf.resize(4096);
    queue_.in.connReadTimeout = std::chrono::nanoseconds(-1);
    queue_.in.hyd.vornMajor = major;
    // Version 4 starts with the legacy date-time forms.
    queue_.in.hyd.useUtc = major >= 5;
    queue_.out.useUtc = major >= 5;
    queue_.out.onPackErr = [this](const platform::Error& e) { setError(e, true); };
    queue_.out.onIoErr = [this](const platform::Context& ctx, const platform::Error& e) { onIoError(ctx, e); };
    queue_.setVornLogger(vornLogger);
}

std::shared_ptr<vorn5> NewVorn5(std::string serverName, std::shared_ptr<racing::Socket> conn,
                                idb::ConnectionErrorListener* errorListener, log::Logger* logger,
                                log::VornLogger* vornLogger) {
    return std::make_shared<vorn5>(std::move(serverName), std::move(conn), errorListener, logger, vornLogger);
}

// ---- errors ----

platform::Error vorn5::assertState(std::initializer_list<int> allowed) {
    if (err_) return err_;
    for (int s : allowed)
        if (s == state_) return nullptr;
    std::vector<int> list(allowed);
    auto e = platform::Errorf("invalid state %d, expected: %+v", state_, list);
    log_->Error(component(), logId_, e);
    return e;
}

platform::Error vorn5::assertTxHandle(idb::TxHandle current, idb::TxHandle given) {
    if (current == given) return nullptr;
    auto e = platform::NewError("invalid transaction handle");
    log_->Error(component(), logId_, e);
    return e;
}

void vorn5::setError(const platform::Error& e, bool fatal) {
    if (!e) return;
    int before = state_;
    if (!err_) {
        err_ = e;
        state_ = vorn5Failed;
    }
    if (fatal) {
        if (closesAtOnce(e))
            if (auto ce = conn_->Close()) err_ = errorutil::CombineErrors(e, ce);
        state_ = vorn5Dead;
    }
    if (streams_.curr) {
        streams_.detach(nullptr, e);
        checkStreams();
    }
    auto* ve = e.As<vyrna::db::VyrnaError>();
    if (ve && ve->Classification() == "ClientError")
        log_->Debugf(component(), logId_, "%s", {e.Message()});
    else if (before != vorn5Dead)
        log_->Error(component(), logId_, e);
    else
        log_->Debugf(component(), logId_, "Already broken connection: %s", {e.Message()});
}

void vorn5::onFailure(const platform::Context& ctx, const platform::Error& failure) {
    platform::Error toRecord = failure;
    if (errorListener_)
        if (auto le = errorListener_->OnVyrnaError(ctx, *this, failure))
            toRecord = combineWithFailure(le, failure);
    auto* ve = failure.As<vyrna::db::VyrnaError>();
    setError(toRecord, ve && ve->Code == kAuthorizationExpired);
}

void vorn5::onIoError(const platform::Context& ctx, const platform::Error& e) {
    if (state_ != vorn5Failed && state_ != vorn5Dead && errorListener_) errorListener_->OnIoError(ctx, *this, e);
    setError(e, true);
}

ResponseHandler vorn5::handler(std::function<void(Success&)> onSuccess) {
    ResponseHandler h;
    h.onSuccess = onSuccess ? std::move(onSuccess) : onSuccessNoOp;
    h.onFailure = [this](const platform::Context& ctx, const platform::Error& f) { onFailure(ctx, f); };
    h.onIgnored = onIgnoredNoOp;
    return h;
}

// ---- authentication ----

platform::Error vorn5::combineWithFailure(const platform::Error& listenerErr, const platform::Error& failure) const {
    return errorutil::CombineErrors(listenerErr, failure);
}

std::string vorn5::hintText(const dbtype::Value& v) { return valueText(v); }

void vorn5::takeHelloIdentity(Success& s) {
    connId_ = s.connectionId;
    serverVersion_ = s.server;
    logId_ = platform::Sprintf("%s@%s", connId_, serverName_);
    queue_.setLogId(logId_);
}

void vorn5::onHelloSuccess(Success& s) {
    takeHelloIdentity(s);
    const auto& hints = s.configurationHints;
    if (auto* v = hints.Get("connection.recv_timeout_seconds")) {
        const char* key = "connection.recv_timeout_seconds";
        if (auto* i = v->Get<int64_t>()) {
            if (*i > 0)
                queue_.in.connReadTimeout = std::chrono::seconds(*i);
            else
                log_->Infof(component(), logId_,
                            "invalid %q integer value: %d. Only strictly positive values are accepted\"", {key, *i});
        } else {
            log_->Infof(component(), logId_,
                        "invalid %q value: %v, ignoring hint. Only strictly positive integer values are accepted",
                        {key, valueText(*v)});
        }
    }
    for (auto [key, flag] : {std::pair<const char*, bool*>{"telemetry.enabled", &telemetryEnabled_},
                             std::pair<const char*, bool*>{"ssr.enabled", &ssrEnabled_}}) {
        auto* v = hints.Get(key);
        if (!v) continue;
        if (auto* b = v->Get<bool>())
            *flag = *b;
        else
            log_->Infof(component(), logId_, "invalid %q value: %v, ignoring hint. Only boolean values are accepted",
                        {key, valueText(*v)});
    }
}

platform::Error vorn5::Connect(const platform::Context& ctx, int minor, const idb::ReAuthToken& auth,
                               const std::string& userAgent, const std::optional<idb::RoutingContext>& routingContext,
                               const idb::NotificationConfig& notificationConfig) {
    if (auto e = assertState({vorn5Unauthorized})) return e;
    minor_ = minor;
    if (auto e = idb::CheckReAuth(auth, *this)) return e;
    if (!auth.Manager) return platform::NewError("no token manager");
    auto token = auth.Manager->GetAuthToken(ctx);
    if (!token) return token.error();
    auth_ = token->Tokens;
    authManager_ = auth.Manager;

    dbtype::Map hello;
    hello.Set("user_agent", userAgent);
    if (routingContext) {
        dbtype::Map rc;
        for (const auto& [k, v] : *routingContext) rc.Set(k, v);
        hello.Set("routing", std::move(rc));
    }
    if (has(3)) {
        auto agent = vornagent::New();
        hello.Set("vorn_agent",
                  dbtype::Map{{"product", agent.Product()}, {"platform", agent.Platform()}, {"language", agent.Language()}});
    }
    addHelloEntries(hello);
    if (!has(1))
        for (const auto& e : auth_)
            if (!hello.Contains(e.first)) hello.Set(e.first, e.second);
    if (auto e = idb::CheckNotificationFiltering(*this, notificationConfig)) return e;
    notificationConfig.ToMeta(hello, Version());

    queue_.appendHello(hello, handler([this](Success& s) { onHelloSuccess(s); }));
    if (has(1)) queue_.appendLogon(auth_, handler(nullptr));
    queue_.send(ctx);
    if (err_) return err_;
    if (auto e = queue_.receiveAll(ctx)) return e;
    if (err_) return err_;
    state_ = vorn5Ready;
    streams_.reset();
    log_->Infof(component(), logId_, "Connected", {});
    return nullptr;
}

platform::Error vorn5::ReAuth(const platform::Context& ctx, const idb::ReAuthToken& auth) {
    if (!auth.Manager) return platform::NewError("no token manager");
    if (!has(1)) {
        // This version cannot re-authenticate a connection: a new token means a new connection.
        if (auto e = idb::CheckReAuth(auth, *this)) return e;
        if (resetAuth_.load()) {
            log_->Infof(component(), logId_, "Closing connection because auth token expired (informed by other connection)", {});
            Close(ctx);
            return nullptr;
        }
        auto token = auth.Manager->GetAuthToken(ctx);
        if (!token) return token.error();
        if (token->Tokens == auth_) return nullptr;
        log_->Infof(component(), logId_, "Closing connection because auth token expired (informed by auth manager)", {});
        Close(ctx);
        return nullptr;
    }
    auto token = auth.Manager->GetAuthToken(ctx);
    if (!token) return token.error();
    if (resetAuth_.load()) {
        log_->Infof(component(), logId_,
                    "Re-authenticating connection because auth token expired (informed by other connection)", {});
    } else if (token->Tokens == auth_) {
        if (!auth.ForceReAuth) return nullptr;
        log_->Infof(component(), logId_,
                    "Re-authenticating connection because auth token expired (forced by verifyAuthentication)", {});
    } else {
        log_->Infof(component(), logId_,
                    "Re-authenticating connection because auth token expired (informed by auth manager)", {});
    }
    queue_.appendLogoff(handler(nullptr));
    queue_.appendLogon(token->Tokens, handler(nullptr));
    queue_.send(ctx);
    if (err_) return err_;
    auth_ = token->Tokens;
    authManager_ = auth.Manager;
    if (auth.ForceReAuth) {
        if (auto e = queue_.receiveAll(ctx)) return e;
        if (err_) return err_;
    }
    return nullptr;
}

// ---- transactions ----

void vorn5::pinHomeDatabase(const platform::Context& ctx, const std::string& db) {
    if (pinHomeDatabase_ && !db.empty()) pinHomeDatabase_(ctx, db);
}

dbtype::Map vorn5::txMeta(const idb::TxConfig& cfg) {
    return BuildTxMeta(MakeInternalTx(cfg, databaseName_), Version(), [this] {
        log_->Infof(component(), logId_,
                    "The transaction timeout was rounded up to the next millisecond due to a fractional millisecond "
                    "value in the config.",
                    {});
    });
}

platform::Result<idb::TxHandle> vorn5::TxBegin(const platform::Context& ctx, const idb::TxConfig& txConfig,
                                              bool synchronous) {
    if (state_ == vorn5Streaming) {
        bufferStream(ctx);
        if (err_) return err_;
    }
    streams_.reset();
    if (auto e = assertState({vorn5Ready})) return e;
    if (auto e = idb::CheckNotificationFiltering(*this, txConfig.NotificationConfig)) return e;
    auto meta = txMeta(txConfig);
    // The answer may be read by a later call: the handler keeps its own copy of this call's context.
    queue_.appendBegin(meta, handler([this, ctx](Success& s) { pinHomeDatabase(ctx, s.db); }));
    if (synchronous) {
        queue_.send(ctx);
        if (err_) return err_;
        if (auto e = queue_.receiveAll(ctx)) return e;
    }
    if (err_) return err_;
    state_ = vorn5Tx;
    txId_ = ++txCounter_;
    return txId_;
}

platform::Error vorn5::endTx(const platform::Context& ctx, idb::TxHandle tx, bool commit) {
    if (auto e = assertTxHandle(txId_, tx)) return e;
    discardAllStreams(ctx);
    if (err_) return err_;
    if (auto e = assertState({vorn5Tx})) return e;
    if (commit)
        queue_.appendCommit(handler([this](Success& s) {
            if (!s.bookmark.empty()) bookmark_ = s.bookmark;
        }));
    else
        queue_.appendRollback(handler(nullptr));
    queue_.send(ctx);
    if (err_) return err_;
    if (auto e = queue_.receiveAll(ctx)) return e;
    if (err_) return err_;
    state_ = vorn5Ready;
    return nullptr;
}

platform::Error vorn5::TxCommit(const platform::Context& ctx, idb::TxHandle tx) { return endTx(ctx, tx, true); }
platform::Error vorn5::TxRollback(const platform::Context& ctx, idb::TxHandle tx) { return endTx(ctx, tx, false); }

// ---- runs and streams ----

platform::Result<idb::StreamHandle> vorn5::Run(const platform::Context& ctx, const idb::Command& cmd,
                                              const idb::TxConfig& txConfig) {
    if (auto e = assertState({vorn5Streaming, vorn5Ready})) return e;
    if (auto e = idb::CheckNotificationFiltering(*this, txConfig.NotificationConfig)) return e;
    return run(ctx, cmd.Korvex, cmd.Params, cmd.FetchSize, txMeta(txConfig));
}

platform::Result<idb::StreamHandle> vorn5::RunTx(const platform::Context& ctx, idb::TxHandle tx,
                                                const idb::Command& cmd) {
    if (auto e = assertTxHandle(txId_, tx)) return e;
    return run(ctx, cmd.Korvex, cmd.Params, cmd.FetchSize, dbtype::Map{});
}

platform::Result<idb::StreamHandle> vorn5::run(const platform::Context& ctx, const std::string& korvex,
                                              const dbtype::Map& params, int fetchSize, const dbtype::Map& meta) {
    if (state_ == vorn5Streaming)
        bufferStream(ctx);
    else if (state_ == vorn5StreamingTx)
        pauseStream(ctx);
    if (err_) return err_;
    if (auto e = assertState({vorn5Tx, vorn5Ready, vorn5StreamingTx})) return e;
    if (fetchSize < 0)
        fetchSize = -1;
    else if (fetchSize == 0)
        fetchSize = vorn5FetchSize;
    auto s = streams_.make(fetchSize);
    queue_.appendRun(korvex, params, meta, handler([this, s, ctx](Success& succ) {
                         pinHomeDatabase(ctx, succ.db);
                         s->attached = true;
                         s->keys = std::make_shared<const std::vector<std::string>>(std::move(succ.fields));
                         s->qid = succ.qid;
                         s->tfirst = succ.tfirst;
                         if (succ.qid >= 0) lastQid_ = succ.qid;
                         streams_.attach(s);
                     }));
    queue_.appendPullN(fetchSize, pullHandler(s));
    queue_.send(ctx);
    while (!s->attached) {
        if (err_) return err_;
        if (auto e = queue_.receive(ctx)) return e;
    }
    if (state_ == vorn5Ready)
        state_ = vorn5Streaming;
    else if (state_ == vorn5Tx)
        state_ = vorn5StreamingTx;
    return idb::StreamHandle(s);
}

void vorn5::completeStream(stream& s, Success& succ) {
    auto sum = std::make_shared<vyrna::db::Summary>(succ.summary());
    sum->Agent = serverVersion_;
    sum->Major = major_;
    sum->Minor = minor_;
    sum->ServerName = serverName_;
    sum->TFirst = s.tfirst;
    sum->StreamSummary.HadRecord = s.hadRecord;
    sum->StreamSummary.HadKey = !s.keys->empty();
    if (!sum->Bookmark.empty()) bookmark_ = sum->Bookmark;
    s.sum = std::move(sum);
    streams_.remove(s);
    checkStreams();
}

ResponseHandler vorn5::pullHandler(const std::shared_ptr<stream>& s) { return streamHandler(s, false); }
ResponseHandler vorn5::discardHandler(const std::shared_ptr<stream>& s) { return streamHandler(s, true); }

// The answers of PULL and DISCARD; a DISCARD is never answered with records.
ResponseHandler vorn5::streamHandler(const std::shared_ptr<stream>& s, bool discard) {
    ResponseHandler h;
    if (!discard)
        h.onRecord = [s](vyrna::db::Record&& r) {
            s->hadRecord = true;
            if (s->discarding) {
                s->emptyRecords();
                return;
            }
            r.KeyList = s->keys;
            s->push(std::move(r));
        };
    h.onSuccess = [this, s, discard](Success& succ) {
        if (!discard && s->discarding) s->emptyRecords();
        if (succ.hasMore) {
            s->endOfBatch = true;
            return;
        }
        completeStream(*s, succ);
    };
    h.onFailure = [this, s](const platform::Context& ctx, const platform::Error& f) {
        s->err = f;
        onFailure(ctx, f);
    };
    h.onIgnored = [this, s, discard](const Ignored&) {
        s->err = platform::NewError(discard ? "stream interrupted while discarding results"
                                            : "stream interrupted while pulling results");
        streams_.remove(*s);
        checkStreams();
    };
    return h;
}

void vorn5::checkStreams() {
    if (streams_.num > 0) return;
    if (state_ == vorn5Streaming)
        state_ = vorn5Ready;
    else if (state_ == vorn5StreamingTx)
        state_ = vorn5Tx;
}

void vorn5::appendPullN(const std::shared_ptr<stream>& s) {
    if (state_ == vorn5Streaming) {
        queue_.appendPullN(s->fetchSize, pullHandler(s));
    } else if (state_ == vorn5StreamingTx) {
        if (s->qid == lastQid_)
            queue_.appendPullN(s->fetchSize, pullHandler(s));
        else
            queue_.appendPullNQid(s->fetchSize, s->qid, pullHandler(s));
    } else {
        return;
    }
    s->endOfBatch = false;
}

idb::NextResult vorn5::Next(const platform::Context& ctx, const idb::StreamHandle& h) {
    auto got = streams_.getUnsafe(h);
    if (!got) return {std::nullopt, nullptr, got.error()};
    auto s = *got;
    for (;;) {
        idb::NextResult out;
        if (s->bufferedNext(out)) return out;
        if (s->endOfBatch) {
            appendPullN(s);
            queue_.send(ctx);
            if (err_) return {std::nullopt, nullptr, err_};
            s->endOfBatch = false;
        }
        if (queue_.isEmpty()) return {std::nullopt, nullptr, platform::NewError("there should be more results to pull")};
        if (auto e = queue_.receive(ctx)) return {std::nullopt, nullptr, e};
        if (err_) return {std::nullopt, nullptr, err_};
    }
}

platform::Result<std::vector<std::string>> vorn5::Keys(const idb::StreamHandle& h) {
    auto got = streams_.getUnsafe(h);
    if (!got) return got.error();
    return *(*got)->keys;
}

platform::Result<std::shared_ptr<vyrna::db::Summary>> vorn5::Consume(const platform::Context& ctx,
                                                                    const idb::StreamHandle& h) {
    auto got = streams_.getUnsafe(h);
    if (!got) return got.error();
    auto s = *got;
    if (s->err) return s->err;
    if (s->sum) return s->sum;
    if (!streams_.isSafe(*s)) return invalidStreamHandle();
    if (auto e = assertState({vorn5Streaming, vorn5StreamingTx})) return e;
    if (streams_.curr != s) {
        pauseStream(ctx);
        if (err_) return err_;
        resumeStream(ctx, s);
    }
    auto receiveErr = discardStream(ctx);
    if (s->err) return s->err;
    if (s->sum) return s->sum;
    // Never end with neither a summary nor an error.
    if (receiveErr) return receiveErr;
    if (err_) return err_;
    return platform::NewError("protocol violation: the server left the result open after discarding all its records");
}

platform::Error vorn5::Buffer(const platform::Context& ctx, const idb::StreamHandle& h) {
    auto got = streams_.getUnsafe(h);
    if (!got) return got.error();
    auto s = *got;
    if (s->done()) return s->Err();
    if (!streams_.isSafe(*s)) return invalidStreamHandle();
    if (auto e = assertState({vorn5Streaming, vorn5StreamingTx})) return e;
    if (streams_.curr != s) {
        pauseStream(ctx);
        if (err_) return err_;
        resumeStream(ctx, s);
    }
    bufferStream(ctx);
    if (auto e = s->Err()) return e;
    if (!s->done() && err_) return err_;
    return nullptr;
}

void vorn5::bufferStream(const platform::Context& ctx) {
    auto s = streams_.curr;
    if (!s) return;
    while (!queue_.receiveAll(ctx) && !err_ && !s->done()) {
        if (!s->endOfBatch) return;  // nothing left to ask for
        s->fetchSize = -1;
        appendPullN(s);
        queue_.send(ctx);
        if (err_) return;
    }
}

void vorn5::pauseStream(const platform::Context& ctx) {
    auto s = streams_.curr;
    if (!s) return;
    if (queue_.receiveAll(ctx) || err_) return;
    if (!s->done() && s->endOfBatch) streams_.pause();
}

void vorn5::resumeStream(const platform::Context& ctx, const std::shared_ptr<stream>& s) {
    streams_.resume(s);
    appendPullN(s);
    queue_.send(ctx);
}

platform::Error vorn5::discardStream(const platform::Context& ctx) {
    if (state_ != vorn5Streaming && state_ != vorn5StreamingTx) return nullptr;
    auto s = streams_.curr;
    if (!s) return nullptr;
    s->discarding = true;
    bool sent = false;
    platform::Error receiveErr;
    for (;;) {
        receiveErr = queue_.receiveAll(ctx);
        if (receiveErr || err_ || s->done()) break;
        if (sent && s->endOfBatch) break;
        s->fetchSize = -1;
        if (state_ != vorn5StreamingTx || s->qid == lastQid_)
            queue_.appendDiscardN(-1, discardHandler(s));
        else
            queue_.appendDiscardNQid(-1, s->qid, discardHandler(s));
        queue_.send(ctx);
        sent = true;
        if (err_) break;
    }
    // A stream that ended has already left the bookkeeping; count it out only once.
    if (s->key != 0) streams_.remove(*s);
    checkStreams();
    return receiveErr;
}

void vorn5::discardAllStreams(const platform::Context& ctx) {
    if (state_ != vorn5Streaming && state_ != vorn5StreamingTx) return;
    (void)discardStream(ctx);
    streams_.reset();
    checkStreams();
}

// ---- routing, telemetry, reset, close ----

platform::Result<std::shared_ptr<vyrna::db::RoutingTable>> vorn5::GetRoutingTable(
    const platform::Context& ctx, const idb::RoutingContext& routingContext, const std::vector<std::string>& bookmarks,
    const std::string& database, const std::string& impersonatedUser) {
    if (auto e = assertState({vorn5Ready})) return e;
    log_->Infof(component(), logId_, "Retrieving routing table", {});
    dbtype::Map extras;
    if (!database.empty()) extras.Set("db", database);
    if (!impersonatedUser.empty()) extras.Set("imp_user", impersonatedUser);
    return awaitRoute(ctx, [&](ResponseHandler h) { queue_.appendRoute(routingContext, bookmarks, extras, std::move(h)); });
}

platform::Result<std::shared_ptr<vyrna::db::RoutingTable>> vorn5::awaitRoute(
    const platform::Context& ctx, const std::function<void(ResponseHandler)>& queueRoute) {
    // The answer may outlive this call when an earlier pending answer stops the reading.
    auto table = std::make_shared<std::shared_ptr<vyrna::db::RoutingTable>>();
    queueRoute(handler([table](Success& s) {
        if (s.routingTable) *table = std::make_shared<vyrna::db::RoutingTable>(*s.routingTable);
    }));
    queue_.send(ctx);
    if (err_) return err_;
    if (auto e = queue_.receiveAll(ctx)) return e;
    if (err_) return err_;
    return *table;
}

void vorn5::Telemetry(int api, std::function<void()> onSuccess) {
    if (!telemetryEnabled_ || !has(4)) return;
    queue_.appendTelemetry(api, handler([cb = std::move(onSuccess)](Success&) {
                               if (cb) cb();
                           }));
}

void vorn5::ForceReset(const platform::Context& ctx) {
    if (state_ == vorn5Dead) return;
    err_ = nullptr;
    if (queue_.receiveAll(ctx) || err_) return;
    ResponseHandler h;
    h.onSuccess = [this](Success&) { state_ = vorn5Ready; };
    h.onFailure = [this](const platform::Context& c, const platform::Error& f) {
        if (errorListener_) (void)errorListener_->OnVyrnaError(c, *this, f);
        state_ = vorn5Dead;
    };
    queue_.appendReset(std::move(h));
    queue_.send(ctx);
    if (!err_) (void)queue_.receive(ctx);
}

void vorn5::Reset(const platform::Context& ctx) {
    if (state_ != vorn5Ready) ForceReset(ctx);
    log_->Debugf(component(), logId_, "Resetting connection internal state", {});
    txId_ = 0;
    bookmark_.clear();
    databaseName_.clear();
    err_ = nullptr;
    lastQid_ = -1;
    streams_.reset();
}

void vorn5::Close(const platform::Context& ctx) {
    log_->Infof(component(), logId_, "Close", {});
    if (state_ != vorn5Dead) {
        state_ = vorn5Dead;
        queue_.appendGoodbye();
        queue_.send(ctx);
    }
    closeSocket();
}

void vorn5::closeSocket() {
    if (auto e = conn_->Close()) log_->Warnf("driver", serverName_, "Could not close underlying socket: %v", {e});
}

}  // namespace vyrna::internal::vorn
