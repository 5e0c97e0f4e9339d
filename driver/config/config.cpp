/*
 * Creates the default configuration and checks a caller-changed one in place. Validation returns a
 * UsageError at the first rule broken and otherwise rewrites out-of-range values into sentinels,
 * so callers take DefaultConfig, change it, then validate.
 */
#include "driver/config/config.h"

#include <cstdint>

#include "driver/internal/errorutil/errors.h"

namespace vyrna::config {

const char* const kDefaultUserAgent = "vyrna-driver/6.0.0";

Config DefaultConfig() {
    Config c;
    c.UserAgent = kDefaultUserAgent;
    return c;
}

namespace {
platform::Error Refuse(std::string msg) { return platform::MakeError<internal::errorutil::UsageError>(std::move(msg)); }
}  // namespace

platform::Error ValidateAndNormaliseConfig(Config& c) {
    // Checked before the pool size, so a config wrong in both places reports this message.
    if (c.MaxTransactionRetryTime < Duration::zero()) return Refuse("Maximum transaction retry time cannot be smaller than 0");
    if (c.MaxConnectionPoolSize == 0) return Refuse("Maximum connection pool cannot be 0");
    // A negative size means no limit: -1 becomes 2147483647.
    if (c.MaxConnectionPoolSize < 0) c.MaxConnectionPoolSize = INT32_MAX;
    if (c.MaxConnectionLifetime <= Duration::zero()) c.MaxConnectionLifetime = kMaxDuration;
    // Any negative wait, e.g. -5s, becomes -1ns, the wait-without-limit marker; 0 stays and means
    // never wait.
    if (c.ConnectionAcquisitionTimeout < Duration::zero()) c.ConnectionAcquisitionTimeout = Duration(-1);
    if (c.ConnectionLivenessCheckTimeout < Duration::zero())
        return Refuse("Connection liveness check timeout cannot be smaller than 0");
    if (c.SocketConnectTimeout < Duration::zero()) c.SocketConnectTimeout = Duration::zero();
    if (!c.NotificationsDisabledCategories.categories.empty() &&
        !c.NotificationsDisabledClassifications.classifications.empty())
        return Refuse("Notifications cannot be disabled for both categories and classifications at the same time.");
    return nullptr;
}

}  // namespace vyrna::config
