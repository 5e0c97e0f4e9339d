/*
 * Implements the pool. Borrow asks for candidate servers, orders them by penalty and tries each
 * through tryBorrow. tryBorrow lends an idle connection after a health check, or opens a new one
 * up to the per-server maximum. When every candidate is full, Borrow queues the caller on a
 * Wakeup. Return resets a connection and hands it back to its Server record, or unregisters and
 * closes it, then wakes the first queued borrower. servers_, guarded by serversMut_, maps
 * addresses to records, closes run in the background through detail::Closer, and the
 * error-listener callbacks deactivate servers, invalidate router entries or pass security failures
 * to the token manager.
 */
#include "driver/internal/pool/pool.h"

#include <algorithm>

#include "driver/db/errors.h"
#include "driver/internal/errorutil/errors.h"
#include "driver/internal/pool/server.h"

namespace vyrna::internal::pool {

namespace detail {

// Runs each close in a task of its own, so that nobody waits for the network; the owner joins
// the tasks still running when it goes away.
class Closer {
public:
    // Joining here means no close task outlives its owner, so the Pool pointer that the tasks
    // capture stays valid while they run.
    ~Closer() { JoinAll(); }

    // Also joins tasks started while it waits (a close may report a failure that closes more).
    void JoinAll() {
        // Swaps the list out under the lock and joins outside it, so a task that calls Start does
        // not block on mu_; the loop ends only when a swap finds nothing.
        for (;;) {
            std::vector<Task> tasks;
            {
                std::lock_guard l(mu_);
                tasks.swap(tasks_);
            }
            if (tasks.empty()) return;
            for (auto& t : tasks) t.thread.join();
        }
    }

    void Start(std::function<void()> fn) {
        // The flag is shared with the thread and set only after fn returns, so a reaped thread has
        // nothing left to run and its join returns at once.
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard l(mu_);
        // Reap the tasks that have ended, so the list stays short.
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
        tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                                  fn();
                                  done->store(true);
                              }),
                              done});
    }

private:
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mu_;
    std::vector<Task> tasks_;
};

}  // namespace detail

namespace {

constexpr const char* kComponent = "pool";
// Each background close gets this long before its context expires; an expiry is only logged.
constexpr std::chrono::seconds kCloseLimit{30};

// Wraps the cause together with the servers tried, so a borrow time-out reports both.
platform::Error poolTimeout(platform::Error cause, const std::vector<std::string>& servers) {
    return platform::MakeError<errorutil::PoolTimeout>(std::move(cause), servers);
}

}  // namespace

Pool::Pool(Config config, ConnectFunc connect, std::shared_ptr<log::Logger> logger, std::string logId,
           std::shared_ptr<homedb::Cache> cache)
    : config_(config),
      connect_(std::move(connect)),
      log_(std::move(logger)),
      logId_(std::move(logId)),
      cache_(std::move(cache)),
      closer_(std::make_unique<detail::Closer>()) {
    infof("Created");
}

Pool::~Pool() {
    // Close tasks may still report failures back to the pool: wait for them while all is alive.
    closer_->JoinAll();
}

// Takes routerMut_ exclusively, so it waits until every deactivation that is calling the old
// router has finished.
void Pool::SetRouter(RouterInvalidator* router) {
    std::unique_lock l(routerMut_);
    router_ = router;
}

// Each logging helper does nothing when the pool was given no logger.
void Pool::debugf(std::string_view msg, const log::Args& args) const {
    if (log_) log_->Debugf(kComponent, logId_, msg, args);
}
void Pool::infof(std::string_view msg, const log::Args& args) const {
    if (log_) log_->Infof(kComponent, logId_, msg, args);
}
void Pool::warnf(std::string_view msg, const log::Args& args) const {
    if (log_) log_->Warnf(kComponent, logId_, msg, args);
}

// Each pass reads the server list again, so a routing change made while the caller was queued
// counts on the next pass. Candidates are tried in penalty order. A connection ends the borrow at
// once, a time-out or a discovery-fatal error ends it with that error, and other outcomes move on
// to the next candidate. With wait false, a full pool fails with PoolFull.
platform::Result<ConnPtr> Pool::Borrow(const platform::Context& ctx, const ServerNames& getServerNames, bool wait,
                                       log::VornLogger* vornLogger, std::chrono::nanoseconds idlenessTimeout,
                                       const idb::ReAuthToken& auth) {
    for (;;) {
        if (closed_.load()) return platform::MakeError<errorutil::PoolClosed>();
        std::vector<std::string> servers = getServerNames ? getServerNames() : std::vector<std::string>{};
        if (servers.empty()) return platform::MakeError<errorutil::PoolOutOfServers>();
        debugf("Trying to borrow connection from %s", {errorutil::ServerList(servers)});

        platform::Error lastErr;
        for (const auto& cand : getPenaltiesForServers(ctx, servers)) {
            Attempt a = tryBorrow(ctx, cand.name, vornLogger, idlenessTimeout, auth);
            if (a.conn) {
                // Opening a connection may have changed the SSR counts, so the home-database cache
                // is refreshed before the connection is lent.
                updateCacheState();
                return a.conn;
            }
            if (a.err && errorutil::IsTimeoutError(a.err)) {
                warnf("Borrow time-out");
                return poolTimeout(a.err, servers);
            }
            if (a.err && errorutil::IsFatalDuringDiscovery(a.err)) return a.err;
            lastErr = a.err;
        }
        if (lastErr) return lastErr;
        if (!wait) return platform::MakeError<errorutil::PoolFull>(servers);

        // queueMut_ is taken before serversMut_ here, the order the header requires.
        auto item = Wakeup::New();
        {
            std::lock_guard q(queueMut_);
            // A Close that ran since the pass began has already woken the queue: do not wait.
            if (closed_.load()) continue;
            bool capacity;
            {
                std::lock_guard s(serversMut_);
                // Checked under both locks because a Return since this pass began may have freed a
                // slot while waking no one, since this caller was not yet queued; such a caller
                // retries instead of waiting.
                capacity = anyHasCapacityLocked(servers);
            }
            if (capacity) continue;
            queue_.push_back(item);
        }
        warnf("Borrow queued");
        // A true result from Wait starts a new pass.
        if (item->Wait(ctx)) continue;

        {
            // A Return or Close may have popped and fired this item after Wait gave up, so it is
            // removed only if still queued, and Fired is checked.
            std::lock_guard q(queueMut_);
            auto it = std::find(queue_.begin(), queue_.end(), item);
            if (it != queue_.end()) queue_.erase(it);
            if (item->Fired()) {
                // Woken just as the context ended: pass the wake-up on so that it is not lost.
                if (!queue_.empty()) {
                    queue_.front()->Fire();
                    queue_.pop_front();
                }
                continue;
            }
        }
        warnf("Borrow time-out");
        // The time-out carries the context's own error as its cause.
        return poolTimeout(ctx.Err(), servers);
    }
}

// Known servers first drop idle connections older than MaxConnectionLifetime, then get a penalty
// from their record; unknown addresses get kUnknownServerPenalty. stable_sort keeps the caller's
// order among equal penalties: A=5, B=0, C=5 gives B, A, C.
std::vector<Pool::Candidate> Pool::getPenaltiesForServers(const platform::Context&,
                                                          const std::vector<std::string>& servers) {
    std::vector<Candidate> out;
    out.reserve(servers.size());
    {
        std::lock_guard s(serversMut_);
        idb::Time now = idb::Now();
        auto close = [this](const ConnPtr& c) { closeConnection(c); };
        for (const auto& name : servers) {
            auto it = servers_.find(name);
            if (it == servers_.end()) {
                out.push_back({name, detail::kUnknownServerPenalty});
                continue;
            }
            it->second->removeIdleOlderThan(now, config_.MaxConnectionLifetime, close);
            out.push_back({name, it->second->calculatePenalty(now)});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.penalty < b.penalty; });
    return out;
}

// Yields a connection, an error, or neither when the server is at its maximum with nothing idle;
// Borrow reads neither as full.
Pool::Attempt Pool::tryBorrow(const platform::Context& ctx, const std::string& address, log::VornLogger* vornLogger,
                              std::chrono::nanoseconds idlenessTimeout, const idb::ReAuthToken& auth) {
    std::unique_lock s(serversMut_);
    if (closed_.load()) return {nullptr, platform::MakeError<errorutil::PoolClosed>()};
    auto lookup = [&]() -> std::shared_ptr<detail::Server> {
        auto it = servers_.find(address);
        return it == servers_.end() ? nullptr : it->second;
    };
    std::shared_ptr<detail::Server> srv = lookup();
    while (srv) {
        srv->closing = false;
        ConnPtr conn = srv->getIdle();
        if (!conn) {
            // With no idle connection, a server below the maximum goes on to connect, and one at
            // it reports full.
            if (srv->size() < config_.MaxConnectionPoolSize) break;
            return {};
        }
        // The health check may reach the server, so serversMut_ is released for it.
        s.unlock();
        auto [healthy, err] = srv->healthCheck(ctx, conn, idlenessTimeout, auth, vornLogger);
        if (healthy) return {conn, platform::Error()};
        // A failed check unregisters and closes the connection. With an error the borrow gives up
        // on this server; without one it tries the next idle connection.
        unreg(ctx, address, conn, idb::Now());
        if (err) {
            debugf("Health check failed for %s: %s", {address, err});
            return {nullptr, err};
        }
        s.lock();
        // Looked up again because unreg may have erased the record while the lock was free; if it
        // is gone, the loop ends and a new record is made below.
        srv = lookup();
    }
    if (!srv) {
        srv = std::make_shared<detail::Server>();
        servers_[address] = srv;
    }

    // The reservation counts this connect against the maximum while the lock is free; it also
    // keeps the record from being forgotten meanwhile.
    srv->reservations++;
    s.unlock();
    infof("Connecting to %s", {address});
    // Runs with no lock held and passes this pool as the connection's error listener.
    platform::Result<ConnPtr> r = connect_(ctx, address, auth, this, vornLogger);
    s.lock();
    srv->reservations--;
    // A success holding a null pointer becomes an error, so no caller is lent a null connection.
    if (!r.ok() || !r.value()) {
        platform::Error err = r.ok() ? platform::NewError("connect gave no connection") : r.error();
        warnf("Failed to connect to %s: %s", {address, err});
        // A FeatureNotSupportedError is not recorded as a failed connect on the server.
        if (!err.As<vyrna::db::FeatureNotSupportedError>()) srv->notifyFailedConnect(idb::Now());
        return {nullptr, err};
    }
    ConnPtr conn = r.value();
    // Each opened connection is counted by its SSR flag here and uncounted in closeConnection;
    // updateCacheState reads both counts.
    if (conn->IsSsrEnabled())
        ssrEnabledCount_.fetch_add(1);
    else
        ssrDisabledCount_.fetch_add(1);
    // A new connection goes straight into the lent set, not the idle one.
    srv->registerBusy(conn);
    srv->notifySuccessfulConnect();
    return {conn, platform::Error()};
}

// Caller holds serversMut_. Addresses without a record are skipped; a server has capacity when it
// has an idle connection or is below the maximum.
bool Pool::anyHasCapacityLocked(const std::vector<std::string>& servers) const {
    for (const auto& name : servers) {
        auto it = servers_.find(name);
        if (it == servers_.end()) continue;
        if (it->second->numIdle() > 0 || it->second->size() < config_.MaxConnectionPoolSize) return true;
    }
    return false;
}

// Order matters here. Expired idle connections are pruned first, then the connection is reset with
// no lock held, then it is unregistered or given back. Only then is one waiter woken, so that
// waiter finds the freed slot or idle connection already in place.
void Pool::Return(const platform::Context& ctx, const ConnPtr& conn) {
    if (!conn) return;
    if (closed_.load()) warnf("Trying to return connection to closed pool");
    std::string name = conn->ServerName();
    bool alive = conn->IsAlive();
    debugf("Returning connection %s to %s {alive:%t}", {conn->ConnId(), name, alive});

    idb::Time now = idb::Now();
    // With a 60-minute lifetime, a live connection prunes idle ones at 60 minutes and a dead one
    // 10 minutes old prunes at 10.
    auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - conn->Birthdate());
    // A dead connection takes every idle one of its server that is at least as old with it.
    auto maxAge = alive ? config_.MaxConnectionLifetime : std::min(age, config_.MaxConnectionLifetime);
    {
        std::lock_guard s(serversMut_);
        auto it = servers_.find(name);
        if (it != servers_.end())
            it->second->removeIdleOlderThan(now, maxAge, [this](const ConnPtr& c) { closeConnection(c); });
    }

    if (alive) {
        // Reset may find the connection broken, so liveness is read again after it.
        conn->Reset(ctx);
        alive = conn->IsAlive();
    }
    // Detaches the borrower's logger before the connection is kept or closed.
    conn->SetVornLogger(nullptr);

    // A connection that has reached MaxConnectionLifetime is closed even if alive; an age of
    // exactly the lifetime counts as too old.
    if (!alive || age >= config_.MaxConnectionLifetime) {
        unreg(ctx, name, conn, now);
        infof("Unregistering dead or too old connection to %s", {name});
    } else {
        std::lock_guard s(serversMut_);
        auto it = servers_.find(name);
        if (it == servers_.end()) {
            warnf("Server %s not found", {name});
            closeConnection(conn);
        } else {
            auto srv = it->second;
            if (!srv->returnBusy(conn, [this](const ConnPtr& c) { closeConnection(c); }))
                warnf("Connection %s was not lent from %s", {conn->ConnId(), name});
            // A deactivated server is forgotten once its last connection is back.
            if (srv->closing && srv->size() == 0) servers_.erase(it);
        }
    }
    updateCacheState();
    // Woken even when the connection was closed, since a closed connection also frees a slot under
    // the maximum.
    wakeFirstWaiter();
}

// Wakes at most one borrower per call, first come first served.
void Pool::wakeFirstWaiter() {
    std::lock_guard q(queueMut_);
    if (queue_.empty()) return;
    queue_.front()->Fire();
    queue_.pop_front();
}

void Pool::unreg(const platform::Context& ctx, const std::string& address, const ConnPtr& conn, idb::Time now) {
    std::lock_guard s(serversMut_);
    unregLocked(ctx, address, conn, now);
}

// Caller holds serversMut_. An empty record is kept while hasFailedConnect(now) holds, so that
// state survives. The connection is closed either way, even when its server is unknown.
void Pool::unregLocked(const platform::Context&, const std::string& address, const ConnPtr& conn, idb::Time now) {
    auto it = servers_.find(address);
    if (it == servers_.end()) {
        warnf("Server %s not found", {address});
    } else {
        it->second->unregisterBusy(conn);
        if (it->second->size() == 0 && !it->second->hasFailedConnect(now)) servers_.erase(it);
    }
    closeConnection(conn);
}

// Uncounts first, then closes on a Closer thread so the caller, often holding serversMut_, never
// waits on the network; the task captures this, and the destructor's JoinAll keeps it valid.
void Pool::closeConnection(const ConnPtr& conn) {
    if (conn->IsSsrEnabled())
        ssrEnabledCount_.fetch_sub(1);
    else
        ssrDisabledCount_.fetch_sub(1);
    closer_->Start([this, conn] {
        auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), kCloseLimit);
        conn->Close(ctx);
        if (auto err = ctx.Err()) debugf("Connection %s timed out during graceful shutdown: %s", {conn->ConnId(), err});
        cancel();
    });
}

// The same pruning Borrow does for each candidate, applied to every server; a record is dropped
// when it is empty and has no recent failed connect.
void Pool::CleanUp(const platform::Context&) {
    std::lock_guard s(serversMut_);
    idb::Time now = idb::Now();
    for (auto it = servers_.begin(); it != servers_.end();) {
        it->second->removeIdleOlderThan(now, config_.MaxConnectionLifetime,
                                        [this](const ConnPtr& c) { closeConnection(c); });
        if (it->second->size() == 0 && !it->second->hasFailedConnect(now))
            it = servers_.erase(it);
        else
            ++it;
    }
}

// closed_ is set before the queue is emptied, so each woken borrower, and any borrower about to
// queue in Borrow, sees it and fails with PoolClosed. Servers are marked closing and given the
// close callback. Their records stay, so lent connections can still come back through Return.
void Pool::Close(const platform::Context&) {
    closed_.store(true);
    {
        std::lock_guard q(queueMut_);
        for (auto& w : queue_) w->Fire();
        queue_.clear();
    }
    int inFlight = 0;
    {
        std::lock_guard s(serversMut_);
        for (auto& [name, srv] : servers_) {
            srv->startClosing([this](const ConnPtr& c) { closeConnection(c); });
            inFlight += srv->size();
        }
    }
    if (inFlight == 0)
        infof("Closed");
    else
        warnf("Called close with %d in-flight connections (will be closed when work is done).", {inFlight});
}

// Dial and I/O failures both deactivate the whole server.
void Pool::OnDialError(const platform::Context& ctx, const std::string& serverAddress, const platform::Error&) {
    deactivate(ctx, serverAddress);
}

void Pool::OnIoError(const platform::Context& ctx, idb::Connection& conn, const platform::Error&) {
    deactivate(ctx, conn.ServerName());
}

// A failure that is not a VyrnaError is ignored and reports no error. The code picks the
// reactions, and several may apply: the authorization-expired code also starts with the security
// prefix, so it resets auth on every connection of the server and is also handed to the token
// manager.
platform::Error Pool::OnVyrnaError(const platform::Context& ctx, idb::Connection& conn, const platform::Error& failure) {
    auto* verr = failure.As<vyrna::db::VyrnaError>();
    if (!verr) return platform::Error();
    const std::string code = verr->Code;
    if (code == "Tavo.ClientError.Security.AuthorizationExpired") {
        // Collect under the lock, mark outside it: lent connections belong to other callers, and
        // their mark is a flag meant to be set from any thread.
        std::vector<ConnPtr> all;
        {
            std::lock_guard s(serversMut_);
            auto it = servers_.find(conn.ServerName());
            if (it != servers_.end()) it->second->executeForAllConnections([&](const ConnPtr& c) { all.push_back(c); });
        }
        for (const auto& c : all) c->ResetAuth();
    }
    // A database-unavailable failure deactivates the server as a whole.
    if (code == "Tavo.TransientError.General.DatabaseUnavailable") deactivate(ctx, conn.ServerName());
    if (code == "Tavo.ClientError.Cluster.NotALeader" || code == "Tavo.ClientError.General.ForbiddenOnReadOnlyDatabase") {
        // The failing writer's database comes from the connection when it is a DatabaseSelector;
        // otherwise an empty name is passed.
        auto* sel = dynamic_cast<idb::DatabaseSelector*>(&conn);
        deactivateWriter(conn.ServerName(), sel ? sel->Database() : std::string());
    }
    if (code.rfind("Tavo.ClientError.Security.", 0) == 0) {
        idb::CurrentAuth current = conn.GetCurrentAuth();
        if (current.manager) {
            // The token manager is called with no pool lock held.
            auto handled = current.manager->HandleSecurityException(ctx, auth::Token(current.token), *verr);
            // An error from the token manager is returned in place of the usual empty result; a
            // true answer marks the failure retriable.
            if (!handled.ok()) return handled.error();
            if (*handled) verr->MarkRetriable();
        }
    }
    return platform::Error();
}

// The router is told first, under a shared lock so deactivations may run side by side; then the
// server is marked closing with the close callback. An unknown address only reaches the router.
void Pool::deactivate(const platform::Context&, const std::string& address) {
    debugf("Deactivating server %s", {address});
    {
        std::shared_lock r(routerMut_);
        if (router_) router_->InvalidateServer(address);
    }
    std::lock_guard s(serversMut_);
    auto it = servers_.find(address);
    if (it != servers_.end()) it->second->startClosing([this](const ConnPtr& c) { closeConnection(c); });
}

void Pool::deactivateWriter(const std::string& address, const std::string& database) {
    debugf("Deactivating writer %s for database %s", {address, database});
    std::shared_lock r(routerMut_);
    if (router_) router_->InvalidateWriter(database, address);
}

// Enabled only while at least one SSR connection is open and none without it: counts of 3 and 0
// enable it, while 3 and 1, or 0 and 0, disable it.
void Pool::updateCacheState() {
    if (!cache_) return;
    cache_->SetEnabled(ssrEnabledCount_.load() > 0 && ssrDisabledCount_.load() == 0);
}

// A snapshot taken under serversMut_, which may be stale as soon as it returns.
std::map<std::string, Pool::ServerStats> Pool::Stats() const {
    std::lock_guard s(serversMut_);
    std::map<std::string, ServerStats> out;
    for (const auto& [name, srv] : servers_)
        out[name] = ServerStats{srv->numIdle(), srv->numBusy(), srv->reservations, srv->closing};
    return out;
}

size_t Pool::QueueLength() const {
    std::lock_guard q(queueMut_);
    return queue_.size();
}

}  // namespace vyrna::internal::pool
