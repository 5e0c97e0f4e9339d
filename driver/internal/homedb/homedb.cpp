/*
 * Keeps a bounded, thread-safe map from a user-identity key to a home database name, and derives
 * that key from an impersonated user or a session token. Reads and writes both stamp entries with
 * a rising counter under the write lock. When a write pushes the map past its bound, a batch of
 * the least recently stamped entries is dropped at once. Reads answer only while the cache is
 * enabled, but writes always land.
 */
#include "driver/internal/homedb/homedb.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "driver/internal/errorutil/errors.h"
#include "driver/log/logger.h"

namespace vyrna::internal::homedb {

platform::Result<std::unique_ptr<Cache>> NewCache(int maxSize) {
    if (maxSize <= 0)
        return platform::MakeError<errorutil::UsageError>("Maximum cache size must be greater than 0");
    // The batch size grows as n·ln n / 100, rounded and at least 1. For 1000 it is round(0.01 ×
    // 1000 × 6.908) = 69; for 40 it is round(1.48) = 1.
    double f = std::round(0.01 * static_cast<double>(maxSize) * std::log(static_cast<double>(maxSize)));
    int pruneFactor = std::max(1, static_cast<int>(f));
    return std::unique_ptr<Cache>(new Cache(maxSize, pruneFactor));
}

Cache::Cache(int maxSize, int pruneFactor) : maxSize_(maxSize), pruneFactor_(pruneFactor) {
    // One spare slot, because Set inserts before it prunes and so briefly holds maxSize + 1
    // entries.
    cache_.reserve(static_cast<size_t>(maxSize) + 1);
}

std::pair<std::string, bool> Cache::Get(const std::string& key) {
    // An exclusive lock, because a hit updates the entry's stamp and the counter.
    std::unique_lock lock(mu_);
    if (!enabled_) return {"", false};
    auto it = cache_.find(key);
    if (it == cache_.end()) return {"", false};
    it->second.lastUsed = ++tick_;
    return {it->second.database, true};
}

void Cache::Set(const std::string& key, std::string database) {
    std::unique_lock lock(mu_);
    cache_[key] = entry{std::move(database), ++tick_};
    prune();
}

// Runs with the lock already held by Set. nth_element moves the n smallest stamps into the first n
// slots; stamps are distinct, so the key pointer never decides the order. Keys are copied out
// before erasing because the pointers point into the map's own keys.
void Cache::prune() {
    if (cache_.size() <= static_cast<size_t>(maxSize_)) return;
    std::vector<std::pair<uint64_t, const std::string*>> order;
    order.reserve(cache_.size());
    for (const auto& [k, e] : cache_) order.emplace_back(e.lastUsed, &k);
    size_t n = std::min(order.size(), static_cast<size_t>(pruneFactor_));
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n) - 1, order.end());
    std::vector<std::string> victims;
    victims.reserve(n);
    for (size_t i = 0; i < n; i++) victims.push_back(*order[i].second);
    for (const auto& k : victims) cache_.erase(k);
}

void Cache::SetEnabled(bool enabled) {
    std::unique_lock lock(mu_);
    enabled_ = enabled;
}

bool Cache::IsEnabled() const {
    std::shared_lock lock(mu_);
    return enabled_;
}

size_t Cache::Size() const {
    std::shared_lock lock(mu_);
    return cache_.size();
}

namespace {

// An empty serialization is treated as a token that cannot be written as JSON.
platform::Result<std::string> jsonKey(const std::string& scheme, const dbtype::Map& tokens) {
    std::string s = log::SerializeTrace(dbtype::Value(scheme));
    std::string t = log::SerializeTrace(dbtype::Value(tokens));
    if (s.empty() || t.empty()) return platform::NewError("homedb: the token has no JSON form");
    return "{\"scheme\":" + s + ",\"tokens\":" + t + "}";
}

// Null when the key is missing or its value is not text.
const std::string* textEntry(const dbtype::Map& m, std::string_view key) {
    const dbtype::Value* v = m.Get(key);
    return v ? v->Get<std::string>() : nullptr;
}

}  // namespace

// Checked in order. A named impersonated user wins over any token. A basic token is keyed by its
// principal, which is empty when not text. Bearer and kerberos tokens are keyed by their
// credentials. A token with no text scheme, or a bearer or kerberos token without credentials,
// falls back to the JSON form under "unknown".
platform::Result<std::string> ComputeKey(std::string_view impersonatedUser, const dbtype::Map* sessionAuth) {
    if (!impersonatedUser.empty()) return "basic:" + std::string(impersonatedUser);
    if (!sessionAuth) return std::string("DEFAULT");
    const std::string* scheme = textEntry(*sessionAuth, "scheme");
    if (!scheme) return jsonKey("unknown", *sessionAuth);
    if (*scheme == "none") return std::string("none");
    if (*scheme == "basic") {
        const std::string* p = textEntry(*sessionAuth, "principal");
        return "basic:" + (p ? *p : std::string());
    }
    if (*scheme == "bearer" || *scheme == "kerberos") {
        const std::string* c = textEntry(*sessionAuth, "credentials");
        if (!c) return jsonKey("unknown", *sessionAuth);
        return *scheme + ":" + *c;
    }
    return jsonKey(*scheme, *sessionAuth);
}

}  // namespace vyrna::internal::homedb
