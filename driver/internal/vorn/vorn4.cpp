/*
 * Implements the protocol version 4 connection on top of the version 5 one by overriding its
 * hooks: HELLO entries and the handling of the HELLO answer, transaction feature checks, failure
 * combination, routing and Close. The minor version decides the behaviour. From 4.3 the "utc"
 * date-time patch is requested and used only if the server confirms it, and routing uses ROUTE in
 * its 4.3 form. At 4.4 impersonation is accepted and routing is handed wholly to vorn5. Below 4.3
 * the routing procedure is run against the "system" database while the caller's database selection
 * is held aside.
 */
#include "driver/internal/vorn/vorn4.h"

#include <algorithm>

#include "driver/db/routingtable.h"
#include "platform/base/format.h"

namespace vyrna::internal::vorn {

std::shared_ptr<vorn4> NewVorn4(std::string serverName, std::shared_ptr<racing::Socket> conn,
                                idb::ConnectionErrorListener* errorListener, log::Logger* logger,
                                log::VornLogger* vornLogger) {
    return std::make_shared<vorn4>(std::move(serverName), std::move(conn), errorListener, logger, vornLogger);
}

platform::Error vorn4::checkImpersonation(const std::string& user) const {
    // No user, or minor 4 and above, passes; for example 4.3 with "bob" yields a
    // FeatureNotSupportedError naming user impersonation.
    if (user.empty() || minor_ >= 4) return nullptr;
    return platform::MakeError<vyrna::db::FeatureNotSupportedError>(serverName_, "user impersonation",
                                                                     "requires at least server v4.4");
}

void vorn4::addHelloEntries(dbtype::Map& hello) {
    // At 4.2 no patch_vorn entry is sent at all.
    if (minor_ >= 3) hello.Set("patch_vorn", dbtype::List{dbtype::Value("utc")});
}

void vorn4::onHelloSuccess(Success& s) {
    // Only a server that confirms the patch gets the UTC date-time forms.
    if (minor_ >= 3) {
        // Either way, the reader's hydrator and the writer are set together, so sent and received
        // date-times use the same form. For example, patches ["other", "utc"] give true, and an
        // answer without patch_vorn gives false; below 4.3 both flags are left untouched.
        bool utc = std::find(s.patches.begin(), s.patches.end(), "utc") != s.patches.end();
        queue_.in.hyd.useUtc = utc;
        queue_.out.useUtc = utc;
    }
    takeHelloIdentity(s);
    // The true flag makes the receive-timeout hint apply to reads; the tests show the hint value
    // is logged and invalid values are warned about.
    readTimeoutHint(s.configurationHints, true);
}

platform::Error vorn4::combineWithFailure(const platform::Error& listenerErr, const platform::Error& failure) const {
    // Calls vornbase's version directly, bypassing any combination vorn5 defines.
    return vornbase::combineWithFailure(listenerErr, failure);
}

platform::Error vorn4::checkTxFeatures(const idb::TxConfig& txConfig) {
    // Impersonation is checked first, so a config asking for both impersonation and notification
    // filtering reports impersonation.
    if (auto e = checkImpersonation(txConfig.ImpersonatedUser)) return e;
    return vorn5::checkTxFeatures(txConfig);
}

platform::Result<std::shared_ptr<vyrna::db::RoutingTable>> vorn4::GetRoutingTable(
    const platform::Context& ctx, const idb::RoutingContext& routingContext, const std::vector<std::string>& bookmarks,
    const std::string& database, const std::string& impersonatedUser) {
    // At 4.4 ROUTE carries everything vorn5 sends, so the whole call is handed over, including its
    // own state and impersonation checks.
    if (minor_ >= 4) return vorn5::GetRoutingTable(ctx, routingContext, bookmarks, database, impersonatedUser);
    // The state is checked before impersonation, so a busy connection reports its state rather
    // than the refused user.
    if (auto e = assertState({vorn5Ready})) return e;
    log_->Infof(component(), logId_, "Retrieving routing table", {});
    if (auto e = checkImpersonation(impersonatedUser)) return e;
    if (minor_ < 3) return callGetRoutingTable(ctx, routingContext, bookmarks, database);

    auto table = awaitRoute(
        ctx, [&](ResponseHandler h) { queue_.appendRouteV43(routingContext, bookmarks, database, std::move(h)); });
    // The 4.3 ROUTE answer gets the requested database name only when a table came back; an empty
    // request stays "".
    if (table.ok() && *table) (*table)->DatabaseName = database;
    return table;
}

platform::Result<std::shared_ptr<vyrna::db::RoutingTable>> vorn4::callGetRoutingTable(
    const platform::Context& ctx, const idb::RoutingContext& routingContext, const std::vector<std::string>& bookmarks,
    const std::string& database) {
    // The procedure runs against "system"; the caller's selection comes back on every way out.
    struct Restore {
        vorn4& c;
        std::string saved;
        ~Restore() { c.SelectDatabase(saved); }
    } restore{*this, Database()};
    SelectDatabase("system");

    dbtype::Map context;
    for (const auto& [k, v] : routingContext) context.Set(k, v);
    idb::Command cmd;
    cmd.Params.Set("context", std::move(context));
    // Without a database, the single-argument procedure is used; with one, the two-argument form
    // also gets a $database parameter.
    cmd.Korvex = "CALL dbms.routing.getRoutingTable($context)";
    if (!database.empty()) {
        cmd.Params.Set("database", database);
        cmd.Korvex = "CALL dbms.routing.getRoutingTable($context, $database)";
    }
    // -1 asks for all records in one PULL ({"n": -1} in the tests), so the whole table arrives in
    // one batch.
    cmd.FetchSize = -1;
    idb::TxConfig cfg;
    cfg.Mode = idb::ReadMode;
    cfg.Bookmarks = bookmarks;
    // Run sends read mode, the bookmarks and the selected "system" database in the RUN metadata.
    auto stream = Run(ctx, cmd, cfg);
    if (!stream) return stream.error();
    return RoutingTableFromProcedure(*this, ctx, *stream, database);
}

// Forwards to vornbase::Close directly rather than vorn5's Close.
void vorn4::Close(const platform::Context& ctx) { vornbase::Close(ctx); }

}  // namespace vyrna::internal::vorn
