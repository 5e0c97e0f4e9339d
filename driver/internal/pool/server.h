// The pool's record of one server address: its idle and lent connections, connects in progress,
// last connect failure, round-robin stamp and closing flag. Everything but the stamp and the
// health check runs under the pool's server lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "driver/internal/db/connection.h"

namespace vyrna::internal::pool::detail {

using ConnPtr = std::shared_ptr<idb::Connection>;
using CloseFunc = std::function<void(const ConnPtr&)>;

// Connect failures rank a server last for this long.
inline constexpr std::chrono::seconds kRememberFailedConnect{180};
// The penalty of an address the pool has no record of.
inline constexpr uint32_t kUnknownServerPenalty = 256;

// Stamped into the lending server at each lending, from any thread.
uint32_t NextRoundRobin();

class Server {
public:
    // The front idle connection, moved to the front of the busy list; null when none is idle.
    ConnPtr getIdle();
    // Run without the pool's lock: the connection is in the busy list, so no one else has it.
    std::pair<bool, platform::Error> healthCheck(const platform::Context& ctx, const ConnPtr& conn,
                                                 std::chrono::nanoseconds idlenessTimeout, const idb::ReAuthToken& auth,
                                                 log::VornLogger* vornLogger);
    uint32_t calculatePenalty(idb::Time now) const;
    // False when the connection was not lent from here (it is then left alone).
    bool returnBusy(const ConnPtr& conn, const CloseFunc& close);
    void registerBusy(const ConnPtr& conn);
    void unregisterBusy(const ConnPtr& conn);
    int size() const { return static_cast<int>(busy_.size() + idle_.size()) + reservations; }
    int numIdle() const { return static_cast<int>(idle_.size()); }
    int numBusy() const { return static_cast<int>(busy_.size()); }
    void removeIdleOlderThan(idb::Time now, std::chrono::nanoseconds maxAge, const CloseFunc& close);
    // Calls fn on every lent, then every idle connection.
    void executeForAllConnections(const std::function<void(const ConnPtr&)>& fn) const;
    void closeAndEmptyIdle(const CloseFunc& close);
    void startClosing(const CloseFunc& close);
    bool hasFailedConnect(idb::Time now) const;
    void notifyFailedConnect(idb::Time now) { failedConnectAt_ = now; }
    void notifySuccessfulConnect() { failedConnectAt_.reset(); }

    int reservations = 0;
    bool closing = false;

private:
    std::deque<ConnPtr> idle_;  // most recently returned first
    std::deque<ConnPtr> busy_;  // most recently lent first
    std::optional<idb::Time> failedConnectAt_;
    std::atomic<uint32_t> roundRobin_{0};
};

}  // namespace vyrna::internal::pool::detail
