// Response messages: SUCCESS, RECORD, IGNORED and FAILURE, pinned by hex vectors and built messages.
#include <gtest/gtest.h>

#include <functional>

#include "driver/db/errors.h"
#include <cstring>

#include "driver/internal/brevane/brevane.h"
#include "driver/internal/errorutil/errors.h"
#include "driver/internal/testutil/hex.h"
#include "driver/internal/testutil/memstream.h"
#include "driver/internal/vorn/incoming.h"

namespace vyrna::internal::vorn {
namespace {

using dbtype::Value;
using testutil::Hex;

// A message built with the writer: a structure of one field whose body `body` writes.
std::vector<uint8_t> build(uint8_t tag, const std::function<void(brevane::Packer&)>& body) {
    std::vector<uint8_t> b;
    brevane::Packer p;
    p.Begin(&b);
    // Declares one field, so body must write exactly one value; the hydrator checks that count and
    // reports a length ProtocolError otherwise.
    p.StructHeader(tag, 1);
    body(p);
    // End returns the packer's error, so a bad body fails the calling test here rather than later
    // as a confusing hydration error.
    EXPECT_FALSE(p.End());
    return b;
}

// Keeps each server message as its formatted text so tests can compare whole log lines; client
// messages are dropped.
class RecordingLogger : public log::VornLogger {
public:
    std::vector<std::string> lines;
    void LogClientMessage(std::string_view, std::string_view, const log::Args&) override {}
    void LogServerMessage(std::string_view, std::string_view msg, const log::Args& args) override {
        lines.push_back(platform::VSprintf(msg, args.data(), args.size()));
    }
};

TEST(Incoming, TopLevelShapes) {
    // Each case gives the raw bytes, the response kind left in out afterwards, and the expected
    // error text.
    struct Case {
        const char* hex;
        Response::Kind kind;
        const char* err;  // expected error message, "" for none
    } cases[] = {
        {"B0 7E", Response::Kind::Ignored, ""},
        {"B1 7E C0", Response::Kind::None,
         "ProtocolError: message ignored could not be hydrated: Invalid length of struct, expected 0 but was 1"},
        {"A0", Response::Kind::None, "expected struct"},
        {"", Response::Kind::None, "expected struct"},
        {"B0 6F", Response::Kind::None, "unexpected tag at top level: 111"},
        {"B0", Response::Kind::None, "IO error"},
        {"B2 70 A0 A0", Response::Kind::None,
         "ProtocolError: message success could not be hydrated: Invalid length of struct, expected 1 but was 2"},
        {"B0 71", Response::Kind::None,
         "ProtocolError: message record could not be hydrated: Invalid length of struct, expected 1 but was 0"},
        {"B2 7F A0 A0", Response::Kind::None,
         "ProtocolError: message failure could not be hydrated: Invalid length of struct, expected 1 but was 2"},
        {"B1 70 90", Response::Kind::None, "ProtocolError: message success could not be hydrated: expected a map"},
        {"B1 71 A0", Response::Kind::None, "ProtocolError: message record could not be hydrated: expected a list"},
        {"B1 7F 90", Response::Kind::None, "ProtocolError: message failure could not be hydrated: expected a map"},
        // truncated: a map of one entry with nothing after it, a list of two with one element
        {"B1 70 A1", Response::Kind::None, "IO error"},
        {"B1 71 92 01", Response::Kind::None, "IO error"},
        {"B1 70 A1 84 74 79 70 65", Response::Kind::None, "IO error"},
        {"B1 7F A1 87 6D 65 73 73 61 67 65 D0 05 61", Response::Kind::Failure, "IO error"},
        {"B1 70 A0", Response::Kind::Success, ""},
        {"B1 71 90", Response::Kind::Record, ""},
        {"B1 7F A0", Response::Kind::Failure, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        auto msg = Hex(c.hex);
        // A fresh hydrator per case: a decoder error stays for the life of the hydrator and would
        // otherwise carry over into later cases.
        ResponseHydrator h;
        Response r;
        platform::Error err = h.hydrate(msg, r);
        EXPECT_EQ(err.Message(), c.err);
        // Kind is checked even on error: where the structure was wrong out stays None, while the
        // truncated FAILURE keeps Kind::Failure alongside its IO error.
        EXPECT_EQ(r.kind, c.kind);
    }
}

TEST(Incoming, IgnoredIsSharedAndLogged) {
    ResponseHydrator h;
    RecordingLogger lg;
    h.vornLogger = &lg;
    auto msg = Hex("B0 7E");
    Response r;
    ASSERT_FALSE(h.hydrate(msg, r));
    EXPECT_TRUE(r.isIgnored());
    // IGNORED carries no fields, so its log line is the bare message name with no JSON body.
    EXPECT_EQ(lg.lines, std::vector<std::string>{"IGNORED"});
}

TEST(Incoming, EmptySuccessHasDefaults) {
    ResponseHydrator h;
    auto msg = Hex("B1 70 A0");
    Response r;
    ASSERT_FALSE(h.hydrate(msg, r));
    ASSERT_TRUE(r.isSuccess());
    // Absent numbers stay at -1 and absent lists stay empty, so callers can tell a missing t_first
    // from a zero one.
    EXPECT_EQ(r.success->tfirst, -1);
    EXPECT_EQ(r.success->tlast, -1);
    EXPECT_EQ(r.success->qid, -1);
    EXPECT_TRUE(r.success->fields.empty());
    EXPECT_EQ(r.success->qtype, db::StatementType::Unknown);
    db::Summary s = r.success->summary();
    EXPECT_TRUE(s.Counters.empty());
    // ContainsUpdates and ContainsSystemUpdates are optionals: EXPECT_FALSE here means not set,
    // since no stats map was sent.
    EXPECT_FALSE(s.ContainsUpdates);
    EXPECT_FALSE(s.ContainsSystemUpdates);
}

TEST(Incoming, SuccessFields) {
    auto msg = build(0x70, [](brevane::Packer& p) {
        p.MapHeader(13);
        p.String("fields"); p.Strings(std::vector<std::string>{"a", "b"});
        p.String("t_first"); p.Int64(12);
        p.String("qid"); p.Int64(7);
        p.String("bookmark"); p.String("bm:1");
        p.String("connection_id"); p.String("c-1");
        p.String("server"); p.String("Vyrna/5.0");
        // An unknown key whose value is a nested map is skipped whole, and the keys after it still
        // decode, so skipping keeps the reader in step.
        p.String("unknown"); p.MapHeader(1); p.String("x"); p.MapHeader(1); p.String("y"); p.Int64(1);
        p.String("db"); p.String("graph");
        p.String("has_more"); p.Bool(true);
        p.String("t_last"); p.Int64(34);
        p.String("type"); p.String("rw");
        p.String("hints"); p.MapHeader(1); p.String("connection.recv_timeout_seconds"); p.Int64(30);
        p.String("patch_vorn"); p.Strings(std::vector<std::string>{"utc"});
    });
    ResponseHydrator h;
    RecordingLogger lg;
    h.vornLogger = &lg;
    Response r;
    ASSERT_FALSE(h.hydrate(msg, r));
    ASSERT_TRUE(r.isSuccess());
    const Success& s = *r.success;
    EXPECT_EQ(s.fields, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.tfirst, 12);
    EXPECT_EQ(s.qid, 7);
    EXPECT_EQ(s.bookmark, "bm:1");
    EXPECT_EQ(s.connectionId, "c-1");
    EXPECT_EQ(s.server, "Vyrna/5.0");
    EXPECT_EQ(s.db, "graph");
    EXPECT_TRUE(s.hasMore);
    EXPECT_EQ(s.tlast, 34);
    EXPECT_EQ(s.qtype, db::StatementType::ReadWrite);
    EXPECT_EQ(s.configurationHints, (dbtype::Map{{"connection.recv_timeout_seconds", 30}}));
    EXPECT_EQ(s.patches, std::vector<std::string>{"utc"});
    // One log line per SUCCESS, holding every decoded field, so it is written after the whole map
    // is read.
    ASSERT_EQ(lg.lines.size(), 1u);
    // The logged JSON follows its own key order rather than the message's, and leaves out type,
    // patch_vorn and the unknown key.
    EXPECT_EQ(lg.lines[0],
              R"(SUCCESS {"server":"Vyrna/5.0","connection_id":"c-1","fields":["a","b"],"t_first":12,"bookmark":"bm:1",)"
              R"("t_last":34,"has_more":true,"db":"graph","qid":7,"hints":{"connection.recv_timeout_seconds":30}})");
}

TEST(Incoming, StatementTypes) {
    struct Case {
        const char* text;
        db::StatementType want;
    } cases[] = {{"r", db::StatementType::ReadOnly},
                 {"rw", db::StatementType::ReadWrite},
                 {"w", db::StatementType::WriteOnly},
                 {"s", db::StatementType::SchemaWrite}};
    for (const auto& c : cases) {
        auto msg = build(0x70, [&](brevane::Packer& p) {
            p.MapHeader(1);
            p.String("type");
            p.String(c.text);
        });
        // A new hydrator for each code, so one case's outcome cannot affect the next.
        ResponseHydrator h;
        Response r;
        ASSERT_FALSE(h.hydrate(msg, r)) << c.text;
        EXPECT_EQ(r.success->qtype, c.want) << c.text;
    }
}

TEST(Incoming, UnknownStatementTypeStaysForLaterMessages) {
    auto bad = build(0x70, [](brevane::Packer& p) {
        p.MapHeader(1);
        p.String("type");
        p.String("x");
    });
    ResponseHydrator h;
    Response r;
    // An unrecognized type code is not skipped like a wrong-typed value: it becomes the decoder's
    // ProtocolError, naming both the message and the field.
    platform::Error err = h.hydrate(bad, r);
    ASSERT_TRUE(err);
    auto* pe = err.As<db::ProtocolError>();
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->MessageType, "success");
    EXPECT_EQ(pe->Field, "type");
    EXPECT_EQ(err.Message(), "ProtocolError: field type of message success could not be hydrated: unrecognized success query type x");
    // On that error out is not a SUCCESS, even though the map itself was read to the end.
    EXPECT_FALSE(r.isSuccess());
    auto ok = Hex("B0 7E");
    // The error is sticky: a later well-formed IGNORED returns the same error and leaves out as
    // Kind::None.
    EXPECT_EQ(h.hydrate(ok, r), err);
    EXPECT_EQ(r.kind, Response::Kind::None);
}

TEST(Incoming, BadBooleanIsAReaderError) {
    auto msg = build(0x70, [](brevane::Packer& p) {
        p.MapHeader(1);
        p.String("has_more");
        p.Int64(1);
    });
    ResponseHydrator h;
    Response r;
    platform::Error err = h.hydrate(msg, r);
    // A wrong wire type for a Boolean is caught by the brevane reader, so the error is an
    // UnpackError rather than a ProtocolError.
    ASSERT_NE(err.As<brevane::UnpackError>(), nullptr);
    EXPECT_EQ(err.Message(), "Illegal value for bool");
    // A reader error belongs to its message alone.
    auto ok = Hex("B0 7E");
    EXPECT_FALSE(h.hydrate(ok, r));
}

TEST(Incoming, ValuesOfAnotherTypeCountAsMissing) {
    auto msg = build(0x70, [](brevane::Packer& p) {
        p.MapHeader(6);
        p.String("t_first"); p.String("soon");
        p.String("bookmark"); p.Int64(3);
        // A list element of the wrong type becomes an empty string in its place, so the list keeps
        // its length: {"a", ""}.
        p.String("fields"); p.ArrayHeader(2); p.String("a"); p.Int64(1);
        p.String("stats"); p.ArrayHeader(1); p.Int64(1);
        p.String("rt"); p.String("none");
        p.String("db"); p.String("after");
    });
    ResponseHydrator h;
    Response r;
    ASSERT_FALSE(h.hydrate(msg, r));
    const Success& s = *r.success;
    // Each wrong-typed value counts as missing and keeps its default; none of them is an error.
    EXPECT_EQ(s.tfirst, -1);
    EXPECT_EQ(s.bookmark, "");
    EXPECT_EQ(s.fields, (std::vector<std::string>{"a", ""}));
    EXPECT_TRUE(s.counters.empty());
    // rt given as a string leaves routingTable unset, just as stats given as a list leaves
    // counters empty.
    EXPECT_FALSE(s.routingTable);
    // db comes after all the odd values and is still read, so each wrong value was skipped in
    // full.
    EXPECT_EQ(s.db, "after");
}

TEST(Incoming, SharedSuccessIsOverwritten) {
    auto first = build(0x70, [](brevane::Packer& p) {
        p.MapHeader(2);
        p.String("t_first"); p.Int64(5);
        p.String("bookmark"); p.String("one");
    });
    auto second = build(0x70, [](brevane::Packer& p) {
        p.MapHeader(1);
        p.String("t_last"); p.Int64(9);
    });
    ResponseHydrator h;
    Response a, b;
    ASSERT_FALSE(h.hydrate(first, a));
    ASSERT_FALSE(h.hydrate(second, b));
    // Both responses point at the one cachedSuccess, so a caller still holding a must copy what it
    // needs before the second hydrate.
    EXPECT_EQ(a.success, b.success);
    EXPECT_EQ(b.success, &h.cachedSuccess);
    // The second SUCCESS clears the record first: t_first and bookmark from the first message are
    // gone, not carried over.
    EXPECT_EQ(b.success->tfirst, -1);
    EXPECT_EQ(b.success->bookmark, "");
    EXPECT_EQ(b.success->tlast, 9);
}

TEST(Incoming, StatsAndSummary) {
    auto msg = build(0x70, [](brevane::Packer& p) {
        p.MapHeader(3);
        p.String("stats");
        p.MapHeader(3);
        p.String("nodes-created"); p.Int64(2);
        p.String("contains-updates"); p.Bool(true);
        p.String("labels-added"); p.Float64(1.5);  // not an Integer: left out
        p.String("type"); p.String("w");
        p.String("bookmark"); p.String("b");
    });
    ResponseHydrator h;
    Response r;
    ASSERT_FALSE(h.hydrate(msg, r));
    db::Summary s = r.success->summary();
    // Counters keeps only the Integer stats; contains-updates moves to its own optional field
    // instead of appearing as a counter.
    EXPECT_EQ(s.Counters, (std::map<std::string, int64_t>{{"nodes-created", 2}}));
    EXPECT_EQ(s.ContainsUpdates, std::optional<bool>(true));
    EXPECT_FALSE(s.ContainsSystemUpdates);
    EXPECT_EQ(s.StmntType, db::StatementType::WriteOnly);
    EXPECT_EQ(s.Bookmark, "b");
    // TLast stays -1 because this SUCCESS had no t_last.
    EXPECT_EQ(s.TLast, -1);
}

TEST(Incoming, BadCounterFlagFailsTheSuccess) {
    auto msg = build(0x70, [](brevane::Packer& p) {
        p.MapHeader(1);
        p.String("stats");
        p.MapHeader(1);
        p.String("contains-system-updates");
        p.String("yes");
    });
    ResponseHydrator h;
    Response r;
    // A contains-* flag that is not a Boolean fails the whole SUCCESS with the reader's bool
    // error, unlike a non-Integer counter, which is just left out.
    EXPECT_EQ(h.hydrate(msg, r).Message(), "Illegal value for bool");
    EXPECT_FALSE(r.isSuccess());
}

TEST(Incoming, RoutingTableOfRouteSuccess) {
    auto msg = build(0x70, [](brevane::Packer& p) {
        p.MapHeader(1);
        p.String("rt");
        p.MapHeader(4);
        p.String("ttl"); p.Int64(300);
        p.String("servers");
        p.ArrayHeader(3);
        p.MapHeader(2);
        p.String("role"); p.String("WRITE");
        p.String("addresses"); p.Strings(std::vector<std::string>{"x:1"});
        p.MapHeader(3);
        p.String("addresses"); p.Strings(std::vector<std::string>{"y:1", "z:1"});
        // This entry lists addresses before role and adds an unknown key; the role is still
        // matched, so key order inside an entry doesn't matter.
        p.String("extra"); p.ArrayHeader(1); p.Nil();
        p.String("role"); p.String("READ");
        p.MapHeader(2);
        // An unrecognized role is ignored: its address lands in none of the three lists.
        p.String("role"); p.String("OTHER");
        p.String("addresses"); p.Strings(std::vector<std::string>{"w:1"});
        // An unknown top-level key of the routing table is skipped.
        p.String("future"); p.MapHeader(1); p.String("k"); p.Int64(1);
        p.String("db"); p.String("neo");
    });
    ResponseHydrator h;
    RecordingLogger lg;
    h.vornLogger = &lg;
    Response r;
    ASSERT_FALSE(h.hydrate(msg, r));
    ASSERT_TRUE(r.success->routingTable);
    const db::RoutingTable& rt = *r.success->routingTable;
    EXPECT_EQ(rt.TimeToLive, 300);
    EXPECT_EQ(rt.DatabaseName, "neo");
    EXPECT_EQ(rt.Writers, std::vector<std::string>{"x:1"});
    EXPECT_EQ(rt.Readers, (std::vector<std::string>{"y:1", "z:1"}));
    // No entry with a router role was sent, so Routers stays empty.
    EXPECT_TRUE(rt.Routers.empty());
    // The log form of the table carries ttl, db and the non-empty role lists, readers before
    // writers.
    EXPECT_EQ(lg.lines.at(0), R"(SUCCESS {"routing_table":{"ttl":300,"db":"neo","readers":["y:1","z:1"],"writers":["x:1"]}})");
}

TEST(Incoming, RecordValues) {
    auto msg = Hex("B1 71 93 01 81 61 91 C3");
    ResponseHydrator h;
    RecordingLogger lg;
    h.vornLogger = &lg;
    Response r;
    ASSERT_FALSE(h.hydrate(msg, r));
    ASSERT_TRUE(r.isRecord());
    EXPECT_EQ(r.record.Values, (std::vector<Value>{Value(1), Value("a"), Value(dbtype::List{true})}));
    EXPECT_EQ(lg.lines, std::vector<std::string>{R"(RECORD [1,"a",[true]])"});
    // A structure error inside a value is the decoder's error.
    auto bad = Hex("B1 71 91 B0 01");
    ResponseHydrator h2;
    platform::Error err = h2.hydrate(bad, r);
    ASSERT_NE(err.As<db::ProtocolError>(), nullptr);
    // After that error out is not a record, even though the outer list header was read.
    EXPECT_FALSE(r.isRecord());
}

TEST(Incoming, FailureWithDefaults) {
    auto msg = build(0x7F, [](brevane::Packer& p) {
        p.MapHeader(2);
        p.String("vyrna_code"); p.String("Tavo.ClientError.Statement.SyntaxError");
        p.String("message"); p.String("bad");
    });
    ResponseHydrator h;
    RecordingLogger lg;
    h.vornLogger = &lg;
    Response r;
    ASSERT_FALSE(h.hydrate(msg, r));
    ASSERT_TRUE(r.isFailure());
    const db::VyrnaError& e = *r.failure;
    EXPECT_EQ(e.Code, "Tavo.ClientError.Statement.SyntaxError");
    EXPECT_EQ(e.Msg, "bad");
    // With only vyrna_code and message sent, the GQL fields take defaults: this status, a fixed
    // description with the server message appended, the default diagnostic record and the unknown
    // classification.
    EXPECT_EQ(e.GqlStatus, "50N42");
    EXPECT_EQ(e.GqlStatusDescription, "error: general processing exception - unexpected error. bad");
    EXPECT_EQ(e.GqlDiagnosticRecord, db::NewDefaultDiagnosticRecord());
    EXPECT_EQ(e.GqlClassification, db::kUnknownClassification);
    EXPECT_FALSE(e.GqlCause);
    EXPECT_TRUE(r.failureError().As<db::VyrnaError>());
    // The wire log names vyrna_code as code and shows only what the server sent, not the filled-in
    // GQL defaults.
    EXPECT_EQ(lg.lines, std::vector<std::string>{
                            R"(FAILURE {"code":"Tavo.ClientError.Statement.SyntaxError","message":"bad"})"});
}

TEST(Incoming, FailureWithCauseChain) {
    auto msg = build(0x7F, [](brevane::Packer& p) {
        p.MapHeader(5);
        p.String("code"); p.String("first");
        p.String("gql_status"); p.String("22N01");
        p.String("cause");
        p.MapHeader(3);
        p.String("message"); p.String("inner");
        p.String("diagnostic_record"); p.MapHeader(1); p.String("_classification"); p.String("CLIENT_ERROR");
        p.String("cause"); p.MapHeader(1); p.String("gql_status"); p.String("42001");
        p.String("vyrna_code"); p.String("second");
        // An unknown key with a list value is skipped without affecting the fields before it.
        p.String("other"); p.ArrayHeader(1); p.MapHeader(0);
    });
    ResponseHydrator h;
    RecordingLogger lg;
    h.vornLogger = &lg;
    Response r;
    ASSERT_FALSE(h.hydrate(msg, r));
    const db::VyrnaError& e = *r.failure;
    EXPECT_EQ(e.Code, "second");  // the later of code and vyrna_code wins
    EXPECT_EQ(e.GqlStatus, "22N01");
    ASSERT_TRUE(e.GqlCause);
    const db::VyrnaError& inner = *e.GqlCause;
    EXPECT_EQ(inner.Msg, "inner");
    // A cause sent without any code gets a default code.
    EXPECT_EQ(inner.Code, "Tavo.DatabaseError.General.UnknownError");
    EXPECT_EQ(inner.GqlClassification, db::kClientError);
    // Only _classification was sent, yet the diagnostic record also holds a string CURRENT_SCHEMA,
    // so sent entries are merged over the defaults.
    EXPECT_EQ(inner.GqlDiagnosticRecord.Get("CURRENT_SCHEMA")->Get<std::string>() != nullptr, true);
    ASSERT_TRUE(inner.GqlCause);
    EXPECT_EQ(inner.GqlCause->GqlStatus, "42001");
    // The innermost cause had no message and gets a default text.
    EXPECT_EQ(inner.GqlCause->Msg, "An unknown error occurred");
    ASSERT_EQ(lg.lines.size(), 3u);  // innermost first
    // Each failure in the chain gets its own log line, a cause being logged before the failure
    // that holds it.
    EXPECT_NE(lg.lines[0].find("An unknown error occurred"), std::string::npos);
    EXPECT_NE(lg.lines[1].find("inner"), std::string::npos);
    EXPECT_NE(lg.lines[2].find("second"), std::string::npos);
}

TEST(Incoming, DeeplyNestedCausesFail) {
    std::vector<uint8_t> msg = {0xB1, 0x7F};
    // Two hundred levels of one-entry maps, each keyed cause, closed by an empty map; the hydrator
    // refuses this depth with a ProtocolError.
    for (int i = 0; i < 200; i++) {
        msg.push_back(0xA1);
        msg.push_back(0x85);
        for (char c : std::string("cause")) msg.push_back(static_cast<uint8_t>(c));
    }
    msg.push_back(0xA0);
    ResponseHydrator h;
    Response r;
    EXPECT_NE(h.hydrate(msg, r).As<db::ProtocolError>(), nullptr);
}

}  // namespace
}  // namespace vyrna::internal::vorn

namespace vyrna::internal::vorn {
namespace {

// Maps are decoded into key order with the later of two equal keys kept, nested values in place.
TEST(Incoming, MapKeysSortedInPlace) {
    // RECORD [{"b": 1, "a": [2], "c": "x", "a": {"z": null, "y": 3}}]
    auto msg = Hex("B1 71 91 A4 81 62 01 81 61 91 02 81 63 81 78 81 61 A2 81 7A C0 81 79 03");
    ResponseHydrator h;
    Response r;
    ASSERT_FALSE(h.hydrate(msg, r));
    ASSERT_EQ(r.record.Values.size(), 1u);
    // The two "a" entries collapse into the later one, a map whose own keys are sorted as well.
    dbtype::Map want{{"a", dbtype::Map{{"y", 3}, {"z", nullptr}}}, {"b", 1}, {"c", "x"}};
    EXPECT_EQ(r.record.Values[0], Value(want));
    std::vector<std::string> keys;
    // Iterating the decoded map yields keys in sorted order, not the order they came in on the
    // wire.
    for (const auto& [k, v] : *r.record.Values[0].Get<dbtype::Map>()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Incoming, NextReadsFramedMessages) {
    // RECORD [1], SUCCESS {}, then the stream ends.
    const auto bytes = Hex("00 04 B1 71 91 01 00 00  00 03 B1 70 A0 00 00");
    testutil::MemStream s(bytes.data(), bytes.size());
    // next reads through the chunked reader and decodes with the same hydrator each time, one
    // framed message per call.
    Incoming in;
    Response r;
    auto ctx = platform::Context::Background();
    ASSERT_FALSE(in.next(ctx, s, r));
    ASSERT_TRUE(r.isRecord());
    EXPECT_EQ(r.record.Values, std::vector<Value>{Value(1)});
    ASSERT_FALSE(in.next(ctx, s, r));
    EXPECT_TRUE(r.isSuccess());
    // Once the stream is exhausted next returns the read error and decodes nothing, leaving out as
    // Kind::None.
    platform::Error err = in.next(ctx, s, r);
    EXPECT_TRUE(err);
    EXPECT_EQ(r.kind, Response::Kind::None);
}

}  // namespace
}  // namespace vyrna::internal::vorn
