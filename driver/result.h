// A cursor over the records of one statement, and the summary it ends with.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/db/record.h"
#include "driver/dbtype/value.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace vyrna::db {
struct Summary;
struct Plan;
struct ProfiledPlan;
}  // namespace vyrna::db

namespace vyrna {

// The kind of a statement as the server reported it; 0 when it reported none.
enum class StatementType : int { Unknown = 0, ReadOnly = 1, ReadWrite = 2, WriteOnly = 3, SchemaWrite = 4 };
// "r", "rw", "w", "s", or the empty text for any other value.
std::string String(StatementType t);

// The update counters of a summary; 0 for a counter the server did not send.
class Counters {
public:
    explicit Counters(std::shared_ptr<const db::Summary> sum) : sum_(std::move(sum)) {}
    int64_t ConstraintsAdded() const;
    int64_t ConstraintsRemoved() const;
    bool ContainsSystemUpdates() const;
    // The server's flag when it sent one, else whether a data counter is above 0.
    bool ContainsUpdates() const;
    int64_t IndexesAdded() const;
    int64_t IndexesRemoved() const;
    int64_t LabelsAdded() const;
    int64_t LabelsRemoved() const;
    int64_t NodesCreated() const;
    int64_t NodesDeleted() const;
    int64_t PropertiesSet() const;
    int64_t RelationshipsCreated() const;
    int64_t RelationshipsDeleted() const;
    int64_t SystemUpdates() const;

private:
    int64_t get(const char* key) const;
    std::shared_ptr<const db::Summary> sum_;
};

// One node of a query plan; shares the summary it came from.
class Plan {
public:
    explicit Plan(std::shared_ptr<const db::Plan> node) : node_(std::move(node)) {}
    const dbtype::Map& Arguments() const;
    std::vector<Plan> Children() const;
    const std::vector<std::string>& Identifiers() const;
    const std::string& Operator() const;

private:
    std::shared_ptr<const db::Plan> node_;
};

// One node of a profiled plan.
class ProfiledPlan {
public:
    explicit ProfiledPlan(std::shared_ptr<const db::ProfiledPlan> node) : node_(std::move(node)) {}
    const dbtype::Map& Arguments() const;
    std::vector<ProfiledPlan> Children() const;
    int64_t DbHits() const;
    const std::vector<std::string>& Identifiers() const;
    const std::string& Operator() const;
    double PageCacheHitRatio() const;
    int64_t PageCacheHits() const;
    int64_t PageCacheMisses() const;
    int64_t Records() const;
    int64_t Time() const;

private:
    std::shared_ptr<const db::ProfiledPlan> node_;
};

// What the server said at the end of a statement's stream.
class ResultSummary {
public:
    ResultSummary(std::shared_ptr<const db::Summary> sum, std::string korvex, dbtype::Map params)
        : sum_(std::move(sum)), korvex_(std::move(korvex)), params_(std::move(params)) {}

    vyrna::Counters Counters() const { return vyrna::Counters(sum_); }
    // The database the statement ran on, when the server named it.
    const std::string& Database() const;
    // Absent unless the statement was explained.
    std::optional<vyrna::Plan> Plan() const;
    // Absent unless the statement was profiled.
    std::optional<vyrna::ProfiledPlan> Profile() const;
    const std::string& Query() const { return korvex_; }
    const dbtype::Map& Parameters() const { return params_; }
    StatementType QueryType() const;
    StatementType GetStatementType() const { return QueryType(); }
    // The address of the server that ran the statement.
    const std::string& Server() const;
    // The decoded summary itself.
    const db::Summary& Raw() const { return *sum_; }

private:
    std::shared_ptr<const db::Summary> sum_;
    std::string korvex_;
    dbtype::Map params_;
};

// A cursor over one statement's records, on the connection that ran it. Used by one caller at a time.
class Result {
public:
    virtual ~Result() = default;
    // All remaining records, in stream order; an empty list once the stream has ended.
    virtual platform::Result<std::vector<db::Record>> Collect(const platform::Context& ctx) = 0;
    // Discards the records not read and gives the summary (again, when asked again).
    virtual platform::Result<ResultSummary> Consume(const platform::Context& ctx) = 0;
    // The cursor's failure, or none.
    virtual platform::Error Err() const = 0;
    // Whether records may still come.
    virtual bool IsOpen() const = 0;
    // The column names.
    virtual platform::Result<std::vector<std::string>> Keys() = 0;
    // Moves to the next record; false at the end of the stream or on a failure (see Err).
    virtual bool Next(const platform::Context& ctx) = 0;
    // The current record, or null.
    virtual const db::Record* Record() const = 0;
};

using ResultPtr = std::shared_ptr<Result>;

}  // namespace vyrna
