/*
 * Checks Chunker's framing and write-error mapping and MessageReader's reassembly against
 * in-memory scripted streams, and the per-read time-out against a real Unix socket pair.
 * ScriptStream plays both ends: it records each write Send makes, so a test can see how messages
 * were grouped into writes, and it hands out its input in pieces no larger than maxPerRead, ending
 * with EndOfStream. Reader tests pass in their own buffer, often a small one, so that the growth
 * and compaction paths of Next run. Every stream gets a new MessageReader, because a reader's
 * offsets belong to one stream.
 */
#include "driver/internal/vorn/chunker.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "driver/db/errors.h"
#include "driver/internal/errorutil/errors.h"
#include "platform/base/format.h"

namespace vyrna::internal::vorn {
namespace {

using namespace std::chrono_literals;

// Records each write; serves reads from a script, one piece per read, then the end of the stream.
class ScriptStream : public racing::Stream {
public:
    // One entry per TryWrite that succeeded, so the number of entries is the number of writes Send
    // issued.
    std::vector<std::vector<uint8_t>> writes;
    std::vector<uint8_t> in;
    size_t pos = 0;
    // Caps the bytes a single TryRead hands out, which cuts the script into reads of a chosen
    // size; SIZE_MAX leaves only the caller's span and the rest of the script as limits.
    size_t maxPerRead = SIZE_MAX;
    // When set, every write fails with this error and nothing is recorded.
    platform::Error writeErr;

    racing::Attempt TryRead(std::span<uint8_t> b) override {
        racing::Attempt a;
        // Once the script is used up, every further read reports EndOfStream with no bytes.
        if (pos == in.size()) {
            a.err = errorutil::EndOfStream();
            return a;
        }
        a.n = std::min({b.size(), in.size() - pos, maxPerRead});
        std::memcpy(b.data(), in.data() + pos, a.n);
        pos += a.n;
        return a;
    }
    racing::Attempt TryWrite(std::span<const uint8_t> b) override {
        racing::Attempt a;
        if (writeErr) {
            a.err = writeErr;
            return a;
        }
        writes.emplace_back(b.begin(), b.end());
        a.n = b.size();
        return a;
    }
    int Fd() const override { return -1; }
};

std::vector<uint8_t> bytes(std::initializer_list<int> l) { return std::vector<uint8_t>(l.begin(), l.end()); }

// Frames one message whose body is n copies of fill, the way callers fill buf between BeginMessage
// and EndMessage.
void appendBody(Chunker& c, size_t n, uint8_t fill) {
    c.BeginMessage();
    c.buf.insert(c.buf.end(), n, fill);
    c.EndMessage();
}

TEST(ChunkerSend, Framing) {
    auto ctx = platform::Context::Background();
    {
        ScriptStream s;
        Chunker c;
        c.BeginMessage();
        c.buf.push_back(0xB0);
        c.buf.push_back(0x12);
        c.EndMessage();
        ASSERT_FALSE(c.Send(ctx, s));
        ASSERT_EQ(s.writes.size(), 1u);
        // Header 00 02 for the two-byte body, then the closing 00 00, all in one write; a
        // successful Send then leaves buf and sizes empty.
        EXPECT_EQ(s.writes[0], bytes({0x00, 0x02, 0xB0, 0x12, 0x00, 0x00}));
        EXPECT_TRUE(c.buf.empty());
        EXPECT_TRUE(c.sizes.empty());
    }
    {
        ScriptStream s;
        Chunker c;
        // 65535 bytes still fit in one chunk: FF FF, the body, then 00 00 starting at index 2 +
        // 65535 = 65537, for 65539 bytes in all.
        appendBody(c, 65535, 1);
        ASSERT_FALSE(c.Send(ctx, s));
        ASSERT_EQ(s.writes.size(), 1u);
        EXPECT_EQ(s.writes[0].size(), 65535u + 4);
        EXPECT_EQ(s.writes[0][0], 0xFF);
        EXPECT_EQ(s.writes[0][65537], 0x00);
    }
    {
        ScriptStream s;
        Chunker c;
        appendBody(c, 2, 9);  // a message before the big one rides along in the first write
        c.BeginMessage();
        // A body of 65536 bytes is one byte too many for a single chunk. The first write ends
        // after the first full chunk, at 6 + 2 + 65535. The second chunk's header 00 01 is written
        // over the last two bytes of the first chunk, which were already sent. The second write
        // therefore starts there and carries the remaining byte 0xFF (65535 cast to uint8_t), then
        // 00 00 and the third message.
        for (size_t i = 0; i < 65536; i++) c.buf.push_back(static_cast<uint8_t>(i));
        c.EndMessage();
        appendBody(c, 1, 5);
        ASSERT_FALSE(c.Send(ctx, s));
        ASSERT_EQ(s.writes.size(), 2u);
        EXPECT_EQ(s.writes[0].size(), 6u + 2 + 65535);
        EXPECT_EQ(std::vector<uint8_t>(s.writes[0].begin(), s.writes[0].begin() + 8), bytes({0, 2, 9, 9, 0, 0, 0xFF, 0xFF}));
        EXPECT_EQ(s.writes[1], bytes({0x00, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00}));
    }
    {
        ScriptStream s;
        Chunker c;
        // Exactly two full chunks. The first write is FF FF plus 65535 bytes. The second chunk's
        // header lands on the last two body bytes already sent, so the second write is FF FF,
        // 65535 bytes and 00 00, which is 65539 bytes.
        appendBody(c, 2 * 65535, 3);
        ASSERT_FALSE(c.Send(ctx, s));
        ASSERT_EQ(s.writes.size(), 2u);
        EXPECT_EQ(s.writes[0].size(), 65537u);
        EXPECT_EQ(s.writes[1].size(), 65537u + 2);
        EXPECT_EQ(s.writes[1][0], 0xFF);
        EXPECT_EQ(s.writes[1][1], 0xFF);
        EXPECT_EQ(s.writes[1][65537], 0x00);
    }
}

TEST(ChunkerSend, DiscardAndWriteErrors) {
    Chunker c;
    appendBody(c, 3, 1);
    // The 3-byte message occupies 2 + 3 + 2 = 7 bytes, so the next message starts at 7; discarding
    // it before EndMessage leaves one recorded size.
    size_t start = c.BeginMessage();
    c.buf.push_back(7);
    c.Discard(start);
    EXPECT_EQ(c.sizes.size(), 1u);
    EXPECT_EQ(c.buf.size(), 7u);
    // Once ended, this message has a recorded size of 1. Discard still keeps only the sizes whose
    // messages end by byte 7: 3 + 4 = 7 fits, but 7 + 1 + 4 = 12 does not.
    size_t start2 = c.BeginMessage();
    c.buf.push_back(7);
    c.EndMessage();
    c.Discard(start2);
    EXPECT_EQ(c.sizes.size(), 1u);
    EXPECT_EQ(c.buf.size(), 7u);

    auto ctx = platform::Context::Background();
    // A deadline and a NetError flagged as a time-out become ConnectionWriteTimeout, and a bare
    // Canceled becomes ConnectionWriteCanceled. A wrapped Canceled comes back unchanged, because
    // it does not compare equal to Canceled.
    struct Case {
        platform::Error err;
        bool timeout, canceled, same;
    } cases[] = {
        {platform::DeadlineExceeded(), true, false, false},
        {platform::MakeError<errorutil::NetError>("write", "i/o timeout", true), true, false, false},
        {platform::Canceled(), false, true, false},
        {platform::Errorf("x: %w", platform::Canceled()), false, false, true},
    };
    for (const auto& k : cases) {
        ScriptStream s;
        s.writeErr = k.err;
        auto e = c.Send(ctx, s);
        EXPECT_EQ(e.As<errorutil::ConnectionWriteTimeout>() != nullptr, k.timeout) << e.Message();
        EXPECT_EQ(e.As<errorutil::ConnectionWriteCanceled>() != nullptr, k.canceled) << e.Message();
        EXPECT_EQ(e == k.err, k.same);
        // Send returns before clearing, so the same 7 bytes are offered again to the next case's
        // stream.
        EXPECT_EQ(c.buf.size(), 7u);  // kept after a failure
    }
}

// The first case leads with a keep-alive 00 00, which Next skips; the second joins two one-byte
// chunks into one message.
TEST(Dechunk, Messages) {
    struct Case {
        std::vector<uint8_t> in;
        std::vector<uint8_t> want;
    } cases[] = {
        {bytes({0, 0, 0, 0, 0, 2, 0xB0, 0x7E, 0, 0}), bytes({0xB0, 0x7E})},
        {bytes({0, 1, 0xB0, 0, 1, 0x7E, 0, 0}), bytes({0xB0, 0x7E})},
    };
    for (const auto& c : cases) {
        ScriptStream s;
        s.in = c.in;
        std::vector<uint8_t> buf(4096);
        MessageReader rd;
        auto m = rd.Next(platform::Context::Background(), s, buf, -1ns);
        ASSERT_TRUE(m.ok()) << m.error().Message();
        EXPECT_EQ(std::vector<uint8_t>(m->begin(), m->end()), c.want);
    }
}

TEST(Dechunk, GrowsBufferAndCapsSize) {
    ScriptStream s;
    // Header 27 10 announces a 10000-byte chunk, larger than the 4096-byte buffer. The first read
    // fills the buffer, and the chunk then needs 10002 bytes from offset 0. Next therefore grows
    // the buffer to max(10002 + 4096, min(2 * 4096, cap + 4096)) = 14098 bytes, which lies within
    // the bounds checked below.
    s.in = {0x27, 0x10};
    s.in.insert(s.in.end(), 10000, 0xAB);
    s.in.push_back(0);
    s.in.push_back(0);
    std::vector<uint8_t> buf(4096);
    MessageReader rd;
    auto m = rd.Next(platform::Context::Background(), s, buf, -1ns);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->size(), 10000u);
    EXPECT_EQ(std::count(m->begin(), m->end(), 0xAB), 10000);
    EXPECT_GE(buf.size(), 10002u);
    EXPECT_LE(buf.size(), 16384u);

    // A peer that keeps sending chunks cannot make a message larger than the cap.
    ScriptStream big;
    // Twenty full chunks add up to 1310700 bytes against a cap of 1 << 20 = 1048576. After 16
    // chunks (1048560 bytes), the seventeenth would pass the cap, so Next fails with a
    // ProtocolError, and buf stays below 2 MiB because its growth is sized from the message so
    // far.
    for (int i = 0; i < 20; i++) {
        big.in.push_back(0xFF);
        big.in.push_back(0xFF);
        big.in.insert(big.in.end(), 65535, 1);
    }
    MessageReader bigReader;
    auto r = bigReader.Next(platform::Context::Background(), big, buf, -1ns, 1 << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().As<db::ProtocolError>(), nullptr);
    EXPECT_LT(buf.size(), 2u << 20);

    ScriptStream cut;
    // The header promises 5 bytes but the script ends after 2 of them; bytes left unwalked turn
    // EndOfStream into UnexpectedEndOfStream.
    cut.in = {0, 5, 1, 2};
    MessageReader cutReader;
    r = cutReader.Next(platform::Context::Background(), cut, buf, -1ns);
    EXPECT_EQ(r.error(), errorutil::UnexpectedEndOfStream());
}

// However the stream cuts the bytes into reads, the same messages come out in order, and the
// bytes read ahead of one message serve the next.
TEST(Dechunk, ReadAheadAcrossReads) {
    std::vector<uint8_t> wire;
    std::vector<std::vector<uint8_t>> want;
    // Appends one chunk: the big-endian two-byte length, then n copies of fill.
    auto chunk = [&](size_t n, uint8_t fill) {
        wire.push_back(static_cast<uint8_t>(n >> 8));
        wire.push_back(static_cast<uint8_t>(n));
        wire.insert(wire.end(), n, fill);
    };
    auto end = [&] { wire.insert(wire.end(), {0, 0}); };
    // A one-byte message, a keep-alive, two chunks, a large message of three chunks, then many
    // small ones back to back.
    chunk(1, 0x01), end(), want.push_back({0x01});
    end();
    chunk(3, 0x02), chunk(2, 0x03), end(), want.push_back({2, 2, 2, 3, 3});
    // The first two chunks are full, so together the three make a 131080-byte message, larger than
    // most buffer sizes below; the reader must grow the buffer and move chunks up behind the first
    // one.
    chunk(65535, 0x04), chunk(65535, 0x05), chunk(10, 0x06), end();
    std::vector<uint8_t> large(65535, 0x04);
    large.insert(large.end(), 65535, 0x05);
    large.insert(large.end(), 10, 0x06);
    want.push_back(large);
    for (int i = 0; i < 50; i++) chunk(5, static_cast<uint8_t>(i)), end(), want.push_back(std::vector<uint8_t>(5, static_cast<uint8_t>(i)));

    struct Case {
        size_t perRead;
        size_t bufSize;
    } cases[] = {{1, 16},        {3, 64},         {7, 4096},     {4096, 4096}, {SIZE_MAX, 16},
                 {SIZE_MAX, 1 << 20}, {1000, 1 << 16}, {70000, 1 << 16}};
    for (const auto& c : cases) {
        ScriptStream s;
        s.in = wire;
        s.maxPerRead = c.perRead;
        std::vector<uint8_t> buf(c.bufSize);
        MessageReader rd;
        for (size_t i = 0; i < want.size(); i++) {
            auto m = rd.Next(platform::Context::Background(), s, buf, -1ns);
            ASSERT_TRUE(m.ok()) << c.perRead << "/" << c.bufSize << " message " << i << ": " << m.error().Message();
            EXPECT_TRUE(std::equal(m->begin(), m->end(), want[i].begin(), want[i].end()))
                << c.perRead << "/" << c.bufSize << " message " << i << " of " << m->size() << " bytes";
        }
        // Every framed byte was returned, so nothing stays buffered and the next call sees the
        // plain end of the stream.
        EXPECT_EQ(rd.Buffered(), 0u);
        auto r = rd.Next(platform::Context::Background(), s, buf, -1ns);
        EXPECT_EQ(r.error(), errorutil::EndOfStream()) << c.perRead << "/" << c.bufSize;
    }
}

// The stream ending inside a message (in a header, a chunk, or before the closing 00 00) is a cut
// message, not a clean end.
TEST(Dechunk, ReadAheadCutMessages) {
    // The whole message is followed by the first cut bytes of a second one: cut 1 ends inside a
    // header, 2 and 3 inside the body, 4 before the closing pair and 5 inside it.
    const std::vector<uint8_t> whole = {0, 2, 0xB0, 0x7E, 0, 0};
    for (size_t cut = 1; cut < whole.size(); cut++) {
        ScriptStream s;
        s.in = whole;
        s.in.insert(s.in.end(), whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        std::vector<uint8_t> buf(64);
        MessageReader rd;
        // The first message comes out whole; only the second call reaches the cut.
        auto m = rd.Next(platform::Context::Background(), s, buf, -1ns);
        ASSERT_TRUE(m.ok()) << cut;
        auto r = rd.Next(platform::Context::Background(), s, buf, -1ns);
        EXPECT_EQ(r.error(), errorutil::UnexpectedEndOfStream()) << cut;
    }
}

// Keep-alives arrive every 100 ms, under the 250 ms time-out. The first Next takes about 400 ms in
// all and succeeds only because the time-out restarts with each read.
TEST(Dechunk, ReadTimeoutPerRead) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    racing::FdStream s(fds[0]);
    int peer = fds[1];
    std::thread t([&] {
        // Keep-alives every 100 ms, then a message, then the first chunk of another and silence.
        for (int i = 0; i < 4; i++) {
            std::this_thread::sleep_for(100ms);
            ASSERT_EQ(::write(peer, "\0\0", 2), 2);
        }
        // 00 01 7E 00 00 is a one-byte message, and 00 01 7E is a chunk with no closing pair, so
        // the second Next waits and times out.
        ASSERT_EQ(::write(peer, "\0\1\x7E\0\0\0\1\x7E", 8), 8);
    });
    std::vector<uint8_t> buf(16);
    auto ctx = platform::Context::Background();
    MessageReader rd;
    auto m = rd.Next(ctx, s, buf, 250ms);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m->size(), 1u);
    auto r = rd.Next(ctx, s, buf, 250ms);
    t.join();
    ASSERT_FALSE(r.ok());
    auto* to = r.error().As<errorutil::ConnectionReadTimeout>();
    ASSERT_NE(to, nullptr) << r.error().Message();
    // The error carries the configured time-out, not the time spent.
    EXPECT_EQ(to->ReadTimeout, 250ms);
    // A bare Canceled maps to ConnectionReadCanceled whatever the time-out.
    EXPECT_EQ(ProcessReadError(platform::Canceled(), ctx, 1s).As<errorutil::ConnectionReadCanceled>() != nullptr, true);
    ::close(peer);
}

}  // namespace
}  // namespace vyrna::internal::vorn
