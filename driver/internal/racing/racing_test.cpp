/*
 * Tests the racing reader and writer over a Unix socket pair: one end is wrapped in an FdStream,
 * and the test writes to or closes the raw peer. The cases cover reads with and without a
 * deadline, early and late cancellation, end of stream, a write that stalls, Sleep, and the
 * message of LockTimeoutError.
 */
#include "driver/internal/racing/racing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "driver/internal/errorutil/errors.h"

namespace vyrna::internal::racing {
namespace {

using namespace std::chrono_literals;

struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a = std::make_unique<FdStream>(fds[0]);
        peer = fds[1];
    }
    ~Pair() {
        // Tests that close the peer themselves set it to -1, so it is not closed twice.
        if (peer >= 0) ::close(peer);
    }
    void send(std::string_view s) { ASSERT_EQ(::write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    std::unique_ptr<FdStream> a;
    int peer = -1;
};

TEST(Racing, NoDeadlineReadsInPlaceAndIgnoresCancel) {
    Pair p;
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    // The cancel comes at 50 ms and the byte at 100 ms. This shows that without a deadline Read
    // keeps waiting past the cancel and then returns the byte.
    std::thread t([&, cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
        std::this_thread::sleep_for(50ms);
        p.send("x");
    });
    uint8_t b[4];
    auto r = NewRacingReader(*p.a).Read(ctx, b);
    t.join();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, 1u);
}

TEST(Racing, EndedContextsReadNothing) {
    Pair p;
    p.send("data");
    uint8_t b[4];
    // A deadline one second in the past and an already cancelled context both fail before anything
    // is read.
    auto [past, c1] = platform::WithDeadline(platform::Context::Background(), platform::Clock::now() - 1s);
    auto r = NewRacingReader(*p.a).Read(past, b);
    EXPECT_EQ(r.error(), platform::DeadlineExceeded());
    auto [canceled, c2] = platform::WithCancel(platform::Context::Background());
    c2();
    r = NewRacingReader(*p.a).Read(canceled, b);
    EXPECT_EQ(r.error(), platform::Canceled());
    // Nothing was consumed.
    r = NewRacingReader(*p.a).ReadFull(platform::Context::Background(), b);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "data");
    c1();
}

TEST(Racing, DeadlineEndsSilentRead) {
    Pair p;
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 200ms);
    uint8_t b[4];
    auto t0 = platform::Clock::now();
    auto r = NewRacingReader(*p.a).Read(ctx, b);
    auto took = platform::Clock::now() - t0;
    EXPECT_EQ(r.error(), platform::DeadlineExceeded());
    // The lower bound allows 10 ms of clock slack against the 200 ms timeout. The upper bound only
    // catches a wait that ignores the deadline.
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 2s);
    cancel();
}

TEST(Racing, CancelWakesRaceUnderDeadline) {
    Pair p;
    // The 10 s timeout only puts the read on the deadline path. The cancel at 30 ms must end it
    // well before that.
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 10s);
    std::thread t([cancel = cancel] {
        std::this_thread::sleep_for(30ms);
        cancel();
    });
    uint8_t b[4];
    auto t0 = platform::Clock::now();
    auto r = NewRacingReader(*p.a).ReadFull(ctx, b);
    t.join();
    EXPECT_EQ(r.error(), platform::Canceled());
    EXPECT_LT(platform::Clock::now() - t0, 2s);
}

TEST(Racing, ReadFullEndOfStream) {
    Pair p;
    p.send("x");
    ::close(p.peer);
    p.peer = -1;
    uint8_t b[2];
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 5s);
    // The first call reads the 1 byte and then meets end of stream, giving UnexpectedEndOfStream.
    // The second call reads nothing and gets EndOfStream.
    auto r = NewRacingReader(*p.a).ReadFull(ctx, b);
    EXPECT_EQ(r.error(), errorutil::UnexpectedEndOfStream());
    r = NewRacingReader(*p.a).ReadFull(ctx, b);
    EXPECT_EQ(r.error(), errorutil::EndOfStream());
    cancel();
}

TEST(Racing, WriteWholeBufferAndTimeOutWhenPeerStalls) {
    Pair p;
    // 8 MiB while the peer reads nothing, so the write cannot finish and must stop at the 200 ms
    // timeout.
    std::vector<uint8_t> big(8 << 20, 7);
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 200ms);
    auto r = NewRacingWriter(*p.a).Write(ctx, big);
    EXPECT_EQ(r.error(), platform::DeadlineExceeded());
    cancel();
    // A closed peer gives a socket error, not a signal.
    ::close(p.peer);
    p.peer = -1;
    uint8_t one = 1;
    auto w = NewRacingWriter(*p.a).Write(platform::Context::Background(), std::span<const uint8_t>(&one, 1));
    EXPECT_FALSE(w.ok());
}

TEST(Racing, SleepAndLockTimeout) {
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    std::thread t([cancel = cancel] {
        std::this_thread::sleep_for(10ms);
        cancel();
    });
    auto t0 = platform::Clock::now();
    // The 2 s sleep is cut short by the cancel at 10 ms.
    EXPECT_EQ(Sleep(ctx, 2s), platform::Canceled());
    EXPECT_LT(platform::Clock::now() - t0, 1s);
    t.join();
    // Background never ends, so the 20 ms sleep completes and returns no error.
    EXPECT_FALSE(Sleep(platform::Context::Background(), 20ms));
    EXPECT_EQ(platform::MakeError<LockTimeoutError>("waited").Message(), "waited");
}

}  // namespace
}  // namespace vyrna::internal::racing
