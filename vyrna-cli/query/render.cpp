/*
 * Turns query results into what the command prints. truncateResult cuts a raw result to size,
 * first long lists inside cells and then rows, and writes warnings to the error stream. The
 * resulting renderResult serves both as structured output, through WriteJSON and writeValue, and
 * as a table, through AsArray and formatCell. renderResults hands the records to the shared output
 * code and, in table format only, appends change-counter lines and plan trees. Lists and maps are
 * walked recursively by both the JSON writer and the truncation, while plan trees are printed with
 * an explicit stack.
 */
#include "vyrna-cli/query/render.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <ostream>

#include "common/clicfg/clicfg.h"
#include "platform/base/format.h"
#include "platform/cli/command.h"
#include "platform/json/json.h"

namespace vyrnacli::query {

namespace dbt = vyrna::dbtype;
using platform::json::Writer;

// ---- JSON form of values

namespace {

// Vectors become an object with one "Elems" array. Float32 elements go through Float32, doubles
// through Float, and every integer width is widened to int64.
template <class T>
void writeVector(Writer& w, const dbt::Vector<T>& v) {
    w.BeginObject();
    w.Key("Elems");
    w.BeginArray();
    for (const T& e : v.Elems) {
        if constexpr (std::is_same_v<T, float>)
            w.Float32(e);
        else if constexpr (std::is_same_v<T, double>)
            w.Float(e);
        else
            w.Int(static_cast<int64_t>(e));
    }
    w.EndArray();
    w.EndObject();
}

void writeMap(Writer& w, const dbt::Map& m) {
    w.BeginObject();
    for (const auto& e : m) {  // already in byte order of the keys
        w.Key(e.first);
        writeValue(w, e.second);
    }
    w.EndObject();
}

void writeNode(Writer& w, const dbt::Node& n) {
    w.BeginObject();
    w.Field("Id", n.Id);
    w.Field("ElementId", n.ElementId);
    w.Key("Labels");
    w.BeginArray();
    for (const auto& l : n.Labels) w.String(l);
    w.EndArray();
    w.Key("Props");
    writeMap(w, n.Props);
    w.EndObject();
}

void writeRel(Writer& w, const dbt::Relationship& r) {
    w.BeginObject();
    w.Field("Id", r.Id);
    w.Field("ElementId", r.ElementId);
    w.Field("StartId", r.StartId);
    w.Field("StartElementId", r.StartElementId);
    w.Field("EndId", r.EndId);
    w.Field("EndElementId", r.EndElementId);
    w.Field("Type", r.Type);
    w.Key("Props");
    writeMap(w, r.Props);
    w.EndObject();
}

}  // namespace

void writeValue(Writer& w, const dbt::Value& value) {
    using K = dbt::Kind;
    switch (value.kind()) {
        case K::Null: return w.Null();
        case K::Bool: return w.Bool(*value.Get<bool>());
        case K::Int: return w.Int(*value.Get<int64_t>());
        case K::Uint: return w.Uint(*value.Get<uint64_t>());
        case K::Float: return w.Float(*value.Get<double>());
        case K::String: return w.String(*value.Get<std::string>());
        // Bytes become a base64 string, so {1,2,3} prints as "AQID".
        case K::Bytes: return w.String(platform::json::Base64(*value.Get<dbt::Bytes>()));
        case K::List: {
            w.BeginArray();
            for (const auto& e : *value.Get<dbt::List>()) writeValue(w, e);
            return w.EndArray();
        }
        case K::Map: return writeMap(w, *value.Get<dbt::Map>());
        case K::Node: return writeNode(w, *value.Get<dbt::Node>());
        case K::Relationship: return writeRel(w, *value.Get<dbt::Relationship>());
        // A path is written as its node list and its relationship list side by side, each element
        // in full.
        case K::Path: {
            const auto& p = *value.Get<dbt::Path>();
            w.BeginObject();
            w.Key("Nodes");
            w.BeginArray();
            for (const auto& n : p.Nodes) writeNode(w, n);
            w.EndArray();
            w.Key("Relationships");
            w.BeginArray();
            for (const auto& r : p.Relationships) writeRel(w, r);
            w.EndArray();
            return w.EndObject();
        }
        case K::Point2D: {
            const auto& p = *value.Get<dbt::Point2D>();
            w.BeginObject();
            w.Field("X", p.X);
            w.Field("Y", p.Y);
            // The reference id is widened to int64 for the writer.
            w.Field("SpatialRefId", static_cast<int64_t>(p.SpatialRefId));
            return w.EndObject();
        }
        case K::Point3D: {
            const auto& p = *value.Get<dbt::Point3D>();
            w.BeginObject();
            w.Field("X", p.X);
            w.Field("Y", p.Y);
            w.Field("Z", p.Z);
            w.Field("SpatialRefId", static_cast<int64_t>(p.SpatialRefId));
            return w.EndObject();
        }
        // Temporal values reach the output as text already; these are for values built elsewhere.
        case K::Date: return w.String(value.Get<dbt::Date>()->String());
        case K::Time: return w.String(value.Get<dbt::Time>()->String());
        case K::LocalTime: return w.String(value.Get<dbt::LocalTime>()->String());
        case K::LocalDateTime: return w.String(value.Get<dbt::LocalDateTime>()->String());
        case K::DateTime: return w.String(value.Get<dbt::TimeValue>()->String());
        case K::Duration: return w.String(value.Get<dbt::Duration>()->String());
        case K::VectorFloat64: return writeVector(w, *value.Get<dbt::VectorFloat64>());
        case K::VectorFloat32: return writeVector(w, *value.Get<dbt::VectorFloat32>());
        case K::VectorInt8: return writeVector(w, *value.Get<dbt::VectorInt8>());
        case K::VectorInt16: return writeVector(w, *value.Get<dbt::VectorInt16>());
        case K::VectorInt32: return writeVector(w, *value.Get<dbt::VectorInt32>());
        case K::VectorInt64: return writeVector(w, *value.Get<dbt::VectorInt64>());
        case K::InvalidValue: return w.String(value.Get<dbt::InvalidValue>()->String());
        case K::UnsupportedType: return w.String(value.Get<dbt::UnsupportedType>()->String());
    }
    // Every listed kind returns above, so this null is written only for a kind value outside the
    // enumeration.
    w.Null();
}

// ---- renderResult

namespace {

// The positions of the columns in ascending byte order of their names; of two equal names the
// later column stands (as it would in a map filled in column order).
std::vector<size_t> keyOrder(const std::vector<std::string>& columns) {
    // Example: columns z, a, z give positions 0, 1, 2, which sort stably by name to 1, 0, 2. The
    // first z is skipped because the next entry has the same name, leaving 1, 2.
    std::vector<size_t> idx(columns.size());
    std::iota(idx.begin(), idx.end(), 0);
    // Stable sorting keeps equal names in column order, which is what lets the last of them win
    // below.
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return columns[a] < columns[b]; });
    std::vector<size_t> out;
    out.reserve(idx.size());
    for (size_t i = 0; i < idx.size(); ++i) {
        if (i + 1 < idx.size() && columns[idx[i + 1]] == columns[idx[i]]) continue;
        out.push_back(idx[i]);
    }
    return out;
}

void writeStatsJSON(Writer& w, const writeStats& s) {
    // Counters are listed in a fixed order and zero ones are left out, so an all-zero record
    // writes {}.
    const std::pair<const char*, int64_t> fields[] = {
        {"nodes_created", s.NodesCreated},
        {"nodes_deleted", s.NodesDeleted},
        {"relationships_created", s.RelationshipsCreated},
        {"relationships_deleted", s.RelationshipsDeleted},
        {"properties_set", s.PropertiesSet},
        {"labels_added", s.LabelsAdded},
        {"labels_removed", s.LabelsRemoved},
        {"indexes_added", s.IndexesAdded},
        {"indexes_removed", s.IndexesRemoved},
        {"constraints_added", s.ConstraintsAdded},
        {"constraints_removed", s.ConstraintsRemoved},
        {"system_updates", s.SystemUpdates},
    };
    w.BeginObject();
    for (const auto& [k, v] : fields)
        if (v != 0) w.Field(k, v);
    w.EndObject();
}

void writePlanJSON(Writer& w, const planNode& n) {
    w.BeginObject();
    w.Field("operator", n.Operator);
    // Arguments appear only when they are a non-empty JSON object; null or other kinds are
    // dropped.
    if (n.Arguments && n.Arguments->is_object() && !n.Arguments->empty()) {
        w.Key("arguments");
        w.Write(*n.Arguments);
    }
    if (!n.Identifiers.empty()) {
        w.Key("identifiers");
        w.BeginArray();
        for (const auto& id : n.Identifiers) w.String(id);
        w.EndArray();
    }
    if (!n.Children.empty()) {
        w.Key("children");
        w.BeginArray();
        // Children are written recursively, in their stored order.
        for (const auto& c : n.Children) writePlanJSON(w, c);
        w.EndArray();
    }
    // Zero counters are omitted, which is why a plan without profiling shows none of them.
    const std::pair<const char*, int64_t> counters[] = {{"rows", n.Rows},
                                                        {"db_hits", n.DbHits},
                                                        {"time", n.Time},
                                                        {"page_cache_hits", n.PageCacheHits},
                                                        {"page_cache_misses", n.PageCacheMisses}};
    for (const auto& [k, v] : counters)
        if (v != 0) w.Field(k, v);
    w.EndObject();
}

}  // namespace

// Each row becomes an object of cell texts from formatCell. With a repeated column name the later
// column overwrites the earlier one, and a cell beyond the row's end counts as null.
platform::json::Value renderResult::AsArray() const {
    platform::json::Value out = platform::json::Value::array();
    for (const auto& row : rows) {
        platform::json::Value m = platform::json::Value::object();
        for (size_t i = 0; i < columns.size(); ++i)
            m[columns[i]] = formatCell(i < row.size() ? row[i] : dbt::Value());
        out.push_back(std::move(m));
    }
    return out;
}

void renderResult::WriteJSON(Writer& w) const {
    w.BeginObject();
    w.Key("columns");
    w.BeginArray();
    for (const auto& c : columns) w.String(c);
    w.EndArray();
    w.Key("rows");
    w.BeginArray();
    // Row keys follow keyOrder rather than column order, so the columns array may list duplicates
    // that the row objects do not.
    const auto order = keyOrder(columns);
    // A shared null to pass by reference for cells a short row lacks.
    static const dbt::Value null;
    for (const auto& row : rows) {
        w.BeginObject();
        for (size_t i : order) {
            w.Key(columns[i]);
            writeValue(w, i < row.size() ? row[i] : null);
        }
        w.EndObject();
    }
    w.EndArray();
    w.Field("truncated", truncated);
    w.Field("arrays_truncated", arraysTruncated);
    if (stats) {
        w.Key("stats");
        writeStatsJSON(w, *stats);
    }
    if (plan) {
        w.Key("plan");
        writePlanJSON(w, *plan);
    }
    if (profile) {
        w.Key("profile");
        writePlanJSON(w, *profile);
    }
    if (!errMsg.empty()) w.Field("error", errMsg);
    w.EndObject();
}

// Only the message is set; columns and rows stay empty and the flags keep their defaults.
renderResult errorResult(std::string message) {
    renderResult r;
    r.errMsg = std::move(message);
    return r;
}

// ---- truncation

namespace {

// The limited value when something inside it was replaced, else nothing (the value stands as is).
std::optional<dbt::Value> limit(const dbt::Value& v, int64_t max, int64_t& count) {
    // A map is rebuilt only from the first entry that changes. Entries before it are copied by
    // walking until that key, and later ones are copied or replaced as they come.
    if (const auto* m = v.Get<dbt::Map>()) {
        std::vector<dbt::Map::Entry> entries;
        bool changed = false;
        for (const auto& e : *m) {
            auto r = limit(e.second, max, count);
            if (r && !changed) {
                entries.reserve(m->size());
                for (const auto& before : *m) {
                    if (before.first == e.first) break;
                    entries.push_back(before);
                }
                changed = true;
            }
            if (changed) entries.emplace_back(e.first, r ? std::move(*r) : e.second);
        }
        // Nothing below changed, so no copy is returned and the caller keeps its own value.
        if (!changed) return std::nullopt;
        return dbt::Value(dbt::Map::FromEntries(std::move(entries)));
    }
    if (const auto* l = v.Get<dbt::List>()) {
        // A list longer than max is emptied and counted once without looking inside, so a list of
        // 150 long lists adds 1 to the count. A list of exactly max items stays.
        if (static_cast<int64_t>(l->size()) > max) {
            ++count;
            return dbt::Value(dbt::List{});
        }
        std::optional<dbt::List> out;
        for (size_t i = 0; i < l->size(); ++i) {
            auto r = limit((*l)[i], max, count);
            // The first replaced element starts a copy holding the untouched elements before it.
            if (r && !out) out.emplace(l->begin(), l->begin() + static_cast<std::ptrdiff_t>(i));
            if (out) out->push_back(r ? std::move(*r) : (*l)[i]);
        }
        if (!out) return std::nullopt;
        return dbt::Value(std::move(*out));
    }
    // Every other kind, including nodes, relationships and paths, is left whole, so a node's
    // properties are never shortened.
    return std::nullopt;
}

}  // namespace

std::pair<dbt::Value, int64_t> truncate(dbt::Value value, int64_t max) {
    int64_t count = 0;
    // A max of zero or below turns truncation off.
    if (max <= 0) return {std::move(value), 0};
    auto r = limit(value, max, count);
    // Example: max 2 and {"xs":[0,1,2],"ys":[0]} give {"xs":[],"ys":[0]} and a count of 1.
    return {r ? std::move(*r) : std::move(value), count};
}

std::pair<std::vector<Row>, int64_t> truncateValues(std::vector<Row> rows, int64_t max) {
    if (max <= 0) return {std::move(rows), 0};
    int64_t count = 0;
    for (auto& row : rows)
        for (auto& v : row)
            if (auto r = limit(v, max, count)) v = std::move(*r);
    return {std::move(rows), count};
}

renderResult truncateResult(platform::cli::Command& cmd, queryResult result, int64_t truncOver, int64_t maxRows,
                            bool multi, int index) {
    // Lists are cut in every row before rows are dropped, so lists in rows beyond maxRows still
    // add to the count.
    auto [rows, count] = truncateValues(std::move(result.Rows), truncOver);
    const std::string prefix = multi ? platform::Sprintf("statement %d: ", index) : std::string();
    // A maxRows of zero or below means no limit. With 150 rows and a limit of 100, the result is
    // marked truncated and cut to 100; exactly 100 rows stay unmarked.
    const bool truncated = maxRows > 0 && maxRows < static_cast<int64_t>(rows.size());
    auto& errW = cmd.ErrOrStderr();
    if (truncated) {
        errW << platform::Sprintf("%swarning: truncated to %d rows (use --max-rows 0 for unlimited)\n", prefix,
                                  maxRows);
        rows.resize(static_cast<size_t>(maxRows));
    }
    // count is zero whenever truncOver is off, so this warning appears only when some list was
    // replaced.
    if (count > 0 && truncOver > 0) {
        errW << platform::Sprintf(
            "%swarning: truncated %d arrays larger than %d items (use --truncate-arrays-over 0 to disable)\n", prefix,
            count, truncOver);
    }
    // The warnings are flushed before the record is built and returned.
    errW.flush();
    renderResult out;
    out.columns = std::move(result.Columns);
    // Rows longer than the columns lose their extra cells and shorter ones are padded with default
    // values, keeping one cell per column.
    for (auto& row : rows) row.resize(out.columns.size());  // missing cells are null
    out.rows = std::move(rows);
    out.truncated = truncated;
    out.arraysTruncated = count;
    out.stats = result.Stats;
    out.plan = std::move(result.Plan);
    out.profile = std::move(result.Profile);
    return out;
}

// ---- printing

void renderResults(platform::cli::Command& cmd, const common::clicfg::Config& cfg,
                   const std::vector<renderResult>& results) {
    // One result prints as a single object. Any other count, zero included, goes through the list
    // form, which the tests show as [] for no results in JSON.
    if (results.size() == 1) {
        common::output::PrintBodyMap(cmd, cfg, results[0], results[0].columns);
    } else {
        std::vector<const common::output::ResponseData*> items;
        std::vector<std::vector<std::string>> fields;
        for (const auto& r : results) {
            items.push_back(&r);
            fields.push_back(r.columns);
        }
        common::output::PrintBodyMaps(cmd, cfg, items, fields);
    }
    renderSideChannels(cmd, cfg, results);
}

void renderSideChannels(platform::cli::Command& cmd, const common::clicfg::Config& cfg,
                        const std::vector<renderResult>& results) {
    // Stats and plan lines are extra table output only; other formats get none of them here.
    if (common::output::ResolveOutput(cmd, cfg) != "table") return;
    const bool multi = results.size() > 1;
    // All stats lines come before all plan lines, each group in statement order.
    renderStatsLines(cmd, results, multi);
    renderPlanLines(cmd, results, multi);
}

void renderStatsLines(platform::cli::Command& cmd, const std::vector<renderResult>& results, bool multi) {
    auto& out = cmd.OutOrStdout();
    for (size_t i = 0; i < results.size(); ++i) {
        if (!results[i].stats) continue;
        // Statements are numbered from 1. A result without stats prints nothing, but one whose
        // counters are all zero still prints a line with no counts.
        if (multi) out << platform::Sprintf("statement %d: ", static_cast<int64_t>(i + 1));
        out << formatStatsLine(*results[i].stats) << "\n";
    }
    out.flush();
}

std::string formatStatsLine(const writeStats& s) {
    struct Noun {
        int64_t v;
        const char *one, *other;
    };
    const Noun nouns[] = {
        {s.NodesCreated, "node created", "nodes created"},
        {s.NodesDeleted, "node deleted", "nodes deleted"},
        {s.RelationshipsCreated, "relationship created", "relationships created"},
        {s.RelationshipsDeleted, "relationship deleted", "relationships deleted"},
        {s.PropertiesSet, "property set", "properties set"},
        {s.LabelsAdded, "label added", "labels added"},
        {s.LabelsRemoved, "label removed", "labels removed"},
        {s.IndexesAdded, "index added", "indexes added"},
        {s.IndexesRemoved, "index removed", "indexes removed"},
        {s.ConstraintsAdded, "constraint added", "constraints added"},
        {s.ConstraintsRemoved, "constraint removed", "constraints removed"},
        {s.SystemUpdates, "system update", "system updates"},
    };
    std::string line;
    for (const auto& n : nouns) {
        if (n.v == 0) continue;
        if (!line.empty()) line += ", ";
        line += platform::Sprintf("%d %s", n.v, n.v == 1 ? n.one : n.other);
    }
    return line;
}

void renderPlanLines(platform::cli::Command& cmd, const std::vector<renderResult>& results, bool multi) {
    auto& out = cmd.OutOrStdout();
    for (size_t i = 0; i < results.size(); ++i) {
        const bool profiled = results[i].profile != nullptr;
        // A profile, which carries counters, is preferred over a plain plan; with neither, the
        // statement prints nothing.
        const planNode* tree = profiled ? results[i].profile.get() : results[i].plan.get();
        if (!tree) continue;
        auto lines = formatPlanTree(*tree, profiled, 0);
        if (multi && !lines.empty())
            lines[0] = platform::Sprintf("statement %d: %s", static_cast<int64_t>(i + 1), lines[0]);
        for (const auto& l : lines) out << l << "\n";
    }
    out.flush();
}

std::vector<std::string> formatPlanTree(const planNode& node, bool profiled, int depth) {
    std::vector<std::string> lines;
    // Depth-first without recursion on the C++ stack: plans from a server can nest deeply.
    struct Item {
        const planNode* n;
        int depth;
    };
    // Children are pushed in reverse so the first child is popped next, giving pre-order output.
    // The pointers refer into the tree's child vectors, which the walk does not change.
    std::vector<Item> stack{{&node, depth}};
    while (!stack.empty()) {
        Item it = stack.back();
        stack.pop_back();
        // Two spaces per level, with a negative starting depth treated as 0.
        std::string line(static_cast<size_t>(std::max(it.depth, 0)) * 2, ' ');
        // Operator and identifier names pass through StripControl before they reach the terminal.
        line += common::output::StripControl(it.n->Operator);
        if (!it.n->Identifiers.empty()) {
            line += " => ";
            for (size_t i = 0; i < it.n->Identifiers.size(); ++i) {
                if (i) line += ", ";
                line += common::output::StripControl(it.n->Identifiers[i]);
            }
        }
        if (profiled) {
            // Time is divided by 1000 with integer division: 999 shows as 0µs and 2999 as 2µs.
            line += platform::Sprintf(" (rows: %d, dbHits: %d, time: %dµs)", it.n->Rows, it.n->DbHits,
                                      it.n->Time / 1000);
        }
        lines.push_back(std::move(line));
        for (auto c = it.n->Children.rbegin(); c != it.n->Children.rend(); ++c) stack.push_back({&*c, it.depth + 1});
    }
    return lines;
}

std::string formatCell(const dbt::Value& value) {
    // Null is the word null, and strings are shown stripped of control characters without JSON
    // quotes. Any other value is its compact JSON form, such as [0,1] for a list.
    if (value.IsNull()) return "null";
    if (const auto* s = value.Get<std::string>()) return common::output::StripControl(*s);
    std::string out;
    Writer w(out);
    writeValue(w, value);
    return out;
}

}  // namespace vyrnacli::query
