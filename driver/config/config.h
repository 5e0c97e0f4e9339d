// The driver's configuration: built-in defaults changed by the caller's configurers, then validated.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/auth/certificate.h"
#include "driver/log/logger.h"
#include "driver/notifications/notifications.h"
#include "platform/base/error.h"

namespace vyrna::config {

// Durations are signed 64-bit counts of nanoseconds throughout the driver.
using Duration = std::chrono::nanoseconds;
inline constexpr Duration kMaxDuration = Duration::max();
// A transaction time-out that was not set.
inline constexpr Duration kTimeoutNotSet = Duration::min();

// Base TLS settings of the encrypted schemes.
struct TlsSettings {
    // Lowest protocol version as OpenSSL numbers it (TLS1_2_VERSION, ...); 0 means unset.
    int MinVersion = 0;
    // Trusted roots as PEM text; empty means the operating system's store.
    std::string RootCAsPem;
};

class ServerAddress {
public:
    virtual ~ServerAddress() = default;
    virtual std::string Hostname() const = 0;
    virtual std::string Port() const = 0;
};

// Turns the address of the URI into the initial routers.
using ServerAddressResolver =
    std::function<std::vector<std::shared_ptr<const ServerAddress>>(const ServerAddress& address)>;

struct Config {
    std::shared_ptr<const TlsSettings> TlsConfig;
    std::shared_ptr<auth::ClientCertificateProvider> ClientCertificateProvider;
    // Absent means the discarding logger.
    std::shared_ptr<log::Logger> Log;
    ServerAddressResolver AddressResolver;
    Duration MaxTransactionRetryTime = std::chrono::seconds(30);
    int MaxConnectionPoolSize = 100;
    Duration MaxConnectionLifetime = std::chrono::hours(1);
    // 0: never wait for a busy pool; -1: wait without limit.
    Duration ConnectionAcquisitionTimeout = std::chrono::seconds(60);
    Duration ConnectionLivenessCheckTimeout = kMaxDuration;
    Duration SocketConnectTimeout = std::chrono::seconds(5);
    bool SocketKeepalive = true;
    std::string UserAgent;
    int FetchSize = 0;
    notifications::NotificationMinimumSeverityLevel NotificationsMinSeverity;
    notifications::NotificationDisabledCategories NotificationsDisabledCategories;
    // May not be non-empty together with the categories.
    notifications::NotificationDisabledClassifications NotificationsDisabledClassifications;
    bool TelemetryDisabled = false;
    int ReadBufferSize = 8192;
};

// "vyrna-go/6.0.0"-style identification: product name, "/", driver version.
extern const char* const kDefaultUserAgent;

Config DefaultConfig();
// Normalises in place and refuses what cannot work (a UsageError).
platform::Error ValidateAndNormaliseConfig(Config& config);

}  // namespace vyrna::config
