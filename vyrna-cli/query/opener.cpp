// The driver a query invocation opens: basic authentication and the command's driver settings.
#include <chrono>

#include "driver/auth/auth.h"
#include "driver/driver.h"
#include "vyrna-cli/internal/dbconn/stderrlogger.h"
#include "vyrna-cli/query/execute.h"

namespace vyrnacli::query {

// Opens the driver with basic authentication. The user agent is set only when it is non-empty, and
// a stderr logger is added only in debug mode. Both connection acquisition and transaction retries
// are bounded to 10 seconds.
platform::Result<DriverPtr> defaultDriverOpener(const std::string& uri, const std::string& username,
                                                const std::string& password, const std::string& userAgent,
                                                bool debug) {
    return vyrna::NewDriver(uri, vyrna::BasicAuth(username, password),
                            {[&](vyrna::config::Config& c) {
                                if (!userAgent.empty()) c.UserAgent = userAgent;
                                if (debug) c.Log = internal::dbconn::NewStderrLogger(4);
                                c.ConnectionAcquisitionTimeout = std::chrono::seconds(10);
                                // This limits how long ExecuteRead and ExecuteWrite keep retrying
                                // the work function.
                                c.MaxTransactionRetryTime = std::chrono::seconds(10);
                            }});
}

}  // namespace vyrnacli::query
