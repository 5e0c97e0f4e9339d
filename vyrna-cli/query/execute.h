// Statements over the database driver: one driver per invocation, each list of statements in a
// managed read or write transaction of its own session, values converted to printable forms.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/dbtype/value.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "vyrna-cli/internal/dbconn/dbconn.h"
#include "vyrna-cli/query/result.h"

namespace vyrna {
class Driver;
}
namespace platform::cli {
class Command;
}
namespace common::clicfg {
class Config;
}

namespace vyrnacli::query {

using DriverPtr = std::shared_ptr<vyrna::Driver>;

// A resolved connection and, once opened, its driver. One per invocation.
struct conn : internal::dbconn::Conn {
    DriverPtr driver;

    // Opens the driver once; failures are categorised.
    platform::Error openDriver();
    // Closes the driver when open; failures are ignored.
    void closeDriver(const platform::Context& ctx);
};
using connPtr = std::shared_ptr<conn>;

// The raw outcome of one statement.
struct queryResponse {
    struct data {
        std::vector<std::string> Fields;
        std::vector<Row> Values;
    } Data;
    // The statement type of the summary: 1 read-only, 2 read-write, 3 write-only, 4 schema-write, 0 none.
    int QueryType = 0;
    // The change counters, present only when the summary reports updates.
    std::optional<writeStats> Stats;
    planNodePtr Plan;
    planNodePtr Profile;
};

// Outside effects, replaceable by tests.
platform::Result<DriverPtr> defaultDriverOpener(const std::string& uri, const std::string& username,
                                                const std::string& password, const std::string& userAgent, bool debug);
inline std::function<platform::Result<DriverPtr>(const std::string&, const std::string&, const std::string&,
                                                 const std::string&, bool)>
    driverOpener = defaultDriverOpener;

platform::Result<std::vector<queryResponse>> runStatementsResponseImpl(const platform::Context& ctx, conn* c,
                                                                       const std::vector<std::string>& statements,
                                                                       const vyrna::dbtype::Map* params, bool readOnly);
platform::Result<queryResponse> runStatementResponseImpl(const platform::Context& ctx, conn* c,
                                                         const std::string& statement, const vyrna::dbtype::Map* params,
                                                         bool readOnly);
inline std::function<platform::Result<queryResponse>(const platform::Context&, conn*, const std::string&,
                                                     const vyrna::dbtype::Map*, bool)>
    runStatementResponseFn = runStatementResponseImpl;
inline std::function<platform::Result<std::vector<queryResponse>>(const platform::Context&, conn*,
                                                                  const std::vector<std::string>&,
                                                                  const vyrna::dbtype::Map*, bool)>
    runStatementsResponseFn = runStatementsResponseImpl;

// ResolveConn for `query` (database sources included), as a new conn without driver.
platform::Result<connPtr> resolveConn(platform::cli::Command& cmd, const common::clicfg::Config& cfg);

// params may be null (no parameters). Failures are categorised for the user.
platform::Result<queryResponse> runStatementResponse(const platform::Context& ctx, conn* c,
                                                     const std::string& statement, const vyrna::dbtype::Map* params,
                                                     bool readOnly);
platform::Result<std::vector<queryResponse>> runStatementsResponse(const platform::Context& ctx, conn* c,
                                                                   const std::vector<std::string>& statements,
                                                                   const vyrna::dbtype::Map* params, bool readOnly);
platform::Result<queryResult> runStatementWithMode(const platform::Context& ctx, conn* c, const std::string& statement,
                                                   const vyrna::dbtype::Map* params, bool readOnly);
platform::Result<std::vector<queryResult>> runStatementsWithMode(const platform::Context& ctx, conn* c,
                                                                 const std::vector<std::string>& statements,
                                                                 const vyrna::dbtype::Map* params, bool readOnly);
// Read and write transactions.
platform::Result<queryResult> runStatement(const platform::Context& ctx, conn* c, const std::string& statement,
                                           const vyrna::dbtype::Map* params);
platform::Result<queryResult> runStatementWrite(const platform::Context& ctx, conn* c, const std::string& statement,
                                                const vyrna::dbtype::Map* params);

// A driver value in printable form: temporal values as ISO text, containers and graph entities
// converted inside; everything else unchanged.
vyrna::dbtype::Value coerceDriverValue(const vyrna::dbtype::Value& value);
// A plan argument map (keys and texts at any depth scrubbed of secrets and control characters).
std::shared_ptr<const platform::json::Value> redactPlanArguments(const vyrna::dbtype::Map& arguments);

}  // namespace vyrnacli::query
