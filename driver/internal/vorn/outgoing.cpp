/*
 * Encodes each client request as one structure message in the chunker's buffer, logging it first
 * through the optional wire logger. Every append method runs begin, packs its fields through
 * packer, then calls end. begin remembers where the message starts, so end can cut the whole
 * message back out when the packer reports an error or a value was refused. Values go through
 * packX, which recurses into lists and maps and picks a structure tag for each temporal, spatial
 * and duration kind; packTime's layout depends on useUtc. The connection hears of problems only
 * through onPackErr and onIoErr, and send hands the buffered messages to the stream.
 */
#include "driver/internal/vorn/outgoing.h"

#include "driver/db/errors.h"

namespace vyrna::internal::vorn {

using dbtype::Kind;

// Does nothing without a wire logger; callers that build log text first check vornLogger
// themselves, so the formatting is skipped too.
void Outgoing::logClient(std::string_view msg, const log::Args& args) {
    if (vornLogger) vornLogger->LogClientMessage(logId, msg, args);
}

void Outgoing::begin(uint8_t tag, int fields) {
    // Remembers where this message starts in the chunker's buffer so end can cut it back out, and
    // clears any refusal left over.
    start_ = chunker.BeginMessage();
    failed_ = false;
    packer.Begin(&chunker.buf);
    packer.StructHeader(tag, fields);
}

void Outgoing::end() {
    platform::Error err = packer.End();
    chunker.EndMessage();
    // A refused value or a packer error drops the whole message; onPackErr hears of packer errors
    // here, while refusals were already reported in refuse.
    if (failed_ || err) {
        chunker.Discard(start_);
        if (err && onPackErr) onPackErr(err);
    }
    failed_ = false;
}

void Outgoing::refuse(std::string type) {
    // Marks the current message for dropping at end and reports the type at once; packing carries
    // on, so a message with two refused values reports twice.
    failed_ = true;
    if (onPackErr) onPackErr(platform::MakeError<db::UnsupportedTypeError>(std::move(type)));
}

void Outgoing::appendHello(const dbtype::Map& hello) {
    if (vornLogger) {
        auto s = log::LoggableDictionary{hello}.String();
        logClient("HELLO %s", {s});
    }
    begin(0x01, 1);
    packMap(hello);
    end();
}

void Outgoing::appendLogon(const dbtype::Map& token) {
    if (vornLogger) {
        auto s = log::LoggableDictionary{token}.String();
        logClient("LOGON %s", {s});
    }
    begin(0x6A, 1);
    packMap(token);
    end();
}

void Outgoing::appendLogoff() {
    logClient("LOGOFF");
    begin(0x6B, 0);
    end();
}

void Outgoing::appendBegin(const dbtype::Map& meta) {
    if (vornLogger) {
        auto s = log::LoggableDictionary{meta}.String();
        logClient("BEGIN %s", {s});
    }
    begin(0x11, 1);
    packMap(meta);
    end();
}

void Outgoing::appendCommit() {
    logClient("COMMIT");
    begin(0x12, 0);
    end();
}

void Outgoing::appendRollback() {
    logClient("ROLLBACK");
    begin(0x13, 0);
    end();
}

void Outgoing::appendRun(std::string_view query, const dbtype::Map& params, const dbtype::Map& meta) {
    if (vornLogger) {
        auto p = log::LoggableDictionary{params}.String();
        auto m = log::LoggableDictionary{meta}.String();
        logClient("RUN %q %s %s", {query, p, m});
    }
    begin(0x10, 3);
    packer.String(query);
    packMap(params);
    packMap(meta);
    end();
}

// Shared by PULL and DISCARD: tag 0x3F logs as PULL and any other tag as DISCARD.
void Outgoing::packNQid(uint8_t tag, int64_t n, const int64_t* qid) {
    if (vornLogger) {
        dbtype::Map m{{"n", n}};
        if (qid) m.Set("qid", *qid);
        auto s = log::LoggableDictionary{m}.String();
        logClient(tag == 0x3F ? "PULL %s" : "DISCARD %s", {s});
    }
    begin(tag, 1);
    // One entry, n, or two when a qid is given: appendPullNQid(1000, 3) packs {n: 1000, qid: 3}.
    packer.MapHeader(qid ? 2 : 1);
    packer.String("n");
    packer.Int64(n);
    if (qid) {
        packer.String("qid");
        packer.Int64(*qid);
    }
    end();
}

void Outgoing::appendPullN(int64_t n) { packNQid(0x3F, n, nullptr); }
// qid is a by-value parameter, so its address stays valid for the whole packNQid call.
void Outgoing::appendPullNQid(int64_t n, int64_t qid) { packNQid(0x3F, n, &qid); }
void Outgoing::appendDiscardN(int64_t n) { packNQid(0x2F, n, nullptr); }
void Outgoing::appendDiscardNQid(int64_t n, int64_t qid) { packNQid(0x2F, n, &qid); }

void Outgoing::appendPullAll() {
    logClient("PULL ALL");
    // PULL ALL is a PULL with no fields at all, unlike the one-map form of appendPullN.
    begin(0x3F, 0);
    end();
}

void Outgoing::appendRouteToV43(const RoutingContext& context, const std::vector<std::string>& bookmarks,
                                std::string_view database) {
    if (vornLogger) {
        std::vector<std::pair<std::string, std::string>> c(context.begin(), context.end());
        auto cs = log::LoggableStringDictionary{c}.String();
        auto bs = log::LoggableStringList{bookmarks}.String();
        logClient("ROUTE %s %s %q", {cs, bs, database});
    }
    begin(0x66, 3);
    packer.StringMap(context);
    packer.Strings(bookmarks);
    // An empty database name goes out as null rather than as an empty string.
    if (database.empty())
        packer.Nil();
    else
        packer.String(database);
    end();
}

void Outgoing::appendRoute(const RoutingContext& context, const std::vector<std::string>& bookmarks,
                           const dbtype::Map& extras) {
    if (vornLogger) {
        std::vector<std::pair<std::string, std::string>> c(context.begin(), context.end());
        auto cs = log::LoggableStringDictionary{c}.String();
        auto bs = log::LoggableStringList{bookmarks}.String();
        auto es = log::LoggableDictionary{extras}.String();
        logClient("ROUTE %s %s %s", {cs, bs, es});
    }
    // The third field carries the extras map where appendRouteToV43 sends the database name.
    begin(0x66, 3);
    packer.StringMap(context);
    packer.Strings(bookmarks);
    packMap(extras);
    end();
}

void Outgoing::appendReset() {
    logClient("RESET");
    begin(0x0F, 0);
    end();
}

void Outgoing::appendGoodbye() {
    logClient("GOODBYE");
    begin(0x02, 0);
    end();
}

void Outgoing::appendTelemetry(int64_t api) {
    logClient("TELEMETRY %d", {api});
    begin(0x54, 1);
    packer.Int64(api);
    end();
}

void Outgoing::send(const platform::Context& ctx, racing::Stream& w) {
    // Hands the chunker's buffered messages to the stream; a write error goes only to onIoErr, and
    // only when it is set.
    if (auto e = chunker.Send(ctx, w); e && onIoErr) onIoErr(ctx, e);
}

void Outgoing::packMap(const dbtype::Map& m) {
    // Keys go out in the map's own iteration order; each value goes through packX, so nested maps
    // and lists recurse.
    packer.MapHeader(m.size());
    for (const auto& [k, v] : m) {
        packer.String(k);
        packX(v);
    }
}

void Outgoing::packTime(const dbtype::TimeValue& t) {
    // An offset zone packs its numeric offset as the third field; any other zone packs its name.
    bool offsetZone = t.zone.kind == dbtype::Zone::Kind::Offset;
    int64_t secs = t.wall;
    // With useUtc the seconds are UnixSeconds, otherwise the wall seconds; without UnixSeconds the
    // value is refused and the partly written message is dropped at end.
    if (useUtc) {
        auto u = t.UnixSeconds();
        if (!u) {
            refuse("dbtype.TimeValue (out of range)");
            return;
        }
        secs = *u;
    }
    packer.StructHeader(useUtc ? (offsetZone ? 'I' : 'i') : (offsetZone ? 'F' : 'f'), 3);
    packer.Int64(secs);
    packer.Int64(t.nanos);
    if (offsetZone)
        packer.Int64(t.offset);
    else
        packer.String(t.zone.Name());
}

void Outgoing::packX(const dbtype::Value& v) {
    constexpr int64_t kNs = 1'000'000'000;
    // Seconds into the day times 10^9 plus nanos: wall 90061 gives 3661 s, so 3,661,000,000,000 ns
    // plus nanos.
    auto timeOfDay = [](const dbtype::TimeValue& t) { return dbtype::civil::FloorMod(t.wall, 86400) * kNs + t.nanos; };
    switch (v.kind()) {
        case Kind::Null: packer.Nil(); break;
        case Kind::Bool: packer.Bool(*v.Get<bool>()); break;
        case Kind::Int: packer.Int64(*v.Get<int64_t>()); break;
        case Kind::Uint: packer.Uint64(*v.Get<uint64_t>()); break;
        case Kind::Float: packer.Float64(*v.Get<double>()); break;
        case Kind::String: packer.String(*v.Get<std::string>()); break;
        case Kind::Bytes: packer.Bytes(*v.Get<dbtype::Bytes>()); break;
        case Kind::List: {
            const auto& l = *v.Get<dbtype::List>();
            packer.ArrayHeader(l.size());
            for (const auto& e : l) packX(e);
            break;
        }
        case Kind::Map: packMap(*v.Get<dbtype::Map>()); break;
        case Kind::Point2D: {
            const auto& p = *v.Get<dbtype::Point2D>();
            packer.StructHeader('X', 3);
            packer.Int64(p.SpatialRefId);
            packer.Float64(p.X);
            packer.Float64(p.Y);
            break;
        }
        case Kind::Point3D: {
            const auto& p = *v.Get<dbtype::Point3D>();
            packer.StructHeader('Y', 4);
            packer.Int64(p.SpatialRefId);
            packer.Float64(p.X);
            packer.Float64(p.Y);
            packer.Float64(p.Z);
            break;
        }
        case Kind::Date: {
            // Seconds since the epoch plus the zone's offset is the clock time; truncated to days.
            packer.StructHeader('D', 1);
            // Whole days from the wall seconds: wall 172800 packs as day 2.
            packer.Int64(v.Get<dbtype::Date>()->t.wall / 86400);
            break;
        }
        case Kind::Time: {
            const auto& t = v.Get<dbtype::Time>()->t;
            packer.StructHeader('T', 2);
            packer.Int64(timeOfDay(t));
            // Time adds the zone offset as its second field; LocalTime sends the nanoseconds
            // alone.
            packer.Int64(t.offset);
            break;
        }
        case Kind::LocalTime: {
            packer.StructHeader('t', 1);
            packer.Int64(timeOfDay(v.Get<dbtype::LocalTime>()->t));
            break;
        }
        case Kind::LocalDateTime: {
            const auto& t = v.Get<dbtype::LocalDateTime>()->t;
            packer.StructHeader('d', 2);
            packer.Int64(t.wall);
            packer.Int64(t.nanos);
            break;
        }
        // DateTime values go through packTime, whose layout depends on useUtc.
        case Kind::DateTime: packTime(*v.Get<dbtype::TimeValue>()); break;
        case Kind::Duration: {
            const auto& d = *v.Get<dbtype::Duration>();
            packer.StructHeader('E', 4);
            packer.Int64(d.Months);
            packer.Int64(d.Days);
            packer.Int64(d.Seconds);
            packer.Int64(d.Nanos);
            break;
        }
        case Kind::VectorFloat64: packer.VectorFloat64(v.Get<dbtype::VectorFloat64>()->Elems); break;
        case Kind::VectorFloat32: packer.VectorFloat32(v.Get<dbtype::VectorFloat32>()->Elems); break;
        case Kind::VectorInt8: packer.VectorInt8(v.Get<dbtype::VectorInt8>()->Elems); break;
        case Kind::VectorInt16: packer.VectorInt16(v.Get<dbtype::VectorInt16>()->Elems); break;
        case Kind::VectorInt32: packer.VectorInt32(v.Get<dbtype::VectorInt32>()->Elems); break;
        case Kind::VectorInt64: packer.VectorInt64(v.Get<dbtype::VectorInt64>()->Elems); break;
        // Graph entities and invalid values can't be sent: each is refused, which drops the
        // message at end.
        case Kind::Node: refuse("dbtype.Node"); break;
        case Kind::Relationship: refuse("dbtype.Relationship"); break;
        case Kind::Path: refuse("dbtype.Path"); break;
        case Kind::InvalidValue: refuse("dbtype.InvalidValue"); break;
        case Kind::UnsupportedType: refuse("dbtype.UnsupportedType"); break;
    }
}

}  // namespace vyrna::internal::vorn
