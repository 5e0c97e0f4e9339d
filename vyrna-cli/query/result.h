// The outcome of one statement as the query command uses it: columns, converted rows, change
// counters and a plan or profile tree.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/dbtype/value.h"
#include "platform/json/fwd.h"

namespace vyrnacli::query {

// The change counters of a statement; the structured output leaves a counter out when it is 0.
struct writeStats {
    int64_t NodesCreated = 0;
    int64_t NodesDeleted = 0;
    int64_t RelationshipsCreated = 0;
    int64_t RelationshipsDeleted = 0;
    int64_t PropertiesSet = 0;
    int64_t LabelsAdded = 0;
    int64_t LabelsRemoved = 0;
    int64_t IndexesAdded = 0;
    int64_t IndexesRemoved = 0;
    int64_t ConstraintsAdded = 0;
    int64_t ConstraintsRemoved = 0;
    int64_t SystemUpdates = 0;
    bool operator==(const writeStats&) const = default;
};

// One operator of a plan or profile tree. The profile-only counters stay 0 in a plan.
struct planNode {
    std::string Operator;
    // A JSON object (arguments already scrubbed), or null when there are none.
    std::shared_ptr<const platform::json::Value> Arguments;
    std::vector<std::string> Identifiers;
    std::vector<planNode> Children;
    int64_t Rows = 0;
    int64_t DbHits = 0;
    int64_t Time = 0;
    int64_t PageCacheHits = 0;
    int64_t PageCacheMisses = 0;
};
using planNodePtr = std::shared_ptr<const planNode>;

using Row = std::vector<vyrna::dbtype::Value>;

struct queryResult {
    std::vector<std::string> Columns;
    std::vector<Row> Rows;
    std::optional<writeStats> Stats;  // absent when the statement changed nothing
    planNodePtr Plan;                 // after EXPLAIN
    planNodePtr Profile;              // after PROFILE
};

}  // namespace vyrnacli::query
