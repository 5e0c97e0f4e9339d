// Where the servers of a database cluster are and what each may do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/db/record.h"

namespace vyrna::db {

struct RoutingTable {
    int64_t TimeToLive = 0;  // seconds the table may be used
    std::string DatabaseName;
    // Server addresses (host and port) as the server gives them.
    std::vector<std::string> Routers;
    std::vector<std::string> Readers;
    std::vector<std::string> Writers;
    bool operator==(const RoutingTable&) const = default;
};

// The table from the one record the routing procedure returns: [ttl Integer, [{role, addresses}...]].
// Any other shape gives nothing (the caller then fails with "unable to parse routing table").
// DatabaseName is left for the caller.
std::optional<RoutingTable> ParseRoutingTableRecord(const Record& rec);

}  // namespace vyrna::db
