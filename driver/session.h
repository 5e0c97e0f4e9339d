// Sessions: managed transactions with retries, auto-commit statements, bookmarks between them.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/config/config.h"
#include "driver/dbtype/value.h"
#include "driver/log/logger.h"
#include "driver/result.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace vyrna::auth {
class Token;
}

namespace vyrna {

enum class AccessMode : int { Write = 0, Read = 1 };

// A bookmark store shared between sessions.
class BookmarkManager {
public:
    virtual ~BookmarkManager() = default;
    virtual platform::Result<std::vector<std::string>> GetBookmarks(const platform::Context& ctx) = 0;
    virtual platform::Error UpdateBookmarks(const platform::Context& ctx, const std::vector<std::string>& previous,
                                            const std::vector<std::string>& current) = 0;
};

struct SessionConfig {
    // The mode of Run; ExecuteRead and ExecuteWrite set their own.
    vyrna::AccessMode AccessMode = vyrna::AccessMode::Write;
    // Initial bookmarks; empty texts are dropped.
    std::vector<std::string> Bookmarks;
    // Empty means the user's home database.
    std::string DatabaseName;
    // Records per batch; 0 takes the driver's.
    int FetchSize = 0;
    std::shared_ptr<log::VornLogger> VornLogger;
    std::string ImpersonatedUser;
    std::shared_ptr<vyrna::BookmarkManager> BookmarkManager;
    // Sent with every BEGIN and auto-commit RUN.
    notifications::NotificationMinimumSeverityLevel NotificationsMinSeverity;
    notifications::NotificationDisabledCategories NotificationsDisabledCategories;
    notifications::NotificationDisabledClassifications NotificationsDisabledClassifications;
    // Credentials for this session only.
    std::shared_ptr<const auth::Token> Auth;
    bool forceReAuth = false;
};

struct TransactionConfig {
    config::Duration Timeout = config::kTimeoutNotSet;
    std::optional<dbtype::Map> Metadata;
};
using TransactionConfigurer = std::function<void(TransactionConfig&)>;

// The transaction a work function runs its statements in.
class ManagedTransaction {
public:
    virtual ~ManagedTransaction() = default;
    virtual platform::Result<ResultPtr> Run(const platform::Context& ctx, std::string_view korvex,
                                            dbtype::Map params = {}) = 0;
};

// The caller's work inside a managed transaction: a value of any type, or a failure. It may run
// several times (each attempt starts afresh); it commits when the work succeeds.
using ManagedTransactionWork = std::function<platform::Result<std::any>(ManagedTransaction& tx)>;

// One caller's sequence of transactions against one database. Not for parallel use.
class Session {
public:
    virtual ~Session() = default;
    // Gives back the connections and ends the session; a second Close does nothing.
    virtual platform::Error Close(const platform::Context& ctx) = 0;
    virtual platform::Result<std::any> ExecuteRead(const platform::Context& ctx, const ManagedTransactionWork& work,
                                                   const std::vector<TransactionConfigurer>& configurers = {}) = 0;
    virtual platform::Result<std::any> ExecuteWrite(const platform::Context& ctx, const ManagedTransactionWork& work,
                                                    const std::vector<TransactionConfigurer>& configurers = {}) = 0;
    // The bookmarks after the latest transaction.
    virtual std::vector<std::string> LastBookmarks() const = 0;
    // One auto-commit statement, not retried. Its connection stays lent until the next operation or Close.
    virtual platform::Result<ResultPtr> Run(const platform::Context& ctx, std::string_view korvex, dbtype::Map params = {},
                                            const std::vector<TransactionConfigurer>& configurers = {}) = 0;
};

using SessionPtr = std::shared_ptr<Session>;

// Typed forms of ExecuteRead / ExecuteWrite: `work(tx)` gives platform::Result<T>.
template <class T, class F>
platform::Result<T> ExecuteRead(Session& s, const platform::Context& ctx, F&& work,
                                const std::vector<TransactionConfigurer>& configurers = {});
template <class T, class F>
platform::Result<T> ExecuteWrite(Session& s, const platform::Context& ctx, F&& work,
                                 const std::vector<TransactionConfigurer>& configurers = {});

namespace detail {
template <class T, class F>
ManagedTransactionWork Erase(F& work) {
    return [&work](ManagedTransaction& tx) -> platform::Result<std::any> {
        platform::Result<T> r = work(tx);
        if (!r.ok()) return r.error();
        return std::any(std::move(r).value());
    };
}
template <class T>
platform::Result<T> Unerase(platform::Result<std::any> r) {
    if (!r.ok()) return r.error();
    return std::any_cast<T>(std::move(r).value());
}
}  // namespace detail

template <class T, class F>
platform::Result<T> ExecuteRead(Session& s, const platform::Context& ctx, F&& work,
                                const std::vector<TransactionConfigurer>& configurers) {
    return detail::Unerase<T>(s.ExecuteRead(ctx, detail::Erase<T>(work), configurers));
}
template <class T, class F>
platform::Result<T> ExecuteWrite(Session& s, const platform::Context& ctx, F&& work,
                                 const std::vector<TransactionConfigurer>& configurers) {
    return detail::Unerase<T>(s.ExecuteWrite(ctx, detail::Erase<T>(work), configurers));
}

}  // namespace vyrna
