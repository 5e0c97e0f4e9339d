/*
 * Tests the vorn5 and vorn6 connections against a scripted fake server, where each script lists
 * the client messages the server expects and the replies it gives back. The Fixture dials the
 * server, then builds a vorn6 connection when major version 6 is negotiated and a vorn5 connection
 * otherwise, and wires it to a recording logger and listener. Each test runs Connect, drives the
 * connection, and checks socket write and close counts, states, errors, log lines and summaries.
 * Done destroys the connection and then asks the server whether its script was followed, with
 * Report explaining any mismatch.
 */
#include "driver/internal/vorn/vorn5.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "driver/internal/errorutil/errors.h"
#include "driver/internal/vorn/dial_test.h"
#include "driver/internal/vorn/logging_test.h"
#include "driver/internal/vorn/vorn6.h"
#include "tests/fakes/vornserver/fake_server.h"

namespace vyrna::internal::vorn {
namespace {

using namespace std::chrono_literals;
using platform::Context;

using vorntest::CountingSocket;

// Fills major and minor with the version the fake server agreed to, and returns the counting
// socket whose writes and closed counters the tests read to prove what was or was not sent.
std::shared_ptr<CountingSocket> Dial(const vornfake::FakeServer& server, int* major, int* minor) {
    return vorntest::DialFake(server, major, minor);
}

using vorntest::RecordingLogger;

// Keeps every I/O error and server failure reported to it, so tests can count them: the failure
// test expects exactly one failure, and the timeout test expects exactly one I/O error. Dial
// errors are ignored.
class RecordingListener final : public idb::ConnectionErrorListener {
public:
    void OnDialError(const Context&, const std::string&, const platform::Error&) override {}
    void OnIoError(const Context&, idb::Connection&, const platform::Error& e) override { ioErrors.push_back(e); }
    // Returns an empty error after recording the failure; the tests only inspect the recorded
    // list.
    platform::Error OnVyrnaError(const Context&, idb::Connection&, const platform::Error& f) override {
        failures.push_back(f);
        return nullptr;
    }
    std::vector<platform::Error> ioErrors, failures;
};

// The credentials match the LOGON line of kHello51 and the 5.0 HELLO line. Passing fromSession as
// true is what makes the 5.0 case in RefusedFeaturesWriteNothing fail with "session auth", while
// Vorn6Test shows that minor 6.0 accepts it.
idb::ReAuthToken BasicAuth(bool fromSession = false) {
    return {std::make_shared<idb::Token>(
                dbtype::Map{{"scheme", "basic"}, {"principal", "vyrna"}, {"credentials", "secret"}}),
            fromSession, false};
}

// A connection to a scripted server, made the way the handshake makes it.
struct Fixture {
    // Dialing comes first because the connection type depends on the major version it returns. The
    // logger and listener are passed by address, so they must outlive conn. Members are destroyed
    // in reverse order, which destroys conn before them.
    explicit Fixture(const std::string& script) : server(script) {
        int major = 0, minor = 0;
        sock = Dial(server, &major, &minor);
        // Kept because Connect passes the negotiated minor on to the connection.
        this->minor = minor;
        if (major == 6)
            conn = NewVorn6(server.Address(), sock, &listener, &logger, nullptr);
        else
            conn = NewVorn5(server.Address(), sock, &listener, &logger, nullptr);
    }
    // The fixed user agent "vyrna-test/1" is the value every HELLO line in the scripts expects.
    platform::Error Connect(idb::ReAuthToken auth = BasicAuth(), idb::NotificationConfig nc = {}) {
        return conn->Connect(Context::Background(), minor, auth, "vyrna-test/1", std::nullopt, nc);
    }
    // Every record up to the summary; fails the test on an error.
    int Drain(const idb::StreamHandle& h, std::shared_ptr<vyrna::db::Summary>* sum = nullptr) {
        // Counts records only. The summary that ends the stream is not counted.
        int n = 0;
        for (;;) {
            auto r = conn->Next(Context::Background(), h);
            // On an error the test is marked failed, but the count so far is still returned, so a
            // test's later checks still run.
            if (r.err) {
                ADD_FAILURE() << r.err.Message();
                return n;
            }
            if (r.summary) {
                // The caller's pointer is written only when a summary arrives, so it stays null if
                // the stream ends in an error.
                if (sum) *sum = r.summary;
                return n;
            }
            n++;
        }
    }
    // The connection is reset before Wait, so its teardown, including any GOODBYE, happens before
    // the server checks that its script is finished.
    bool Done() {
        conn.reset();
        return server.Wait();
    }

    vornfake::FakeServer server;
    RecordingLogger logger;
    RecordingListener listener;
    std::shared_ptr<CountingSocket> sock;
    // Declared after server, logger, listener and sock, so it is destroyed first and never
    // outlives the objects it was given.
    std::shared_ptr<vorn5> conn;
    int minor = 0;
};

// The handshake for minor 1 and above: HELLO without credentials, then a separate LOGON carrying
// BasicAuth()'s map. The server name and connection id "c-1" are what the 5.1 connect case
// asserts.
const char* kHello51 = R"S(
  C: HELLO {"user_agent": "vyrna-test/1", ...}
  S: SUCCESS {"server": "Vyrna/5.20.0", "connection_id": "c-1"}
  C: LOGON {"scheme": "basic", "principal": "vyrna", "credentials": "secret"}
  S: SUCCESS {}
)S";

// Prepends the VERSION directive and the shared handshake to a test's own lines. This only fits
// minors that log on separately, which is why the 5.0 cases write their handshake by hand.
std::string Script(const std::string& version, const std::string& body) {
    return "!: VERSION " + version + "\n" + kHello51 + body;
}

TEST(Vorn5ConnectTest, HelloAndLogonByMinor) {
    {
        // At minor 0 the credentials travel inside HELLO, and no LOGON follows.
        Fixture f(R"S(
          !: VERSION 5.0
          C: HELLO {"user_agent": "vyrna-test/1", "scheme": "basic", "principal": "vyrna", "credentials": "secret"}
          S: SUCCESS {"server": "Vyrna/5.20.0", "connection_id": "c-0"}
          C?: GOODBYE
        )S");
        ASSERT_FALSE(f.Connect()) << f.server.Report();
        EXPECT_EQ(f.conn->ConnId(), "c-0");
        // Proves a single write for the whole 5.0 handshake.
        EXPECT_EQ(f.sock->writes, 1);
        f.conn->Close(Context::Background());
        EXPECT_TRUE(f.Done()) << f.server.Report();
    }
    {
        Fixture f(Script("5.1", "C?: GOODBYE\n"));
        ASSERT_FALSE(f.Connect()) << f.server.Report();
        EXPECT_EQ(f.sock->writes, 1) << "HELLO and LOGON go out in one write";
        EXPECT_EQ(f.conn->ServerVersion(), "Vyrna/5.20.0");
        // Lines after HELLO carry "<connection id>@<server>".
        ASSERT_FALSE(f.logger.lines.empty());
        EXPECT_EQ(f.logger.lines.back().text, "Connected");
        EXPECT_EQ(f.logger.lines.back().name, "vorn5");
        // Once HELLO succeeds, the logger id becomes the connection id, "@", and the server
        // address, for example "c-1@" followed by the fake's address.
        EXPECT_EQ(f.logger.lines.back().id, "c-1@" + f.server.Address());
        f.conn->Close(Context::Background());
        EXPECT_TRUE(f.Done()) << f.server.Report();
    }
    {
        // At minor 3, HELLO also carries a vorn_agent map, whose platform and language fields the
        // script accepts with any value.
        Fixture f(R"S(
          !: VERSION 5.3
          C: HELLO {"user_agent": "vyrna-test/1", "vorn_agent": {"product": "vyrna-cxx-driver/6.0.0", "platform": *, "language": *}}
          S: SUCCESS {"connection_id": "c-3"}
          C: LOGON {...}
          S: SUCCESS {}
          C?: GOODBYE
        )S");
        ASSERT_FALSE(f.Connect()) << f.server.Report();
        f.conn->Close(Context::Background());
        EXPECT_TRUE(f.Done()) << f.server.Report();
    }
}

TEST(Vorn5ConnectTest, RefusedFeaturesWriteNothing) {
    // Each case pairs a version with an option that version cannot honour and the feature name the
    // error must carry.
    struct Case {
        const char* version;
        idb::ReAuthToken auth;
        idb::NotificationConfig nc;
        const char* feature;
    };
    // The 5.1 case asks for a minimum severity of "WARNING", which is refused as notification
    // filtering. The 5.0 case uses a session token, which is refused as session auth.
    std::vector<Case> cases = {
        {"5.1", BasicAuth(), {"WARNING", {}, {}}, "notification filtering"},
        {"5.0", BasicAuth(true), {}, "session auth"},
    };
    for (auto& c : cases) {
        // The script has only the VERSION line, so any write would break it. The refusal must come
        // before HELLO is sent.
        Fixture f(std::string("!: VERSION ") + c.version + "\n");
        auto err = f.Connect(c.auth, c.nc);
        auto* fe = err.As<vyrna::db::FeatureNotSupportedError>();
        ASSERT_TRUE(fe) << c.version << ": " << err.Message();
        EXPECT_EQ(fe->Feature, c.feature);
        EXPECT_EQ(fe->Server, f.server.Address());
        EXPECT_EQ(f.sock->writes, 0);
        f.conn->Close(Context::Background());
        // The result of Done is not checked, because the connection never followed the script's
        // handshake.
        f.Done();
    }
}

TEST(Vorn5ConnectTest, Hints) {
    // The hints exercise three paths: a timeout of 0 is rejected because it is not strictly
    // positive, the string "yes" is rejected because it is not a boolean, and true for ssr is
    // accepted.
    Fixture f(R"S(
      !: VERSION 5.4
      C: HELLO {...}
      S: SUCCESS {"connection_id": "c-1", "hints": {"connection.recv_timeout_seconds": 0, "telemetry.enabled": "yes", "ssr.enabled": true}}
      C: LOGON {...}
      S: SUCCESS {}
      C?: GOODBYE
    )S");
    ASSERT_FALSE(f.Connect()) << f.server.Report();
    // Only the valid hint takes effect. The two invalid ones are logged at info level and the
    // connection still succeeds.
    EXPECT_TRUE(f.conn->IsSsrEnabled());
    EXPECT_TRUE(f.logger.Has("info",
                             "invalid \"connection.recv_timeout_seconds\" integer value: 0. Only strictly positive "
                             "values are accepted\""));
    EXPECT_TRUE(f.logger.Has("info",
                             "invalid \"telemetry.enabled\" value: yes, ignoring hint. Only boolean values are accepted"));
    f.conn->Close(Context::Background());
    EXPECT_TRUE(f.Done()) << f.server.Report();
}

TEST(Vorn5RunTest, AutoCommitStreamsInBatchesOfTheFetchSize) {
    struct Case {
        int fetchSize;
        int pulled;
    };
    // The fetch size maps to PULL n as follows: 0 becomes the default of 1000, any negative value
    // such as -5 becomes -1, and a positive value such as 7 is sent as it is.
    for (auto c : std::vector<Case>{{0, 1000}, {-5, -1}, {7, 7}}) {
        // The RUN carries "db" from SelectDatabase and "mode" "r" from ReadMode. The server sends
        // the same two records in every case.
        Fixture f(Script("5.8", R"S(
          C: RUN "RETURN 1" {} {"db": "neo", "mode": "r"}
          C: PULL {"n": )S" + std::to_string(c.pulled) + R"S(}
          S: SUCCESS {"fields": ["x"], "t_first": 3}
          S: RECORD [1]
          S: RECORD [2]
          S: SUCCESS {"bookmark": "bm-1", "type": "r", "db": "neo"}
          C?: GOODBYE
        )S"));
        ASSERT_FALSE(f.Connect());
        f.conn->SelectDatabase("neo");
        idb::TxConfig cfg;
        cfg.Mode = idb::ReadMode;
        // Run pipelines RUN and PULL, then reads the RUN reply, so the keys are known before any
        // record is read.
        auto h = f.conn->Run(Context::Background(), {"RETURN 1", {}, c.fetchSize}, cfg);
        ASSERT_TRUE(h.ok()) << h.error().Message();
        EXPECT_EQ(f.sock->writes, 2) << "RUN and PULL go out together";
        EXPECT_EQ(*f.conn->Keys(*h), std::vector<std::string>{"x"});
        auto r = f.conn->Next(Context::Background(), *h);
        ASSERT_TRUE(r.record);
        EXPECT_EQ(*r.record->Get("x"), dbtype::Value(1));
        std::shared_ptr<vyrna::db::Summary> sum;
        EXPECT_EQ(f.Drain(*h, &sum), 1);
        ASSERT_TRUE(sum);
        // The summary takes its version from the connection, its t_first from the RUN reply, and
        // its server name from the dialed address.
        EXPECT_EQ(sum->Major, 5);
        EXPECT_EQ(sum->Minor, 8);
        EXPECT_EQ(sum->TFirst, 3);
        EXPECT_EQ(sum->ServerName, f.server.Address());
        EXPECT_TRUE(sum->StreamSummary.HadRecord);
        EXPECT_EQ(f.conn->Bookmark(), "bm-1");
        EXPECT_EQ(f.conn->State(), vorn5Ready);
        f.conn->Close(Context::Background());
        EXPECT_TRUE(f.Done()) << f.server.Report();
    }
}

TEST(Vorn5RunTest, NextPullsTheNextBatch) {
    // The STREAM line serves five records although the first PULL asks for only two.
    Fixture f(Script("5.8", R"S(
      C: RUN "UNWIND range(1, 5) AS x RETURN x" {} {}
      C: PULL {"n": 2}
      S: SUCCESS {"fields": ["x"]}
      S: <STREAM 5 [1] {"bookmark": "b"}>
      C?: GOODBYE
    )S"));
    ASSERT_FALSE(f.Connect());
    auto h = f.conn->Run(Context::Background(), {"UNWIND range(1, 5) AS x RETURN x", {}, 2}, {});
    ASSERT_TRUE(h.ok());
    // All five records arrive, so Next must request the further batches on its own when a batch
    // runs out.
    EXPECT_EQ(f.Drain(*h), 5);
    f.conn->Close(Context::Background());
    EXPECT_TRUE(f.Done()) << f.server.Report();
}

TEST(Vorn5TxTest, BeginRunCommit) {
    // BEGIN, RUN and PULL all reach the server before any reply, so the transaction start goes out
    // together with the first query.
    Fixture f(Script("5.8", R"S(
      C: BEGIN {"tx_timeout": 2, "bookmarks": ["a"]}
      C: RUN "CREATE X" {} {}
      C: PULL {"n": 1000}
      S: SUCCESS {}
      S: SUCCESS {"fields": [], "qid": 0}
      S: SUCCESS {"type": "w"}
      C: COMMIT
      S: SUCCESS {"bookmark": "bm-9"}
      C?: GOODBYE
    )S"));
    ASSERT_FALSE(f.Connect());
    idb::TxConfig cfg;
    cfg.Bookmarks = {"a"};
    // 1.5 ms is rounded up to a tx_timeout of 2 ms, and an info line reports the rounding.
    cfg.Timeout = 1500000ns;
    auto tx = f.conn->TxBegin(Context::Background(), cfg, false);
    ASSERT_TRUE(tx.ok());
    EXPECT_NE(*tx, 0u);
    EXPECT_TRUE(f.logger.Has("info",
                             "The transaction timeout was rounded up to the next millisecond due to a fractional "
                             "millisecond value in the config."));
    // A fetch size of 0 becomes PULL n 1000, as in the autocommit case.
    auto h = f.conn->RunTx(Context::Background(), *tx, {"CREATE X", {}, 0});
    ASSERT_TRUE(h.ok()) << h.error().Message();
    EXPECT_EQ(f.conn->State(), vorn5StreamingTx);
    // Run is refused inside a transaction, before anything is written.
    auto stale = f.conn->Run(Context::Background(), {"RETURN 1", {}, 0}, {});
    // State 3 is the vorn5StreamingTx state asserted just above. The message lists the states Run
    // accepts.
    EXPECT_EQ(stale.error().Message(), "invalid state 3, expected: [1 0]");
    // A handle other than the live transaction's is rejected, and nothing is written.
    auto wrong = f.conn->TxCommit(Context::Background(), *tx + 1);
    EXPECT_EQ(wrong.Message(), "invalid transaction handle");
    // COMMIT first consumes the pending replies, then takes the bookmark from the COMMIT reply.
    ASSERT_FALSE(f.conn->TxCommit(Context::Background(), *tx));
    EXPECT_EQ(f.conn->Bookmark(), "bm-9");
    EXPECT_EQ(f.conn->State(), vorn5Ready);
    f.conn->Close(Context::Background());
    EXPECT_TRUE(f.Done()) << f.server.Report();
}

TEST(Vorn5TxTest, RunInStateTxIsRefused) {
    Fixture f(Script("5.8", R"S(
      C: BEGIN {}
      S: SUCCESS {}
      C?: GOODBYE
    )S"));
    ASSERT_FALSE(f.Connect());
    // The last argument is true here, and the script answers BEGIN before anything else happens.
    auto tx = f.conn->TxBegin(Context::Background(), {}, true);
    ASSERT_TRUE(tx.ok());
    // Snapshots the write count, so the check below proves the refused Run sent nothing.
    int writes = f.sock->writes;
    auto r = f.conn->Run(Context::Background(), {"RETURN 1", {}, 0}, {});
    // In state 2, inside an open transaction with no stream, Run is refused with the same list of
    // allowed states, and the error is also logged at error level.
    EXPECT_EQ(r.error().Message(), "invalid state 2, expected: [1 0]");
    EXPECT_EQ(f.sock->writes, writes);
    EXPECT_TRUE(f.logger.Has("error", "invalid state 2, expected: [1 0]"));
    f.conn->Close(Context::Background());
    EXPECT_TRUE(f.Done()) << f.server.Report();
}

TEST(Vorn5TxTest, HandlesNeverRepeat) {
    // Handles once came from the clock: two transactions begun in one second shared a handle, so a
    // stale handle committed the next transaction.
    Fixture f(Script("5.8", R"S(
      C: BEGIN {}
      S: SUCCESS {}
      C: ROLLBACK
      S: SUCCESS {}
      C: BEGIN {}
      S: SUCCESS {}
      C: ROLLBACK
      S: SUCCESS {}
      C?: GOODBYE
    )S"));
    ASSERT_FALSE(f.Connect());
    auto first = f.conn->TxBegin(Context::Background(), {}, true);
    ASSERT_TRUE(first.ok());
    ASSERT_FALSE(f.conn->TxRollback(Context::Background(), *first));
    // The connection is already ready after the rollback, so this Reset sends nothing, and the
    // script has no RESET line.
    f.conn->Reset(Context::Background());
    auto second = f.conn->TxBegin(Context::Background(), {}, true);
    ASSERT_TRUE(second.ok());
    EXPECT_NE(*first, *second);
    EXPECT_NE(*second, 0u);
    int writes = f.sock->writes;
    // The first transaction's handle must not commit the second one. It is rejected without a
    // write.
    EXPECT_EQ(f.conn->TxCommit(Context::Background(), *first).Message(), "invalid transaction handle");
    EXPECT_EQ(f.sock->writes, writes);
    ASSERT_FALSE(f.conn->TxRollback(Context::Background(), *second));
    f.conn->Close(Context::Background());
    EXPECT_TRUE(f.Done()) << f.server.Report();
}

TEST(Vorn5TxTest, TwoResultsInOneTransaction) {
    // Result A stops after one record with has_more, B runs next, and later draining A sends a
    // PULL with qid 1 to resume it.
    Fixture f(Script("5.8", R"S(
      C: BEGIN {}
      S: SUCCESS {}
      C: RUN "A" {} {}
      C: PULL {"n": 1}
      S: SUCCESS {"fields": ["a"], "qid": 1}
      S: RECORD [1]
      S: SUCCESS {"has_more": true}
      C: RUN "B" {} {}
      C: PULL {"n": 1}
      S: SUCCESS {"fields": ["b"], "qid": 2}
      S: RECORD [2]
      S: SUCCESS {}
      C: PULL {"n": 1, "qid": 1}
      S: RECORD [3]
      S: SUCCESS {}
      C: COMMIT
      S: SUCCESS {}
      C?: GOODBYE
    )S"));
    ASSERT_FALSE(f.Connect());
    auto tx = f.conn->TxBegin(Context::Background(), {}, false);
    ASSERT_TRUE(tx.ok());
    auto a = f.conn->RunTx(Context::Background(), *tx, {"A", {}, 1});
    ASSERT_TRUE(a.ok());
    auto b = f.conn->RunTx(Context::Background(), *tx, {"B", {}, 1});
    ASSERT_TRUE(b.ok()) << b.error().Message();
    // B is drained first. Its stream was complete in one batch.
    EXPECT_EQ(f.Drain(*b), 1);
    // Two records: the one already buffered, and record 3 fetched by the PULL that names qid 1.
    EXPECT_EQ(f.Drain(*a), 2);
    ASSERT_FALSE(f.conn->TxCommit(Context::Background(), *tx));
    f.conn->Close(Context::Background());
    EXPECT_TRUE(f.Done()) << f.server.Report();
}

TEST(Vorn5TxTest, ResultForgottenByCommit) {
    // Result B pauses with no records. Before COMMIT, the connection discards the rest of B with n
    // -1 and no qid.
    Fixture f(Script("5.8", R"S(
      C: BEGIN {}
      S: SUCCESS {}
      C: RUN "A" {} {}
      C: PULL {"n": 1}
      S: SUCCESS {"fields": ["a"], "qid": 1}
      S: RECORD [1]
      S: SUCCESS {"has_more": true}
      C: RUN "B" {} {}
      C: PULL {"n": 1}
      S: SUCCESS {"fields": ["b"], "qid": 2}
      S: SUCCESS {"has_more": true}
      C: DISCARD {"n": -1}
      S: SUCCESS {}
      C: COMMIT
      S: SUCCESS {"bookmark": "c"}
      C?: GOODBYE
    )S"));
    ASSERT_FALSE(f.Connect());
    auto tx = f.conn->TxBegin(Context::Background(), {}, true);
    auto a = f.conn->RunTx(Context::Background(), *tx, {"A", {}, 1});
    ASSERT_TRUE(a.ok());
    auto b = f.conn->RunTx(Context::Background(), *tx, {"B", {}, 1});
    ASSERT_TRUE(b.ok());
    // COMMIT succeeds even though both results were left unfinished.
    ASSERT_FALSE(f.conn->TxCommit(Context::Background(), *tx));
    // The paused result keeps what it had buffered, then has nothing more to ask for.
    EXPECT_TRUE(f.conn->Next(Context::Background(), *a).record);
    // The record buffered before the commit is still returned. The next call fails because the
    // result cannot be resumed after COMMIT.
    EXPECT_EQ(f.conn->Next(Context::Background(), *a).err.Message(), "there should be more results to pull");
    // After the commit, Consume no longer recognises the handle.
    EXPECT_EQ(f.conn->Consume(Context::Background(), *a).error().Message(), "invalid stream handle");
    f.conn->Close(Context::Background());
    EXPECT_TRUE(f.Done()) << f.server.Report();
}

TEST(Vorn5Test, ResetWhenReadyWritesNothing) {
    Fixture f(Script("5.8", R"S(
      C: RUN "R" {} {"db": "neo"}
      C: PULL {"n": 1000}
      S: SUCCESS {"fields": []}
      S: SUCCESS {"bookmark": "bm"}
      C?: GOODBYE
    )S"));
    ASSERT_FALSE(f.Connect());
    f.conn->SelectDatabase("neo");
    // The "db" field in RUN comes from SelectDatabase. The empty config adds nothing else.
    auto h = f.conn->Run(Context::Background(), {"R", {}, 0}, {});
    ASSERT_TRUE(h.ok());
    f.Drain(*h);
    EXPECT_EQ(f.conn->Bookmark(), "bm");
    int writes = f.sock->writes;
    // No RESET is sent in the ready state, but the bookmark and selected database are still
    // cleared.
    f.conn->Reset(Context::Background());
    EXPECT_EQ(f.sock->writes, writes);
    EXPECT_EQ(f.conn->Bookmark(), "");
    EXPECT_EQ(f.conn->Database(), "");
    f.conn->Close(Context::Background());
    EXPECT_TRUE(f.Done()) << f.server.Report();
}

TEST(Vorn5FailureTest, FailureMidStreamIsKeptUntilReset) {
    // The failure arrives after one record has already been sent inside an explicit transaction.
    Fixture f(Script("5.8", R"S(
      C: BEGIN {}
      C: RUN "X" {} {}
      C: PULL {"n": 1000}
      S: SUCCESS {}
      S: SUCCESS {"fields": ["x"]}
      S: RECORD [1]
      S: FAILURE {"code": "Tavo.TransientError.General.Oops", "message": "oops"}
      C: RESET
      S: SUCCESS {}
      C?: GOODBYE
    )S"));
    ASSERT_FALSE(f.Connect());
    auto tx = f.conn->TxBegin(Context::Background(), {}, false);
    auto h = f.conn->RunTx(Context::Background(), *tx, {"X", {}, 0});
    ASSERT_TRUE(h.ok());
    auto r = f.conn->Next(Context::Background(), *h);
    ASSERT_TRUE(r.record);
    // The buffered record comes first. The second Next returns the server's failure as a
    // VyrnaError carrying the server's code.
    r = f.conn->Next(Context::Background(), *h);
    ASSERT_TRUE(r.err);
    ASSERT_TRUE(r.err.As<vyrna::db::VyrnaError>());
    EXPECT_EQ(r.err.As<vyrna::db::VyrnaError>()->Code, "Tavo.TransientError.General.Oops");
    EXPECT_TRUE(f.conn->HasFailed());
    // The listener is told about the failure exactly once.
    EXPECT_EQ(f.listener.failures.size(), 1u);
    // Every later request gets the first error, and nothing is written.
    int writes = f.sock->writes;
    // The stored failure is returned as the same error value, first by TxCommit and then by a
    // routing request, and neither call writes.
    EXPECT_EQ(f.conn->TxCommit(Context::Background(), *tx), r.err);
    auto rt = f.conn->GetRoutingTable(Context::Background(), {}, {}, "", "");
    EXPECT_EQ(rt.error(), r.err);
    EXPECT_EQ(f.sock->writes, writes);
    // RESET is what clears the failure and returns the connection to the ready state.
    f.conn->Reset(Context::Background());
    EXPECT_FALSE(f.conn->HasFailed());
    EXPECT_EQ(f.conn->State(), vorn5Ready);
    f.conn->Close(Context::Background());
    EXPECT_TRUE(f.Done()) << f.server.Report();
}

TEST(Vorn5FailureTest, IgnoredAfterFailure) {
    // The server fails the RUN and ignores the pipelined PULL. One RESET then lets a new query run
    // normally.
    Fixture f(Script("5.8", R"S(
      C: RUN "BAD" {} {}
      C: PULL {"n": 1000}
      S: FAILURE {"code": "Tavo.ClientError.Statement.SyntaxError", "message": "bad"}
      S: IGNORED
      C: RESET
      S: SUCCESS {}
      C: RUN "RETURN 1" {} {}
      C: PULL {"n": 1000}
      S: SUCCESS {"fields": ["x"]}
      S: SUCCESS {}
      C?: GOODBYE
    )S"));
    ASSERT_FALSE(f.Connect());
    auto h = f.conn->Run(Context::Background(), {"BAD", {}, 0}, {});
    // The failure surfaces from Run itself, because Run reads the RUN reply.
    ASSERT_FALSE(h.ok());
    EXPECT_TRUE(h.error().As<vyrna::db::VyrnaError>());
    EXPECT_TRUE(f.conn->HasFailed());
    // A failure from the server still leaves the connection alive.
    EXPECT_TRUE(f.conn->IsAlive());
    // A client error is logged at debug level only.
    EXPECT_TRUE(f.logger.Has("debug", h.error().Message()));
    f.conn->Reset(Context::Background());
    EXPECT_EQ(f.conn->State(), vorn5Ready);
    auto again = f.conn->Run(Context::Background(), {"RETURN 1", {}, 0}, {});
    ASSERT_TRUE(again.ok()) << again.error().Message();
    // The new query returns an empty field list and zero records.
    EXPECT_EQ(f.Drain(*again), 0);
    f.conn->Close(Context::Background());
    EXPECT_TRUE(f.Done()) << f.server.Report();
}

TEST(Vorn5FailureTest, ExpiredAuthorizationKillsTheConnection) {
    // The script has no GOODBYE line, so nothing may be sent once the connection is dead.
    Fixture f(Script("5.8", R"S(
      C: RUN "X" {} {}
      C: PULL {"n": 1000}
      S: FAILURE {"code": "Tavo.ClientError.Security.AuthorizationExpired", "message": "expired"}
      S: IGNORED
    )S"));
    ASSERT_FALSE(f.Connect());
    auto h = f.conn->Run(Context::Background(), {"X", {}, 0}, {});
    ASSERT_FALSE(h.ok());
    // Unlike the syntax error, this code kills the connection instead of leaving it reusable after
    // a reset.
    EXPECT_FALSE(f.conn->IsAlive());
    f.conn->Close(Context::Background());
    EXPECT_TRUE(f.Done()) << f.server.Report();
}

TEST(Vorn5FailureTest, TimeoutAndCancellationCloseTheSocket) {
    // The same hanging server is tested twice: once ended by a 150 ms deadline, and once cancelled
    // after 100 ms under a longer deadline.
    for (bool cancel : {false, true}) {
        Fixture f(Script("5.8", R"S(
          C: RUN "SLOW" {} {}
          C: PULL {"n": 1000}
          S: SUCCESS {"fields": ["x"]}
          S: <HANG>
        )S"));
        ASSERT_FALSE(f.Connect());
        auto h = f.conn->Run(Context::Background(), {"SLOW", {}, 0}, {});
        ASSERT_TRUE(h.ok());
        idb::NextResult r;
        if (cancel) {
            // Socket I/O races the context only under a deadline.
            auto [dctx, dstop] = platform::WithTimeout(Context::Background(), 20s);
            auto [ctx, stop] = platform::WithCancel(dctx);
            // The stop function is captured by copy under a new name, because a structured binding
            // cannot be captured by a C++17 lambda.
            std::thread t([stop = stop] {
                std::this_thread::sleep_for(100ms);
                stop();
            });
            r = f.conn->Next(ctx, *h);
            t.join();
            dstop();
            // Cancellation and timeout are reported as distinct error types.
            EXPECT_TRUE(r.err.As<errorutil::ConnectionReadCanceled>()) << r.err.Message();
        } else {
            auto [ctx, stop] = platform::WithTimeout(Context::Background(), 150ms);
            r = f.conn->Next(ctx, *h);
            stop();
            EXPECT_TRUE(r.err.As<errorutil::ConnectionReadTimeout>()) << r.err.Message();
        }
        EXPECT_FALSE(f.conn->IsAlive());
        // The socket is closed exactly once when the read fails, not later by Close.
        EXPECT_EQ(f.sock->closed, 1) << "closed at once";
        // The read failure is reported to the listener as one I/O error.
        EXPECT_EQ(f.listener.ioErrors.size(), 1u);
        // Dead for good: the same error, nothing read or written.
        EXPECT_EQ(f.conn->Next(Context::Background(), *h).err, r.err);
        int writes = f.sock->writes;
        f.conn->Close(Context::Background());
        EXPECT_EQ(f.sock->writes, writes) << "no GOODBYE on a dead connection";
        f.Done();
    }
}

TEST(Vorn5StreamTest, ConsumeDiscardsTheRest) {
    // Two records are buffered when Consume starts, so it must discard the rest on the server with
    // n -1.
    Fixture f(Script("5.8", R"S(
      C: RUN "R" {} {}
      C: PULL {"n": 2}
      S: SUCCESS {"fields": ["x"]}
      S: RECORD [1]
      S: RECORD [2]
      S: SUCCESS {"has_more": true}
      C: DISCARD {"n": -1}
      S: SUCCESS {"bookmark": "after-discard"}
      C?: GOODBYE
    )S"));
    ASSERT_FALSE(f.Connect());
    auto h = f.conn->Run(Context::Background(), {"R", {}, 2}, {});
    ASSERT_TRUE(h.ok());
    // Consume skips the buffered records and returns the summary of the DISCARD reply, carrying
    // its bookmark.
    auto sum = f.conn->Consume(Context::Background(), *h);
    ASSERT_TRUE(sum.ok()) << sum.error().Message();
    EXPECT_EQ((*sum)->Bookmark, "after-discard");
    EXPECT_EQ(f.conn->State(), vorn5Ready);
    // A finished stream answers with its summary again.
    auto again = f.conn->Consume(Context::Background(), *h);
    ASSERT_TRUE(again.ok());
    // Compares pointers, so the second Consume returns the very same summary object.
    EXPECT_EQ(*again, *sum);
    f.conn->Close(Context::Background());
    EXPECT_TRUE(f.Done()) << f.server.Report();
}

TEST(Vorn5StreamTest, ConsumeNeverEndsWithNothing) {
    // A server that keeps a result open after a DISCARD of all its records: Consume reports it
    // instead of giving neither a summary nor an error.
    Fixture f(Script("5.8", R"S(
      C: RUN "R" {} {}
      C: PULL {"n": 1}
      S: SUCCESS {"fields": ["x"]}
      S: SUCCESS {"has_more": true}
      C: DISCARD {"n": -1}
      S: SUCCESS {"has_more": true}
      C?: GOODBYE
    )S"));
    ASSERT_FALSE(f.Connect());
    auto h = f.conn->Run(Context::Background(), {"R", {}, 1}, {});
    ASSERT_TRUE(h.ok());
    auto sum = f.conn->Consume(Context::Background(), *h);
    ASSERT_FALSE(sum.ok());
    // The DISCARD reply with has_more true is reported as a protocol violation.
    EXPECT_NE(sum.error().Message().find("protocol violation"), std::string::npos);
    f.conn->Close(Context::Background());
    EXPECT_TRUE(f.Done()) << f.server.Report();
}

TEST(Vorn5StreamTest, StaleAndForeignHandles) {
    Fixture f(Script("5.8", R"S(
      C: RUN "R" {} {}
      C: PULL {"n": 1}
      S: SUCCESS {"fields": ["x"]}
      S: RECORD [1]
      S: SUCCESS {"has_more": true}
      C: RESET
      S: SUCCESS {}
      C?: GOODBYE
    )S"));
    ASSERT_FALSE(f.Connect());
    auto h = f.conn->Run(Context::Background(), {"R", {}, 1}, {});
    ASSERT_TRUE(h.ok());
    // RESET drops the paused stream, so its handle becomes stale.
    f.conn->Reset(Context::Background());
    EXPECT_EQ(f.conn->Consume(Context::Background(), *h).error().Message(), "invalid stream handle");
    // A default-constructed handle is rejected on Next just as a stale one is on Consume.
    EXPECT_EQ(f.conn->Next(Context::Background(), idb::StreamHandle()).err.Message(), "invalid stream handle");
    // A stream object the connection did not create is rejected, even though it looks valid.
    auto foreign = std::make_shared<stream>(nullptr, 5);
    EXPECT_EQ(f.conn->Consume(Context::Background(), foreign).error().Message(), "invalid stream handle");
    f.conn->Close(Context::Background());
    EXPECT_TRUE(f.Done()) << f.server.Report();
}

// A reader keeping one record at a time gets each record in place, with the stream's one key
// list, whichever of Next and NextInto it uses, across batches.
TEST(Vorn5StreamTest, NextIntoReplacesTheRecordInPlace) {
    Fixture f(Script("5.8", R"S(
      C: RUN "R" {} {}
      C: PULL {"n": 3}
      S: SUCCESS {"fields": ["x", "y"]}
      S: RECORD [1, "a"]
      S: RECORD [2, "a second value longer than a short string"]
      S: RECORD [3, "c"]
      S: SUCCESS {"has_more": true}
      C: PULL {"n": 3}
      S: RECORD [4, "a fourth value longer than a short string"]
      S: RECORD [5, "e"]
      S: SUCCESS {"bookmark": "b"}
      C?: GOODBYE
    )S"));
    ASSERT_FALSE(f.Connect());
    auto h = f.conn->Run(Context::Background(), {"R", {}, 3}, {});
    ASSERT_TRUE(h.ok());
    auto ctx = Context::Background();
    vyrna::db::Record slot;
    idb::NextResult out;
    // NextInto returns true when it has written a record into the slot. In that case out holds no
    // record, summary or error.
    ASSERT_TRUE(f.conn->NextInto(ctx, *h, slot, out));
    EXPECT_FALSE(out.record || out.summary || out.err);
    EXPECT_EQ(slot.Values, (dbtype::List{1, "a"}));
    ASSERT_TRUE(slot.KeyList);
    EXPECT_EQ(*slot.KeyList, (std::vector<std::string>{"x", "y"}));
    // Comparing against this pointer later proves that every record shares one key list object,
    // not copies of it.
    auto keys = slot.KeyList;

    // A record handed out whole stays the caller's while later ones reuse the slot's storage.
    auto second = f.conn->Next(ctx, *h);
    ASSERT_TRUE(second.record);
    // A record from Next shares the same key list pointer as the ones written into the slot.
    EXPECT_EQ(second.record->KeyList, keys);
    const dbtype::List secondValues{2, "a second value longer than a short string"};
    EXPECT_EQ(second.record->Values, secondValues);

    const dbtype::List rest[] = {{3, "c"}, {4, "a fourth value longer than a short string"}, {5, "e"}};
    for (const auto& want : rest) {
        // Records 3 to 5 span two PULL batches, and each one overwrites the slot's values in
        // place.
        ASSERT_TRUE(f.conn->NextInto(ctx, *h, slot, out)) << out.err.Message();
        EXPECT_EQ(slot.Values, want);
        EXPECT_EQ(slot.KeyList, keys);
        EXPECT_EQ(*slot.Get("y"), want[1]);
    }
    // Reusing the slot did not change the record handed out earlier by Next.
    EXPECT_EQ(second.record->Values, secondValues);

    // At the end of the stream NextInto returns false and puts the summary in out, with no error.
    EXPECT_FALSE(f.conn->NextInto(ctx, *h, slot, out));
    ASSERT_TRUE(out.summary);
    EXPECT_FALSE(out.err);
    EXPECT_EQ(f.conn->Bookmark(), "b");

    auto foreign = std::make_shared<stream>(nullptr, 5);
    EXPECT_EQ(f.conn->Next(ctx, foreign).err.Message(), "invalid stream handle");
    // On a rejected handle NextInto returns false and reports the error through out.
    EXPECT_FALSE(f.conn->NextInto(ctx, foreign, slot, out));
    EXPECT_EQ(out.err.Message(), "invalid stream handle");
    f.conn->Close(ctx);
    EXPECT_TRUE(f.Done()) << f.server.Report();
}

// The idle date is when the last answer came, even when it came in one read with the records
// before it.
TEST(Vorn5StreamTest, IdleDateFollowsTheLastAnswer) {
    Fixture f(Script("5.8", R"S(
      C: RUN "R" {} {}
      C: PULL {"n": 10}
      S: SUCCESS {"fields": ["x"]}
      S: RECORD [1]
      S: RECORD [2]
      S: SUCCESS {}
      C?: GOODBYE
    )S"));
    // The global clock is swapped for fixed instants, and Restore puts the original back when the
    // test ends, including on an early return from a failed ASSERT.
    auto saved = idb::Now;
    struct Restore {
        decltype(saved)& s;
        ~Restore() { idb::Now = s; }
    } restore{saved};
    // t0 is 1000 hours after the epoch and t1 is one hour later, so the two instants are
    // unmistakable.
    const idb::Time t0 = idb::Time() + 1000h, t1 = t0 + 1h;
    idb::Now = [&] { return t0; };
    ASSERT_FALSE(f.Connect());
    auto h = f.conn->Run(Context::Background(), {"R", {}, 10}, {});
    ASSERT_TRUE(h.ok());
    // The RUN reply was read at t0, so that is the idle date.
    EXPECT_EQ(f.conn->IdleDate(), t0);
    idb::Now = [&] { return t1; };
    EXPECT_EQ(f.Drain(*h), 2);
    // The records and the final SUCCESS are read while the clock shows t1, and the idle date moves
    // to t1.
    EXPECT_EQ(f.conn->IdleDate(), t1);
    f.conn->Close(Context::Background());
    EXPECT_TRUE(f.Done()) << f.server.Report();
}

TEST(Vorn5Test, RouteTelemetryReAuth) {
    // Minor 4 with telemetry enabled: ROUTE, then a queued TELEMETRY sent before BEGIN, with one
    // reply each, and later LOGOFF and LOGON sent together.
    Fixture f(R"S(
      !: VERSION 5.4
      C: HELLO {...}
      S: SUCCESS {"connection_id": "c-1", "hints": {"telemetry.enabled": true}}
      C: LOGON {...}
      S: SUCCESS {}
      C: ROUTE {"address": "h:1"} ["b1"] {"db": "neo"}
      S: SUCCESS {"rt": {"ttl": 300, "db": "neo", "servers": [{"role": "ROUTE", "addresses": ["h:1"]}, {"role": "READ", "addresses": ["h:2"]}, {"role": "WRITE", "addresses": ["h:3"]}]}}
      C: TELEMETRY 2
      C: BEGIN {}
      S: SUCCESS {}
      S: SUCCESS {}
      C: ROLLBACK
      S: SUCCESS {}
      C: LOGOFF
      C: LOGON {"scheme": "basic", "principal": "other", "credentials": "x"}
      S: SUCCESS {}
      S: SUCCESS {}
      C?: GOODBYE
    )S");
    ASSERT_FALSE(f.Connect());
    // The routing context, bookmarks and database map directly onto the three fields of the ROUTE
    // line.
    auto rt = f.conn->GetRoutingTable(Context::Background(), {{"address", "h:1"}}, {"b1"}, "neo", "");
    ASSERT_TRUE(rt.ok()) << rt.error().Message();
    ASSERT_TRUE(*rt);
    EXPECT_EQ((*rt)->TimeToLive, 300);
    EXPECT_EQ((*rt)->Writers, std::vector<std::string>{"h:3"});
    bool told = false;
    // Telemetry is only queued here. Its callback has run by the time the next request, BEGIN, has
    // been sent.
    f.conn->Telemetry(2, [&] { told = true; });
    auto tx = f.conn->TxBegin(Context::Background(), {}, true);
    ASSERT_TRUE(tx.ok());
    EXPECT_TRUE(told);
    ASSERT_FALSE(f.conn->TxRollback(Context::Background(), *tx));
    // An unchanged token sends nothing; a new one sends LOGOFF and LOGON at once.
    int writes = f.sock->writes;
    // A token equal to the current one sends nothing.
    ASSERT_FALSE(f.conn->ReAuth(Context::Background(), BasicAuth()));
    EXPECT_EQ(f.sock->writes, writes);
    auto other = idb::ReAuthToken{
        std::make_shared<idb::Token>(dbtype::Map{{"scheme", "basic"}, {"principal", "other"}, {"credentials", "x"}}),
        true, true};
    // A different token sends LOGOFF and LOGON, and afterwards GetCurrentAuth reports the new
    // principal.
    ASSERT_FALSE(f.conn->ReAuth(Context::Background(), other));
    EXPECT_EQ(f.conn->GetCurrentAuth().token.Get("principal")->Get<std::string>()[0], "other");
    f.conn->Close(Context::Background());
    EXPECT_TRUE(f.Done()) << f.server.Report();
}

TEST(Vorn5Test, TelemetryNeedsMinorFour) {
    // Minor 3 with telemetry enabled by hint: the script goes straight to BEGIN, so no TELEMETRY
    // is written.
    Fixture f(R"S(
      !: VERSION 5.3
      C: HELLO {...}
      S: SUCCESS {"connection_id": "c-1", "hints": {"telemetry.enabled": true}}
      C: LOGON {...}
      S: SUCCESS {}
      C: BEGIN {}
      S: SUCCESS {}
      C?: GOODBYE
    )S");
    ASSERT_FALSE(f.Connect());
    // A null callback is accepted.
    f.conn->Telemetry(1, nullptr);
    ASSERT_TRUE(f.conn->TxBegin(Context::Background(), {}, true).ok());
    f.conn->Close(Context::Background());
    EXPECT_TRUE(f.Done()) << f.server.Report();
}

TEST(Vorn5Test, ReAuthAtMinorZeroCloses) {
    Fixture f(R"S(
      !: VERSION 5.0
      C: HELLO {...}
      S: SUCCESS {"connection_id": "c-1"}
      C?: GOODBYE
    )S");
    ASSERT_FALSE(f.Connect());
    // A token with a different scheme at minor 0, which has no LOGOFF or LOGON.
    auto other = idb::ReAuthToken{std::make_shared<idb::Token>(dbtype::Map{{"scheme", "none"}}), false, false};
    // ReAuth returns no error, but it leaves the connection dead, and the test calls Done without
    // calling Close.
    ASSERT_FALSE(f.conn->ReAuth(Context::Background(), other));
    EXPECT_FALSE(f.conn->IsAlive());
    EXPECT_TRUE(f.Done()) << f.server.Report();
}

TEST(Vorn6Test, DifferencesFromFive) {
    // Under 6.0, the disabled notification classifications are sent in HELLO, RUN and BEGIN, and
    // telemetry category 0 goes out ahead of RUN.
    Fixture f(R"S(
      !: VERSION 6.0
      C: HELLO {"user_agent": "vyrna-test/1", "vorn_agent": {...}, "notifications_disabled_classifications": ["HINT"]}
      S: SUCCESS {"server": "Vyrna/6.0.0", "connection_id": "c-6", "hints": {"telemetry.enabled": true}}
      C: LOGON {"scheme": "basic", "principal": "vyrna", "credentials": "secret"}
      S: SUCCESS {}
      C: TELEMETRY 0
      C: RUN "R" {} {"notifications_disabled_classifications": ["HINT"]}
      C: PULL {"n": 1000}
      S: SUCCESS {}
      S: SUCCESS {"fields": []}
      S: SUCCESS {}
      C: BEGIN {"notifications_disabled_classifications": ["HINT"]}
      S: SUCCESS {}
      C: ROLLBACK
      S: SUCCESS {}
      C: LOGOFF
      C: LOGON {...}
      S: SUCCESS {}
      S: SUCCESS {}
      C?: GOODBYE
    )S");
    idb::NotificationConfig nc{"", {{"HINT"}, false}, {}};
    // A session's own token is accepted at every minor.
    ASSERT_FALSE(f.Connect(BasicAuth(true), nc)) << f.server.Report();
    // The version comes from the 6.0 negotiation, and the fixture built a vorn6 connection.
    EXPECT_EQ(f.conn->Version(), (idb::ProtocolVersion{6, 0}));
    f.conn->Telemetry(0, nullptr);
    idb::TxConfig cfg;
    cfg.NotificationConfig = nc;
    auto h = f.conn->Run(Context::Background(), {"R", {}, 0}, cfg);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    std::shared_ptr<vyrna::db::Summary> sum;
    f.Drain(*h, &sum);
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->Major, 6);
    // The summary's Agent is the server string from HELLO's reply.
    EXPECT_EQ(sum->Agent, "Vyrna/6.0.0");
    auto tx = f.conn->TxBegin(Context::Background(), cfg, true);
    ASSERT_TRUE(tx.ok());
    ASSERT_FALSE(f.conn->TxRollback(Context::Background(), *tx));
    // After ResetAuth, even the same credentials cause a LOGOFF and LOGON, as the script's last
    // exchange shows.
    f.conn->ResetAuth();
    ASSERT_FALSE(f.conn->ReAuth(Context::Background(), {BasicAuth().Manager, true, true}));
    f.conn->Close(Context::Background());
    // Apart from "driver" lines, every log line must carry the vorn6 name, never vorn5.
    for (auto& l : f.logger.lines)
        if (l.name != "driver") {
            EXPECT_EQ(l.name, "vorn6") << l.text;
        }
    EXPECT_TRUE(f.Done()) << f.server.Report();
}

}  // namespace
}  // namespace vyrna::internal::vorn
