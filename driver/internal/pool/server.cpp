/*
 * Implements the pool's per-address record. getIdle moves a connection from the idle front to the
 * busy front; returnBusy moves it back, or closes it when the record is closing; registerBusy adds
 * a new connection and stamps the round-robin value. calculatePenalty packs a recent failed
 * connect, the busy count, an empty idle list and the low byte of the stamp into one word by which
 * servers are ranked, lowest first.
 */
#include "driver/internal/pool/server.h"

#include <algorithm>

namespace vyrna::internal::pool::detail {

namespace {
// One counter for every record, so stamps order lendings across servers.
std::atomic<uint32_t> sharedRoundRobin{0};
}

// Returns the value after the increment, so the first stamp is 1.
uint32_t NextRoundRobin() { return sharedRoundRobin.fetch_add(1, std::memory_order_relaxed) + 1; }

ConnPtr Server::getIdle() {
    if (idle_.empty()) return nullptr;
    ConnPtr c = std::move(idle_.front());
    idle_.pop_front();
    busy_.push_front(c);
    return c;
}

std::pair<bool, platform::Error> Server::healthCheck(const platform::Context& ctx, const ConnPtr& conn,
                                                     std::chrono::nanoseconds idlenessTimeout,
                                                     const idb::ReAuthToken& auth, log::VornLogger* vornLogger) {
    conn->SetVornLogger(vornLogger);
    // Strictly greater: a connection idle for exactly the timeout skips the reset.
    if (idb::Since(conn->IdleDate()) > idlenessTimeout) {
        conn->ForceReset(ctx);
        // A dead connection yields the context's error, which may be empty.
        if (!conn->IsAlive()) return {false, ctx.Err()};
    }
    if (auto err = conn->ReAuth(ctx, auth)) return {false, err};
    if (!conn->IsAlive()) return {false, ctx.Err()};
    // Only a healthy connection stamps the record, marking it as just lent for round-robin.
    roundRobin_.store(NextRoundRobin(), std::memory_order_relaxed);
    return {true, platform::Error()};
}

uint32_t Server::calculatePenalty(idb::Time now) const {
    uint32_t p = 0;
    if (hasFailedConnect(now)) p |= 1u << 31;
    // Capped at 255 to stay within bits 16 to 23; for example, 2 lent and 1 idle with no failure
    // give 0x20000 plus the stamp byte.
    p |= static_cast<uint32_t>(std::min<size_t>(busy_.size(), 255)) << 16;
    // Adds 256, the same value as kUnknownServerPenalty, so a record with nothing lent or idle
    // ranks level with an unknown address apart from its stamp byte.
    if (idle_.empty()) p |= 1u << 8;
    p |= roundRobin_.load(std::memory_order_relaxed) & 0xffu;
    return p;
}

bool Server::returnBusy(const ConnPtr& conn, const CloseFunc& close) {
    auto it = std::find(busy_.begin(), busy_.end(), conn);
    if (it == busy_.end()) return false;
    busy_.erase(it);
    // A closing record closes returned connections instead of keeping them idle.
    if (closing)
        close(conn);
    else
        idle_.push_front(conn);
    return true;
}

void Server::registerBusy(const ConnPtr& conn) {
    roundRobin_.store(NextRoundRobin(), std::memory_order_relaxed);
    busy_.push_front(conn);
}

void Server::unregisterBusy(const ConnPtr& conn) {
    auto it = std::find(busy_.begin(), busy_.end(), conn);
    if (it != busy_.end()) busy_.erase(it);
}

void Server::removeIdleOlderThan(idb::Time now, std::chrono::nanoseconds maxAge, const CloseFunc& close) {
    for (auto it = idle_.begin(); it != idle_.end();) {
        // Uses >=, so a connection exactly maxAge old is closed.
        if (now - (*it)->Birthdate() >= maxAge) {
            close(*it);
            it = idle_.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::executeForAllConnections(const std::function<void(const ConnPtr&)>& fn) const {
    for (const auto& c : busy_) fn(c);
    for (const auto& c : idle_) fn(c);
}

void Server::closeAndEmptyIdle(const CloseFunc& close) {
    for (const auto& c : idle_) close(c);
    idle_.clear();
}

void Server::startClosing(const CloseFunc& close) {
    closing = true;
    closeAndEmptyIdle(close);
}

bool Server::hasFailedConnect(idb::Time now) const {
    // Strict: a failure exactly 180 s old no longer counts.
    return failedConnectAt_ && now - *failedConnectAt_ < kRememberFailedConnect;
}

}  // namespace vyrna::internal::pool::detail
