// The connection of protocol major version 5, and of version 6, which is version 5 with every
// feature that 5 switches on by minor version always on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/db/summary.h"
#include "driver/internal/db/connection.h"
#include "driver/internal/racing/racing.h"
#include "driver/internal/vorn/queue.h"
#include "driver/internal/vorn/stream.h"
#include "driver/internal/vorn/vornbase.h"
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
    vorn5Ready = vornReady,
    vorn5Streaming = vornStreaming,
    vorn5Tx = vornTx,
    vorn5StreamingTx = vornStreamingTx,
    vorn5Failed = vornFailed,
    vorn5Dead = vornDead,
    vorn5Unauthorized = vornUnauthorized,
};

class vorn5 : public vornbase, public idb::DatabaseSelector {
public:
    // `conn` is the socket after the version exchange; listener, logger and wire logger may be null
    // and must outlive the connection.
    vorn5(std::string serverName, std::shared_ptr<racing::Socket> conn, idb::ConnectionErrorListener* errorListener,
          log::Logger* logger, log::VornLogger* vornLogger);

    platform::Error Buffer(const platform::Context& ctx, const idb::StreamHandle& h) override;
    void Close(const platform::Context& ctx) override;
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
    bool IsSsrEnabled() const override { return ssrEnabled_; }
    idb::NextResult Next(const platform::Context& ctx, const idb::StreamHandle& h) override;
    bool NextInto(const platform::Context& ctx, const idb::StreamHandle& h, vyrna::db::Record& into,
                  idb::NextResult& out) override;
    platform::Error ReAuth(const platform::Context& ctx, const idb::ReAuthToken& auth) override;
    void Reset(const platform::Context& ctx) override;
    platform::Result<idb::StreamHandle> Run(const platform::Context& ctx, const idb::Command& cmd,
                                           const idb::TxConfig& txConfig) override;
    platform::Result<idb::StreamHandle> RunTx(const platform::Context& ctx, idb::TxHandle tx,
                                             const idb::Command& cmd) override;
    void SetPinHomeDatabaseCallback(idb::PinHomeDatabaseCallback cb) override { pinHomeDatabase_ = std::move(cb); }
    void Telemetry(int api, std::function<void()> onSuccess) override;
    platform::Result<idb::TxHandle> TxBegin(const platform::Context& ctx, const idb::TxConfig& txConfig,
                                           bool synchronous) override;

    std::string Database() const override { return databaseName_; }
    void SelectDatabase(const std::string& database) override { databaseName_ = database; }

protected:
    // For the other majors built on this one (6, and 4 with its own Connect, ReAuth, Telemetry and
    // routing): they share the state machine, the queue, the streams and the error handling below.
    vorn5(int major, std::string serverName, std::shared_ptr<racing::Socket> conn,
          idb::ConnectionErrorListener* errorListener, log::Logger* logger, log::VornLogger* vornLogger);

    // Hooks for the version 4 connection: entries HELLO gets besides the user agent, routing and
    // token; what the HELLO success sets.
    virtual void addHelloEntries(dbtype::Map&) {}
    virtual void onHelloSuccess(Success& s);
    // Refuses what a BEGIN or auto-commit RUN asks for and this version cannot carry; made after
    // the state check.
    virtual platform::Error checkTxFeatures(const idb::TxConfig& txConfig);
    // The listener's error comes first here.
    platform::Error combineWithFailure(const platform::Error& listenerErr,
                                       const platform::Error& failure) const override;
    // Queues a ROUTE (through queueRoute, with the handler it is given), sends it and reads the table
    // of its answer (null when the answer carried none).
    platform::Result<std::shared_ptr<vyrna::db::RoutingTable>> awaitRoute(
        const platform::Context& ctx, const std::function<void(ResponseHandler)>& queueRoute);
    // Takes the read time-out hint of the HELLO answer. Loud: a valid one is noted and invalid ones
    // are warnings (version 4); else only invalid ones are noted.
    void readTimeoutHint(const dbtype::Map& hints, bool loud);

    // Whether the feature that version 5 gained at `minor` is on (never for an earlier major).
    bool has(int minor) const { return major_ > 5 || (major_ == 5 && minor_ >= minor); }

    void onReadError(const platform::Context& ctx, const platform::Error& err) override { onIoError(ctx, err); }
    void onWriteError(const platform::Context& ctx, const platform::Error& err) override { onIoError(ctx, err); }
    void onPackError(const platform::Error& err) override { setError(err, true); }
    void onFailure(const platform::Context& ctx, const platform::Error& failure) override;
    void setError(const platform::Error& err, bool fatal);
    void onIoError(const platform::Context& ctx, const platform::Error& err);
    platform::Error endTxStreams(const platform::Context& ctx) override;
    ResponseHandler pullHandler(const std::shared_ptr<stream>& s);
    ResponseHandler discardHandler(const std::shared_ptr<stream>& s);
    ResponseHandler streamHandler(const std::shared_ptr<stream>& s, bool discard);
    void completeStream(stream& s, Success& succ);
    void pinHomeDatabase(const platform::Context& ctx, const std::string& db);

    platform::Result<idb::StreamHandle> run(const platform::Context& ctx, const std::string& korvex,
                                           const dbtype::Map& params, int fetchSize, const dbtype::Map& meta);
    void appendPullN(const std::shared_ptr<stream>& s);
    // Next and NextInto: a record goes into `into` when given, else into out.record.
    void next(const platform::Context& ctx, const idb::StreamHandle& h, idb::NextResult& out,
              vyrna::db::Record* into);
    // Makes an open stream of this generation the current one, pausing the one that is.
    platform::Error makeCurrent(const platform::Context& ctx, const std::shared_ptr<stream>& s);
    void bufferStream(const platform::Context& ctx);
    void pauseStream(const platform::Context& ctx);
    void resumeStream(const platform::Context& ctx, const std::shared_ptr<stream>& s);
    platform::Error discardStream(const platform::Context& ctx);
    void discardAllStreams(const platform::Context& ctx);
    void checkStreams();
    void closeSocket();

    // Source of transaction handles: never 0 and never repeated on this connection.
    idb::TxHandle txCounter_ = 0;
    std::string databaseName_;
    int64_t lastQid_ = -1;
    bool telemetryEnabled_ = false;
    bool ssrEnabled_ = false;
    idb::PinHomeDatabaseCallback pinHomeDatabase_;
};

std::shared_ptr<vorn5> NewVorn5(std::string serverName, std::shared_ptr<racing::Socket> conn,
                                idb::ConnectionErrorListener* errorListener, log::Logger* logger,
                                log::VornLogger* vornLogger);

}  // namespace vyrna::internal::vorn
