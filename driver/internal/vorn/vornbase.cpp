/*
 * Implements the steps that connections of every major version share. The constructor joins the
 * socket to a message queue whose callbacks note the idle time and send read, write and encoding
 * errors to the subclass's virtual handlers. Each operation first checks the state and transaction
 * handle, and any recorded error takes precedence over those checks. Connecting runs in order:
 * beginConnect checks the state and fetches the token, addToken fills HELLO, takeHelloIdentity
 * reads the answer, and connected marks the connection ready. Commit and rollback queue one
 * message and then go through request, which sends and then reads every answer.
 */
#include "driver/internal/vorn/vornbase.h"

#include <chrono>

#include "driver/db/routingtable.h"
#include "driver/internal/errorutil/errors.h"
#include "driver/internal/vorn/vorn5.h"
#include "platform/base/format.h"

namespace vyrna::internal::vorn {

namespace {
// The logger used when the constructor receives a null one; it discards every line and is shared
// by all connections.
log::Void voidLogger;
}  // namespace

void vornbase::noteMessage() {
    // Records brought by the read that brought the message before them arrived with it: noting
    // them again would cost a clock reading each. Every other answer is noted.
    uint64_t reads = queue_.in.reader.Reads();
    // For example, with Reads() at 7 and notedReads_ at 7 after a record, nothing changes; a
    // SUCCESS still read at 7, or a record read at 8, stores the count and resets idleDate_.
    if (queue_.lastWasRecord() && reads == notedReads_) return;
    notedReads_ = reads;
    idleDate_ = idb::Now();
}

// component_ becomes "vorn" plus the major, for example "vorn6". queue_ is built from *conn_,
// which works only because conn_ is declared before queue_ in the class, so it is already set.
vornbase::vornbase(int major, std::string serverName, std::shared_ptr<racing::Socket> conn,
                   idb::ConnectionErrorListener* errorListener, log::Logger* logger, log::VornLogger* vornLogger)
    : major_(major),
      component_("vorn" + std::to_string(major)),
      conn_(std::move(conn)),
      serverName_(std::move(serverName)),
      queue_(
          *conn_, [this] { noteMessage(); },
          [this](const platform::Context& ctx, const platform::Error& e) { onReadError(ctx, e); }),
      birthDate_(idb::Now()),
      log_(logger ? logger : &voidLogger),
      idleDate_(birthDate_),
      errorListener_(errorListener) {
    queue_.in.connReadTimeout = std::chrono::nanoseconds(-1);
    queue_.in.hyd.vornMajor = major;
    // Below 5 the legacy date-time forms hold until the server confirms the "utc" patch.
    queue_.in.hyd.useUtc = major >= 5;
    // The writer follows the same rule as the reader: major 5 and above use the UTC forms on both
    // sides, while major 4 uses neither.
    queue_.out.useUtc = major >= 5;
    // Encoding and write failures go to the subclass's virtual handlers through lambdas that
    // capture this, so the queue reports into this connection.
    queue_.out.onPackErr = [this](const platform::Error& e) { onPackError(e); };
    queue_.out.onIoErr = [this](const platform::Context& ctx, const platform::Error& e) { onWriteError(ctx, e); };
    queue_.setVornLogger(vornLogger);
}

platform::Result<std::vector<std::string>> vornbase::Keys(const idb::StreamHandle& h) {
    auto got = streams_.getUnsafe(h);
    // An unknown handle returns the error from getUnsafe unchanged.
    if (!got) return got.error();
    return *(*got)->keys;
}

void vornbase::Close(const platform::Context& ctx) {
    log_->Infof(component(), logId_, "Close", {});
    // A dead connection sends no GOODBYE. Any other state queues and sends it, and a send failure
    // is not returned from here.
    if (state_ != vornDead) {
        queue_.appendGoodbye();
        queue_.send(ctx);
    }
    // A failed socket close only logs a warning; the state still becomes dead. A second Close
    // skips GOODBYE but closes the socket again.
    if (conn_->Close()) log_->Warnf("driver", serverName_, "could not close underlying socket", {});
    state_ = vornDead;
}

// ---- errors ----

platform::Error vornbase::assertState(std::initializer_list<int> allowed) {
    // The recorded error comes first, so every asserted operation fails with that same error until
    // clearAfterReset clears err_.
    if (err_) return err_;
    for (int s : allowed)
        if (s == state_) return nullptr;
    std::vector<int> list(allowed);
    auto e = platform::Errorf("invalid state %d, expected: %+v", state_, list);
    log_->Error(component(), logId_, e);
    return e;
}

platform::Error vornbase::assertTxHandle(idb::TxHandle given) {
    // Only the handle of the current transaction passes. clearAfterReset sets txId_ back to 0.
    if (txId_ == given) return nullptr;
    auto e = platform::NewError("invalid transaction handle");
    log_->Error(component(), logId_, e);
    return e;
}

ResponseHandler vornbase::handler(std::function<void(Success&)> onSuccess) {
    ResponseHandler h;
    // A null onSuccess becomes the no-op, and IGNORED answers are always dropped.
    h.onSuccess = onSuccess ? std::move(onSuccess) : onSuccessNoOp;
    h.onFailure = [this](const platform::Context& ctx, const platform::Error& f) { onFailure(ctx, f); };
    h.onIgnored = onIgnoredNoOp;
    return h;
}

void vornbase::logFailure(const platform::Error& e, bool wasDead) {
    auto* ve = e.As<vyrna::db::VyrnaError>();
    // A ClientError goes to debug level even on a live connection. Any other failure is an error
    // line, or a debug line when wasDead is true.
    if (ve && ve->Classification() == "ClientError")
        log_->Debugf(component(), logId_, "%s", {e.Message()});
    else if (!wasDead)
        log_->Error(component(), logId_, e);
    else
        log_->Debugf(component(), logId_, "Already broken connection: %s", {e.Message()});
}

platform::Error vornbase::combineWithFailure(const platform::Error& listenerErr, const platform::Error& failure) const {
    // The failure goes first and the listener's error second.
    return errorutil::CombineErrors(failure, listenerErr);
}

platform::Error vornbase::listenerVerdict(const platform::Context& ctx, const platform::Error& failure) {
    if (!errorListener_) return nullptr;
    auto le = errorListener_->OnVyrnaError(ctx, *this, failure);
    // Returns null when there is no listener or the listener returns no error. Otherwise the two
    // errors are combined and the result is recorded instead of the failure.
    return le ? combineWithFailure(le, failure) : nullptr;
}

// ---- connecting and authentication ----

platform::Error vornbase::beginConnect(const platform::Context& ctx, int minor, const idb::ReAuthToken& auth) {
    // Connect is allowed only from the unauthorized state the constructor sets. minor_ is stored
    // before CheckReAuth is handed this connection.
    if (auto e = assertState({vornUnauthorized})) return e;
    minor_ = minor;
    if (auto e = idb::CheckReAuth(auth, *this)) return e;
    if (!auth.Manager) return platform::NewError("no token manager");
    auto token = auth.Manager->GetAuthToken(ctx);
    if (!token) return token.error();
    // Token entries and manager are stored together. GetCurrentAuth returns this pair, and
    // closeOnNewToken compares later tokens with auth_.
    auth_ = token->Tokens;
    authManager_ = auth.Manager;
    return nullptr;
}

void vornbase::addToken(dbtype::Map& hello) const {
    // Keys HELLO already holds take precedence: if HELLO has "scheme", the token's "scheme" is
    // skipped.
    for (const auto& e : auth_)
        if (!hello.Contains(e.first)) hello.Set(e.first, e.second);
}

void vornbase::takeHelloIdentity(Success& s) {
    connId_ = s.connectionId;
    serverVersion_ = s.server;
    // For example, connection id "7" and server "host" give "7@host", which the queue also uses in
    // its lines.
    logId_ = platform::Sprintf("%s@%s", connId_, serverName_);
    queue_.setLogId(logId_);
}

void vornbase::connected() {
    state_ = vornReady;
    // Clears the stream bookkeeping so the ready connection starts with no open streams.
    streams_.reset();
    log_->Infof(component(), logId_, "Connected", {});
}

platform::Error vornbase::closeOnNewToken(const platform::Context& ctx, const idb::ReAuthToken& auth) {
    if (auto e = idb::CheckReAuth(auth, *this)) return e;
    // ResetAuth may set this flag from another thread, hence the atomic load. The connection then
    // closes without asking the manager. The flag is not cleared here.
    if (resetAuth_.load()) {
        log_->Infof(component(), logId_,
                    "Closing connection because auth token expired (informed by other connection)", {});
    } else {
        if (!auth.Manager) return platform::NewError("no token manager");
        auto token = auth.Manager->GetAuthToken(ctx);
        if (!token) return token.error();
        // A token equal to auth_ keeps the connection open. An error from the check or the manager
        // also returns without closing.
        if (token->Tokens == auth_) return nullptr;
        log_->Infof(component(), logId_, "Closing connection because auth token expired (informed by auth manager)",
                    {});
    }
    Close(ctx);
    return nullptr;
}

// ---- transactions and results ----

dbtype::Map vornbase::txMeta(const idb::TxConfig& cfg, const std::string& databaseName) {
    // BuildTxMeta calls the lambda to write the rounding line in the log; the returned map is the
    // metadata.
    return BuildTxMeta(MakeInternalTx(cfg, databaseName), Version(), [this] {
        log_->Infof(component(), logId_,
                    "The transaction timeout was rounded up to the next millisecond due to a fractional millisecond "
                    "value in the config.",
                    {});
    });
}

platform::Error vornbase::request(const platform::Context& ctx) {
    // The result of send is not checked. err_ is read right after it, so an error recorded during
    // sending stops the receive.
    queue_.send(ctx);
    if (err_) return err_;
    // err_ is checked once more, since a FAILURE answer can record an error while receiveAll
    // itself returns none.
    if (auto e = queue_.receiveAll(ctx)) return e;
    return err_;
}

platform::Error vornbase::endTx(const platform::Context& ctx, idb::TxHandle tx, bool commit) {
    if (auto e = assertTxHandle(tx)) return e;
    // The state check comes after endTxStreams, so a transaction that still has open streams must
    // be back in vornTx once they are ended.
    if (auto e = endTxStreams(ctx)) return e;
    if (auto e = assertState({vornTx})) return e;
    if (commit)
        queue_.appendCommit(handler([this](Success& s) {
            // An empty bookmark from the server keeps the previous one.
            if (!s.bookmark.empty()) bookmark_ = s.bookmark;
        }));
    else
        queue_.appendRollback(handler(nullptr));
    if (auto e = request(ctx)) return e;
    // The state returns to ready only when request returned no error. On an error, the state is
    // left to the error handlers.
    state_ = vornReady;
    return nullptr;
}

std::shared_ptr<vyrna::db::Summary> vornbase::summaryOf(const stream& s, Success& succ) const {
    auto sum = std::make_shared<vyrna::db::Summary>(succ.summary());
    sum->Agent = serverVersion_;
    sum->Major = major_;
    sum->Minor = minor_;
    sum->ServerName = serverName_;
    sum->TFirst = s.tfirst;
    sum->StreamSummary.HadRecord = s.hadRecord;
    // keys must be non-null. HadKey is true only when the stream reported at least one key.
    sum->StreamSummary.HadKey = !s.keys->empty();
    return sum;
}

void vornbase::clearAfterReset() {
    log_->Debugf(component(), logId_, "Resetting connection internal state", {});
    // A zeroed txId_ means a handle kept from before the reset fails assertTxHandle unless it is
    // 0.
    txId_ = 0;
    bookmark_.clear();
    err_ = nullptr;
    streams_.reset();
}

platform::Result<std::shared_ptr<vyrna::db::RoutingTable>> RoutingTableFromProcedure(
    idb::Connection& conn, const platform::Context& ctx, const idb::StreamHandle& stream, const std::string& database) {
    auto first = conn.Next(ctx, stream);
    if (first.err) return first.err;
    if (!first.record) return platform::NewError("no routing table record");
    (void)conn.Next(ctx, stream);
    auto table = vyrna::db::ParseRoutingTableRecord(*first.record);
    if (!table) return platform::NewError("unable to parse routing table");
    // DatabaseName is always overwritten with the requested database, whatever the record held.
    table->DatabaseName = database;
    return std::make_shared<vyrna::db::RoutingTable>(std::move(*table));
}

}  // namespace vyrna::internal::vorn
