// The half of statement execution that talks to the driver.
#include "vyrna-cli/query/execute.h"

#include "platform/base/format.h"

namespace vyrnacli::query {

platform::Result<DriverPtr> defaultDriverOpener(const std::string&, const std::string&, const std::string&,
                                                const std::string&, bool) {
    return platform::NewError("no database driver in this build");
}

void conn::closeDriver(const platform::Context&) { driver.reset(); }

platform::Result<std::vector<queryResponse>> runStatementsResponseImpl(const platform::Context&, conn* c,
                                                                       const std::vector<std::string>&,
                                                                       const vyrna::dbtype::Map*, bool) {
    if (!c) return platform::NewError("query: nil connection");
    if (!c->driver) return platform::NewError("query: connection driver not opened (call openDriver first)");
    return platform::NewError("query: no database driver in this build");
}

}  // namespace vyrnacli::query
