/*
 * Exercises the protocol version 3 connection against a scripted fake server. Each test builds a
 * script of client (C:) and server (S:) messages, opens one connection through the connector with
 * basic credentials, drives it through the idb::Connection interface, then closes it and checks
 * with Wait and Report that the server saw exactly the scripted exchange. The tests cover the
 * HELLO identity and which interfaces the connection exposes, buffering of an open stream when a
 * second query starts, transaction bookmarks and handle checks, failure and reset handling,
 * replies of the wrong kind, and the features this version refuses before sending anything.
 */
#include "driver/internal/vorn/vorn3.h"

#include <gtest/gtest.h>

#include <functional>

#include "driver/db/routingtable.h"
#include "driver/internal/connector/connector.h"
#include "tests/fakes/vornserver/fake_server.h"

namespace vyrna::internal::vorn {
namespace {

// Counts I/O errors and server failures so tests can check which kind was reported. Returning null
// from OnVyrnaError adds no listener error on top of the failure.
struct Listener final : idb::ConnectionErrorListener {
    int io = 0, failures = 0;
    void OnDialError(const platform::Context&, const std::string&, const platform::Error&) override {}
    void OnIoError(const platform::Context&, idb::Connection&, const platform::Error&) override { ++io; }
    platform::Error OnVyrnaError(const platform::Context&, idb::Connection&, const platform::Error&) override {
        ++failures;
        return nullptr;
    }
};

// The opening every test shares: version 3.0 is negotiated, the token's basic credentials are
// flattened into HELLO beside the user agent, and the connection_id in the reply later comes back
// from ConnId.
const char* kHello = R"(
    !: VERSION 3.0
    C: HELLO {"user_agent": "ua/1", "scheme": "basic", "principal": "u", "credentials": "p"}
    S: SUCCESS {"server": "Vyrna/3.5.0", "connection_id": "c-3"}
)";

struct Conn {
    Listener listener;
    std::shared_ptr<idb::Connection> conn;
    platform::Context ctx = platform::Context::Background();

    // Throws when connecting fails, so a broken handshake fails the test at construction rather
    // than leaving conn null.
    explicit Conn(const vornfake::FakeServer& server) {
        connector::Connector c;
        c.SkipEncryption = true;
        c.Config.UserAgent = "ua/1";
        c.RoutingContext = idb::RoutingContext{{"address", "h:1"}};  // never sent on this version
        auto token = std::make_shared<auth::Token>(dbtype::Map{
            {"scheme", dbtype::Value("basic")}, {"principal", dbtype::Value("u")}, {"credentials", dbtype::Value("p")}});
        // The two false flags are the re-auth options; the version 4 tests show the first one asks
        // for session auth.
        auto r = c.Connect(ctx, server.Address(), {token, false, false}, &listener, nullptr);
        if (!r) throw std::runtime_error(r.error().Message());
        conn = *r;
    }
};

TEST(Vorn3, HelloAndTheContract) {
    vornfake::FakeServer server(std::string(kHello) + "C?: GOODBYE\n");
    Conn k(server);
    EXPECT_EQ(k.conn->Version(), (idb::ProtocolVersion{3, 0}));
    // The concrete type must be vorn3, and it must not be a DatabaseSelector, because this version
    // has no database selection.
    EXPECT_NE(dynamic_cast<vorn3*>(k.conn.get()), nullptr);
    EXPECT_EQ(dynamic_cast<idb::DatabaseSelector*>(k.conn.get()), nullptr);
    EXPECT_FALSE(k.conn->IsSsrEnabled());
    // "c-3" comes straight from the connection_id in the HELLO SUCCESS.
    EXPECT_EQ(k.conn->ConnId(), "c-3");
    k.conn->Close(k.ctx);
    EXPECT_TRUE(server.Wait()) << server.Report();
}

TEST(Vorn3, StreamsBufferAndEnd) {
    vornfake::FakeServer server(std::string(kHello) + R"(
        C: RUN "A" {} {"mode": "r"}
        C: PULL_ALL
        S: SUCCESS {"fields": ["x"]}
        S: RECORD [1]
        S: RECORD [2]
        S: SUCCESS {"bookmark": "bm-a"}
        C: RUN "B" {} {}
        C: PULL_ALL
        S: SUCCESS {"fields": ["y"]}
        S: SUCCESS {}
        C: BEGIN {}
        S: SUCCESS {}
        C: RUN "C" {} {}
        C: PULL_ALL
        S: SUCCESS {"fields": ["z"]}
        S: RECORD [3]
        S: SUCCESS {"bookmark": "ignored-in-tx"}
        C: COMMIT
        S: SUCCESS {"bookmark": "bm-c"}
        C?: GOODBYE
    )");
    Conn k(server);
    idb::TxConfig read;
    read.Mode = idb::ReadMode;
    // Read mode shows up as {"mode": "r"} in the RUN metadata, and RUN is sent together with
    // PULL_ALL.
    auto a = k.conn->Run(k.ctx, {"A"}, read);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ(*k.conn->Keys(*a), std::vector<std::string>{"x"});
    // A second run buffers the rest of the first.
    auto b = k.conn->Run(k.ctx, {"B"}, {});
    ASSERT_TRUE(b.ok()) << b.error().Message();
    // These two records come out of the buffer filled while B was being run, not from new reads.
    EXPECT_TRUE(k.conn->Next(k.ctx, *a).record);
    EXPECT_TRUE(k.conn->Next(k.ctx, *a).record);
    auto endA = k.conn->Next(k.ctx, *a);
    ASSERT_TRUE(endA.summary);
    // The summary carries the negotiated major version, 3 here.
    EXPECT_EQ(endA.summary->Major, 3);
    // The bookmark from A's closing SUCCESS becomes the connection's bookmark.
    EXPECT_EQ(k.conn->Bookmark(), "bm-a");
    // Consume on B reads its trailing SUCCESS {} with no records left.
    auto sumB = k.conn->Consume(k.ctx, *b);
    ASSERT_TRUE(sumB.ok()) << sumB.error().Message();
    // BEGIN is awaited even when asked not to be.
    auto tx = k.conn->TxBegin(k.ctx, {}, false);
    ASSERT_TRUE(tx.ok()) << tx.error().Message();
    // The bookmark in C's closing SUCCESS ("ignored-in-tx") must not replace the connection's
    // bookmark; only COMMIT's bm-c does, as checked below.
    auto c = k.conn->RunTx(k.ctx, *tx, {"C"});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_FALSE(k.conn->TxCommit(k.ctx, *tx));
    EXPECT_EQ(k.conn->Bookmark(), "bm-c");
    // A handle that does not match the open transaction is rejected before any message is sent.
    EXPECT_EQ(k.conn->TxCommit(k.ctx, *tx + 1).Message(), "invalid transaction handle");
    // Committing the same handle a second time fails the state check, because the transaction has
    // already ended.
    EXPECT_EQ(k.conn->TxCommit(k.ctx, *tx).Message(), "invalid state 0, expected: [2]");
    k.conn->Close(k.ctx);
    EXPECT_TRUE(server.Wait()) << server.Report();
}

// A failed RUN is answered with FAILURE, and its PULL_ALL with IGNORED. The first reset is
// expected to consume both, and the second RESET gets a FAILURE.
TEST(Vorn3, FailedRunLeavesItsIgnoredForTheReset) {
    vornfake::FakeServer server(std::string(kHello) + R"(
        C: RUN "bad" {} {}
        C: PULL_ALL
        S: FAILURE {"code": "Tavo.ClientError.Statement.SyntaxError", "message": "bad"}
        S: IGNORED
        C: RESET
        S: SUCCESS {}
        C: RESET
        S: FAILURE {"code": "Tavo.DatabaseError.General.UnknownError", "message": "no"}
        C?: GOODBYE
    )");
    Conn k(server);
    auto r = k.conn->Run(k.ctx, {"bad"}, {});
    ASSERT_FALSE(r.ok());
    // The server failure surfaces as a VyrnaError, and the listener is told exactly once.
    EXPECT_NE(r.error().As<vyrna::db::VyrnaError>(), nullptr);
    EXPECT_TRUE(k.conn->HasFailed());
    EXPECT_EQ(k.listener.failures, 1);
    // Until a reset, every new request returns the recorded failure and sends nothing.
    EXPECT_EQ(k.conn->Run(k.ctx, {"x"}, {}).error().Message(), r.error().Message());
    // RESET answered by SUCCESS clears the failed state and keeps the connection alive.
    k.conn->Reset(k.ctx);
    EXPECT_TRUE(k.conn->IsAlive());
    EXPECT_FALSE(k.conn->HasFailed());
    // A RESET answered by FAILURE leaves the connection dead, and the listener is not told.
    k.conn->ForceReset(k.ctx);
    EXPECT_FALSE(k.conn->IsAlive());
    EXPECT_EQ(k.listener.failures, 1);
    k.conn->Close(k.ctx);
    EXPECT_TRUE(server.Wait()) << server.Report();
}

// A RECORD where SUCCESS or FAILURE is due, for BEGIN or for RUN, is treated as a protocol error
// rather than a database failure.
TEST(Vorn3, AnswerOfTheWrongKindIsNoSuccess) {
    struct Case {
        std::string what, exchange;
        std::function<platform::Error(Conn&)> call;
    } cases[] = {
        {"BEGIN", "C: BEGIN {}\nS: RECORD [1]\n",
         [](Conn& k) { return k.conn->TxBegin(k.ctx, {}, true).error(); }},
        {"RUN", "C: RUN \"A\" {} {}\nC: PULL_ALL\nS: RECORD [1]\n",
         [](Conn& k) { return k.conn->Run(k.ctx, {"A"}, {}).error(); }},
    };
    for (const auto& c : cases) {
        vornfake::FakeServer server(std::string(kHello) + c.exchange);
        Conn k(server);
        // Each call reads the stray RECORD and gets the generic error.
        auto err = c.call(k);
        EXPECT_EQ(err.Message(), "expected success or database error") << c.what;
        // The connection ends up dead, and the listener gets no failure because no FAILURE message
        // was received.
        EXPECT_FALSE(k.conn->IsAlive()) << c.what;
        EXPECT_EQ(k.listener.failures, 0) << c.what;
        k.conn->Close(k.ctx);
        EXPECT_TRUE(server.Wait()) << c.what << "\n" << server.Report();
    }
}

// Checks the requests version 3 refuses before sending anything, then routing through the cluster
// procedure. The first routing call gets a table. The second gets ProcedureNotFound, which must be
// reported as a missing cluster setup.
TEST(Vorn3, RefusalsAndRouting) {
    vornfake::FakeServer server(std::string(kHello) + R"~(
        C: RUN "CALL dbms.cluster.routing.getRoutingTable($context)" {"context": {"address": "h:1"}} {"mode": "r"}
        C: PULL_ALL
        S: SUCCESS {"fields": ["ttl", "servers"]}
        S: RECORD [300, [{"role": "ROUTE", "addresses": ["r:1"]}, {"role": "READ", "addresses": ["a:1"]}, {"role": "WRITE", "addresses": ["w:1"]}]]
        S: SUCCESS {}
        C: RUN "CALL dbms.cluster.routing.getRoutingTable($context)" {"context": {}} {"mode": "r"}
        C: PULL_ALL
        S: FAILURE {"code": "Tavo.ClientError.Procedure.ProcedureNotFound", "message": "none"}
        S: IGNORED
        C?: GOODBYE
    )~");
    Conn k(server);
    idb::TxConfig imp;
    imp.ImpersonatedUser = "bob";
    idb::TxConfig filtered;
    filtered.NotificationConfig.MinSev = "OFF";
    struct Case {
        std::string what;
        platform::Error err;
        std::string want;
    } cases[] = {
        {"TxBegin impersonating", k.conn->TxBegin(k.ctx, imp, true).error(), "user impersonation (requires least server v4.4)"},
        {"Run impersonating", k.conn->Run(k.ctx, {"R"}, imp).error(), "user impersonation (requires least server v4.4)"},
        {"Run filtering", k.conn->Run(k.ctx, {"R"}, filtered).error(), "notification filtering (requires least server v5.7)"},
        {"routing to a database", k.conn->GetRoutingTable(k.ctx, {}, {}, "neo", "").error(),
         "route to database (requires at least server v4)"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.err) << c.what;
        EXPECT_NE(c.err.As<vyrna::db::FeatureNotSupportedError>(), nullptr) << c.what;
        EXPECT_NE(c.err.Message().find(c.want), std::string::npos) << c.what << ": " << c.err.Message();
    }
    // The routing context is sent as the $context parameter, while the bookmark "not-sent" appears
    // nowhere in the RUN. The table comes back with no database name.
    auto t = k.conn->GetRoutingTable(k.ctx, {{"address", "h:1"}}, {"not-sent"}, "", "");
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ((*t)->DatabaseName, "");
    EXPECT_EQ((*t)->Writers, std::vector<std::string>{"w:1"});
    // An empty context is sent as {}. ProcedureNotFound becomes a FeatureNotSupported-style
    // message about cluster setup.
    auto none = k.conn->GetRoutingTable(k.ctx, {}, {}, "", "");
    ASSERT_FALSE(none.ok());
    EXPECT_NE(none.error().Message().find("routing (requires cluster setup)"), std::string::npos)
        << none.error().Message();
    k.conn->Close(k.ctx);
    EXPECT_TRUE(server.Wait()) << server.Report();
}

}  // namespace
}  // namespace vyrna::internal::vorn
