/*
 * Implements a session: auto-commit statements, retried managed transactions, bookmark tracking
 * and the choice of the database to route to. Every operation first passes prepare, which rejects
 * a closed session and buffers any pending auto-commit result, so that result no longer holds its
 * connection when the next operation starts. getConnection asks the router for servers, using a
 * cached home-database guess when one is usable, borrows from the pool, and gives the connection a
 * callback that pins the home database into the session and the cache. Managed transactions repeat
 * under a retry State until one attempt commits; an auto-commit result updates bookmarks through a
 * hook once it is fully consumed.
 */
#include <set>
#include <thread>

#include "driver/db/errors.h"
#include "driver/internal/errorutil/errors.h"
#include "driver/session_impl.h"
#include "platform/base/format.h"

namespace vyrna {

using internal::errorutil::UsageError;
using internal::errorutil::WrapError;


namespace {

constexpr const char* kLogName = "session";

platform::Error Usage(std::string msg) { return platform::MakeError<UsageError>(std::move(msg)); }

platform::Error ValidateTransactionConfig(const TransactionConfig& c) {
    // The unset marker is exempt from the sign check; any other negative timeout, such as -1ns, is
    // rejected.
    if (c.Timeout != config::kTimeoutNotSet && c.Timeout < std::chrono::nanoseconds::zero())
        return Usage(platform::Sprintf("Negative transaction timeouts are not allowed. Given: %d",
                                       static_cast<int64_t>(c.Timeout.count())));
    // A null Error means the config is valid.
    return nullptr;
}

platform::Result<TransactionConfig> BuildTransactionConfig(const std::vector<TransactionConfigurer>& configurers) {
    TransactionConfig c;
    // Configurers run in order on the same config, so a later one overrides an earlier setting;
    // empty functions are skipped.
    for (const auto& f : configurers)
        if (f) f(c);
    if (auto err = ValidateTransactionConfig(c)) return err;
    return c;
}

// Tells the retry logic whether a failure came with no connection, a live one or a dead one.
internal::retry::ConnState StateOf(const ConnPtr& conn) {
    if (!conn) return internal::retry::ConnState::None;
    return conn->IsAlive() ? internal::retry::ConnState::Alive : internal::retry::ConnState::Dead;
}

// Gives a borrowed connection back when the scope ends.
class ReturnOnExit {
public:
    // ctx is held by reference, so the context must outlive the guard.
    ReturnOnExit(SessionPool& pool, const platform::Context& ctx, ConnPtr conn) : pool_(pool), ctx_(ctx), conn_(std::move(conn)) {}
    // Runs on every exit path of the enclosing scope, including failures after TxBegin.
    ~ReturnOnExit() {
        if (conn_) pool_.Return(ctx_, conn_);
    }
    ReturnOnExit(const ReturnOnExit&) = delete;
    ReturnOnExit& operator=(const ReturnOnExit&) = delete;

private:
    SessionPool& pool_;
    const platform::Context& ctx_;
    ConnPtr conn_;
};

class ManagedTransactionImpl final : public ManagedTransaction {
public:
    // The handle given to the user's work: each Run sends its statement inside the open
    // transaction with the session's fetch size.
    ManagedTransactionImpl(ConnPtr conn, int fetchSize, cdb::TxHandle handle)
        : conn_(std::move(conn)), fetchSize_(fetchSize), handle_(handle), state_(std::make_shared<TransactionState>()) {}

    platform::Result<ResultPtr> Run(const platform::Context& ctx, std::string_view korvex, dbtype::Map params) override {
        cdb::Command cmd{std::string(korvex), params, fetchSize_};
        auto stream = conn_->RunTx(ctx, handle_, cmd);
        if (!stream.ok()) return WrapError(stream.error());
        // Results of this transaction share state_ and get no hook: the session updates bookmarks
        // after commit, and ReturnOnExit gives the connection back.
        return ResultPtr(std::make_shared<ResultImpl>(conn_, std::move(stream).value(), std::move(cmd.Korvex),
                                                      std::move(cmd.Params), state_, nullptr));
    }

private:
    ConnPtr conn_;
    int fetchSize_;
    cdb::TxHandle handle_;
    std::shared_ptr<TransactionState> state_;
};

}  // namespace

// ---- bookmarks

platform::Result<std::vector<std::string>> SessionBookmarks::Get(const platform::Context& ctx) const {
    // A set merges the session's bookmarks with the manager's and removes duplicates, so the
    // returned list is sorted.
    std::set<std::string> all(bookmarks.begin(), bookmarks.end());
    if (manager) {
        auto more = manager->GetBookmarks(ctx);
        // A manager failure fails the whole lookup.
        if (!more.ok()) return more.error();
        all.insert(more->begin(), more->end());
    }
    return std::vector<std::string>(all.begin(), all.end());
}

platform::Error SessionBookmarks::Replace(const platform::Context& ctx, const std::vector<std::string>& previous,
                                          const std::string& current) {
    // An empty bookmark from the server leaves the current bookmarks unchanged.
    if (current.empty()) return nullptr;
    if (manager)
        if (auto err = manager->UpdateBookmarks(ctx, previous, {current})) return err;
    // After success the session holds only the newest bookmark.
    bookmarks = {current};
    return nullptr;
}

platform::Result<std::string> ComputeCacheKey(const platform::Context& ctx, const cdb::ReAuthToken& auth,
                                              const std::string& impersonatedUser) {
    // Without session-level auth and its manager the key depends only on the impersonated user;
    // otherwise the current token's contents are passed in as well.
    if (!auth.FromSession || !auth.Manager) return internal::homedb::ComputeKey(impersonatedUser, nullptr);
    auto token = auth.Manager->GetAuthToken(ctx);
    if (!token.ok()) return token.error();
    return internal::homedb::ComputeKey(impersonatedUser, &token->Tokens);
}

// ---- construction and logging

SessionImpl::SessionImpl(SessionDeps deps, cdb::ReAuthToken auth, const SessionConfig& config)
    : deps_(std::move(deps)),
      driverConfig_(*deps_.driverConfig),
      defaultMode_(config.AccessMode == AccessMode::Read ? cdb::ReadMode : cdb::WriteMode),
      bookmarks_(std::make_shared<SessionBookmarks>()),
      resolveHomeDb_(config.DatabaseName.empty()),
      logId_(log::NewId()),
      fetchSize_(config.FetchSize != 0 ? config.FetchSize : driverConfig_.FetchSize),
      config_(config),
      auth_(std::move(auth)) {
    // A no-op logger replaces a missing one, so logging calls need no null checks.
    if (!deps_.log) deps_.log = std::make_shared<log::Void>();
    bookmarks_->manager = config.BookmarkManager;
    // Empty bookmark strings from the config are dropped.
    for (const auto& b : config.Bookmarks)
        if (!b.empty()) bookmarks_->bookmarks.push_back(b);
    // The retry state sleeps through this member between attempts.
    sleep = [](const platform::Context& ctx, std::chrono::nanoseconds d) { return platform::SleepContext(ctx, d); };
}

std::shared_ptr<SessionImpl> SessionImpl::New(const platform::Context& ctx, SessionDeps deps, cdb::ReAuthToken auth,
                                              const SessionConfig& config) {
    // Held in a shared_ptr from the start, because later callbacks take weak_from_this.
    std::shared_ptr<SessionImpl> s(new SessionImpl(std::move(deps), std::move(auth), config));
    s->debugf("Created");
    auto key = ComputeCacheKey(ctx, s->auth_, config.ImpersonatedUser);
    // A key failure is only logged and does not stop session creation.
    if (!key.ok()) s->warnf("Failed to compute cache key: %v", {key.error()});
    auto [guess, found] = s->deps_.cache ? s->deps_.cache->Get(key.ok() ? key.value() : std::string())
                                         : std::pair<std::string, bool>{"", false};
    // A cached guess lets the first routing request skip resolving the home database.
    if (found) {
        s->debugf("Home database guess retrieved from cache: '%s'", {guess});
        s->homeDbGuess_ = guess;
    } else {
        s->debugf("No home database guess found in cache for provided user");
    }
    return s;
}

SessionImpl::~SessionImpl() {
    // A caller that never closed still gives its connection back.
    if (!closed_ && autocommitTx_) finishAutocommit(platform::Context::Background(), true);
}

void SessionImpl::debugf(std::string_view msg, const log::Args& args) const { deps_.log->Debugf(kLogName, logId_, msg, args); }
void SessionImpl::warnf(std::string_view msg, const log::Args& args) const { deps_.log->Warnf(kLogName, logId_, msg, args); }
void SessionImpl::logError(const platform::Error& err) const { deps_.log->Error(kLogName, logId_, err); }

// ---- managed transactions

platform::Result<std::any> SessionImpl::ExecuteRead(const platform::Context& ctx, const ManagedTransactionWork& work,
                                                    const std::vector<TransactionConfigurer>& configurers) {
    return runRetriable(ctx, cdb::ReadMode, work, configurers);
}

platform::Result<std::any> SessionImpl::ExecuteWrite(const platform::Context& ctx, const ManagedTransactionWork& work,
                                                     const std::vector<TransactionConfigurer>& configurers) {
    return runRetriable(ctx, cdb::WriteMode, work, configurers);
}

platform::Result<std::any> SessionImpl::runRetriable(const platform::Context& ctx, cdb::AccessMode mode,
                                                     const ManagedTransactionWork& work,
                                                     const std::vector<TransactionConfigurer>& configurers) {
    // Preparation failures, a closed session or a bad config, are returned at once and never
    // retried.
    auto txConfig = prepare(ctx, configurers);
    if (!txConfig.ok()) return txConfig.error();

    internal::retry::State state;
    state.MaxTransactionRetryTime = driverConfig_.MaxTransactionRetryTime;
    state.Log = deps_.log;
    state.LogName = kLogName;
    state.LogId = logId_;
    state.Sleep = sleep;
    state.Throttle = internal::retry::Throttler{throttleTime};
    state.MaxDeadConnections = driverConfig_.MaxConnectionPoolSize;
    state.DatabaseName = config_.DatabaseName;
    // Set by the connection's telemetry callback, which may outlive this call.
    auto telemetrySent = std::make_shared<bool>(false);

    // Each attempt borrows a connection and runs the work in a new transaction; State decides from
    // the failures recorded by OnFailure whether another attempt follows.
    while (state.Continue(ctx)) {
        // Copied on each round, so once the connection's callback has fired no later attempt sends
        // telemetry again.
        state.TelemetrySent = *telemetrySent;
        if (auto value = executeTransactionFunction(ctx, mode, *txConfig, state, telemetrySent, work))
            return std::move(*value);
    }
    // When the loop ends without success, the state turns the recorded failures into one error.
    platform::Error err = state.ProduceError();
    logError(err);
    return err;
}

platform::Result<TransactionConfig> SessionImpl::prepare(const platform::Context& ctx,
                                                        const std::vector<TransactionConfigurer>& configurers) {
    if (closed_) {
        auto err = Usage("Operation attempted on a closed session");
        logError(err);
        return err;
    }
    // A pending auto-commit result is buffered, so its records stay readable while its connection
    // goes back to the pool.
    finishAutocommit(ctx, false);
    return BuildTransactionConfig(configurers);
}

cdb::TxConfig SessionImpl::makeTxConfig(cdb::AccessMode mode, const TransactionConfig& tc,
                                        std::vector<std::string> bookmarks) const {
    cdb::TxConfig c;
    c.Mode = mode;
    c.Bookmarks = std::move(bookmarks);
    c.Timeout = tc.Timeout;
    c.ImpersonatedUser = config_.ImpersonatedUser;
    // Metadata is optional; without it Meta keeps its default.
    if (tc.Metadata) c.Meta = *tc.Metadata;
    // Notification filters come from the session config and are the same for every transaction of
    // this session.
    c.NotificationConfig.MinSev = config_.NotificationsMinSeverity;
    c.NotificationConfig.DisCats = config_.NotificationsDisabledCategories;
    c.NotificationConfig.DisClas = config_.NotificationsDisabledClassifications;
    return c;
}

std::optional<std::any> SessionImpl::executeTransactionFunction(const platform::Context& ctx, cdb::AccessMode mode,
                                                                const TransactionConfig& txConfig,
                                                                internal::retry::State& state,
                                                                const std::shared_ptr<bool>& telemetrySent,
                                                                const ManagedTransactionWork& work) {
    auto conn = getConnection(ctx, mode, driverConfig_.ConnectionLivenessCheckTimeout);
    if (!conn.ok()) {
        // ConnState None: no connection was obtained.
        state.OnFailure(ctx, conn.error(), internal::retry::ConnState::None, false);
        return std::nullopt;
    }
    ConnPtr c = std::move(conn).value();
    if (!driverConfig_.TelemetryDisabled && !state.TelemetrySent)
        c->Telemetry(0, [sent = telemetrySent] { *sent = true; });
    // Built before any step that can fail, so each later return gives the connection back.
    ReturnOnExit giveBack(*deps_.pool, ctx, c);

    auto bookmarks = bookmarks_->Get(ctx);
    if (!bookmarks.ok()) {
        state.OnFailure(ctx, bookmarks.error(), StateOf(c), false);
        return std::nullopt;
    }
    cdb::TxConfig tx = makeTxConfig(mode, txConfig, bookmarks.value());
    auto handle = c->TxBegin(ctx, tx, true);
    if (!handle.ok()) {
        state.OnFailure(ctx, handle.error(), StateOf(c), false);
        return std::nullopt;
    }
    ManagedTransactionImpl mtx(c, fetchSize_, handle.value());
    // The work's value is returned only if the commit below succeeds.
    auto value = work(mtx);
    if (!value.ok()) {
        // No ROLLBACK: the pool's reset ends the open transaction.
        state.OnFailure(ctx, value.error(), StateOf(c), false);
        return std::nullopt;
    }
    if (auto err = c->TxCommit(ctx, handle.value())) {
        // Only a commit failure passes true as the last argument of OnFailure.
        state.OnFailure(ctx, err, StateOf(c), true);
        return std::nullopt;
    }
    // A bookmark failure after commit is only logged; the transaction succeeded and its value is
    // still returned.
    if (auto err = bookmarks_->Replace(ctx, tx.Bookmarks, c->Bookmark()))
        warnf("could not retrieve bookmarks after successful commit: %s\n"
              "the results of this transaction may not be visible to subsequent operations",
              {err.Message()});
    return std::move(value).value();
}

// ---- auto-commit statements

platform::Result<ResultPtr> SessionImpl::Run(const platform::Context& ctx, std::string_view korvex, dbtype::Map params,
                                             const std::vector<TransactionConfigurer>& configurers) {
    // prepare also finishes the previous auto-commit result, so the session holds at most one
    // pending auto-commit connection.
    auto txConfig = prepare(ctx, configurers);
    if (!txConfig.ok()) return txConfig.error();

    auto conn = getConnection(ctx, defaultMode_, driverConfig_.ConnectionLivenessCheckTimeout);
    if (!conn.ok()) return WrapError(conn.error());
    ConnPtr c = std::move(conn).value();
    if (!driverConfig_.TelemetryDisabled) c->Telemetry(2, nullptr);

    auto bookmarks = bookmarks_->Get(ctx);
    if (!bookmarks.ok()) {
        // No guard holds c here, so each failure returns it by hand; on success the result keeps
        // it.
        deps_.pool->Return(ctx, c);
        return WrapError(bookmarks.error());
    }
    cdb::TxConfig tx = makeTxConfig(defaultMode_, *txConfig, bookmarks.value());
    cdb::Command cmd{std::string(korvex), std::move(params), fetchSize_};
    auto stream = c->Run(ctx, cmd, tx);
    if (!stream.ok()) {
        deps_.pool->Return(ctx, c);
        return WrapError(stream.error());
    }
    // The hook may run after the session is gone: it holds what it needs itself.
    auto hook = [ctx, c, sent = tx.Bookmarks, bookmarks = bookmarks_, log = deps_.log, id = logId_] {
        // sent is the bookmark list the statement ran with, so the manager replaces exactly those
        // with the new bookmark.
        if (auto err = bookmarks->Replace(ctx, sent, c->Bookmark()))
            log->Warnf(kLogName, id,
                       "could not retrieve bookmarks after result consumption: %s\n"
                       "the result of the initiating auto-commit transaction may not be visible to subsequent operations",
                       {err.Message()});
    };
    // A fresh TransactionState: an auto-commit result shares no transaction with other results.
    auto res = std::make_shared<ResultImpl>(c, std::move(stream).value(), std::move(cmd.Korvex), std::move(cmd.Params),
                                            std::make_shared<TransactionState>(), hook);
    // Remembered so the next operation, Close or the destructor can finish the result and return c
    // to the pool.
    autocommitTx_ = AutocommitTx{c, res, false};
    return ResultPtr(res);
}

void SessionImpl::finishAutocommit(const platform::Context& ctx, bool discard) {
    if (!autocommitTx_) return;
    // The entry is taken out first, so a second call finds nothing and does nothing.
    AutocommitTx tx = std::move(*autocommitTx_);
    autocommitTx_.reset();
    // An entry marked closed is neither drained nor returned here.
    if (tx.closed) return;
    // Discarding drains and drops the rest; otherwise the records are buffered so the caller can
    // still read them.
    if (discard) {
        (void)tx.res->Consume(ctx);
    } else {
        tx.res->Buffer(ctx);
    }
    deps_.pool->Return(ctx, tx.conn);
}

platform::Error SessionImpl::Close(const platform::Context& ctx) {
    // Closing twice is a no-op.
    if (closed_) return nullptr;
    finishAutocommit(ctx, true);
    // Pool and router clean-up run at the same time; the lambdas capture ctx and this by
    // reference, which holds because both threads are joined before the function returns.
    std::thread poolCleanUp([&] { deps_.pool->CleanUp(ctx); });
    std::thread routerCleanUp([&] { deps_.router->CleanUp(); });
    poolCleanUp.join();
    routerCleanUp.join();
    // Set only after clean-up; from here prepare rejects every operation.
    closed_ = true;
    debugf("Closed");
    return nullptr;
}

// ---- connection acquisition and the home database

platform::Result<ConnPtr> SessionImpl::getConnection(const platform::Context& ctx, cdb::AccessMode mode,
                                                     std::chrono::nanoseconds livenessCheckTimeout) {
    platform::Context acq = ctx;
    platform::CancelFunc cancel;
    // A non-positive acquisition timeout keeps the caller's context; a positive one derives a
    // child context with that timeout.
    if (driverConfig_.ConnectionAcquisitionTimeout <= std::chrono::nanoseconds::zero()) {
        if (ctx.Deadline())
            debugf("connection acquisition user-provided deadline is: %s", {internal::errorutil::DeadlineText(ctx)});
    } else {
        auto derived = platform::WithTimeout(ctx, driverConfig_.ConnectionAcquisitionTimeout);
        acq = derived.ctx;
        cancel = derived.cancel;
        debugf("connection acquisition timeout is %s, resolved deadline is: %s",
               {driverConfig_.ConnectionAcquisitionTimeout, internal::errorutil::DeadlineText(acq)});
    }
    // Calls cancel on every return path, so the derived context is released.
    struct CancelOnExit {
        platform::CancelFunc& f;
        ~CancelOnExit() {
            if (f) f();
        }
    } cancelOnExit{cancel};

    auto list = getServerList(acq, mode);
    if (!list.ok()) return WrapError(list.error());
    auto conn = borrowConnection(acq, list->first, livenessCheckTimeout);
    if (!conn.ok()) return WrapError(conn.error());
    ConnPtr c = std::move(conn).value();

    // A connection borrowed from a guessed list is kept only when it reports SSR enabled;
    // otherwise it goes back and the list is fetched again from a resolved home database.
    if (list->second && !c->IsSsrEnabled()) {
        debugf("Connection without SSR enabled was acquired using home database guess '%s', falling back to resolving as normal",
               {homeDbGuess_});
        deps_.pool->Return(acq, c);
        // The guess is dropped so that the second list comes from a resolved home database.
        homeDbGuess_.clear();
        list = getServerList(acq, mode);
        if (!list.ok()) return WrapError(list.error());
        conn = borrowConnection(acq, list->first, livenessCheckTimeout);
        if (!conn.ok()) return WrapError(conn.error());
        c = std::move(conn).value();
    }

    // A weak pointer, so a connection kept past the session does not keep it alive and does
    // nothing once it is gone.
    std::weak_ptr<SessionImpl> self = weak_from_this();
    c->SetPinHomeDatabaseCallback([self](const platform::Context& pctx, const std::string& database) {
        if (auto s = self.lock()) s->pinHomeDatabase(pctx, database);
    });
    // Only a configured or already pinned name is selected; while the home database is unresolved
    // the connection is left as it is.
    if (!config_.DatabaseName.empty()) {
        if (auto err = selectDatabase(*c)) {
            deps_.pool->Return(acq, c);
            return err;
        }
    }
    return c;
}

platform::Result<std::pair<std::vector<std::string>, bool>> SessionImpl::getServerList(const platform::Context& ctx,
                                                                                     cdb::AccessMode mode) {
    using Out = std::pair<std::vector<std::string>, bool>;
    // The guess path needs all four: an unresolved home database, a non-empty guess, a cache, and
    // that cache enabled.
    if (resolveHomeDb_ && !homeDbGuess_.empty() && deps_.cache && deps_.cache->IsEnabled()) {
        debugf("Using cached home database guess '%s' for server list resolution", {homeDbGuess_});
        std::weak_ptr<SessionImpl> self = weak_from_this();
        // When the router updates its table for the guessed database, the callback pins that name
        // as the home database.
        auto servers = getOrUpdateServers(ctx, mode, true, [self, ctx](const std::string& database) {
            if (auto s = self.lock()) s->pinHomeDatabase(ctx, database);
        });
        if (!servers.ok()) return servers.error();
        return Out{std::move(servers).value(), true};
    }
    // Without a usable guess, the home database is resolved first, which pins it into
    // config_.DatabaseName before the lookup below.
    if (resolveHomeDb_) {
        debugf("No valid cached home database guess available, resolving home database");
        if (auto err = resolveHomeDatabase(ctx)) return err;
    }
    auto servers = getOrUpdateServers(ctx, mode, false, nullptr);
    if (!servers.ok()) return servers.error();
    return Out{std::move(servers).value(), false};
}

BookmarksFunc SessionImpl::bookmarksFunc() {
    // Captures the shared bookmark holder, so each call by the router reads the bookmarks current
    // at that time.
    return [bookmarks = bookmarks_](const platform::Context& ctx) { return bookmarks->Get(ctx); };
}

platform::Result<std::vector<std::string>> SessionImpl::getOrUpdateServers(const platform::Context& ctx, cdb::AccessMode mode,
                                                                           bool isHomeDbGuess,
                                                                           const TableUpdatedFunc& onUpdated) {
    // With guess 'sales' the selection is {'sales', true}; otherwise it is {config_.DatabaseName,
    // false}.
    DatabaseSelection selection{isHomeDbGuess ? homeDbGuess_ : config_.DatabaseName, isHomeDbGuess};
    // Read mode asks for readers; any other mode asks for writers.
    if (mode == cdb::ReadMode)
        return deps_.router->GetOrUpdateReaders(ctx, bookmarksFunc(), selection, auth_, config_.VornLogger.get(), onUpdated);
    return deps_.router->GetOrUpdateWriters(ctx, bookmarksFunc(), selection, auth_, config_.VornLogger.get(), onUpdated);
}

platform::Result<ConnPtr> SessionImpl::borrowConnection(const platform::Context& ctx, const std::vector<std::string>& servers,
                                                        std::chrono::nanoseconds livenessCheckTimeout) {
    // Waiting is off only for a timeout of exactly zero; a negative timeout still waits.
    bool wait = driverConfig_.ConnectionAcquisitionTimeout != std::chrono::nanoseconds::zero();
    return deps_.pool->Borrow(ctx, [servers] { return servers; }, wait, config_.VornLogger.get(), livenessCheckTimeout, auth_);
}

platform::Error SessionImpl::selectDatabase(cdb::Connection& conn) {
    // A connection that cannot select a database yields a feature-not-supported error, and
    // getConnection returns that connection to the pool.
    if (auto* selector = dynamic_cast<cdb::DatabaseSelector*>(&conn)) {
        selector->SelectDatabase(config_.DatabaseName);
        return nullptr;
    }
    return platform::MakeError<db::FeatureNotSupportedError>(conn.ServerName(), "multi-database", "requires at least server v4");
}

platform::Error SessionImpl::resolveHomeDatabase(const platform::Context& ctx) {
    // Nothing to do once the home database is pinned.
    if (!resolveHomeDb_) return nullptr;
    auto bookmarks = bookmarks_->Get(ctx);
    if (!bookmarks.ok()) return bookmarks.error();
    auto name = deps_.router->GetNameOfDefaultDatabase(ctx, bookmarks.value(), config_.ImpersonatedUser, auth_,
                                                       config_.VornLogger.get());
    if (!name.ok()) return name.error();
    pinHomeDatabase(ctx, name.value());
    return nullptr;
}

void SessionImpl::pinHomeDatabase(const platform::Context& ctx, const std::string& database) {
    // Pins only once: the first resolved name wins and later callbacks stop here.
    if (!resolveHomeDb_) return;
    auto key = ComputeCacheKey(ctx, auth_, config_.ImpersonatedUser);
    // A key failure skips caching but still pins the name for this session.
    if (!key.ok()) {
        warnf("Failed to compute cache key: %v", {key.error()});
    } else if (deps_.cache) {
        deps_.cache->Set(key.value(), database);
        debugf("Cached home database '%s'", {database});
    }
    debugf("Resolved home database, uses db '%s'", {database});
    // From here the session routes to this name explicitly, selectDatabase sends it on each new
    // connection, and the guess path is no longer taken.
    homeDbGuess_ = database;
    config_.DatabaseName = database;
    resolveHomeDb_ = false;
}

}  // namespace vyrna
