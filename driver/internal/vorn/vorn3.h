// The connection of protocol version 3: no pipelining beyond RUN with PULL_ALL, one result open at
// a time and always pulled whole, authentication in HELLO, routing from a procedure, no database
// selection.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>

#include "driver/internal/db/connection.h"
#include "driver/internal/racing/racing.h"
#include "driver/internal/vorn/queue.h"
#include "driver/internal/vorn/stream.h"
#include "driver/log/logger.h"

namespace vyrna::internal::vorn {

enum vorn3State : int {
    vorn3_ready = 0,
    vorn3_streaming = 1,
    vorn3_tx = 2,
    vorn3_streamingtx = 3,
    vorn3_failed = 4,
    vorn3_dead = 5,
    vorn3_unauthorized = 6,
};

class vorn3 final : public idb::Connection {
public:
    vorn3(std::string serverName, std::shared_ptr<racing::Socket> conn, idb::ConnectionErrorListener* errorListener,
          log::Logger* logger, log::VornLogger* vornLogger);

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
    bool HasFailed() const override { return state_ == vorn3_failed; }
    idb::Time IdleDate() const override { return idleDate_; }
    bool IsAlive() const override { return state_ != vorn3_dead; }
    bool IsSsrEnabled() const override { return false; }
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
    void SetPinHomeDatabaseCallback(idb::PinHomeDatabaseCallback) override {}
    void Telemetry(int, std::function<void()>) override {}
    platform::Result<idb::TxHandle> TxBegin(const platform::Context& ctx, const idb::TxConfig& txConfig,
                                           bool synchronous) override;
    platform::Error TxCommit(const platform::Context& ctx, idb::TxHandle tx) override;
    platform::Error TxRollback(const platform::Context& ctx, idb::TxHandle tx) override;
    idb::ProtocolVersion Version() const override { return {3, minor_}; }

    int State() const { return state_; }

private:
    platform::Error assertState(std::initializer_list<int> allowed);
    platform::Error assertHandle(idb::TxHandle tx);
    platform::Error checkImpersonation(const std::string& user) const;
    void keepError(const platform::Error& e);
    void onFailure(const platform::Context& ctx, const platform::Error& failure);
    ResponseHandler handler(std::function<void(Success&)> onSuccess);
    ResponseHandler pullAllHandler(const std::shared_ptr<stream>& s);
    dbtype::Map txMeta(const idb::TxConfig& cfg);
    platform::Error request(const platform::Context& ctx);
    platform::Result<idb::StreamHandle> run(const platform::Context& ctx, const idb::Command& cmd,
                                           const dbtype::Map& meta);
    platform::Error endTx(const platform::Context& ctx, idb::TxHandle tx, bool commit);
    // Reads the current stream to its end, keeping (buffer) or dropping its records.
    platform::Error drain(const platform::Context& ctx, bool keep);

    int state_ = vorn3_unauthorized;
    idb::TxHandle txId_ = 0;
    openstreams streams_;
    std::shared_ptr<racing::Socket> conn_;
    std::string serverName_;
    MessageQueue queue_;
    std::string connId_, logId_, serverVersion_, bookmark_;
    idb::Time birthDate_;
    log::Logger* log_;
    platform::Error err_;
    int minor_ = 0;
    idb::Time idleDate_;
    dbtype::Map auth_;
    std::shared_ptr<auth::TokenManager> authManager_;
    std::atomic<bool> resetAuth_{false};
    idb::ConnectionErrorListener* errorListener_;
};

std::shared_ptr<vorn3> NewVorn3(std::string serverName, std::shared_ptr<racing::Socket> conn,
                                idb::ConnectionErrorListener* errorListener, log::Logger* logger,
                                log::VornLogger* vornLogger);

}  // namespace vyrna::internal::vorn
