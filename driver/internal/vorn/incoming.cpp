/*
 * Decodes one server message into a Response: the tag of the top-level structure picks success,
 * record, ignored or failure handling, and any other tag fails. Success maps are read key by key
 * into a reused Success, and their nested stats, routing tables and failure causes are read by
 * helpers that each hold a DepthGuard. Keys the code does not know, and values of the wrong kind,
 * are decoded and dropped so reading stays in step with the message. The first error sticks in the
 * Hydrator, failed() then stops every loop, and the response keeps kind None. JSON-like log text
 * for success and failure messages is built here too.
 */
#include "driver/internal/vorn/incoming.h"

#include "driver/internal/vorn/chunker.h"
#include "platform/base/format.h"

namespace vyrna::internal::vorn {

using namespace brevane;
using dbtype::Value;

// Restores every field to its empty state; tfirst, qid and tlast use -1 for "not sent", which the
// log writer's positive-value tests rely on.
void Success::clear() {
    fields.clear();
    tfirst = -1;
    qid = -1;
    bookmark.clear();
    connectionId.clear();
    server.clear();
    db.clear();
    hasMore = false;
    tlast = -1;
    qtype = db::StatementType::Unknown;
    counters = dbtype::Map();
    plan.reset();
    profile.reset();
    notifications.clear();
    statuses.clear();
    routingTable.reset();
    configurationHints = dbtype::Map();
    patches.clear();
}

// The counters map holds both flags and integers: the two contains-* keys set the summary's
// booleans and every other integer entry becomes a counter, while entries of any other kind are
// dropped.
db::Summary Success::summary() const {
    db::Summary s;
    s.Bookmark = bookmark;
    s.StmntType = qtype;
    for (const auto& [k, v] : counters) {
        if (k == "contains-updates" || k == "contains-system-updates") {
            // A contains-* entry that is not a bool leaves the summary's default flag unchanged.
            if (const bool* b = v.Get<bool>()) (k == "contains-updates" ? s.ContainsUpdates : s.ContainsSystemUpdates) = *b;
        } else if (const int64_t* i = v.Get<int64_t>()) {
            s.Counters.emplace(k, *i);
        }
    }
    s.TLast = tlast;
    s.Plan = plan;
    s.ProfiledPlan = profile;
    s.Notifications = notifications;
    s.GqlStatusObjects = statuses;
    s.Database = db;
    return s;
}

namespace {

std::string trace(const Value& v) { return log::SerializeTrace(v); }

std::string traceStrings(const std::vector<std::string>& l) { return log::LoggableStringList{l}.String(); }

// A JSON object whose members keep the order they are added in.
struct OrderedObject {
    std::string out = "{";
    void add(std::string_view key, const std::string& json) {
        if (out.size() > 1) out += ',';
        out += trace(Value(key));
        out += ':';
        out += json;
    }
    std::string done() { return out + "}"; }
};

// Members that are zero or empty are left out, and those present keep the fixed order ttl, db,
// routers, readers, writers.
std::string traceRoutingTable(const db::RoutingTable& rt) {
    OrderedObject o;
    if (rt.TimeToLive != 0) o.add("ttl", std::to_string(rt.TimeToLive));
    if (!rt.DatabaseName.empty()) o.add("db", trace(Value(rt.DatabaseName)));
    if (!rt.Routers.empty()) o.add("routers", traceStrings(rt.Routers));
    if (!rt.Readers.empty()) o.add("readers", traceStrings(rt.Readers));
    if (!rt.Writers.empty()) o.add("writers", traceStrings(rt.Writers));
    return o.done();
}

}  // namespace

// Each member appears only when set; tfirst must be positive, so both the unset -1 and 0 are
// omitted.
std::string LoggableSuccess(const Success& s) {
    OrderedObject o;
    if (!s.server.empty()) o.add("server", trace(Value(s.server)));
    if (!s.connectionId.empty()) o.add("connection_id", trace(Value(s.connectionId)));
    if (!s.fields.empty()) o.add("fields", traceStrings(s.fields));
    if (s.tfirst >= 0 && s.tfirst != 0) o.add("t_first", std::to_string(s.tfirst));
    if (!s.bookmark.empty()) o.add("bookmark", trace(Value(s.bookmark)));
    if (s.tlast > 0) o.add("t_last", std::to_string(s.tlast));
    if (s.hasMore) o.add("has_more", "true");
    if (!s.db.empty()) o.add("db", trace(Value(s.db)));
    if (s.qid > 0) o.add("qid", std::to_string(s.qid));
    if (!s.configurationHints.empty()) {
        std::string h = trace(Value(s.configurationHints));
        // When the hints serialize to empty text the whole log text is given up and an empty
        // string returned.
        if (h.empty()) return {};
        o.add("hints", h);
    }
    if (s.routingTable) o.add("routing_table", traceRoutingTable(*s.routingTable));
    return o.done();
}

// Code and message are always written, even when empty.
std::string LoggableFailure(const db::VyrnaError& e) {
    OrderedObject o;
    o.add("code", trace(Value(e.Code)));
    o.add("message", trace(Value(e.Msg)));
    return o.done();
}

// Only the counts of notifications and statuses are shown, and only the operator names of the plan
// and profile, each on its own line.
std::string Success::String() const {
    std::string s = platform::Sprintf(
        "success{fields=%+v tfirst=%d qid=%d bookmark=%q connectionId=%q server=%q db=%q hasMore=%v tlast=%d "
        "qtype=%d counters=%s notifications=%d statuses=%d hints=%s patches=%+v}",
        fields, tfirst, qid, bookmark, connectionId, server, db, hasMore, tlast, static_cast<int>(qtype),
        trace(Value(counters)), notifications.size(), statuses.size(), trace(Value(configurationHints)), patches);
    if (plan) s += "\nplan: " + plan->Operator;
    if (profile) s += "\nprofile: " + profile->Operator;
    if (routingTable) s += "\nrouting table: " + traceRoutingTable(*routingTable);
    return s;
}

namespace {

// Reads the next value; when it is not of the wanted kind it is decoded by the value rules and
// dropped, and the caller's default stays.
struct Reader {
    Hydrator& h;
    Unpacker& u;

    void skip() { (void)h.value(); }
    // Returns true with the wanted marker current for the caller to read; otherwise the whole
    // value, nested parts included, is consumed so the next key lines up.
    bool next(uint8_t kind) {
        u.Next();
        if (u.Curr == kind) return true;
        skip();
        return false;
    }
    void integer(int64_t& into) {
        if (next(PackedInt)) into = u.Int();
    }
    void text(std::string& into) {
        if (next(PackedStr)) into.assign(u.StringView());
    }
    // A list of texts; elements of another kind become empty texts.
    void texts(std::vector<std::string>& into) {
        if (!next(PackedArray)) return;
        uint32_t n = u.Len();
        // Each element needs at least one byte, so capping the reservation at the bytes left stops
        // a count such as 0xFFFFFFFF in a short message from allocating much: with 2 bytes left
        // only 2 slots are reserved.
        into.reserve(std::min(n, u.Remaining()));
        for (uint32_t i = 0; i < n && !h.failed(); i++) {
            into.emplace_back();
            text(into.back());
        }
    }
    // Unlike the other readers this has no skip-and-default path; the value is read straight as a
    // bool.
    bool boolean() {
        u.Next();
        return u.Bool();
    }
};

}  // namespace

// Clearing out first means a message that fails leaves kind None with no stale record values,
// success pointer or failure from the previous response.
platform::Error ResponseHydrator::hydrate(std::span<const uint8_t> msg, Response& out) {
    out.kind = Response::Kind::None;
    out.success = nullptr;
    out.record.Values.clear();
    out.record.KeyList.reset();
    out.failure.reset();

    unpacker.Reset(msg);
    unpacker.Next();
    if (unpacker.Curr != PackedStruct) return platform::NewError("expected struct");
    uint32_t n = unpacker.Len();
    uint8_t tag = unpacker.StructTag();
    // Errors from reading the header return before the tag is looked at.
    if (unpacker.Err) return unpacker.Err;
    switch (tag) {
        case 0x70: success(n, out); break;
        case 0x71: record(n, out); break;
        case 0x7E:
            // fieldCount checks the struct's field count against the wanted one; an ignored
            // message must carry none.
            if (fieldCount("ignored", 0, n) && !failed()) {
                out.kind = Response::Kind::Ignored;
                if (vornLogger) vornLogger->LogServerMessage(logId, "IGNORED", {});
            }
            break;
        case 0x7F:
            if (fieldCount("failure", 1, n) && !failed()) {
                unpacker.Next();
                // The one field of a failure must be a map; anything else is a protocol error.
                if (unpacker.Curr != PackedMap) {
                    if (!failed()) setErr(db::NewProtocolError("failure", "", "expected a map"));
                    break;
                }
                out.failure = failure();
                out.kind = Response::Kind::Failure;
            }
            break;
        default: return platform::NewError(platform::Sprintf("unexpected tag at top level: %d", static_cast<int>(tag)));
    }
    // A reader error takes precedence over a decoder error.
    if (unpacker.Err) return unpacker.Err;
    return err;
}

// The Success object is reused across messages and out.success points into it, so a pointer from
// one response sees the next success's contents once another is hydrated.
void ResponseHydrator::success(uint32_t n, Response& out) {
    if (!fieldCount("success", 1, n) || failed()) return;
    Success& s = cachedSuccess;
    s.clear();
    unpacker.Next();
    if (unpacker.Curr != PackedMap) {
        if (!failed()) setErr(db::NewProtocolError("success", "", "expected a map"));
        return;
    }
    Reader rd{*this, unpacker};
    uint32_t entries = unpacker.Len();
    for (uint32_t i = 0; i < entries && !failed(); i++) {
        unpacker.Next();
        if (unpacker.Curr != PackedStr) {
            if (!failed()) setErr(db::NewProtocolError("success", "", "map key is not a string"));
            return;
        }
        std::string_view key = unpacker.StringView();
        if (key == "fields") {
            rd.texts(s.fields);
        } else if (key == "t_first") {
            rd.integer(s.tfirst);
        } else if (key == "qid") {
            rd.integer(s.qid);
        } else if (key == "bookmark") {
            rd.text(s.bookmark);
        } else if (key == "connection_id") {
            rd.text(s.connectionId);
        } else if (key == "server") {
            rd.text(s.server);
        } else if (key == "db") {
            rd.text(s.db);
        } else if (key == "has_more") {
            s.hasMore = rd.boolean();
        } else if (key == "t_last") {
            rd.integer(s.tlast);
        } else if (key == "type") {
            std::string t;
            // A type that is not a text was already consumed by next, so the loop simply moves on
            // and qtype stays Unknown.
            if (!rd.next(PackedStr)) continue;
            t = unpacker.StringView();
            if (t == "r")
                s.qtype = db::StatementType::ReadOnly;
            else if (t == "rw")
                s.qtype = db::StatementType::ReadWrite;
            else if (t == "w")
                s.qtype = db::StatementType::WriteOnly;
            else if (t == "s")
                s.qtype = db::StatementType::SchemaWrite;
            else if (!unpacker.Err)
                setErr(db::NewProtocolError("success", "type", "unrecognized success query type " + t));
        } else if (key == "stats") {
            if (rd.next(PackedMap)) stats(s.counters);
        } else if (key == "plan") {
            if (rd.next(PackedMap)) s.plan = db::ParsePlan(readMap());
        } else if (key == "profile") {
            if (rd.next(PackedMap)) s.profile = db::ParseProfile(readMap());
        } else if (key == "notifications") {
            // Notifications and statuses are decoded as whole generic values and handed to the
            // parsers, whatever their kind.
            Value v = nextValue();
            s.notifications = db::ParseNotifications(&v);
        } else if (key == "statuses") {
            Value v = nextValue();
            s.statuses = db::ParseGqlStatusObjects(&v);
        } else if (key == "rt") {
            if (rd.next(PackedMap)) s.routingTable = routingTable();
        } else if (key == "hints") {
            if (rd.next(PackedMap)) s.configurationHints = readMap();
        } else if (key == "patch_vorn") {
            rd.texts(s.patches);
        } else {
            (void)nextValue();
        }
    }
    // Only a fully decoded map makes the response a success; on failure the cleared or partly
    // filled Success is not exposed.
    if (failed()) return;
    if (vornLogger) {
        std::string l = LoggableSuccess(s);
        vornLogger->LogServerMessage(logId, "SUCCESS %s", {l});
    }
    out.kind = Response::Kind::Success;
    out.success = &s;
}

// Runs with the stats map marker current; the guard counts this map as one nesting level.
void ResponseHydrator::stats(dbtype::Map& into) {
    DepthGuard g(*this);
    if (!g.ok) return;
    Reader rd{*this, unpacker};
    uint32_t n = unpacker.Len();
    std::vector<dbtype::Map::Entry> entries;
    // Each entry takes at least a key byte and a value byte, hence half the remaining bytes as the
    // cap.
    entries.reserve(std::min(n, unpacker.Remaining() / 2));
    for (uint32_t i = 0; i < n && !failed(); i++) {
        unpacker.Next();
        if (unpacker.Curr != PackedStr) {
            if (!failed()) setErr(db::NewProtocolError("success", "stats", "map key is not a string"));
            return;
        }
        std::string key(unpacker.StringView());
        if (key == "contains-updates" || key == "contains-system-updates") {
            bool b = rd.boolean();
            entries.emplace_back(std::move(key), b);
        } else {
            int64_t v = 0;
            // A counter that is not an integer is consumed and left out, not stored as zero.
            if (rd.next(PackedInt)) {
                v = unpacker.Int();
                entries.emplace_back(std::move(key), v);
            }
        }
    }
    into = dbtype::Map::FromEntries(std::move(entries));
}

// Runs with the rt map marker current; servers is a list of maps, and its own guard counts the
// list level before each element map takes another inside routingTableRole.
db::RoutingTable ResponseHydrator::routingTable() {
    db::RoutingTable rt;
    DepthGuard g(*this);
    if (!g.ok) return rt;
    Reader rd{*this, unpacker};
    uint32_t n = unpacker.Len();
    for (uint32_t i = 0; i < n && !failed(); i++) {
        unpacker.Next();
        if (unpacker.Curr != PackedStr) {
            if (!failed()) setErr(db::NewProtocolError("success", "rt", "map key is not a string"));
            return rt;
        }
        std::string_view key = unpacker.StringView();
        if (key == "ttl") {
            rd.integer(rt.TimeToLive);
        } else if (key == "db") {
            rd.text(rt.DatabaseName);
        } else if (key == "servers") {
            if (!rd.next(PackedArray)) continue;
            DepthGuard lg(*this);
            if (!lg.ok) return rt;
            uint32_t m = unpacker.Len();
            for (uint32_t j = 0; j < m && !failed(); j++)
                if (rd.next(PackedMap)) routingTableRole(rt);
        } else {
            (void)nextValue();
        }
    }
    return rt;
}

// The role may arrive before or after its addresses, so both are collected first and stored only
// after the whole map is read; an unknown or missing role discards the addresses, and a later
// entry with the same role replaces an earlier one.
void ResponseHydrator::routingTableRole(db::RoutingTable& rt) {
    DepthGuard g(*this);
    if (!g.ok) return;
    Reader rd{*this, unpacker};
    std::string role;
    std::vector<std::string> addresses;
    uint32_t n = unpacker.Len();
    for (uint32_t i = 0; i < n && !failed(); i++) {
        unpacker.Next();
        if (unpacker.Curr != PackedStr) {
            if (!failed()) setErr(db::NewProtocolError("success", "rt", "map key is not a string"));
            return;
        }
        std::string_view key = unpacker.StringView();
        if (key == "role") {
            rd.text(role);
        } else if (key == "addresses") {
            if (!rd.next(PackedArray)) continue;
            uint32_t m = unpacker.Len();
            addresses.reserve(std::min(m, unpacker.Remaining()));
            for (uint32_t j = 0; j < m && !failed(); j++)
                if (rd.next(PackedStr)) addresses.emplace_back(unpacker.StringView());
        } else {
            (void)nextValue();
        }
    }
    if (role == "READ")
        rt.Readers = std::move(addresses);
    else if (role == "ROUTE")
        rt.Routers = std::move(addresses);
    else if (role == "WRITE")
        rt.Writers = std::move(addresses);
}

// A record is one list of values, each decoded in place into out.record.Values; on failure the
// kind stays None though some values may already be filled.
void ResponseHydrator::record(uint32_t n, Response& out) {
    if (!fieldCount("record", 1, n) || failed()) return;
    unpacker.Next();
    if (unpacker.Curr != PackedArray) {
        if (!failed()) setErr(db::NewProtocolError("record", "", "expected a list"));
        return;
    }
    DepthGuard g(*this);
    if (!g.ok) return;
    uint32_t count = unpacker.Len();
    auto& values = out.record.Values;
    // Capped by the remaining bytes, as each value takes at least one byte.
    values.reserve(std::min(count, unpacker.Remaining()));
    for (uint32_t i = 0; i < count && !failed(); i++) {
        unpacker.Next();
        valueInto(values.emplace_back());
    }
    if (failed()) return;
    if (vornLogger) {
        std::string l = log::LoggableList{values}.String();
        vornLogger->LogServerMessage(logId, "RECORD %s", {l});
    }
    out.kind = Response::Kind::Record;
}

// Reads the map whose marker is current; a cause is read by calling this again, and every level
// holds a DepthGuard, so the cause chain is bounded by the nesting limit.
std::shared_ptr<db::VyrnaError> ResponseHydrator::failure() {
    auto e = std::make_shared<db::VyrnaError>();
    DepthGuard g(*this);
    if (!g.ok) return e;
    Reader rd{*this, unpacker};
    uint32_t n = unpacker.Len();
    for (uint32_t i = 0; i < n && !failed(); i++) {
        unpacker.Next();
        if (unpacker.Curr != PackedStr) {
            if (!failed()) setErr(db::NewProtocolError("failure", "", "map key is not a string"));
            break;
        }
        std::string_view key = unpacker.StringView();
        // Both keys fill Code, so whichever comes later in the map wins.
        if (key == "code" || key == "vyrna_code") {
            rd.text(e->Code);
        } else if (key == "message") {
            rd.text(e->Msg);
        } else if (key == "gql_status") {
            rd.text(e->GqlStatus);
        } else if (key == "description") {
            rd.text(e->GqlStatusDescription);
        } else if (key == "diagnostic_record") {
            if (rd.next(PackedMap)) e->GqlDiagnosticRecord = readMap();
        } else if (key == "cause") {
            if (rd.next(PackedMap)) e->GqlCause = failure();
        } else {
            (void)nextValue();
        }
    }
    // Runs even when reading stopped early, filling the GQL fields from whatever was read; logging
    // happens only when nothing failed.
    db::PolyfillGqlError(*e);
    if (vornLogger && !failed()) {
        std::string l = LoggableFailure(*e);
        vornLogger->LogServerMessage(logId, "FAILURE %s", {l});
    }
    return e;
}

// Reads one message from the stream into buf with the connection's read timeout, then decodes it;
// a read error resets out to an empty Response.
platform::Error Incoming::next(const platform::Context& ctx, racing::Stream& r, Response& out) {
    auto msg = reader.Next(ctx, r, buf, connReadTimeout);
    if (!msg.ok()) {
        out = Response();
        return msg.error();
    }
    return hyd.hydrate(*msg, out);
}

}  // namespace vyrna::internal::vorn
