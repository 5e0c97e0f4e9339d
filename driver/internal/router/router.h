// The routing-table cache of a driver for the routing schemes: one table per database, refreshed
// by one caller at a time (the others wait for that refresh), read over pooled connections from
// the table's own routers, the initial router and the resolver's addresses.
//
// The router's lock is never held during a routing request, nor while the pool is called.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/db/routingtable.h"
#include "driver/internal/db/connection.h"
#include "driver/internal/pool/pool.h"
#include "driver/internal/pool/wakeup.h"
#include "driver/log/logger.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace vyrna::internal::router {

// The database a session works on; IsHomeDbGuess when the name is only a cached guess of the
// user's home database.
struct DatabaseSelection {
    std::string Name;
    bool IsHomeDbGuess = false;
};

// Gives the session's bookmarks; called only when a table is refreshed.
using BookmarksFunc = std::function<platform::Result<std::vector<std::string>>(const platform::Context&)>;
// Called with the table's database name after this caller refreshed it.
using TableUpdatedFunc = std::function<void(const std::string& database)>;

// What sessions use of the routing side; also implemented by the direct router of a driver for
// the direct schemes.
class SessionRouter : public pool::RouterInvalidator {
public:
    virtual platform::Result<std::vector<std::string>> GetOrUpdateReaders(
        const platform::Context& ctx, const BookmarksFunc& bookmarks, const DatabaseSelection& selection,
        const idb::ReAuthToken& auth, log::VornLogger* vornLogger, const TableUpdatedFunc& onRoutingTableUpdated) = 0;
    virtual platform::Result<std::vector<std::string>> GetOrUpdateWriters(
        const platform::Context& ctx, const BookmarksFunc& bookmarks, const DatabaseSelection& selection,
        const idb::ReAuthToken& auth, log::VornLogger* vornLogger, const TableUpdatedFunc& onRoutingTableUpdated) = 0;
    virtual platform::Result<std::string> GetNameOfDefaultDatabase(const platform::Context& ctx,
                                                                   const std::vector<std::string>& bookmarks,
                                                                   const std::string& impersonatedUser,
                                                                   const idb::ReAuthToken& auth,
                                                                   log::VornLogger* vornLogger) = 0;
    virtual void Invalidate(const std::string& database) = 0;
    virtual void CleanUp() = 0;
};

// The outcome of asking a list of routers: a table, or the last router's error, or neither.
struct ReadResult {
    std::optional<vyrna::db::RoutingTable> table;
    platform::Error err;
};

// Asks the routers in order over pooled connections. Fatal discovery errors end it at once
// unwrapped; others are wrapped as ReadRoutingTableError naming the router (server failures stay
// as they are) and the next router is tried.
ReadResult ReadTable(const platform::Context& ctx, pool::Lender& pool, const std::vector<std::string>& routers,
                     const idb::RoutingContext& routerContext, std::chrono::nanoseconds idlenessTimeout,
                     const std::vector<std::string>& bookmarks, const std::string& database,
                     const std::string& impersonatedUser, const idb::ReAuthToken& auth, log::VornLogger* vornLogger);

class Router final : public SessionRouter {
public:
    // `rootRouter`: the URI's address (host:port). `getRouters` (may be empty) yields the resolver's
    // addresses. `logger` may be null.
    Router(std::string rootRouter, std::function<std::vector<std::string>()> getRouters,
           idb::RoutingContext routerContext, pool::Lender& pool, std::chrono::nanoseconds idlenessTimeout,
           std::shared_ptr<log::Logger> logger, std::string logId);

    platform::Result<std::vector<std::string>> GetOrUpdateReaders(
        const platform::Context& ctx, const BookmarksFunc& bookmarks, const DatabaseSelection& selection,
        const idb::ReAuthToken& auth, log::VornLogger* vornLogger,
        const TableUpdatedFunc& onRoutingTableUpdated) override;
    platform::Result<std::vector<std::string>> GetOrUpdateWriters(
        const platform::Context& ctx, const BookmarksFunc& bookmarks, const DatabaseSelection& selection,
        const idb::ReAuthToken& auth, log::VornLogger* vornLogger,
        const TableUpdatedFunc& onRoutingTableUpdated) override;
    platform::Result<std::string> GetNameOfDefaultDatabase(const platform::Context& ctx,
                                                           const std::vector<std::string>& bookmarks,
                                                           const std::string& impersonatedUser,
                                                           const idb::ReAuthToken& auth,
                                                           log::VornLogger* vornLogger) override;
    // Expires the database's table; its routers are still tried first at the next refresh.
    void Invalidate(const std::string& database) override;
    void InvalidateWriter(const std::string& database, const std::string& server) override;
    void InvalidateServer(const std::string& server) override;
    // Drops every expired table.
    void CleanUp() override;

    // The pause between attempts on a table without readers (writers); it ends with the context.
    std::function<platform::Error(const platform::Context&, std::chrono::nanoseconds)> sleep;

    // A copy of the stored table of a database, for tests and diagnostics.
    std::optional<vyrna::db::RoutingTable> StoredTable(const std::string& database) const;

private:
    struct databaseRouter {
        int64_t dueUnix = 0;
        vyrna::db::RoutingTable table;
    };
    enum class Role { Readers, Writers };

    platform::Result<std::vector<std::string>> getOrUpdateServers(
        Role role, const platform::Context& ctx, const BookmarksFunc& bookmarks, const DatabaseSelection& selection,
        const idb::ReAuthToken& auth, log::VornLogger* vornLogger, const TableUpdatedFunc& onRoutingTableUpdated);
    platform::Result<vyrna::db::RoutingTable> getOrUpdateTable(const platform::Context& ctx,
                                                               const BookmarksFunc& bookmarks,
                                                               const DatabaseSelection& selection,
                                                               const idb::ReAuthToken& auth,
                                                               const TableUpdatedFunc& onRoutingTableUpdated,
                                                               log::VornLogger* vornLogger);
    platform::Result<vyrna::db::RoutingTable> updateTable(const platform::Context& ctx, const BookmarksFunc& bookmarks,
                                                          const std::string& database, const idb::ReAuthToken& auth,
                                                          log::VornLogger* vornLogger,
                                                          const std::optional<databaseRouter>& known);
    platform::Result<vyrna::db::RoutingTable> readTable(const platform::Context& ctx,
                                                        const std::optional<databaseRouter>& known,
                                                        const std::vector<std::string>& bookmarks,
                                                        const std::string& database,
                                                        const std::string& impersonatedUser,
                                                        const idb::ReAuthToken& auth, log::VornLogger* vornLogger);
    void storeRoutingTable(const std::string& database, const vyrna::db::RoutingTable& table, idb::Time now);
    const databaseRouter* getTableLocked(const std::string& database, int64_t nowUnix) const;

    void debugf(std::string_view msg, const log::Args& args = {}) const;
    void infof(std::string_view msg, const log::Args& args = {}) const;

    const idb::RoutingContext routerContext_;
    pool::Lender& pool_;
    const std::chrono::nanoseconds idlenessTimeout_;
    std::map<std::string, databaseRouter> dbRouters_;
    std::map<std::string, std::vector<std::shared_ptr<pool::Wakeup>>> updating_;
    mutable std::mutex dbRoutersMut_;
    const std::string rootRouter_;
    const std::function<std::vector<std::string>()> getRouters_;
    const std::shared_ptr<log::Logger> log_;
    const std::string logId_;
};

// Whole Unix seconds of a point in time.
int64_t UnixSeconds(idb::Time t);

}  // namespace vyrna::internal::router
