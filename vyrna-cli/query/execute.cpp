// The driver-independent half of statement execution: the connection, value conversion, plan
// arguments, and the categorising wrappers around the replaceable transaction runners.
#include "vyrna-cli/query/execute.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/debug/debug.h"
#include "common/output/output.h"
#include "platform/base/format.h"
#include "platform/json/json.h"
#include "vyrna-cli/query/errors.h"
#include "vyrna-cli/query/render.h"

namespace vyrnacli::query {

namespace dbt = vyrna::dbtype;

// ---- the connection

platform::Result<connPtr> resolveConn(platform::cli::Command& cmd, const common::clicfg::Config& cfg) {
    // A failed resolve returns its error unchanged, without categorising.
    auto resolved = internal::dbconn::ResolveConn(cmd, cfg, false);
    if (!resolved) return resolved.error();
    auto c = std::make_shared<conn>();
    // Moves the resolved settings into the Conn base part of the new conn, leaving its own members
    // as constructed.
    static_cast<internal::dbconn::Conn&>(*c) = std::move(*resolved);
    return c;
}

// Opens the driver at most once per conn: later calls return success while a driver is held, so
// callers may call it before each statement.
platform::Error conn::openDriver() {
    if (driver) return {};
    // driverOpener is called rather than a fixed constructor, so the opener can be swapped; its
    // failure is prefixed and categorised like any database error.
    auto d = driverOpener(URI, Username, Password, UserAgent, Debug);
    if (!d) return categorizeVornError(platform::Errorf("query: open driver: %w", d.error()));
    driver = std::move(*d);
    return {};
}

// ---- categorised runners

platform::Result<queryResponse> runStatementResponse(const platform::Context& ctx, conn* c,
                                                     const std::string& statement, const dbt::Map* params,
                                                     bool readOnly) {
    // Calls the replaceable runner and categorises only failures; a success is returned as is.
    auto r = runStatementResponseFn(ctx, c, statement, params, readOnly);
    if (!r) return categorizeVornError(r.error());
    return r;
}

platform::Result<std::vector<queryResponse>> runStatementsResponse(const platform::Context& ctx, conn* c,
                                                                   const std::vector<std::string>& statements,
                                                                   const dbt::Map* params, bool readOnly) {
    // The list runner's failures are categorised the same way, once for all statements.
    auto r = runStatementsResponseFn(ctx, c, statements, params, readOnly);
    if (!r) return categorizeVornError(r.error());
    return r;
}

platform::Result<queryResponse> runStatementResponseImpl(const platform::Context& ctx, conn* c,
                                                         const std::string& statement, const dbt::Map* params,
                                                         bool readOnly) {
    // The single statement runs through the multi-statement runner as a list of one.
    auto r = runStatementsResponseImpl(ctx, c, {statement}, params, readOnly);
    if (!r) return r.error();
    // Anything other than exactly one response, including none, is reported as an error rather
    // than indexed.
    if (r->size() != 1) return platform::NewError("query: unexpected nil response from managed transaction");
    return std::move(r->front());
}

namespace {

// Moves columns, rows, plan and profile out of the response, which is left emptied; Stats is
// copied.
queryResult toResult(queryResponse&& r) {
    queryResult q;
    q.Columns = std::move(r.Data.Fields);
    q.Rows = std::move(r.Data.Values);
    q.Stats = r.Stats;
    q.Plan = std::move(r.Plan);
    q.Profile = std::move(r.Profile);
    return q;
}

}  // namespace

platform::Result<queryResult> runStatementWithMode(const platform::Context& ctx, conn* c, const std::string& statement,
                                                   const dbt::Map* params, bool readOnly) {
    // Failures arrive already categorised from runStatementResponse, so the error passes straight
    // up.
    auto r = runStatementResponse(ctx, c, statement, params, readOnly);
    if (!r) return r.error();
    return toResult(std::move(*r));
}

platform::Result<std::vector<queryResult>> runStatementsWithMode(const platform::Context& ctx, conn* c,
                                                                 const std::vector<std::string>& statements,
                                                                 const dbt::Map* params, bool readOnly) {
    auto r = runStatementsResponse(ctx, c, statements, params, readOnly);
    if (!r) return r.error();
    std::vector<queryResult> out;
    // Gives one result per response, in response order.
    out.reserve(r->size());
    for (auto& resp : *r) out.push_back(toResult(std::move(resp)));
    return out;
}

platform::Result<queryResult> runStatement(const platform::Context& ctx, conn* c, const std::string& statement,
                                           const dbt::Map* params) {
    // Runs in read-only mode; runStatementWrite below differs only in passing false.
    return runStatementWithMode(ctx, c, statement, params, true);
}

platform::Result<queryResult> runStatementWrite(const platform::Context& ctx, conn* c, const std::string& statement,
                                                const dbt::Map* params) {
    return runStatementWithMode(ctx, c, statement, params, false);
}

// ---- printable values

namespace {

// Zero-pads to at least two digits, so 7 gives 07 and 12 stays 12.
std::string two(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

std::string dateText(const dbt::Civil& f) {
    char b[48];
    // Years below zero print a minus sign and the padded absolute year, so -44 gives -0044 before
    // the month and day.
    if (f.year >= 0)
        std::snprintf(b, sizeof b, "%04lld-%02d-%02d", static_cast<long long>(f.year), f.month, f.day);
    else
        std::snprintf(b, sizeof b, "-%04lld-%02d-%02d", static_cast<long long>(-f.year), f.month, f.day);
    return b;
}

std::string clockText(const dbt::Civil& f) {
    std::string s = two(f.hour) + ":" + two(f.minute) + ":" + two(f.second);
    // Fractions print as nine digits with trailing zeros cut: 500000000 nanoseconds gives .5, 1230
    // gives .00000123, and zero adds nothing.
    if (f.nanos != 0) {
        char b[16];
        std::snprintf(b, sizeof b, "%09d", static_cast<int>(f.nanos));
        std::string frac(b);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        s += "." + frac;
    }
    return s;
}

// The offset is in seconds, so -19800 gives -05:30, and leftover seconds below a minute are
// dropped.
std::string offsetText(int32_t offset) {
    if (offset == 0) return "Z";
    const char sign = offset < 0 ? '-' : '+';
    int32_t a = offset < 0 ? -offset : offset;
    return std::string(1, sign) + two(a / 3600) + ":" + two((a / 60) % 60);
}

// Rebuilds the map from its entries in iteration order, with each value converted.
dbt::Map coerceMap(const dbt::Map& m) {
    std::vector<dbt::Map::Entry> entries;
    entries.reserve(m.size());
    for (const auto& e : m) entries.emplace_back(e.first, coerceDriverValue(e.second));
    return dbt::Map::FromEntries(std::move(entries));
}

dbt::Node coerceNode(const dbt::Node& n) {
    // Copies the node whole, then replaces only its properties.
    dbt::Node out = n;
    out.Props = coerceMap(n.Props);
    return out;
}

dbt::Relationship coerceRel(const dbt::Relationship& r) {
    dbt::Relationship out = r;
    out.Props = coerceMap(r.Props);
    return out;
}

// Whether anything inside needs converting; most values need none, and they are then kept as they are.
bool needsCoercion(const dbt::Value& v) {
    using K = dbt::Kind;
    switch (v.kind()) {
        case K::Date:
        case K::Time:
        case K::LocalTime:
        case K::LocalDateTime:
        case K::DateTime:
        case K::Duration: return true;
        case K::List:
            // Lists and maps are searched recursively, and the search stops at the first temporal
            // value found.
            for (const auto& e : *v.Get<dbt::List>())
                if (needsCoercion(e)) return true;
            return false;
        case K::Map:
            for (const auto& e : *v.Get<dbt::Map>())
                if (needsCoercion(e.second)) return true;
            return false;
        case K::Node:
            for (const auto& e : v.Get<dbt::Node>()->Props)
                if (needsCoercion(e.second)) return true;
            return false;
        case K::Relationship:
            for (const auto& e : v.Get<dbt::Relationship>()->Props)
                if (needsCoercion(e.second)) return true;
            return false;
        // A path is checked only through the properties of its nodes and relationships.
        case K::Path: {
            const auto& p = *v.Get<dbt::Path>();
            for (const auto& n : p.Nodes)
                for (const auto& e : n.Props)
                    if (needsCoercion(e.second)) return true;
            for (const auto& r : p.Relationships)
                for (const auto& e : r.Props)
                    if (needsCoercion(e.second)) return true;
            return false;
        }
        default: return false;
    }
}

}  // namespace

dbt::Value coerceDriverValue(const dbt::Value& v) {
    using K = dbt::Kind;
    // Values with nothing temporal inside come back as the same value, without any container being
    // rebuilt.
    if (!needsCoercion(v)) return v;
    switch (v.kind()) {
        // Temporal kinds become text built from their civil fields; a local date-time joins the
        // date and the clock with T.
        case K::Date: return dateText(v.Get<dbt::Date>()->t.Fields());
        case K::LocalTime: return clockText(v.Get<dbt::LocalTime>()->t.Fields());
        case K::Time: {
            // A time of day keeps its offset after the clock, as in 09:30:00+01:00.
            const auto& t = v.Get<dbt::Time>()->t;
            return clockText(t.Fields()) + offsetText(t.offset);
        }
        case K::LocalDateTime: {
            auto f = v.Get<dbt::LocalDateTime>()->t.Fields();
            return dateText(f) + "T" + clockText(f);
        }
        case K::DateTime: {
            const auto& t = *v.Get<dbt::TimeValue>();
            auto f = t.Fields();
            // A zoned date-time adds its offset suffix after the clock, using Z for a zero offset.
            return dateText(f) + "T" + clockText(f) + offsetText(t.offset);
        }
        case K::Duration: return v.Get<dbt::Duration>()->String();
        // Containers are rebuilt with every element converted, so temporals nested in lists, maps,
        // nodes, relationships and paths also become text.
        case K::List: {
            const auto& l = *v.Get<dbt::List>();
            dbt::List out;
            out.reserve(l.size());
            for (const auto& e : l) out.push_back(coerceDriverValue(e));
            return out;
        }
        case K::Map: return coerceMap(*v.Get<dbt::Map>());
        case K::Node: return coerceNode(*v.Get<dbt::Node>());
        case K::Relationship: return coerceRel(*v.Get<dbt::Relationship>());
        case K::Path: {
            const auto& p = *v.Get<dbt::Path>();
            // The rebuilt path holds only the converted nodes and relationships.
            dbt::Path out;
            for (const auto& n : p.Nodes) out.Nodes.push_back(coerceNode(n));
            for (const auto& r : p.Relationships) out.Relationships.push_back(coerceRel(r));
            return out;
        }
        default: return v;
    }
}

// ---- plans

namespace {

// Converts a driver value to a generic JSON value by writing it as JSON text and parsing that text
// back; text that fails to parse gives an empty JSON value.
platform::json::Value toGeneric(const dbt::Value& v) {
    std::string text;
    platform::json::Writer w(text);
    writeValue(w, coerceDriverValue(v));
    auto parsed = platform::json::Parse(text);
    return parsed ? std::move(*parsed) : platform::json::Value();
}

}  // namespace

std::shared_ptr<const platform::json::Value> redactPlanArguments(const dbt::Map& arguments) {
    // No arguments means no plan arguments at all: a null pointer, not an empty object.
    if (arguments.empty()) return nullptr;
    platform::json::Value generic = toGeneric(dbt::Value(arguments));
    // Every string in the tree is passed through the debug scrubber before the result is shared as
    // const.
    return std::make_shared<const platform::json::Value>(common::output::WalkStrings(
        generic, [](std::string s) { return common::debug::Scrub(s); }));
}

}  // namespace vyrnacli::query
