// The driver a query invocation opens.
#include "platform/base/format.h"
#include "vyrna-cli/query/execute.h"

namespace vyrnacli::query {

platform::Result<DriverPtr> defaultDriverOpener(const std::string&, const std::string&, const std::string&,
                                                const std::string&, bool) {
    return platform::NewError("no database driver in this build");
}

}  // namespace vyrnacli::query
