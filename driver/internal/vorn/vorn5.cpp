/*
 * Implements the protocol-5 connection, also used as the base for majors 6 and 4. It covers
 * transaction metadata, the HELLO/LOGON handshake, re-authentication, BEGIN and RUN with
 * PULL/DISCARD result streams, routing, telemetry, reset and close. Each request is appended to
 * queue_ with a ResponseHandler, then sent, and its answers are read by receive or receiveAll.
 * Those handlers update the shared state_, err_, streams_, lastQid_ and bookmark_. state_ moves
 * from Ready or Tx to Streaming or StreamingTx when a RUN is attached, returns in checkStreams
 * once no stream is open, and setError drops it to Failed or Dead. Callers check err_ after every
 * send and receive.
 */
#include "driver/internal/vorn/vorn5.h"

#include "driver/internal/errorutil/errors.h"
#include "driver/internal/vornagent/vornagent.h"
#include "platform/base/format.h"

namespace vyrna::internal::vorn {

namespace {

// Converts bookmark strings into a dbtype::List, reserving the final size up front.
dbtype::List textList(const std::vector<std::string>& l) {
    dbtype::List out;
    out.reserve(l.size());
    for (const auto& s : l) out.emplace_back(s);
    return out;
}

// Text for log lines: string values are returned as they are, and any other value is serialized.
std::string valueText(const dbtype::Value& v) {
    if (auto* s = v.Get<std::string>()) return *s;
    return log::SerializeTrace(v);
}

// Read and write timeouts and cancellations: for these, a fatal setError also closes the socket
// immediately.
bool closesAtOnce(const platform::Error& e) {
    return e.As<errorutil::ConnectionReadTimeout>() || e.As<errorutil::ConnectionReadCanceled>() ||
           e.As<errorutil::ConnectionWriteTimeout>() || e.As<errorutil::ConnectionWriteCanceled>();
}

// The failure code that onFailure treats as fatal.
const char* kAuthorizationExpired = "Tavo.ClientError.Security.AuthorizationExpired";

}  // namespace

// Positional aggregate initialization that must follow the field order of internalTx. Reordering
// the struct without changing this silently swaps fields.
internalTx MakeInternalTx(const idb::TxConfig& cfg, const std::string& databaseName) {
    return {cfg.Mode,    cfg.Bookmarks,        cfg.Timeout,          cfg.Meta,
            databaseName, cfg.ImpersonatedUser, cfg.NotificationConfig};
}

// Only sets keys whose values differ from the defaults, so a default write transaction with
// nothing else set yields an empty map apart from notification entries.
dbtype::Map BuildTxMeta(const internalTx& tx, idb::ProtocolVersion v, const std::function<void()>& onRounded) {
    dbtype::Map m;
    if (tx.mode == idb::ReadMode) m.Set("mode", "r");
    if (!tx.bookmarks.empty()) m.Set("bookmarks", textList(tx.bookmarks));
    if (tx.timeout != idb::DefaultTxConfigTimeout) {
        // Rounds up to whole milliseconds. For example, 1,500,000 ns gives 1 ms with a remainder
        // of 500,000, so the result becomes 2 and onRounded runs. 999 ns becomes 1 ms.
        int64_t ns = tx.timeout.count();
        int64_t ms = ns / 1000000;
        if (ns % 1000000 > 0) {
            ms++;
            if (onRounded) onRounded();
        }
        // A zero or negative timeout produces ms <= 0 and is left out. A negative remainder never
        // rounds, so -1,500,000 ns gives -1 and is also dropped.
        if (ms > 0) m.Set("tx_timeout", ms);
    }
    if (!tx.txMeta.empty()) m.Set("tx_metadata", tx.txMeta);
    // The database name is sent only from major 4 on, and impersonation only from 4.4 on.
    if (v.Major >= 4 && !tx.databaseName.empty()) m.Set("db", tx.databaseName);
    if ((v.Major > 4 || (v.Major == 4 && v.Minor >= 4)) && !tx.impersonatedUser.empty())
        m.Set("imp_user", tx.impersonatedUser);
    // The notification settings add their own entries for this version.
    tx.notificationConfig.ToMeta(m, v);
    return m;
}

// Public constructor: delegates with major 5.
vorn5::vorn5(std::string serverName, std::shared_ptr<racing::Socket> conn, idb::ConnectionErrorListener* errorListener,
             log::Logger* logger, log::VornLogger* vornLogger)
    : vorn5(5, std::move(serverName), std::move(conn), errorListener, logger, vornLogger) {}

// Protected constructor through which majors 6 and 4 reuse this class.
vorn5::vorn5(int major, std::string serverName, std::shared_ptr<racing::Socket> conn,
             idb::ConnectionErrorListener* errorListener, log::Logger* logger, log::VornLogger* vornLogger)
    : vornbase(major, std::move(serverName), std::move(conn), errorListener, logger, vornLogger) {}

std::shared_ptr<vorn5> NewVorn5(std::string serverName, std::shared_ptr<racing::Socket> conn,
                                idb::ConnectionErrorListener* errorListener, log::Logger* logger,
                                log::VornLogger* vornLogger) {
    return std::make_shared<vorn5>(std::move(serverName), std::move(conn), errorListener, logger, vornLogger);
}

// ---- errors ----

void vorn5::setError(const platform::Error& e, bool fatal) {
    // A null error is ignored.
    if (!e) return;
    // Records the state before any change, so logFailure is told whether the connection was
    // already dead.
    int before = state_;
    // The first error is kept and later ones do not replace it. The exception is the fatal close
    // path below, which overwrites err_ with the combined error whenever Close itself fails.
    if (!err_) {
        err_ = e;
        state_ = vorn5Failed;
    }
    // Any fatal error makes the connection Dead, whatever the state was.
    if (fatal) {
        if (closesAtOnce(e))
            if (auto ce = conn_->Close()) err_ = errorutil::CombineErrors(e, ce);
        state_ = vorn5Dead;
    }
    // Detaches the current stream with this error and lets checkStreams leave the streaming states
    // once no stream is counted.
    if (streams_.curr) {
        streams_.detach(nullptr, e);
        checkStreams();
    }
    logFailure(e, before == vorn5Dead);
}

void vorn5::onFailure(const platform::Context& ctx, const platform::Error& failure) {
    platform::Error toRecord = failure;
    // listenerVerdict may return an error to record in place of the server failure.
    if (auto combined = listenerVerdict(ctx, failure)) toRecord = combined;
    auto* ve = failure.As<vyrna::db::VyrnaError>();
    // Only an expired authorization is fatal; other server failures leave the connection Failed
    // until a reset.
    setError(toRecord, ve && ve->Code == kAuthorizationExpired);
}

void vorn5::onIoError(const platform::Context& ctx, const platform::Error& e) {
    // The listener hears only of the first I/O problem; once Failed or Dead it is not called
    // again. I/O errors are always fatal.
    if (state_ != vorn5Failed && state_ != vorn5Dead && errorListener_) errorListener_->OnIoError(ctx, *this, e);
    setError(e, true);
}

// ---- authentication ----

platform::Error vorn5::combineWithFailure(const platform::Error& listenerErr, const platform::Error& failure) const {
    // The listener's error is passed first.
    return errorutil::CombineErrors(listenerErr, failure);
}

void vorn5::readTimeoutHint(const dbtype::Map& hints, bool loud) {
    const char* key = "connection.recv_timeout_seconds";
    auto* v = hints.Get(key);
    if (!v) return;
    // Member-function pointer that picks the log level for invalid hints: Warnf when loud, Infof
    // otherwise.
    auto invalid = loud ? &log::Logger::Warnf : &log::Logger::Infof;
    // For example, a hint of 30 sets a 30-second read timeout; 0 or -5 is logged as invalid; a
    // non-integer such as a string is logged and ignored.
    if (auto* i = v->Get<int64_t>()) {
        if (*i > 0) {
            if (loud) log_->Infof(component(), logId_, "received %q hint value of %d second(s)", {key, *i});
            queue_.in.connReadTimeout = std::chrono::seconds(*i);
        } else {
            (log_->*invalid)(component(), logId_,
                             "invalid %q integer value: %d. Only strictly positive values are accepted\"", {key, *i});
        }
    } else {
        (log_->*invalid)(component(), logId_,
                         "invalid %q value: %v, ignoring hint. Only strictly positive integer values are accepted",
                         {key, valueText(*v)});
    }
}

// Missing boolean hints leave the flags at their current values; a non-boolean value is logged and
// ignored.
void vorn5::onHelloSuccess(Success& s) {
    takeHelloIdentity(s);
    const auto& hints = s.configurationHints;
    readTimeoutHint(hints, false);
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
    // beginConnect returns an error to abort before anything is queued.
    if (auto e = beginConnect(ctx, minor, auth)) return e;
    dbtype::Map hello;
    hello.Set("user_agent", userAgent);
    if (routingContext) {
        dbtype::Map rc;
        for (const auto& [k, v] : *routingContext) rc.Set(k, v);
        hello.Set("routing", std::move(rc));
    }
    // Agent details are sent only from minor 3.
    if (has(3)) {
        auto agent = vornagent::New();
        hello.Set("vorn_agent",
                  dbtype::Map{{"product", agent.Product()}, {"platform", agent.Platform()}, {"language", agent.Language()}});
    }
    addHelloEntries(hello);
    // Before minor 1 the token travels inside HELLO; from minor 1 it goes in a separate LOGON
    // queued after HELLO.
    if (!has(1)) addToken(hello);
    // Unsupported notification filtering is refused before any message is queued.
    if (auto e = idb::CheckNotificationFiltering(*this, notificationConfig)) return e;
    notificationConfig.ToMeta(hello, Version());

    // HELLO and LOGON are pipelined: request sends both and reads their answers, and connected()
    // is reached only if neither failed.
    queue_.appendHello(hello, handler([this](Success& s) { onHelloSuccess(s); }));
    if (has(1)) queue_.appendLogon(auth_, handler(nullptr));
    if (auto e = request(ctx)) return e;
    connected();
    return nullptr;
}

platform::Error vorn5::ReAuth(const platform::Context& ctx, const idb::ReAuthToken& auth) {
    // This version cannot re-authenticate a connection: a new token means a new connection.
    if (!has(1)) return closeOnNewToken(ctx, auth);
    // From minor 1 a token manager is required to fetch the current token.
    if (!auth.Manager) return platform::NewError("no token manager");
    auto token = auth.Manager->GetAuthToken(ctx);
    if (!token) return token.error();
    // Decides whether to re-authenticate. A reset flag set by another connection always does.
    // Identical tokens do so only when forced. A changed token always does.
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
    // LOGOFF and LOGON are queued and sent together. Their answers are read here only when forced;
    // otherwise the next receive on this connection reads them.
    queue_.appendLogoff(handler(nullptr));
    queue_.appendLogon(token->Tokens, handler(nullptr));
    queue_.send(ctx);
    if (err_) return err_;
    // The new token and manager are stored only after the send succeeded.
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
    // Pins only when a callback is set and the server named a database.
    if (pinHomeDatabase_ && !db.empty()) pinHomeDatabase_(ctx, db);
}

platform::Error vorn5::checkTxFeatures(const idb::TxConfig& txConfig) {
    return idb::CheckNotificationFiltering(*this, txConfig.NotificationConfig);
}

platform::Result<idb::TxHandle> vorn5::TxBegin(const platform::Context& ctx, const idb::TxConfig& txConfig,
                                              bool synchronous) {
    // Results of an open auto-commit query are buffered whole before BEGIN, because the stream
    // bookkeeping is reset next.
    if (state_ == vorn5Streaming) {
        bufferStream(ctx);
        if (err_) return err_;
    }
    streams_.reset();
    // A transaction can begin only from Ready.
    if (auto e = assertState({vorn5Ready})) return e;
    if (auto e = checkTxFeatures(txConfig)) return e;
    auto meta = txMeta(txConfig, databaseName_);
    // The answer may be read by a later call: the handler keeps its own copy of this call's context.
    queue_.appendBegin(meta, handler([this, ctx](Success& s) { pinHomeDatabase(ctx, s.db); }));
    // When not synchronous, BEGIN stays queued and goes out with the next send; its failure then
    // surfaces through err_ on a later call.
    if (synchronous)
        if (auto e = request(ctx)) return e;
    if (err_) return err_;
    // The state becomes Tx before the BEGIN answer is seen when not synchronous.
    state_ = vorn5Tx;
    // Pre-increment makes the first handle 1, so 0 is never handed out.
    txId_ = ++txCounter_;
    return txId_;
}

platform::Error vorn5::endTxStreams(const platform::Context& ctx) {
    // Discards the current stream's remaining results and returns any connection error recorded
    // meanwhile.
    discardAllStreams(ctx);
    return err_;
}

// ---- runs and streams ----

platform::Result<idb::StreamHandle> vorn5::Run(const platform::Context& ctx, const idb::Command& cmd,
                                              const idb::TxConfig& txConfig) {
    // An auto-commit run is accepted while streaming; run buffers the earlier stream first.
    if (auto e = assertState({vorn5Streaming, vorn5Ready})) return e;
    if (auto e = checkTxFeatures(txConfig)) return e;
    return run(ctx, cmd.Korvex, cmd.Params, cmd.FetchSize, txMeta(txConfig, databaseName_));
}

platform::Result<idb::StreamHandle> vorn5::RunTx(const platform::Context& ctx, idb::TxHandle tx,
                                                const idb::Command& cmd) {
    // The transaction's settings went with BEGIN, so this RUN carries empty metadata.
    if (auto e = assertTxHandle(tx)) return e;
    return run(ctx, cmd.Korvex, cmd.Params, cmd.FetchSize, dbtype::Map{});
}

platform::Result<idb::StreamHandle> vorn5::run(const platform::Context& ctx, const std::string& korvex,
                                              const dbtype::Map& params, int fetchSize, const dbtype::Map& meta) {
    // Outside a transaction the open stream is buffered completely. Inside one it is only paused
    // at a batch boundary and pulled later by its qid.
    if (state_ == vorn5Streaming)
        bufferStream(ctx);
    else if (state_ == vorn5StreamingTx)
        pauseStream(ctx);
    if (err_) return err_;
    if (auto e = assertState({vorn5Tx, vorn5Ready, vorn5StreamingTx})) return e;
    // Normalizes the fetch size: any negative value means everything (-1), 0 means the default of
    // 1000, and positive values are kept.
    if (fetchSize < 0)
        fetchSize = -1;
    else if (fetchSize == 0)
        fetchSize = vorn5FetchSize;
    auto s = streams_.make(fetchSize);
    // The RUN answer attaches the stream, storing its field names, qid and first-record time. Any
    // qid of 0 or more becomes lastQid_ so later PULLs can omit it.
    queue_.appendRun(korvex, params, meta, handler([this, s, ctx](Success& succ) {
                         pinHomeDatabase(ctx, succ.db);
                         s->attached = true;
                         s->keys = std::make_shared<const std::vector<std::string>>(std::move(succ.fields));
                         s->qid = succ.qid;
                         s->tfirst = succ.tfirst;
                         if (succ.qid >= 0) lastQid_ = succ.qid;
                         streams_.attach(s);
                     }));
    // The first PULL is pipelined with the RUN in a single send.
    queue_.appendPullN(fetchSize, pullHandler(s));
    queue_.send(ctx);
    // Reads answers until the RUN answer has attached the stream; answers of earlier pipelined
    // requests may be processed first.
    while (!s->attached) {
        if (err_) return err_;
        if (auto e = queue_.receive(ctx)) return e;
    }
    // The state moves to streaming only after the stream is attached.
    if (state_ == vorn5Ready)
        state_ = vorn5Streaming;
    else if (state_ == vorn5Tx)
        state_ = vorn5StreamingTx;
    return idb::StreamHandle(s);
}

void vorn5::completeStream(stream& s, Success& succ) {
    auto sum = summaryOf(s, succ);
    // An empty bookmark leaves the previous one in place.
    if (!sum->Bookmark.empty()) bookmark_ = sum->Bookmark;
    s.sum = std::move(sum);
    streams_.remove(s);
    checkStreams();
}

ResponseHandler vorn5::pullHandler(const std::shared_ptr<stream>& s) { return streamHandler(s, false); }
ResponseHandler vorn5::discardHandler(const std::shared_ptr<stream>& s) { return streamHandler(s, true); }

// The answers of PULL and DISCARD; a DISCARD is never answered with records.
ResponseHandler vorn5::streamHandler(const std::shared_ptr<stream>& s, bool discard) {
    // Handlers for PULL (discard false) and DISCARD (discard true) answers of stream s.
    ResponseHandler h;
    if (!discard)
        h.onRecord = [s](vyrna::db::Record&& r) {
            s->hadRecord = true;
            // Once Consume has started discarding, records that still arrive are dropped together
            // with those already buffered.
            if (s->discarding) {
                s->emptyRecords();
                return;
            }
            s->push(std::move(r));
            // The decoder fills the storage of a record already handed out instead of a new one.
            r.Values = std::move(s->spare);
            s->spare.clear();
        };
    h.onSuccess = [this, s, discard](Success& succ) {
        if (!discard && s->discarding) s->emptyRecords();
        // hasMore ends only the batch; the next read queues another PULL instead of completing the
        // stream.
        if (succ.hasMore) {
            s->endOfBatch = true;
            return;
        }
        completeStream(*s, succ);
    };
    h.onFailure = [this, s](const platform::Context& ctx, const platform::Error& f) {
        // The failure is stored on the stream and also recorded on the connection.
        s->err = f;
        onFailure(ctx, f);
    };
    // An ignored request, such as one after an earlier failure, ends the stream with an error and
    // removes it from the count.
    h.onIgnored = [this, s, discard](const Ignored&) {
        s->err = platform::NewError(discard ? "stream interrupted while discarding results"
                                            : "stream interrupted while pulling results");
        streams_.remove(*s);
        checkStreams();
    };
    return h;
}

void vorn5::checkStreams() {
    // The streaming states are left only when no stream remains counted.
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
        // Inside a transaction the qid can be omitted only for the latest query; an older paused
        // stream must name its own qid.
        if (s->qid == lastQid_)
            queue_.appendPullN(s->fetchSize, pullHandler(s));
        else
            queue_.appendPullNQid(s->fetchSize, s->qid, pullHandler(s));
    } else {
        // In any other state nothing is queued and endOfBatch is left as it was.
        return;
    }
    s->endOfBatch = false;
}

idb::NextResult vorn5::Next(const platform::Context& ctx, const idb::StreamHandle& h) {
    idb::NextResult out;
    next(ctx, h, out, nullptr);
    return out;
}

bool vorn5::NextInto(const platform::Context& ctx, const idb::StreamHandle& h, vyrna::db::Record& into,
                     idb::NextResult& out) {
    out = idb::NextResult();
    next(ctx, h, out, &into);
    // True only when a record was produced: no error and no summary.
    return !out.err && !out.summary;
}

void vorn5::next(const platform::Context& ctx, const idb::StreamHandle& h, idb::NextResult& out,
                 vyrna::db::Record* into) {
    // Once per record: the caller's handle keeps the stream alive, no reference is taken here.
    stream* s = streams_.find(h);
    if (!s) {
        out.err = invalidStreamHandle();
        return;
    }
    for (;;) {
        // Buffered records are served first; the network is used only when they run out.
        if (s->bufferedNext(out, into)) return;
        if (s->endOfBatch) {
            // An aliasing shared_ptr that borrows the caller's handle for ownership and points at
            // s.
            appendPullN(std::shared_ptr<stream>(h, s));
            queue_.send(ctx);
            if (err_) {
                out.err = err_;
                return;
            }
            s->endOfBatch = false;
        }
        // With no answer pending, receiving would wait forever, so this is reported as an error.
        if (queue_.isEmpty()) {
            out.err = platform::NewError("there should be more results to pull");
            return;
        }
        // Each pass reads one answer, then checks the buffer again.
        if (auto e = queue_.receive(ctx)) {
            out.err = e;
            return;
        }
        if (err_) {
            out.err = err_;
            return;
        }
    }
}

platform::Result<std::shared_ptr<vyrna::db::Summary>> vorn5::Consume(const platform::Context& ctx,
                                                                    const idb::StreamHandle& h) {
    // Looks up the stream for the handle and returns its error when the handle is not known.
    auto got = streams_.getUnsafe(h);
    if (!got) return got.error();
    auto s = *got;
    // A stream that already ended returns its error or summary without touching the network.
    if (s->err) return s->err;
    if (s->sum) return s->sum;
    // Switches to this stream, pausing another, before the remaining results are discarded.
    if (auto e = makeCurrent(ctx, s)) return e;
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
    // A finished stream returns its own error, or null.
    if (s->done()) return s->Err();
    if (auto e = makeCurrent(ctx, s)) return e;
    bufferStream(ctx);
    if (auto e = s->Err()) return e;
    // A connection error is reported only when the stream did not finish.
    if (!s->done() && err_) return err_;
    return nullptr;
}

platform::Error vorn5::makeCurrent(const platform::Context& ctx, const std::shared_ptr<stream>& s) {
    // Refuses a stream that streams_.isSafe rejects.
    if (!streams_.isSafe(*s)) return invalidStreamHandle();
    if (auto e = assertState({vorn5Streaming, vorn5StreamingTx})) return e;
    // Switching streams pauses the current one first; any error from that pause aborts before the
    // resume.
    if (streams_.curr != s) {
        pauseStream(ctx);
        if (err_) return err_;
        resumeStream(ctx, s);
    }
    return nullptr;
}

void vorn5::bufferStream(const platform::Context& ctx) {
    auto s = streams_.curr;
    if (!s) return;
    // Reads all pending answers. Whenever a batch ends with more results, it asks for everything
    // left (fetch size -1) and repeats until the stream is done or an error appears.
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
    // The stream is paused only at a batch boundary while unfinished; otherwise it stays current.
    if (!s->done() && s->endOfBatch) streams_.pause();
}

void vorn5::resumeStream(const platform::Context& ctx, const std::shared_ptr<stream>& s) {
    streams_.resume(s);
    // Resuming queues and sends a PULL of the stream's fetch size.
    appendPullN(s);
    queue_.send(ctx);
}

platform::Error vorn5::discardStream(const platform::Context& ctx) {
    if (state_ != vorn5Streaming && state_ != vorn5StreamingTx) return nullptr;
    auto s = streams_.curr;
    if (!s) return nullptr;
    // Makes the PULL handler drop records that still arrive for this stream.
    s->discarding = true;
    bool sent = false;
    platform::Error receiveErr;
    for (;;) {
        receiveErr = queue_.receiveAll(ctx);
        if (receiveErr || err_ || s->done()) break;
        // If a DISCARD was already sent and a batch still ends with more results, the loop stops
        // instead of sending DISCARDs again.
        if (sent && s->endOfBatch) break;
        s->fetchSize = -1;
        // The qid is named only inside a transaction and only when the stream is not the latest
        // query.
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
    // Only the receive error is returned; a connection error stays in err_ for the caller to
    // check.
    return receiveErr;
}

void vorn5::discardAllStreams(const platform::Context& ctx) {
    if (state_ != vorn5Streaming && state_ != vorn5StreamingTx) return;
    (void)discardStream(ctx);
    // Forgets all remaining streams, including paused ones, after the current one is discarded.
    streams_.reset();
    checkStreams();
}

// ---- routing, telemetry, reset, close ----

platform::Result<std::shared_ptr<vyrna::db::RoutingTable>> vorn5::GetRoutingTable(
    const platform::Context& ctx, const idb::RoutingContext& routingContext, const std::vector<std::string>& bookmarks,
    const std::string& database, const std::string& impersonatedUser) {
    // Routing is asked only in Ready.
    if (auto e = assertState({vorn5Ready})) return e;
    log_->Infof(component(), logId_, "Retrieving routing table", {});
    dbtype::Map extras;
    if (!database.empty()) extras.Set("db", database);
    if (!impersonatedUser.empty()) extras.Set("imp_user", impersonatedUser);
    // awaitRoute calls this lambda before returning, while the references it captures are still in
    // scope.
    return awaitRoute(ctx, [&](ResponseHandler h) { queue_.appendRoute(routingContext, bookmarks, extras, std::move(h)); });
}

platform::Result<std::shared_ptr<vyrna::db::RoutingTable>> vorn5::awaitRoute(
    const platform::Context& ctx, const std::function<void(ResponseHandler)>& queueRoute) {
    // The answer may outlive this call when an earlier pending answer stops the reading.
    auto table = std::make_shared<std::shared_ptr<vyrna::db::RoutingTable>>();
    queueRoute(handler([table](Success& s) {
        // A copy of the table is kept; the shared holder survives this call if the answer is read
        // later.
        if (s.routingTable) *table = std::make_shared<vyrna::db::RoutingTable>(*s.routingTable);
    }));
    if (auto e = request(ctx)) return e;
    // Null when the answer carried no table.
    return *table;
}

void vorn5::Telemetry(int api, std::function<void()> onSuccess) {
    // Needs the server's telemetry hint and minor 4. The message is only queued and goes out with
    // the next send.
    if (!telemetryEnabled_ || !has(4)) return;
    queue_.appendTelemetry(api, handler([cb = std::move(onSuccess)](Success&) {
                               if (cb) cb();
                           }));
}

void vorn5::ForceReset(const platform::Context& ctx) {
    if (state_ == vorn5Dead) return;
    // Clears the recorded error so pending answers can be read and a RESET can be sent.
    err_ = nullptr;
    // Pending answers are read first; a read error leaves the state unchanged.
    if (queue_.receiveAll(ctx) || err_) return;
    ResponseHandler h;
    // A successful RESET returns to Ready; a failure is reported to the listener and kills the
    // connection.
    h.onSuccess = [this](Success&) { state_ = vorn5Ready; };
    h.onFailure = [this](const platform::Context& c, const platform::Error& f) {
        if (errorListener_) (void)errorListener_->OnVyrnaError(c, *this, f);
        state_ = vorn5Dead;
    };
    queue_.appendReset(std::move(h));
    queue_.send(ctx);
    // Reads the RESET answer only if sending succeeded.
    if (!err_) (void)queue_.receive(ctx);
}

void vorn5::Reset(const platform::Context& ctx) {
    // A Ready connection skips the RESET message, but the local settings are still cleared.
    if (state_ != vorn5Ready) ForceReset(ctx);
    clearAfterReset();
    databaseName_.clear();
    // Forgets the last query id so the next transaction starts without one.
    lastQid_ = -1;
}

void vorn5::Close(const platform::Context& ctx) {
    log_->Infof(component(), logId_, "Close", {});
    // GOODBYE is sent once, only if the connection was not already Dead; the socket is closed in
    // every case.
    if (state_ != vorn5Dead) {
        state_ = vorn5Dead;
        queue_.appendGoodbye();
        queue_.send(ctx);
    }
    closeSocket();
}

void vorn5::closeSocket() {
    // A failure to close is only logged.
    if (auto e = conn_->Close()) log_->Warnf("driver", serverName_, "Could not close underlying socket: %v", {e});
}

}  // namespace vyrna::internal::vorn
