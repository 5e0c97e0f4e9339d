// The connection of protocol major version 4: the version 5 connection without what 5 added
// (LOGON and LOGOFF, TELEMETRY, notification filters, the server-side-routing hint, the home
// database pin), with the "utc" date-time patch from 4.3, ROUTE in its 4.3 form, the routing
// procedure below 4.3 and no impersonation below 4.4.
#pragma once

#include <memory>
#include <string>

#include "driver/internal/vorn/vorn5.h"

namespace vyrna::internal::vorn {

enum vorn4State : int {
    vorn4Ready = vorn5Ready,
    vorn4Streaming = vorn5Streaming,
    vorn4Tx = vorn5Tx,
    vorn4StreamingTx = vorn5StreamingTx,
    vorn4Failed = vorn5Failed,
    vorn4Dead = vorn5Dead,
    vorn4Unauthorized = vorn5Unauthorized,
};

inline constexpr int vorn4FetchSize = 1000;

class vorn4 final : public vorn5 {
public:
    vorn4(std::string serverName, std::shared_ptr<racing::Socket> conn, idb::ConnectionErrorListener* errorListener,
          log::Logger* logger, log::VornLogger* vornLogger)
        : vorn5(4, std::move(serverName), std::move(conn), errorListener, logger, vornLogger) {}

    platform::Result<std::shared_ptr<vyrna::db::RoutingTable>> GetRoutingTable(
        const platform::Context& ctx, const idb::RoutingContext& routingContext,
        const std::vector<std::string>& bookmarks, const std::string& database,
        const std::string& impersonatedUser) override;
    void SetPinHomeDatabaseCallback(idb::PinHomeDatabaseCallback) override {}
    void Close(const platform::Context& ctx) override;

protected:
    void addHelloEntries(dbtype::Map& hello) override;
    void onHelloSuccess(Success& s) override;
    platform::Error checkTxFeatures(const idb::TxConfig& txConfig) override;
    platform::Error combineWithFailure(const platform::Error& listenerErr,
                                       const platform::Error& failure) const override;

private:
    platform::Error checkImpersonation(const std::string& user) const;
    platform::Result<std::shared_ptr<vyrna::db::RoutingTable>> callGetRoutingTable(
        const platform::Context& ctx, const idb::RoutingContext& routingContext,
        const std::vector<std::string>& bookmarks, const std::string& database);
};

std::shared_ptr<vorn4> NewVorn4(std::string serverName, std::shared_ptr<racing::Socket> conn,
                                idb::ConnectionErrorListener* errorListener, log::Logger* logger,
                                log::VornLogger* vornLogger);

}  // namespace vyrna::internal::vorn
