// The contract through which the driver uses one negotiated Vorn session on one socket, and the
// records that cross it. Connections are built by the handshake and lent by the pool to one
// caller at a time; they hold no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/auth/auth.h"
#include "driver/db/errors.h"
#include "driver/db/record.h"
#include "driver/dbtype/value.h"
#include "driver/log/logger.h"
#include "driver/notifications/notifications.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace vyrna::db {
struct Summary;
struct RoutingTable;
}  // namespace vyrna::db

namespace vyrna::internal::idb {

// The driver's clock, from which connections take their birth and idle times; tests replace it.
using Time = std::chrono::system_clock::time_point;
inline std::function<Time()> Now = [] { return std::chrono::system_clock::now(); };
inline std::chrono::nanoseconds Since(Time t) { return Now() - t; }

using ProtocolVersion = dbtype::ProtocolVersion;

enum AccessMode : int { WriteMode = 0, ReadMode = 1 };

// Names the open explicit transaction of a connection; 0 = none.
using TxHandle = uint64_t;

// An opaque reference to one result stream; only the owning connection can look inside.
class StreamRef {
public:
    virtual ~StreamRef() = default;
};
using StreamHandle = std::shared_ptr<StreamRef>;

using RoutingContext = std::map<std::string, std::string>;

struct Command {
    std::string Korvex;
    dbtype::Map Params;
    // Records per batch: 0 = the connection's default (1000), negative = all in one batch.
    int FetchSize = 0;
};

struct NotificationConfig {
    notifications::NotificationMinimumSeverityLevel MinSev;
    notifications::NotificationDisabledCategories DisCats;
    notifications::NotificationDisabledClassifications DisClas;

    // Whether any filter is requested.
    bool Any() const;
    // Writes the filters into HELLO, BEGIN or RUN metadata for the given protocol version.
    void ToMeta(dbtype::Map& meta, ProtocolVersion version) const;
};

// "Not set": the smallest representable duration.
inline constexpr std::chrono::nanoseconds DefaultTxConfigTimeout = std::chrono::nanoseconds::min();

struct TxConfig {
    AccessMode Mode = WriteMode;
    std::vector<std::string> Bookmarks;
    std::chrono::nanoseconds Timeout = DefaultTxConfigTimeout;
    std::string ImpersonatedUser;
    dbtype::Map Meta;
    idb::NotificationConfig NotificationConfig;
};

using Token = auth::Token;
using TokenManager = auth::TokenManager;

struct ReAuthToken {
    std::shared_ptr<auth::TokenManager> Manager;
    // The token came from a session rather than from the driver configuration.
    bool FromSession = false;
    // Re-authenticate even when the token is unchanged, and wait for the answer.
    bool ForceReAuth = false;
};

struct CurrentAuth {
    std::shared_ptr<auth::TokenManager> manager;
    dbtype::Map token;
};

// Exactly one member is set.
struct NextResult {
    std::optional<vyrna::db::Record> record;
    std::shared_ptr<vyrna::db::Summary> summary;
    platform::Error err;
};

// Called with the database the server names in the success of BEGIN or RUN.
using PinHomeDatabaseCallback = std::function<void(const platform::Context&, const std::string&)>;

class Connection {
public:
    virtual ~Connection() = default;

    virtual Time Birthdate() const = 0;
    // The last bookmark received; empty after Reset.
    virtual std::string Bookmark() const = 0;
    // Pulls every remaining record of the stream into memory so other requests can use the socket.
    virtual platform::Error Buffer(const platform::Context& ctx, const StreamHandle& stream) = 0;
    // GOODBYE unless dead, then closes the socket; dead afterwards.
    virtual void Close(const platform::Context& ctx) = 0;
    virtual std::string ConnId() const = 0;
    // HELLO (and LOGON) on a freshly negotiated socket; only the handshake calls it.
    virtual platform::Error Connect(const platform::Context& ctx, int minor, const ReAuthToken& auth,
                                    const std::string& userAgent, const std::optional<RoutingContext>& routingContext,
                                    const NotificationConfig& notificationConfig) = 0;
    // Throws away the rest of the stream; its summary, or its error.
    virtual platform::Result<std::shared_ptr<vyrna::db::Summary>> Consume(const platform::Context& ctx,
                                                                         const StreamHandle& stream) = 0;
    virtual void ForceReset(const platform::Context& ctx) = 0;
    virtual CurrentAuth GetCurrentAuth() const = 0;
    // Null when the server's answer carried no table.
    virtual platform::Result<std::shared_ptr<vyrna::db::RoutingTable>> GetRoutingTable(
        const platform::Context& ctx, const RoutingContext& routingContext, const std::vector<std::string>& bookmarks,
        const std::string& database, const std::string& impersonatedUser) = 0;
    virtual bool HasFailed() const = 0;
    virtual Time IdleDate() const = 0;
    virtual bool IsAlive() const = 0;
    virtual bool IsSsrEnabled() const = 0;
    virtual platform::Result<std::vector<std::string>> Keys(const StreamHandle& stream) = 0;
    virtual NextResult Next(const platform::Context& ctx, const StreamHandle& stream) = 0;
    // Next for a reader that keeps one record at a time: a record comes into `into` (true, and `out`
    // stays empty), anything else into `out` (false). What `into` held is replaced; its key list is
    // kept when it is already the stream's, which spares a fresh reference per record.
    virtual bool NextInto(const platform::Context& ctx, const StreamHandle& stream, vyrna::db::Record& into,
                          NextResult& out);
    virtual platform::Error ReAuth(const platform::Context& ctx, const ReAuthToken& auth) = 0;
    virtual void Reset(const platform::Context& ctx) = 0;
    // Marks the token expired; the only operation that may be called while another caller holds
    // the connection.
    virtual void ResetAuth() = 0;
    virtual platform::Result<StreamHandle> Run(const platform::Context& ctx, const Command& cmd,
                                               const TxConfig& txConfig) = 0;
    virtual platform::Result<StreamHandle> RunTx(const platform::Context& ctx, TxHandle tx, const Command& cmd) = 0;
    virtual std::string ServerName() const = 0;
    virtual std::string ServerVersion() const = 0;
    // Null removes the wire logger.
    virtual void SetVornLogger(log::VornLogger* logger) = 0;
    virtual void SetPinHomeDatabaseCallback(PinHomeDatabaseCallback callback) = 0;
    // Queues one TELEMETRY message; it goes out with the next request.
    virtual void Telemetry(int api, std::function<void()> onSuccess) = 0;
    virtual platform::Result<TxHandle> TxBegin(const platform::Context& ctx, const TxConfig& txConfig,
                                               bool synchronous) = 0;
    virtual platform::Error TxCommit(const platform::Context& ctx, TxHandle tx) = 0;
    virtual platform::Error TxRollback(const platform::Context& ctx, TxHandle tx) = 0;
    virtual ProtocolVersion Version() const = 0;
};

// Offered by the version 4 to 6 connections; callers test for it with dynamic_cast.
class DatabaseSelector {
public:
    virtual ~DatabaseSelector() = default;
    virtual std::string Database() const = 0;
    // Empty = the server's default.
    virtual void SelectDatabase(const std::string& database) = 0;
};

// Implemented by the pool; every connection and the handshake call it.
class ConnectionErrorListener {
public:
    virtual ~ConnectionErrorListener() = default;
    virtual void OnDialError(const platform::Context& ctx, const std::string& serverAddress,
                             const platform::Error& err) = 0;
    virtual void OnIoError(const platform::Context& ctx, Connection& conn, const platform::Error& err) = 0;
    // `failure` holds a vyrna::db::VyrnaError. An error returned is recorded combined with it.
    virtual platform::Error OnVyrnaError(const platform::Context& ctx, Connection& conn,
                                         const platform::Error& failure) = 0;
};

// A session's token on a version that cannot re-authenticate (below 5.1) is refused.
platform::Error CheckReAuth(const ReAuthToken& auth, const Connection& conn);
platform::Error CheckReAuth(const ReAuthToken& auth, ProtocolVersion version, const std::string& server);
// Notification filters on a version that cannot carry them (below 5.2) are refused.
platform::Error CheckNotificationFiltering(const Connection& conn, const NotificationConfig& config);
platform::Error CheckNotificationFiltering(ProtocolVersion version, const std::string& server,
                                           const NotificationConfig& config);

}  // namespace vyrna::internal::idb
