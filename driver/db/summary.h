// What the SUCCESS at the end of a result stream says about it: counters, statement type, plan or
// profile, notifications and GQL status objects.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/dbtype/value.h"

namespace vyrna::db {

enum class StatementType : int {
    Unknown = 0,  // not given
    ReadOnly = 1,
    ReadWrite = 2,
    WriteOnly = 3,
    SchemaWrite = 4,
};

struct InputPosition {
    int64_t Offset = 0;
    int64_t Line = 0;
    int64_t Column = 0;
    bool operator==(const InputPosition&) const = default;
};

struct Plan {
    std::string Operator;
    std::optional<dbtype::Map> Arguments;  // absent when the server sent no map
    std::vector<std::string> Identifiers;
    std::vector<Plan> Children;
    bool operator==(const Plan&) const = default;
};

struct ProfiledPlan {
    std::string Operator;
    std::optional<dbtype::Map> Arguments;
    std::vector<std::string> Identifiers;
    int64_t DbHits = 0;
    int64_t Records = 0;
    std::vector<ProfiledPlan> Children;
    int64_t PageCacheMisses = 0;
    int64_t PageCacheHits = 0;
    double PageCacheHitRatio = 0;
    int64_t Time = 0;
    bool operator==(const ProfiledPlan&) const = default;
};

struct Notification {
    std::string Code;
    std::string Title;
    std::string Description;
    std::optional<InputPosition> Position;
    std::string Severity;
    std::string Category;
    bool operator==(const Notification&) const = default;
};

struct GqlStatusObject {
    std::string Code;
    std::string Title;
    std::string Description;
    std::string GqlStatus;
    std::string StatusDescription;
    std::optional<InputPosition> Position;
    std::string Classification;
    std::string Severity;
    dbtype::Map DiagnosticRecord;
    bool IsNotification = false;
    bool operator==(const GqlStatusObject&) const = default;
};

struct StreamSummary {
    bool HadRecord = false;
    bool HadKey = false;
    bool operator==(const StreamSummary&) const = default;
};

// The summary of one result. ServerName, Agent, Major, Minor, TFirst and StreamSummary are filled
// by the connection; the rest comes from the closing SUCCESS.
struct Summary {
    std::string Bookmark;
    StatementType StmntType = StatementType::Unknown;
    std::string ServerName;
    std::string Agent;
    int Major = 0;
    int Minor = 0;
    std::map<std::string, int64_t> Counters;  // every counter but the two flags
    int64_t TFirst = 0;
    int64_t TLast = 0;
    std::optional<db::Plan> Plan;
    std::optional<db::ProfiledPlan> ProfiledPlan;
    std::vector<Notification> Notifications;
    std::vector<GqlStatusObject> GqlStatusObjects;
    std::string Database;
    std::optional<bool> ContainsSystemUpdates;
    std::optional<bool> ContainsUpdates;
    db::StreamSummary StreamSummary;
};

// Readers of already decoded server maps and lists. A value of an unexpected type counts as missing
// (empty text, 0, absent position, element left out); none of them fails.
Plan ParsePlan(const dbtype::Map& m);
ProfiledPlan ParseProfile(const dbtype::Map& m);
// One notification per element that is a map; nullptr (no list) or another kind gives none.
std::vector<Notification> ParseNotifications(const dbtype::Value* list);
Notification ParseNotification(const dbtype::Map& m);
std::vector<GqlStatusObject> ParseGqlStatusObjects(const dbtype::Value* list);
GqlStatusObject ParseGqlStatusObject(const dbtype::Map& m);
// offset, line and column, each an Integer or 0.
InputPosition ParseInputPosition(const dbtype::Map& m);

}  // namespace vyrna::db
