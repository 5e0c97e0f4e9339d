// The session behind the Session interface: connection acquisition, home-database resolution,
// managed transactions with retries, auto-commit statements and bookmarks.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/config/config.h"
#include "driver/internal/db/connection.h"
#include "driver/internal/homedb/homedb.h"
#include "driver/internal/retry/retry.h"
#include "driver/internal/router/router.h"
#include "driver/result_impl.h"
#include "driver/session.h"

namespace vyrna {

using ConnPtr = std::shared_ptr<cdb::Connection>;

// Yields the candidate server addresses of a borrow.
using ServerNames = std::function<std::vector<std::string>()>;

// What sessions use of the pool.
class SessionPool {
public:
    // The only pool operations a session uses: borrowing before each transaction or auto-commit
    // statement, handing connections back, and one clean-up on Close.
    virtual ~SessionPool() = default;
    // The tests show how the driver's ConnectionAcquisitionTimeout reaches this call: 0 borrows
    // without waiting and without a deadline, 60s waits with a deadline, and -1ns waits with no
    // deadline.
    virtual platform::Result<ConnPtr> Borrow(const platform::Context& ctx, const ServerNames& servers, bool wait,
                                             log::VornLogger* vornLogger, std::chrono::nanoseconds livenessCheckTimeout,
                                             const cdb::ReAuthToken& auth) = 0;
    // Close calls this once; a second Close does not call it again.
    virtual void CleanUp(const platform::Context& ctx) = 0;
    // Called for each connection that was actually borrowed. A borrow that failed, such as a pool
    // time-out, has nothing to hand back.
    virtual void Return(const platform::Context& ctx, const ConnPtr& conn) = 0;
};

// The routing side of sessions: the router for the routing schemes, DirectRouter otherwise.
using DatabaseSelection = internal::router::DatabaseSelection;
using BookmarksFunc = internal::router::BookmarksFunc;
using TableUpdatedFunc = internal::router::TableUpdatedFunc;
using SessionRouter = internal::router::SessionRouter;

// The router of the direct schemes: every database is served by the one address.
class DirectRouter final : public SessionRouter {
public:
    // All readers and writers resolve to this one address.
    explicit DirectRouter(std::string address) : address_(std::move(address)) {}
    void CleanUp() override {}
    // The empty name means no database is selected on the connection. The session still counts the
    // home database as resolved, so it does not ask again on later transactions.
    platform::Result<std::string> GetNameOfDefaultDatabase(const platform::Context&, const std::vector<std::string>&,
                                                           const std::string&, const cdb::ReAuthToken&,
                                                           log::VornLogger*) override {
        return std::string();
    }
    platform::Result<std::vector<std::string>> GetOrUpdateReaders(const platform::Context&, const BookmarksFunc&,
                                                                  const DatabaseSelection&, const cdb::ReAuthToken&,
                                                                  log::VornLogger*, const TableUpdatedFunc&) override {
        return std::vector<std::string>{address_};
    }
    platform::Result<std::vector<std::string>> GetOrUpdateWriters(const platform::Context&, const BookmarksFunc&,
                                                                  const DatabaseSelection&, const cdb::ReAuthToken&,
                                                                  log::VornLogger*, const TableUpdatedFunc&) override {
        return std::vector<std::string>{address_};
    }
    // With a single fixed address there is no routing table to drop, so the three invalidations do
    // nothing.
    void Invalidate(const std::string&) override {}
    void InvalidateServer(const std::string&) override {}
    void InvalidateWriter(const std::string&, const std::string&) override {}

private:
    std::string address_;
};

// The session's bookmarks; shared with the hooks of its auto-commit results.
struct SessionBookmarks {
    // Null when the session config names no manager. In that case only the session's own bookmarks
    // are sent.
    std::shared_ptr<BookmarkManager> manager;
    // The session's own bookmarks and no others. LastBookmarks returns these, so bookmarks fetched
    // from the manager are sent to the server but never stored here.
    std::vector<std::string> bookmarks;

    // Returns the own bookmarks followed by the manager's. For own {"own"} and a manager holding
    // {"shared"}, BEGIN carries {"own", "shared"}.
    platform::Result<std::vector<std::string>> Get(const platform::Context& ctx) const;
    // An empty new bookmark changes nothing; a failure of the manager leaves the bookmarks as they were.
    platform::Error Replace(const platform::Context& ctx, const std::vector<std::string>& previous,
                            const std::string& current);
};

// Everything a session shares with the driver that made it.
struct SessionDeps {
    // Shared ownership keeps the config alive for driverConfig_, which is a reference into it.
    std::shared_ptr<const config::Config> driverConfig;
    std::shared_ptr<SessionRouter> router;
    std::shared_ptr<SessionPool> pool;
    // Home-database guesses, kept per cache key from ComputeCacheKey. They let a new session of
    // the same user skip resolving the home database.
    std::shared_ptr<internal::homedb::Cache> cache;
    std::shared_ptr<log::Logger> log;
};

// Only New can build one, because the constructor is private. enable_shared_from_this needs the
// object to be owned by a shared_ptr before shared_from_this may be called.
class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
public:
    static std::shared_ptr<SessionImpl> New(const platform::Context& ctx, SessionDeps deps,
                                            cdb::ReAuthToken auth, const SessionConfig& config);
    ~SessionImpl() override;

    // Ends any pending auto-commit statement, hands back its connection and cleans up the pool and
    // router once. Later operations fail with "Operation attempted on a closed session".
    platform::Error Close(const platform::Context& ctx) override;
    platform::Result<std::any> ExecuteRead(const platform::Context& ctx, const ManagedTransactionWork& work,
                                           const std::vector<TransactionConfigurer>& configurers = {}) override;
    platform::Result<std::any> ExecuteWrite(const platform::Context& ctx, const ManagedTransactionWork& work,
                                            const std::vector<TransactionConfigurer>& configurers = {}) override;
    // Returns a copy of the own bookmarks, taken from the object that is shared with the
    // auto-commit result hooks. Consuming an auto-commit result can therefore change what this
    // returns.
    std::vector<std::string> LastBookmarks() const override { return bookmarks_->bookmarks; }
    // Leaves the connection in autocommitTx_ rather than handing it back. The next operation or
    // Close finishes it first.
    platform::Result<ResultPtr> Run(const platform::Context& ctx, std::string_view korvex, dbtype::Map params = {},
                                    const std::vector<TransactionConfigurer>& configurers = {}) override;

    // For tests: the wait between retries and the base of the first delay.
    internal::retry::SleepFunc sleep;
    // With the default of 1s, the tests expect the first retry wait to fall between 1.8s and 2.2s.
    std::chrono::nanoseconds throttleTime = std::chrono::seconds(1);
    // The database the session settled on (empty while still to be resolved).
    const std::string& DatabaseName() const { return config_.DatabaseName; }

private:
    SessionImpl(SessionDeps deps, cdb::ReAuthToken auth, const SessionConfig& config);

    // The auto-commit statement still in flight. It holds its connection until finishAutocommit
    // runs.
    struct AutocommitTx {
        ConnPtr conn;
        std::shared_ptr<ResultImpl> res;
        bool closed = false;
    };

    // Runs the work in a loop, one connection per attempt, sleeping between attempts. The retry
    // state decides whether a failure is tried again. The caller's context deadline bounds the
    // whole loop, including the sleeps.
    platform::Result<std::any> runRetriable(const platform::Context& ctx, cdb::AccessMode mode,
                                            const ManagedTransactionWork& work,
                                            const std::vector<TransactionConfigurer>& configurers);
    // The flag behind telemetrySent is shared by all attempts of one managed transaction, so
    // telemetry is reported at most once even when a second connection runs the retry.
    std::optional<std::any> executeTransactionFunction(const platform::Context& ctx, cdb::AccessMode mode,
                                                       const TransactionConfig& txConfig, internal::retry::State& state,
                                                       const std::shared_ptr<bool>& telemetrySent,
                                                       const ManagedTransactionWork& work);
    // The checks and clean-up before every transaction, and the caller's transaction settings.
    platform::Result<TransactionConfig> prepare(const platform::Context& ctx,
                                                const std::vector<TransactionConfigurer>& configurers);
    // Takes the bookmarks by value, so each transaction gets its own copy of the list sent with
    // BEGIN.
    cdb::TxConfig makeTxConfig(cdb::AccessMode mode, const TransactionConfig& tc,
                                        std::vector<std::string> bookmarks) const;
    // Runs before every new operation and on Close. The tests show the pending result buffered
    // ("BUFFER") and its connection handed back before the next borrow.
    void finishAutocommit(const platform::Context& ctx, bool discard);

    // Connection acquisition and the home database.
    platform::Result<ConnPtr> getConnection(const platform::Context& ctx, cdb::AccessMode mode,
                                            std::chrono::nanoseconds livenessCheckTimeout);
    // Asks the router for readers or writers according to mode. The database it uses may be a
    // cached home-database guess.
    platform::Result<std::pair<std::vector<std::string>, bool>> getServerList(const platform::Context& ctx,
                                                                              cdb::AccessMode mode);
    platform::Result<std::vector<std::string>> getOrUpdateServers(const platform::Context& ctx,
                                                                  cdb::AccessMode mode, bool isHomeDbGuess,
                                                                  const TableUpdatedFunc& onUpdated);
    platform::Result<ConnPtr> borrowConnection(const platform::Context& ctx, const std::vector<std::string>& servers,
                                               std::chrono::nanoseconds livenessCheckTimeout);
    // Fails with a usage error on a connection that cannot select a database (protocol 3) when a
    // database name is set. Such a failure is not retried.
    platform::Error selectDatabase(cdb::Connection& conn);
    // Runs at most once per session; later transactions reuse the pinned name.
    platform::Error resolveHomeDatabase(const platform::Context& ctx);
    // Fixes config_.DatabaseName and writes it to the home-database cache. A wrong guess is
    // replaced this way, for example "guessed" becomes "real".
    void pinHomeDatabase(const platform::Context& ctx, const std::string& database);
    BookmarksFunc bookmarksFunc();

    void debugf(std::string_view msg, const log::Args& args = {}) const;
    void warnf(std::string_view msg, const log::Args& args = {}) const;
    void logError(const platform::Error& err) const;

    SessionDeps deps_;
    // Points into the config held by deps_.driverConfig. deps_ is declared first, so it is set up
    // before this reference.
    const config::Config& driverConfig_;
    cdb::AccessMode defaultMode_;
    std::shared_ptr<SessionBookmarks> bookmarks_;
    // True while no database is fixed and the home database is still to be resolved.
    bool resolveHomeDb_;
    // A cached name tried before resolving. It is used only if the acquired connection does
    // server-side routing; otherwise the session falls back to normal resolution.
    std::string homeDbGuess_;
    // Empty when no auto-commit statement is pending.
    std::optional<AutocommitTx> autocommitTx_;
    std::string logId_;
    int fetchSize_;
    // A copy of the caller's settings. Its DatabaseName is filled in once the home database is
    // pinned.
    SessionConfig config_;
    cdb::ReAuthToken auth_;
    // Makes a second Close a no-op and makes every later operation fail.
    bool closed_ = false;
};

// The session given after a refusal: every operation fails with its error.
class ErroredSession final : public Session {
public:
    explicit ErroredSession(platform::Error err) : err_(std::move(err)) {}
    // Close also fails with the stored error, unlike Close on a working session.
    platform::Error Close(const platform::Context&) override { return err_; }
    platform::Result<std::any> ExecuteRead(const platform::Context&, const ManagedTransactionWork&,
                                           const std::vector<TransactionConfigurer>&) override {
        return err_;
    }
    platform::Result<std::any> ExecuteWrite(const platform::Context&, const ManagedTransactionWork&,
                                            const std::vector<TransactionConfigurer>&) override {
        return err_;
    }
    // No transaction ever ran, so there are no bookmarks.
    std::vector<std::string> LastBookmarks() const override { return {}; }
    platform::Result<ResultPtr> Run(const platform::Context&, std::string_view, dbtype::Map,
                                    const std::vector<TransactionConfigurer>&) override {
        return err_;
    }

private:
    platform::Error err_;
};

// The home-database cache key of a session.
platform::Result<std::string> ComputeCacheKey(const platform::Context& ctx, const cdb::ReAuthToken& auth,
                                              const std::string& impersonatedUser);

}  // namespace vyrna
