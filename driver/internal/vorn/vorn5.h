// The connection of protocol major version 5, and of version 6, which is version 5 with every
// feature that 5 switches on by minor version always on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/db/summary.h"
#include "driver/internal/db/connection.h"
#include "driver/internal/racing/racing.h"
#include "driver/internal/vorn/queue.h"
#include "driver/internal/vorn/stream.h"
#include "driver/log/logger.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace vyrna::internal::vorn {

// The settings of one BEGIN or auto-commit RUN.
struct internalTx {
    idb::AccessMode mode = idb::WriteMode;
    std::vector<std::string> bookmarks;
    std::chrono::nanoseconds timeout = idb::DefaultTxConfigTimeout;
    dbtype::Map txMeta;
    std::string databaseName;
    std::string impersonatedUser;
    idb::NotificationConfig notificationConfig;
};

internalTx MakeInternalTx(const idb::TxConfig& cfg, const std::string& databaseName);

// The BEGIN map or auto-commit RUN metadata for the given version. `onRounded` runs when a
// fractional millisecond of the timeout was rounded up.
dbtype::Map BuildTxMeta(const internalTx& tx, idb::ProtocolVersion version, const std::function<void()>& onRounded);

inline constexpr int vorn5FetchSize = 1000;
inline constexpr int vorn6FetchSize = 1000;

enum vorn5State : int {
    vorn5Ready = 0,
    vorn5Streaming = 1,
    vorn5Tx = 2,
    vorn5StreamingTx = 3,
    vorn5Failed = 4,
    vorn5Dead = 5,
    vorn5Unauthorized = 6,
};

class vorn5 : public idb::Connection, public idb::DatabaseSelector {
public:
    // `conn` is the socket after the version exchange; listener, logger and wire logger may be null
    // and must outlive the connection.
    vorn5(std::string serverName, std::shared_ptr<racing::Socket> conn, idb::ConnectionErrorListener* errorListener,
          log::Logger* logger, log::VornLogger* vornLogger);
    ~vorn5() override = default;
    vorn5(const vorn5&) = delete;
    vorn5& operator=(const vorn5&) = delete;

    idb::Time Birthdate() const override { return birthDate_; }
    std::string Bookmark() const override { return bookmark_; }
    platform::Error Buffer(const platform::Context& ctx, const idb::StreamHandle& h) override;
    void Close(const platform::Context& ctx) override;
    std::string ConnId() const override { return connId_; }
    platform::Error Connect(const platform::Context& ctx, int minor, const idb::ReAuthToken& auth,
                            const std::string& userAgent, const std::optional<idb::RoutingContext>& routingContext,
                            const idb::NotificationConfig& notificationConfig) override;
    platform::Result<std::shared_ptr<vyrna::db::Summary>> Consume(const platform::Context& ctx,
                                                                 const idb::StreamHandle& h) override;
    void ForceReset(const platform::Context& ctx) override;
    idb::CurrentAuth GetCurrentAuth() const override { return {authManager_, auth_}; }
    platform::Result<std::shared_ptr<vyrna::db::RoutingTable>> GetRoutingTable(
        const platform::Context& ctx, const idb::RoutingContext& routingContext,
        const std::vector<std::string>& bookmarks, const std::string& database,
        const std::string& impersonatedUser) override;
    bool HasFailed() const override { return state_ == vorn5Failed; }
    idb::Time IdleDate() const override { return idleDate_; }
    bool IsAlive() const override { return state_ != vorn5Dead; }
    bool IsSsrEnabled() const override { return ssrEnabled_; }
    platform::Result<std::vector<std::string>> Keys(const idb::StreamHandle& h) override;
    idb::NextResult Next(const platform::Context& ctx, const idb::StreamHandle& h) override;
    platform::Error ReAuth(const platform::Context& ctx, const idb::ReAuthToken& auth) override;
    void Reset(const platform::Context& ctx) override;
    void ResetAuth() override { resetAuth_.store(true); }
    platform::Result<idb::StreamHandle> Run(const platform::Context& ctx, const idb::Command& cmd,
                                           const idb::TxConfig& txConfig) override;
    platform::Result<idb::StreamHandle> RunTx(const platform::Context& ctx, idb::TxHandle tx,
                                             const idb::Command& cmd) override;
    std::string ServerName() const override { return serverName_; }
    std::string ServerVersion() const override { return serverVersion_; }
    void SetVornLogger(log::VornLogger* logger) override { queue_.setVornLogger(logger); }
    void SetPinHomeDatabaseCallback(idb::PinHomeDatabaseCallback cb) override { pinHomeDatabase_ = std::move(cb); }
    void Telemetry(int api, std::function<void()> onSuccess) override;
    platform::Result<idb::TxHandle> TxBegin(const platform::Context& ctx, const idb::TxConfig& txConfig,
                                           bool synchronous) override;
    platform::Error TxCommit(const platform::Context& ctx, idb::TxHandle tx) override;
    platform::Error TxRollback(const platform::Context& ctx, idb::TxHandle tx) override;
    idb::ProtocolVersion Version() const override { return {major_, minor_}; }

    std::string Database() const override { return databaseName_; }
    void SelectDatabase(const std::string& database) override { databaseName_ = database; }

    // The state number, for tests and diagnostics.
    int State() const { return state_; }

protected:
    // For the other majors built on this one (6, and 4 with its own Connect, ReAuth, Telemetry and
    // routing): they share the state machine, the queue, the streams and the error handling below.
    vorn5(int major, std::string serverName, std::shared_ptr<racing::Socket> conn,
          idb::ConnectionErrorListener* errorListener, log::Logger* logger, log::VornLogger* vornLogger);

    // Hooks for the version 4 connection: entries HELLO gets besides the user agent, routing and
    // token; what the HELLO success sets; the recorded error when the listener answers a failure.
    virtual void addHelloEntries(dbtype::Map&) {}
    virtual void onHelloSuccess(Success& s);
    virtual platform::Error combineWithFailure(const platform::Error& listenerErr, const platform::Error& failure) const;
    // Queues a ROUTE (through queueRoute, with the handler it is given), sends it and reads the table
    // of its answer (null when the answer carried none).
    platform::Result<std::shared_ptr<vyrna::db::RoutingTable>> awaitRoute(
        const platform::Context& ctx, const std::function<void(ResponseHandler)>& queueRoute);
    // The connection id, server version and log id of the HELLO success.
    void takeHelloIdentity(Success& s);
    // A hint value for a log line.
    static std::string hintText(const dbtype::Value& v);

    // Whether the feature that version 5 gained at `minor` is on (never for an earlier major).
    bool has(int minor) const { return major_ > 5 || (major_ == 5 && minor_ >= minor); }
    const std::string& component() const { return component_; }

    platform::Error assertState(std::initializer_list<int> allowed);
    platform::Error assertTxHandle(idb::TxHandle current, idb::TxHandle given);
    void setError(const platform::Error& err, bool fatal);
    void onFailure(const platform::Context& ctx, const platform::Error& failure);
    void onIoError(const platform::Context& ctx, const platform::Error& err);
    ResponseHandler handler(std::function<void(Success&)> onSuccess);
    ResponseHandler pullHandler(const std::shared_ptr<stream>& s);
    ResponseHandler discardHandler(const std::shared_ptr<stream>& s);
    ResponseHandler streamHandler(const std::shared_ptr<stream>& s, bool discard);
    void completeStream(stream& s, Success& succ);
    void pinHomeDatabase(const platform::Context& ctx, const std::string& db);
    dbtype::Map txMeta(const idb::TxConfig& cfg);

    platform::Result<idb::StreamHandle> run(const platform::Context& ctx, const std::string& korvex,
                                           const dbtype::Map& params, int fetchSize, const dbtype::Map& meta);
    platform::Error endTx(const platform::Context& ctx, idb::TxHandle tx, bool commit);
    void appendPullN(const std::shared_ptr<stream>& s);
    void bufferStream(const platform::Context& ctx);
    void pauseStream(const platform::Context& ctx);
    void resumeStream(const platform::Context& ctx, const std::shared_ptr<stream>& s);
    platform::Error discardStream(const platform::Context& ctx);
    void discardAllStreams(const platform::Context& ctx);
    void checkStreams();
    void closeSocket();

    int major_;
    std::string component_;
    int state_ = vorn5Unauthorized;
    idb::TxHandle txId_ = 0;
    // Source of transaction handles: never 0 and never repeated on this connection.
    idb::TxHandle txCounter_ = 0;
    openstreams streams_;
    std::shared_ptr<racing::Socket> conn_;
    std::string serverName_;
    MessageQueue queue_;
    std::string connId_;
    std::string logId_;
    std::string serverVersion_;
    std::string bookmark_;
    idb::Time birthDate_;
    log::Logger* log_;
    std::string databaseName_;
    platform::Error err_;
    int minor_ = 0;
    int64_t lastQid_ = -1;
    idb::Time idleDate_;
    dbtype::Map auth_;
    std::shared_ptr<auth::TokenManager> authManager_;
    std::atomic<bool> resetAuth_{false};
    idb::ConnectionErrorListener* errorListener_;
    bool telemetryEnabled_ = false;
    bool ssrEnabled_ = false;
    idb::PinHomeDatabaseCallback pinHomeDatabase_;
};

std::shared_ptr<vorn5> NewVorn5(std::string serverName, std::shared_ptr<racing::Socket> conn,
                                idb::ConnectionErrorListener* errorListener, log::Logger* logger,
                                log::VornLogger* vornLogger);

}  // namespace vyrna::internal::vorn
