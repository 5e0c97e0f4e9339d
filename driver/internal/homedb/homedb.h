// Per-user guesses of the home database, so that a session without a database name can route at
// once instead of asking a router first. Shared by every session and the pool of one driver.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "driver/dbtype/value.h"
#include "platform/base/error.h"

namespace vyrna::internal::homedb {

class Cache {
public:
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // The name and true when the cache is enabled and holds the key.
    std::pair<std::string, bool> Get(const std::string& key);
    // Stores the name (written whether or not the cache is enabled), then prunes.
    void Set(const std::string& key, std::string database);
    void SetEnabled(bool enabled);
    bool IsEnabled() const;

    size_t Size() const;
    int PruneFactor() const { return pruneFactor_; }

private:
    friend platform::Result<std::unique_ptr<Cache>> NewCache(int maxSize);
    Cache(int maxSize, int pruneFactor);
    void prune();

    struct entry {
        std::string database;
        // Order of the last Set or successful Get: every change happens under the write lock, so
        // this orders entries exactly as their times would, without ties.
        uint64_t lastUsed = 0;
    };

    const int maxSize_;
    const int pruneFactor_;
    std::unordered_map<std::string, entry> cache_;
    uint64_t tick_ = 0;
    bool enabled_ = false;
    mutable std::shared_mutex mu_;
};

// Fails with a usage error when maxSize is not positive.
platform::Result<std::unique_ptr<Cache>> NewCache(int maxSize);

// The key of a user identity: the impersonated user when named, else the session's token
// (`sessionAuth` is the token's entries, or null when the session uses the driver's token).
// Keys stay in memory only: they may hold credentials.
platform::Result<std::string> ComputeKey(std::string_view impersonatedUser, const dbtype::Map* sessionAuth);

}  // namespace vyrna::internal::homedb
