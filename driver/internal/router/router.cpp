/*
 * Keeps a cache of routing tables per database and fetches them from routers through the
 * connection pool. ReadTable tries each router address in turn, and readTable tries the previously
 * known routers, then the root router, then a custom list. getOrUpdateTable serves a cached table
 * that has not expired. Otherwise it lets one caller per database refresh the table while the
 * others wait on a Wakeup until the refresher finishes. dbRouters_ and updating_ are shared under
 * dbRoutersMut_, and the Invalidate methods expire or prune cached entries.
 */
#include "driver/internal/router/router.h"

#include <algorithm>
#include <limits>

#include "driver/db/errors.h"
#include "driver/internal/errorutil/errors.h"
#include "driver/internal/racing/racing.h"
#include "platform/base/format.h"

namespace vyrna::internal::router {

namespace {

constexpr const char* kComponent = "router";
constexpr int kMaxServerAttempts = 100;
constexpr std::chrono::milliseconds kNoServersPause{100};

platform::Error wrapError(const std::string& server, const platform::Error& err) {
    // Server errors pass through unchanged; anything else is tagged with the router it came from.
    if (dynamic_cast<vyrna::db::VyrnaError*>(err.get())) return err;
    return platform::MakeError<errorutil::ReadRoutingTableError>(err, server);
}

// "map[k:v k2:v2]", as the context is printed in the log.
std::string contextText(const idb::RoutingContext& m) {
    // Example: entries a=1 and b=2 give map[a:1 b:2], in the map's iteration order.
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + v;
    }
    return out + "]";
}

void removeServerFromList(std::vector<std::string>& list, const std::string& server) {
    auto it = std::find(list.begin(), list.end(), server);
    // Only the first match is removed.
    if (it != list.end()) list.erase(it);
}

}  // namespace

int64_t UnixSeconds(idb::Time t) {
    // floor rounds toward negative infinity, so a time 0.5 s before the epoch gives -1, not 0.
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

ReadResult ReadTable(const platform::Context& ctx, pool::Lender& pool, const std::vector<std::string>& routers,
                     const idb::RoutingContext& routerContext, std::chrono::nanoseconds idlenessTimeout,
                     const std::vector<std::string>& bookmarks, const std::string& database,
                     const std::string& impersonatedUser, const idb::ReAuthToken& auth, log::VornLogger* vornLogger) {
    // An empty list gives a read error with no cause and an empty server name.
    if (routers.empty()) return {std::nullopt, platform::MakeError<errorutil::ReadRoutingTableError>(nullptr, "")};
    platform::Error lastErr;
    for (const auto& router : routers) {
        platform::Error err;
        auto conn = pool.Borrow(
            ctx, [&router] { return std::vector<std::string>{router}; }, true, vornLogger, idlenessTimeout, auth);
        if (conn.ok()) {
            auto table = conn.value()->GetRoutingTable(ctx, routerContext, bookmarks, database, impersonatedUser);
            // The connection is returned before the table is checked, so it goes back to the pool
            // on success and failure alike.
            pool.Return(ctx, conn.value());
            if (table.ok()) {
                if (table.value()) return {*table.value(), platform::Error()};
                continue;  // an answer without a table: try the next router
            }
            err = table.error();
        } else {
            err = conn.error();
            // A failed borrow while the context has ended stops the search with the context's
            // error, tagged with this router.
            if (auto cerr = ctx.Err()) return {std::nullopt, wrapError(router, cerr)};
        }
        // A fatal discovery error from any router is returned as is, and the remaining routers are
        // not tried.
        if (errorutil::IsFatalDuringDiscovery(err)) return {std::nullopt, err};
        lastErr = wrapError(router, err);
    }
    // If every router answered without a table, lastErr is still empty, and neither a table nor an
    // error is returned.
    return {std::nullopt, lastErr};
}

Router::Router(std::string rootRouter, std::function<std::vector<std::string>()> getRouters,
               idb::RoutingContext routerContext, pool::Lender& pool, std::chrono::nanoseconds idlenessTimeout,
               std::shared_ptr<log::Logger> logger, std::string logId)
    : sleep([](const platform::Context& ctx, std::chrono::nanoseconds d) { return platform::SleepContext(ctx, d); }),
      routerContext_(std::move(routerContext)),
      pool_(pool),
      idlenessTimeout_(idlenessTimeout),
      rootRouter_(std::move(rootRouter)),
      getRouters_(std::move(getRouters)),
      log_(std::move(logger)),
      logId_(std::move(logId)) {
    infof("Created {context: %v}", {contextText(routerContext_)});
}

void Router::debugf(std::string_view msg, const log::Args& args) const {
    if (log_) log_->Debugf(kComponent, logId_, msg, args);
}
void Router::infof(std::string_view msg, const log::Args& args) const {
    if (log_) log_->Infof(kComponent, logId_, msg, args);
}

platform::Result<vyrna::db::RoutingTable> Router::readTable(const platform::Context& ctx,
                                                            const std::optional<databaseRouter>& known,
                                                            const std::vector<std::string>& bookmarks,
                                                            const std::string& database,
                                                            const std::string& impersonatedUser,
                                                            const idb::ReAuthToken& auth, log::VornLogger* vornLogger) {
    ReadResult r;
    // more asks for the next source while there is no table and the error is not fatal to
    // discovery.
    auto more = [&] { return !r.table && !errorutil::IsFatalDuringDiscovery(r.err); };
    auto read = [&](const std::vector<std::string>& routers) {
        r = ReadTable(ctx, pool_, routers, routerContext_, idlenessTimeout_, bookmarks, database, impersonatedUser,
                      auth, vornLogger);
    };
    // Sources are tried in this order: known routers, then the root router, then the custom
    // routers. Each later read replaces r.
    if (known && !known->table.Routers.empty()) {
        infof("Reading routing table for '%s' from previously known routers: %v", {database, known->table.Routers});
        read(known->table.Routers);
    }
    if (more()) {
        infof("Reading routing table from initial router: %s", {rootRouter_});
        read({rootRouter_});
    }
    if (more() && getRouters_) {
        std::vector<std::string> custom = getRouters_();
        infof("Reading routing table for '%s' from custom routers: %v", {database, custom});
        read(custom);
    }
    if (r.table) return *r.table;
    // This covers the case where every router answered without a table.
    platform::Error err = r.err ? r.err : platform::NewError("no error and no table");
    if (log_) log_->Error(kComponent, logId_, err);
    return err;
}

void Router::storeRoutingTable(const std::string& database, const vyrna::db::RoutingTable& table, idb::Time now) {
    // An empty name stores the table under the name the server reported.
    const std::string& key = database.empty() ? table.DatabaseName : database;
    int64_t nowUnix = UnixSeconds(now);
    int64_t due;
    // Example: a TTL near INT64_MAX overflows the sum, so due is clamped to INT64_MAX and the
    // table does not expire by time. A very negative TTL clamps to INT64_MIN.
    if (__builtin_add_overflow(nowUnix, table.TimeToLive, &due))
        due = table.TimeToLive > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    {
        std::lock_guard l(dbRoutersMut_);
        dbRouters_[key] = databaseRouter{due, table};
    }
    debugf("New routing table for '%s', TTL %d", {key, table.TimeToLive});
}

const Router::databaseRouter* Router::getTableLocked(const std::string& database, int64_t nowUnix) const {
    auto it = dbRouters_.find(database);
    // An entry whose due time has been reached counts as absent. Invalidate sets the due time to 0
    // to force this.
    if (it == dbRouters_.end() || nowUnix >= it->second.dueUnix) return nullptr;
    return &it->second;
}

platform::Result<vyrna::db::RoutingTable> Router::updateTable(const platform::Context& ctx,
                                                              const BookmarksFunc& bookmarks,
                                                              const std::string& database, const idb::ReAuthToken& auth,
                                                              log::VornLogger* vornLogger,
                                                              const std::optional<databaseRouter>& known) {
    std::vector<std::string> marks;
    if (bookmarks) {
        // Bookmarks are fetched before the table read. A failure there ends the update without
        // touching the cache.
        auto b = bookmarks(ctx);
        if (!b.ok()) return b.error();
        marks = std::move(b.value());
    }
    auto table = readTable(ctx, known, marks, database, "", auth, vornLogger);
    if (!table.ok()) return table.error();
    storeRoutingTable(database, table.value(), idb::Now());
    return table;
}

platform::Result<vyrna::db::RoutingTable> Router::getOrUpdateTable(const platform::Context& ctx,
                                                                   const BookmarksFunc& bookmarks,
                                                                   const DatabaseSelection& selection,
                                                                   const idb::ReAuthToken& auth,
                                                                   const TableUpdatedFunc& onRoutingTableUpdated,
                                                                   log::VornLogger* vornLogger) {
    const std::string& name = selection.Name;
    std::optional<databaseRouter> known;
    {
        std::unique_lock l(dbRoutersMut_);
        for (;;) {
            // This is rechecked after each wake, since the refresher may have stored a table or
            // failed.
            if (auto* t = getTableLocked(name, UnixSeconds(idb::Now()))) return t->table;
            auto it = updating_.find(name);
            if (it == updating_.end()) break;
            // Another caller is refreshing this table: wait for it, or for the end of the context.
            auto w = pool::Wakeup::New();
            it->second.push_back(w);
            // The lock is dropped before waiting so the refresher can take it to store the table
            // and fire the wakeups.
            l.unlock();
            // Wait returns false only when the context ended before the refresher fired.
            if (!w->Wait(ctx))
                return platform::MakeError<racing::LockTimeoutError>(platform::Sprintf(
                    "timed out waiting for another task to update the routing table of '%s': %v", name, ctx.Err()));
            l.lock();
        }
        // Creating the empty waiter list marks this caller as the refresher for the name.
        updating_[name];
        // The stale entry is kept so its routers can be tried first.
        if (auto it = dbRouters_.find(name); it != dbRouters_.end()) known = it->second;
    }

    platform::Result<vyrna::db::RoutingTable> result = platform::NewError("routing table refresh did not finish");
    // Finish runs on every exit from this function. It fires all waiters and removes the marker,
    // so a refresher that fails or throws still releases them. The waiters then loop, and one of
    // them becomes the next refresher.
    struct Finish {
        Router* r;
        const std::string& name;
        ~Finish() {
            std::lock_guard l(r->dbRoutersMut_);
            if (auto it = r->updating_.find(name); it != r->updating_.end()) {
                for (auto& w : it->second) w->Fire();
                r->updating_.erase(it);
            }
        }
    } finish{this, name};
    // A guess asks for the user's home database: the server answers with its table and name.
    result = updateTable(ctx, bookmarks, selection.IsHomeDbGuess ? std::string() : name, auth, vornLogger, known);
    // The callback gets the database name carried in the returned table.
    if (result.ok() && onRoutingTableUpdated) onRoutingTableUpdated(result.value().DatabaseName);
    return result;
}

platform::Result<std::vector<std::string>> Router::getOrUpdateServers(
    Role role, const platform::Context& ctx, const BookmarksFunc& bookmarks, const DatabaseSelection& selection,
    const idb::ReAuthToken& auth, log::VornLogger* vornLogger, const TableUpdatedFunc& onRoutingTableUpdated) {
    const bool readers = role == Role::Readers;
    for (int attempt = 1;; attempt++) {
        auto table = getOrUpdateTable(ctx, bookmarks, selection, auth, onRoutingTableUpdated, vornLogger);
        if (!table.ok()) return table.error();
        auto& list = readers ? table.value().Readers : table.value().Writers;
        // A non-empty list ends the loop. The list moved out is part of this call's own table
        // result.
        if (!list.empty()) return std::move(list);
        // After 100 tables with an empty list, the call gives up with a read error that names the
        // root router.
        if (attempt >= kMaxServerAttempts)
            return platform::MakeError<errorutil::ReadRoutingTableError>(
                platform::NewError(readers ? "no readers" : "no writers"), rootRouter_);
        infof(readers ? "Invalidating routing table, no readers" : "Invalidating routing table, no writers");
        // Readers invalidate under the name the table carries, and writers under the selected
        // name.
        Invalidate(readers ? table.value().DatabaseName : selection.Name);
        // The pause ends with the context, so a cancelled or timed-out caller is not held here.
        if (auto err = sleep(ctx, kNoServersPause)) return err;
    }
}

platform::Result<std::vector<std::string>> Router::GetOrUpdateReaders(
    const platform::Context& ctx, const BookmarksFunc& bookmarks, const DatabaseSelection& selection,
    const idb::ReAuthToken& auth, log::VornLogger* vornLogger, const TableUpdatedFunc& onRoutingTableUpdated) {
    return getOrUpdateServers(Role::Readers, ctx, bookmarks, selection, auth, vornLogger, onRoutingTableUpdated);
}

platform::Result<std::vector<std::string>> Router::GetOrUpdateWriters(
    const platform::Context& ctx, const BookmarksFunc& bookmarks, const DatabaseSelection& selection,
    const idb::ReAuthToken& auth, log::VornLogger* vornLogger, const TableUpdatedFunc& onRoutingTableUpdated) {
    return getOrUpdateServers(Role::Writers, ctx, bookmarks, selection, auth, vornLogger, onRoutingTableUpdated);
}

platform::Result<std::string> Router::GetNameOfDefaultDatabase(const platform::Context& ctx,
                                                               const std::vector<std::string>& bookmarks,
                                                               const std::string& impersonatedUser,
                                                               const idb::ReAuthToken& auth,
                                                               log::VornLogger* vornLogger) {
    auto table = readTable(ctx, std::nullopt, bookmarks, "", impersonatedUser, auth, vornLogger);
    if (!table.ok()) return table.error();
    // The table is stored under the name the server returned, so later lookups by that name find
    // it.
    storeRoutingTable(table.value().DatabaseName, table.value(), idb::Now());
    return table.value().DatabaseName;
}

void Router::Invalidate(const std::string& database) {
    infof("Invalidating routing table for '%s'", {database});
    std::lock_guard l(dbRoutersMut_);
    // Setting the due time to 0 keeps the entry and its routers for the next refresh to try first,
    // while getTableLocked treats it as expired.
    if (auto it = dbRouters_.find(database); it != dbRouters_.end()) it->second.dueUnix = 0;
}

// Only the named database's writer list is pruned; the table stays valid.
void Router::InvalidateWriter(const std::string& database, const std::string& server) {
    std::lock_guard l(dbRoutersMut_);
    if (auto it = dbRouters_.find(database); it != dbRouters_.end())
        removeServerFromList(it->second.table.Writers, server);
}

void Router::InvalidateServer(const std::string& server) {
    std::lock_guard l(dbRoutersMut_);
    // The server is dropped from every role of every cached table, and none of them is expired.
    for (auto& [name, r] : dbRouters_) {
        removeServerFromList(r.table.Routers, server);
        removeServerFromList(r.table.Readers, server);
        removeServerFromList(r.table.Writers, server);
    }
}

void Router::CleanUp() {
    debugf("Cleaning up");
    int64_t nowUnix = UnixSeconds(idb::Now());
    std::lock_guard l(dbRoutersMut_);
    for (auto it = dbRouters_.begin(); it != dbRouters_.end();) {
        // The test is strictly below now, so an entry due exactly now is kept, even though
        // getTableLocked already treats it as expired.
        if (it->second.dueUnix < nowUnix)
            it = dbRouters_.erase(it);
        else
            ++it;
    }
}

std::optional<vyrna::db::RoutingTable> Router::StoredTable(const std::string& database) const {
    std::lock_guard l(dbRoutersMut_);
    auto it = dbRouters_.find(database);
    if (it == dbRouters_.end()) return std::nullopt;
    // The stored table is returned whether or not it has expired.
    return it->second.table;
}

}  // namespace vyrna::internal::router
