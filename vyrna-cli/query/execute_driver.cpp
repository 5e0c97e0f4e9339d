// The half of statement execution that talks to the driver.
#include <any>

#include "driver/driver.h"
#include "driver/result.h"
#include "driver/session.h"
#include "platform/base/format.h"
#include "vyrna-cli/query/execute.h"

namespace vyrnacli::query {

namespace dbt = vyrna::dbtype;

// Returns early when no driver is held, so calling this twice or before a driver exists does
// nothing. Any error from Close is discarded, and the pointer is reset so later calls also do
// nothing.
void conn::closeDriver(const platform::Context& ctx) {
    if (!driver) return;
    (void)driver->Close(ctx);
    driver.reset();
}

namespace {

// The change counters, when the summary reports a data change.
std::optional<writeStats> statsFromCounters(const vyrna::Counters& c) {
    // Returns no stats whenever the summary reports no data change, even if some counters are
    // non-zero. For example, a statement whose only counter is a system update gives an empty
    // optional.
    if (!c.ContainsUpdates()) return std::nullopt;
    // Copies each counter across one for one, so every field keeps the driver's value, zero
    // included.
    writeStats s;
    s.NodesCreated = c.NodesCreated();
    s.NodesDeleted = c.NodesDeleted();
    s.RelationshipsCreated = c.RelationshipsCreated();
    s.RelationshipsDeleted = c.RelationshipsDeleted();
    s.PropertiesSet = c.PropertiesSet();
    s.LabelsAdded = c.LabelsAdded();
    s.LabelsRemoved = c.LabelsRemoved();
    s.IndexesAdded = c.IndexesAdded();
    s.IndexesRemoved = c.IndexesRemoved();
    s.ConstraintsAdded = c.ConstraintsAdded();
    s.ConstraintsRemoved = c.ConstraintsRemoved();
    s.SystemUpdates = c.SystemUpdates();
    return s;
}

// Works for both plain and profiled plans and recurses into each child in order. The output tree
// therefore has the same shape as the driver's plan.
template <class P>
planNode planNodeFrom(const P& p) {
    planNode n;
    n.Operator = p.Operator();
    // Arguments are passed through redactPlanArguments, so secrets and control characters never
    // reach the printed plan.
    n.Arguments = redactPlanArguments(p.Arguments());
    n.Identifiers = p.Identifiers();
    for (const auto& c : p.Children()) n.Children.push_back(planNodeFrom(c));
    // Only a profiled plan carries these runtime figures; for a plain plan they keep their
    // defaults.
    if constexpr (std::is_same_v<P, vyrna::ProfiledPlan>) {
        n.Rows = p.Records();
        n.DbHits = p.DbHits();
        n.Time = p.Time();
        n.PageCacheHits = p.PageCacheHits();
        n.PageCacheMisses = p.PageCacheMisses();
    }
    return n;
}

// A profile is preferred over a plan, so at most one of Plan and Profile is set. Neither is set
// when the summary has no plan.
void planFromSummary(const vyrna::ResultSummary& s, queryResponse& r) {
    if (auto profile = s.Profile()) {
        r.Profile = std::make_shared<const planNode>(planNodeFrom(*profile));
    } else if (auto plan = s.Plan()) {
        r.Plan = std::make_shared<const planNode>(planNodeFrom(*plan));
    }
}

// Runs the statement, collects every record, then consumes the summary. Any failure in these three
// steps is returned unchanged, and the caller adds the prefix. A null params pointer is sent as an
// empty map.
platform::Result<queryResponse> runOne(const platform::Context& ctx, vyrna::ManagedTransaction& tx,
                                       const std::string& statement, const dbt::Map* params) {
    auto result = tx.Run(ctx, statement, params ? *params : dbt::Map{});
    if (!result) return result.error();
    auto records = (*result)->Collect(ctx);
    if (!records) return records.error();
    auto summary = (*result)->Consume(ctx);
    if (!summary) return summary.error();
    queryResponse r;
    // Column names come from the first record. With no rows they fall back to the result's keys,
    // and if those fail too, Fields stays empty.
    if (!records->empty()) {
        r.Data.Fields = records->front().keys();
    } else if (auto keys = (*result)->Keys()) {
        r.Data.Fields = std::move(*keys);
    }
    r.Data.Values.reserve(records->size());
    for (const auto& rec : *records) {
        Row row;
        row.reserve(rec.Values.size());
        // Every value is converted to its printable form before it is stored.
        for (const auto& v : rec.Values) row.push_back(coerceDriverValue(v));
        r.Data.Values.push_back(std::move(row));
    }
    // Stored as a plain int, using the mapping documented on queryResponse::QueryType.
    r.QueryType = static_cast<int>(summary->QueryType());
    r.Stats = statsFromCounters(summary->Counters());
    planFromSummary(*summary, r);
    return r;
}

}  // namespace

// Opens one session on the connection's database and runs all statements inside a single managed
// transaction. The Closer closes that session on every return path, failures included.
platform::Result<std::vector<queryResponse>> runStatementsResponseImpl(const platform::Context& ctx, conn* c,
                                                                       const std::vector<std::string>& statements,
                                                                       const dbt::Map* params, bool readOnly) {
    if (!c) return platform::NewError("query: nil connection");
    if (!c->driver) return platform::NewError("query: connection driver not opened (call openDriver first)");
    vyrna::SessionConfig sc;
    sc.DatabaseName = c->Database;
    vyrna::SessionPtr session = c->driver->NewSession(ctx, sc);
    struct Closer {
        vyrna::SessionPtr s;
        const platform::Context& ctx;
        ~Closer() {
            if (s) (void)s->Close(ctx);
        }
    } closer{session, ctx};

    // Each attempt starts afresh: a retried work function builds its responses again.
    vyrna::ManagedTransactionWork work = [&](vyrna::ManagedTransaction& tx) -> platform::Result<std::any> {
        // The first failing statement ends the loop, and its error fails the whole unit of work.
        std::vector<queryResponse> out;
        out.reserve(statements.size());
        for (const auto& st : statements) {
            auto r = runOne(ctx, tx, st, params);
            if (!r) return r.error();
            out.push_back(std::move(*r));
        }
        return std::any(std::move(out));
    };
    // readOnly chooses the read or write transaction. Either way, every statement shares the same
    // transaction.
    auto value = readOnly ? session->ExecuteRead(ctx, work) : session->ExecuteWrite(ctx, work);
    // Prefixes the error with "query: " while wrapping the original as its cause.
    if (!value) return platform::Errorf("query: %w", value.error());
    // The pointer form of any_cast yields null instead of throwing when the value holds another
    // type or nothing at all.
    auto* list = std::any_cast<std::vector<queryResponse>>(&*value);
    if (!list) return platform::NewError("query: unexpected nil response from managed transaction");
    return std::move(*list);
}

}  // namespace vyrnacli::query
