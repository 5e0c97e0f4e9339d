// Opens connections for the pool: dials TCP (with keep-alive) or a local socket, wraps it in TLS
// unless encryption is off, and hands it to the protocol handshake.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "driver/config/config.h"
#include "driver/internal/connector/tls.h"
#include "driver/internal/db/connection.h"
#include "driver/internal/racing/racing.h"
#include "driver/log/logger.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace vyrna::internal::connector {

// Gives an open socket to the address.
using SocketSupplier = std::function<platform::Result<std::shared_ptr<racing::Socket>>(const platform::Context& ctx,
                                                                                        const std::string& address)>;

class Connector {
public:
    // Set from the URI scheme: vorn/vyrna skip encryption, the +ssc schemes skip verification,
    // vorn+unix skips encryption and uses the network "unix" with the socket path as address.
    bool SkipEncryption = false;
    bool SkipVerify = false;
    std::shared_ptr<log::Logger> Log;
    std::string LogId;
    std::optional<idb::RoutingContext> RoutingContext;
    std::string Network = "tcp";
    config::Config Config;
    // The connection-level notification filters of the configuration.
    idb::NotificationConfig Notifications;
    // Replaces the dialling (tests); unset means createConnection.
    SocketSupplier SupplyConnection;

    // An open, negotiated and authenticated connection to host:port (or a socket path). The
    // context bounds the dial and both handshakes. A connection is never returned with an error,
    // and on an error the socket is closed.
    platform::Result<std::shared_ptr<idb::Connection>> Connect(const platform::Context& ctx, const std::string& address,
                                                              const idb::ReAuthToken& auth,
                                                              idb::ConnectionErrorListener* errorListener,
                                                              log::VornLogger* vornLogger) const;

    // The default socket supplier: dials Network under the context and the connect time-out.
    platform::Result<std::shared_ptr<racing::Socket>> createConnection(const platform::Context& ctx,
                                                                       const std::string& address) const;

    // The TLS settings of one connection to serverName.
    TlsClientSettings tlsConfig(const std::string& serverName) const;
};

// "host:port" (IPv6 hosts in brackets) into host and port.
platform::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address);

}  // namespace vyrna::internal::connector
