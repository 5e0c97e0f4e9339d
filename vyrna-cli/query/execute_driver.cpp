// The half of statement execution that talks to the driver.
#include "platform/base/format.h"
#include "vyrna-cli/query/execute.h"

namespace vyrnacli::query {

void conn::closeDriver(const platform::Context&) { driver.reset(); }

platform::Result<std::vector<queryResponse>> runStatementsResponseImpl(const platform::Context&, conn* c,
                                                                       const std::vector<std::string>&,
                                                                       const vyrna::dbtype::Map*, bool) {
    if (!c) return platform::NewError("query: nil connection");
    if (!c->driver) return platform::NewError("query: connection driver not opened (call openDriver first)");
    return platform::NewError("query: no database driver in this build");
}

}  // namespace vyrnacli::query
