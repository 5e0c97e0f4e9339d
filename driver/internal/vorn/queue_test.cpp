/*
 * Drives MessageQueue against a scripted fake server. Each script lists, in order, the client
 * messages the server expects and the replies it sends. The fixture counts onNextMessage and
 * onIoErr calls, and `counting` tallies callbacks per request. Together they show that pipelined
 * answers reach the right handler, that a FAILURE stops receiveAll with IGNORED answers following,
 * and that a decode error stays in place.
 */
#include "driver/internal/vorn/queue.h"

#include <gtest/gtest.h>

#include "driver/internal/vorn/dial_test.h"
#include "tests/fakes/vornserver/fake_server.h"

namespace vyrna::internal::vorn {
namespace {

using platform::Context;

// Per-request tallies of which callback fired and how often.
struct Counts {
    int success = 0, record = 0, failure = 0, ignored = 0;
};

// Fills all four callbacks, so no response kind becomes a protocol violation. The lambdas hold `c`
// by reference, so the Counts must outlive the handler.
ResponseHandler counting(Counts& c) {
    ResponseHandler h;
    h.onSuccess = [&c](Success&) { c.success++; };
    h.onRecord = [&c](vyrna::db::Record&&) { c.record++; };
    h.onFailure = [&c](const Context&, const platform::Error&) { c.failure++; };
    h.onIgnored = [&c](const Ignored&) { c.ignored++; };
    return h;
}

// The queue's callbacks capture `this`, so the fixture must stay where it was built and not be
// copied or moved.
struct QueueFixture {
    explicit QueueFixture(const std::string& script) : server(script) {
        // The negotiated protocol version is written here and not used afterwards.
        int major = 0, minor = 0;
        sock = vorntest::DialFake(server, &major, &minor);
        queue = std::make_unique<MessageQueue>(
            *sock, [this] { messages++; },
            [this](const Context&, const platform::Error&) { ioErrors++; });
    }
    vornfake::FakeServer server;
    std::shared_ptr<vorntest::CountingSocket> sock;
    std::unique_ptr<MessageQueue> queue;
    int messages = 0, ioErrors = 0;
};

TEST(MessageQueueTest, AnswersReachTheirRequests) {
    QueueFixture f(R"S(
      C: RUN "RETURN 1" {} {}
      C: PULL {"n": 10}
      S: SUCCESS {"fields": ["x"]}
      S: RECORD [1]
      S: RECORD [2]
      S: SUCCESS {}
      C?: GOODBYE
    )S");
    Counts run, pull;
    f.queue->appendRun("RETURN 1", {}, {}, counting(run));
    f.queue->appendPullN(10, counting(pull));
    f.queue->send(Context::Background());
    // Both RUN and PULL leave in a single write, because send flushes the whole buffer at once.
    EXPECT_EQ(f.sock->writes, 1);
    // Four responses arrive. The first SUCCESS consumes RUN's handler, the two RECORDs stay with
    // PULL's handler, and the final SUCCESS consumes it. onNextMessage counts all four.
    ASSERT_FALSE(f.queue->receiveAll(Context::Background()));
    EXPECT_EQ(run.success, 1);
    EXPECT_EQ(run.record, 0);
    EXPECT_EQ(pull.record, 2);
    EXPECT_EQ(pull.success, 1);
    EXPECT_EQ(f.messages, 4);
    // With the deque empty, receive returns this error without reading the socket.
    EXPECT_EQ(f.queue->receive(Context::Background()).Message(), "no more response callback to apply");
    // GOODBYE takes no handler, so the queue stays empty after sending it.
    f.queue->appendGoodbye();
    f.queue->send(Context::Background());
    (void)f.sock->Close();
    EXPECT_TRUE(f.server.Wait()) << f.server.Report();
}

TEST(MessageQueueTest, FailureStopsReceiveAllAndIgnoredFollow) {
    QueueFixture f(R"S(
      C: BEGIN {}
      C: RUN "X" {} {}
      C: PULL {"n": 1}
      S: FAILURE {"code": "Tavo.ClientError.Statement.SyntaxError", "message": "bad"}
      S: IGNORED
      S: IGNORED
      C: RESET
      S: IGNORED
      C?: GOODBYE
    )S");
    Counts begin, run, pull;
    f.queue->appendBegin({}, counting(begin));
    f.queue->appendRun("X", {}, {}, counting(run));
    f.queue->appendPullN(1, counting(pull));
    f.queue->send(Context::Background());
    // BEGIN's FAILURE comes back as the server's error and stops receiveAll. RUN's and PULL's
    // handlers are still queued (size 2), and the second receiveAll gives each its IGNORED.
    auto err = f.queue->receiveAll(Context::Background());
    ASSERT_TRUE(err.As<vyrna::db::VyrnaError>()) << err.Message();
    EXPECT_EQ(begin.failure, 1);
    EXPECT_EQ(f.queue->size(), 2u);
    ASSERT_FALSE(f.queue->receiveAll(Context::Background()));
    EXPECT_EQ(run.ignored, 1);
    EXPECT_EQ(pull.ignored, 1);
    // RESET has no use for IGNORED.
    ResponseHandler reset;
    reset.onSuccess = onSuccessNoOp;
    // This handler has only onSuccess, so the IGNORED the script sends for RESET is reported as a
    // protocol violation.
    f.queue->appendReset(reset);
    f.queue->send(Context::Background());
    EXPECT_EQ(f.queue->receive(Context::Background()).Message(),
              "protocol violation: the server sent an unexpected IGNORED response");
    f.queue->appendGoodbye();
    f.queue->send(Context::Background());
    (void)f.sock->Close();
    EXPECT_TRUE(f.server.Wait()) << f.server.Report();
}

TEST(MessageQueueTest, DecodeErrorPoisonsTheQueue) {
    QueueFixture f(R"S(
      C: RESET
      C: RESET
      S: <RAW 00 02 A0 A0 00 00>
      S: SUCCESS {}
    )S");
    Counts c;
    // Two RESETs are queued, but the first frame fails to decode, so neither handler is ever
    // called.
    f.queue->appendReset(counting(c));
    f.queue->appendReset(counting(c));
    f.queue->send(Context::Background());
    auto first = f.queue->receive(Context::Background());
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Message(), "expected struct");
    EXPECT_EQ(f.ioErrors, 1);
    // The second receive returns the stored error without a new read. onIoErr therefore stays at
    // one call and onNextMessage at zero.
    EXPECT_EQ(f.queue->receive(Context::Background()), first);
    EXPECT_EQ(f.ioErrors, 1);
    EXPECT_EQ(f.messages, 0);
    EXPECT_EQ(c.success, 0);
    (void)f.sock->Close();
    f.server.Wait();
}

}  // namespace
}  // namespace vyrna::internal::vorn
