// The connection pool of one driver: it owns every connection, lends each to one caller at a time,
// keeps the idle ones per server address, opens new ones up to a per-server maximum, orders
// candidate servers by penalty, queues borrowers first come first served when all are full, and
// reacts to the failures that connections report.
//
// Locks: queueMut_ may be held while serversMut_ is taken, never the reverse. Network work (connect,
// health check, reset, close) and calls out of the pool (router, token manager, connection
// operations other than plain reads) run with neither held.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/internal/db/connection.h"
#include "driver/internal/homedb/homedb.h"
#include "driver/internal/pool/wakeup.h"
#include "driver/log/logger.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace vyrna::internal::pool {

using ConnPtr = std::shared_ptr<idb::Connection>;

// What the pool reads of the driver's configuration (both always positive).
struct Config {
    int MaxConnectionPoolSize = 100;
    std::chrono::nanoseconds MaxConnectionLifetime = std::chrono::hours(1);
};

// Opens a new connection to an address; the pool passes itself as the error listener.
using ConnectFunc = std::function<platform::Result<ConnPtr>(const platform::Context& ctx, const std::string& address,
                                                            const idb::ReAuthToken& auth,
                                                            idb::ConnectionErrorListener* listener,
                                                            log::VornLogger* vornLogger)>;

// Yields the candidate addresses; called at the start of every pass of a borrow.
using ServerNames = std::function<std::vector<std::string>()>;

// The routing side that the pool tells which servers and writers to forget.
class RouterInvalidator {
public:
    virtual ~RouterInvalidator() = default;
    virtual void InvalidateServer(const std::string& server) = 0;
    virtual void InvalidateWriter(const std::string& database, const std::string& server) = 0;
};

// What the router and sessions need of the pool (tests give fakes).
class Lender {
public:
    virtual ~Lender() = default;
    // `wait`: queue when every candidate is full. `idlenessTimeout`: an idle connection idle for
    // longer is reset before it is lent. The context bounds the whole borrow.
    virtual platform::Result<ConnPtr> Borrow(const platform::Context& ctx, const ServerNames& getServerNames, bool wait,
                                             log::VornLogger* vornLogger, std::chrono::nanoseconds idlenessTimeout,
                                             const idb::ReAuthToken& auth) = 0;
    // Gives a lent connection back; never fails.
    virtual void Return(const platform::Context& ctx, const ConnPtr& conn) = 0;
};

namespace detail {
class Server;
class Closer;
}  // namespace detail

class Pool final : public Lender, public idb::ConnectionErrorListener {
public:
    // `logger` may be null (nothing is logged); `cache` may be null.
    Pool(Config config, ConnectFunc connect, std::shared_ptr<log::Logger> logger, std::string logId,
         std::shared_ptr<homedb::Cache> cache);
    // Waits for the background closes still running (each ends within 30 seconds).
    ~Pool() override;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Set by the driver right after the router is made; null unsets it. The router must stay alive
    // until it is unset or the pool is gone.
    void SetRouter(RouterInvalidator* router);

    platform::Result<ConnPtr> Borrow(const platform::Context& ctx, const ServerNames& getServerNames, bool wait,
                                     log::VornLogger* vornLogger, std::chrono::nanoseconds idlenessTimeout,
                                     const idb::ReAuthToken& auth) override;
    void Return(const platform::Context& ctx, const ConnPtr& conn) override;
    // Closes idle connections that outlived their lifetime and forgets empty servers.
    void CleanUp(const platform::Context& ctx);
    // Later borrows fail with PoolClosed; queued borrowers are woken and fail too; lent connections
    // are closed when they come back.
    void Close(const platform::Context& ctx);

    void OnDialError(const platform::Context& ctx, const std::string& serverAddress,
                     const platform::Error& err) override;
    void OnIoError(const platform::Context& ctx, idb::Connection& conn, const platform::Error& err) override;
    platform::Error OnVyrnaError(const platform::Context& ctx, idb::Connection& conn,
                                 const platform::Error& failure) override;

    // For tests and diagnostics.
    struct ServerStats {
        int idle = 0, busy = 0, reservations = 0;
        bool closing = false;
    };
    std::map<std::string, ServerStats> Stats() const;
    size_t QueueLength() const;

private:
    struct Attempt {
        ConnPtr conn;
        platform::Error err;
    };
    struct Candidate {
        std::string name;
        uint32_t penalty;
    };

    std::vector<Candidate> getPenaltiesForServers(const platform::Context& ctx, const std::vector<std::string>& servers);
    Attempt tryBorrow(const platform::Context& ctx, const std::string& address, log::VornLogger* vornLogger,
                      std::chrono::nanoseconds idlenessTimeout, const idb::ReAuthToken& auth);
    bool anyHasCapacityLocked(const std::vector<std::string>& servers) const;
    void unreg(const platform::Context& ctx, const std::string& address, const ConnPtr& conn, idb::Time now);
    void unregLocked(const platform::Context& ctx, const std::string& address, const ConnPtr& conn, idb::Time now);
    void closeConnection(const ConnPtr& conn);
    void deactivate(const platform::Context& ctx, const std::string& address);
    void deactivateWriter(const std::string& address, const std::string& database);
    void updateCacheState();
    void wakeFirstWaiter();

    void debugf(std::string_view msg, const log::Args& args = {}) const;
    void infof(std::string_view msg, const log::Args& args = {}) const;
    void warnf(std::string_view msg, const log::Args& args = {}) const;

    const Config config_;
    const ConnectFunc connect_;

    mutable std::shared_mutex routerMut_;  // guards router_ while it is called
    RouterInvalidator* router_ = nullptr;

    std::map<std::string, std::shared_ptr<detail::Server>> servers_;
    mutable std::mutex serversMut_;
    mutable std::mutex queueMut_;
    std::deque<std::shared_ptr<Wakeup>> queue_;
    std::atomic<bool> closed_{false};

    const std::shared_ptr<log::Logger> log_;
    const std::string logId_;
    const std::shared_ptr<homedb::Cache> cache_;
    std::atomic<uint64_t> ssrEnabledCount_{0};
    std::atomic<uint64_t> ssrDisabledCount_{0};

    std::unique_ptr<detail::Closer> closer_;
};

}  // namespace vyrna::internal::pool
