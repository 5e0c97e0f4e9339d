// What the protocol connections of every major version share: the state numbers, the socket and its
// response queue, the open streams, the identity the HELLO answer gives, the current token, the
// recorded error and the error listener, with the steps they take alike.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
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

enum vornState : int {
    vornReady = 0,
    vornStreaming = 1,
    vornTx = 2,
    vornStreamingTx = 3,
    vornFailed = 4,
    vornDead = 5,
    vornUnauthorized = 6,
};

class vornbase : public idb::Connection {
public:
    ~vornbase() override = default;
    vornbase(const vornbase&) = delete;
    vornbase& operator=(const vornbase&) = delete;

    idb::Time Birthdate() const override { return birthDate_; }
    std::string Bookmark() const override { return bookmark_; }
    std::string ConnId() const override { return connId_; }
    idb::CurrentAuth GetCurrentAuth() const override { return {authManager_, auth_}; }
    bool HasFailed() const override { return state_ == vornFailed; }
    idb::Time IdleDate() const override { return idleDate_; }
    bool IsAlive() const override { return state_ != vornDead; }
    platform::Result<std::vector<std::string>> Keys(const idb::StreamHandle& h) override;
    void ResetAuth() override { resetAuth_.store(true); }
    std::string ServerName() const override { return serverName_; }
    std::string ServerVersion() const override { return serverVersion_; }
    void SetVornLogger(log::VornLogger* logger) override { queue_.setVornLogger(logger); }
    idb::ProtocolVersion Version() const override { return {major_, minor_}; }
    platform::Error TxCommit(const platform::Context& ctx, idb::TxHandle tx) override { return endTx(ctx, tx, true); }
    platform::Error TxRollback(const platform::Context& ctx, idb::TxHandle tx) override {
        return endTx(ctx, tx, false);
    }
    // GOODBYE in the current state (so a failed send still reaches the write-error path), then the
    // socket; the state ends dead.
    void Close(const platform::Context& ctx) override;

    // The state number, for tests and diagnostics.
    int State() const { return state_; }

protected:
    // Listener, logger and wire logger may be null and must outlive the connection.
    vornbase(int major, std::string serverName, std::shared_ptr<racing::Socket> conn,
             idb::ConnectionErrorListener* errorListener, log::Logger* logger, log::VornLogger* vornLogger);

    // What a failed read or write, a value that cannot be encoded and a FAILURE answer do.
    virtual void onReadError(const platform::Context& ctx, const platform::Error& err) = 0;
    virtual void onWriteError(const platform::Context& ctx, const platform::Error& err) = 0;
    virtual void onPackError(const platform::Error& err) = 0;
    virtual void onFailure(const platform::Context& ctx, const platform::Error& failure) = 0;
    // The error recorded when the listener answers a failure with its own: by default the
    // listener's is the later one.
    virtual platform::Error combineWithFailure(const platform::Error& listenerErr, const platform::Error& failure) const;
    // Sends what is queued and reads every answer: by default a send error, then a receive error,
    // then the recorded error.
    virtual platform::Error request(const platform::Context& ctx);
    // Ends the streams a transaction still has open before COMMIT or ROLLBACK.
    virtual platform::Error endTxStreams(const platform::Context& ctx) = 0;

    const std::string& component() const { return component_; }
    platform::Error assertState(std::initializer_list<int> allowed);
    platform::Error assertTxHandle(idb::TxHandle given);
    // A handler whose failures go to onFailure.
    ResponseHandler handler(std::function<void(Success&)> onSuccess);
    // A server failure in the log: client errors at debug level, others as errors unless the
    // connection was dead already.
    void logFailure(const platform::Error& failure, bool wasDead);
    // Tells the listener of a failure; the error to record instead of the failure, if any.
    platform::Error listenerVerdict(const platform::Context& ctx, const platform::Error& failure);

    // The start of Connect: the state, the minor, the session-auth check and the current token.
    platform::Error beginConnect(const platform::Context& ctx, int minor, const idb::ReAuthToken& auth);
    // Copies the current token's entries whose keys HELLO does not hold yet.
    void addToken(dbtype::Map& hello) const;
    // The connection id, server version and log id of the HELLO answer.
    void takeHelloIdentity(Success& s);
    // Sets the idle date as each message comes in.
    void noteMessage();
    // The end of a successful Connect.
    void connected();
    // For versions that carry the token in HELLO only: a new token closes the connection.
    platform::Error closeOnNewToken(const platform::Context& ctx, const idb::ReAuthToken& auth);

    // The BEGIN or auto-commit RUN metadata, noting a rounded time-out in the log.
    dbtype::Map txMeta(const idb::TxConfig& cfg, const std::string& databaseName);
    // COMMIT (whose bookmark becomes the last one) or ROLLBACK, from tx to ready.
    platform::Error endTx(const platform::Context& ctx, idb::TxHandle tx, bool commit);
    // The summary of a finished stream, from its last answer.
    std::shared_ptr<vyrna::db::Summary> summaryOf(const stream& s, Success& succ) const;
    // What Reset clears once the connection is ready again.
    void clearAfterReset();

    int major_;
    std::string component_;
    int state_ = vornUnauthorized;
    idb::TxHandle txId_ = 0;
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
    platform::Error err_;
    int minor_ = 0;
    idb::Time idleDate_;
    uint64_t notedReads_ = 0;  // the reader's read count when idleDate_ was last set
    dbtype::Map auth_;
    std::shared_ptr<auth::TokenManager> authManager_;
    std::atomic<bool> resetAuth_{false};
    idb::ConnectionErrorListener* errorListener_;
};

// The routing table from the result of a routing procedure: its first record, after which the
// stream is read to its end. The table bears `database` as its name.
platform::Result<std::shared_ptr<vyrna::db::RoutingTable>> RoutingTableFromProcedure(
    idb::Connection& conn, const platform::Context& ctx, const idb::StreamHandle& stream, const std::string& database);

}  // namespace vyrna::internal::vorn
