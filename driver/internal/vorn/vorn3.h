// The connection of protocol version 3: no pipelining beyond RUN with PULL_ALL, one result open at
// a time and always pulled whole, authentication in HELLO, routing from a procedure, no database
// selection.
#pragma once

#include <memory>
#include <string>

#include "driver/internal/vorn/vornbase.h"

namespace vyrna::internal::vorn {

// Each state takes the value of vornbase's shared constant, so base code comparing against those
// values sees the same numbers.
enum vorn3State : int {
    vorn3_ready = vornReady,
    vorn3_streaming = vornStreaming,
    vorn3_tx = vornTx,
    vorn3_streamingtx = vornStreamingTx,
    vorn3_failed = vornFailed,
    vorn3_dead = vornDead,
    vorn3_unauthorized = vornUnauthorized,
};

// Implements the version-3 protocol over vornbase's queue, stream list and error handling.
class vorn3 final : public vornbase {
public:
    vorn3(std::string serverName, std::shared_ptr<racing::Socket> conn, idb::ConnectionErrorListener* errorListener,
          log::Logger* logger, log::VornLogger* vornLogger);

    platform::Error Buffer(const platform::Context& ctx, const idb::StreamHandle& h) override;
    platform::Error Connect(const platform::Context& ctx, int minor, const idb::ReAuthToken& auth,
                            const std::string& userAgent, const std::optional<idb::RoutingContext>& routingContext,
                            const idb::NotificationConfig& notificationConfig) override;
    platform::Result<std::shared_ptr<vyrna::db::Summary>> Consume(const platform::Context& ctx,
                                                                 const idb::StreamHandle& h) override;
    void ForceReset(const platform::Context& ctx) override;
    platform::Result<std::shared_ptr<vyrna::db::RoutingTable>> GetRoutingTable(
        const platform::Context& ctx, const idb::RoutingContext& routingContext,
        const std::vector<std::string>& bookmarks, const std::string& database,
        const std::string& impersonatedUser) override;
    // Always reports false.
    bool IsSsrEnabled() const override { return false; }
    idb::NextResult Next(const platform::Context& ctx, const idb::StreamHandle& h) override;
    // Handled entirely by `closeOnNewToken`.
    platform::Error ReAuth(const platform::Context& ctx, const idb::ReAuthToken& auth) override {
        return closeOnNewToken(ctx, auth);
    }
    void Reset(const platform::Context& ctx) override;
    platform::Result<idb::StreamHandle> Run(const platform::Context& ctx, const idb::Command& cmd,
                                           const idb::TxConfig& txConfig) override;
    platform::Result<idb::StreamHandle> RunTx(const platform::Context& ctx, idb::TxHandle tx,
                                             const idb::Command& cmd) override;
    // Accepts the callback and does nothing with it.
    void SetPinHomeDatabaseCallback(idb::PinHomeDatabaseCallback) override {}
    // Ignores the telemetry call; the callback is never invoked.
    void Telemetry(int, std::function<void()>) override {}
    platform::Result<idb::TxHandle> TxBegin(const platform::Context& ctx, const idb::TxConfig& txConfig,
                                           bool synchronous) override;

private:
    // Error and failure hooks called from the base; each leaves the state failed or dead.
    void onReadError(const platform::Context& ctx, const platform::Error& err) override;
    void onWriteError(const platform::Context& ctx, const platform::Error& err) override;
    void onPackError(const platform::Error& err) override;
    void onFailure(const platform::Context& ctx, const platform::Error& failure) override;
    // Returns null for an empty user, otherwise a not-supported error.
    platform::Error checkImpersonation(const std::string& user) const;
    // Sets `err_` only if no error is recorded yet.
    void keepError(const platform::Error& e);
    // Builds the handlers for PULL_ALL: records go to `s`, and success or failure clears it from
    // the stream list.
    ResponseHandler pullAllHandler(const std::shared_ptr<stream>& s);
    // The recorded error wins over what the reading returned.
    platform::Error request(const platform::Context& ctx) override;
    // Drains a transaction's open stream, discarding its records.
    platform::Error endTxStreams(const platform::Context& ctx) override;
    // Records a reading that ended in an answer the request cannot take.
    void unexpectedAnswer(const platform::Error& receiveErr);
    // Sends RUN with PULL_ALL, reads only RUN's answer, and returns the new stream's handle.
    platform::Result<idb::StreamHandle> run(const platform::Context& ctx, const idb::Command& cmd,
                                           const dbtype::Map& meta);
    // Reads the current stream to its end, keeping (buffer) or dropping its records.
    platform::Error drain(const platform::Context& ctx, bool keep);
};

std::shared_ptr<vorn3> NewVorn3(std::string serverName, std::shared_ptr<racing::Socket> conn,
                                idb::ConnectionErrorListener* errorListener, log::Logger* logger,
                                log::VornLogger* vornLogger);

}  // namespace vyrna::internal::vorn
