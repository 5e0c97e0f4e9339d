#include "common/tee/buffer.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace common::tee {
namespace {

constexpr int64_t L = LimitedBuffer::kLimit;

std::string note(int64_t total) { return "\n[output truncated: exceeded " + std::to_string(total) + " bytes]\n"; }

TEST(LimitedBuffer, Cap) {
    struct Case {
        std::string name;
        std::vector<int64_t> writes;  // sizes, filled with 'a' + index
        int64_t wantKept;
        bool wantDropped;
    } cases[] = {
        {"empty", {}, 0, false},
        {"exactly the cap in pieces", {L - 10, 7, 3}, L, false},
        {"one byte more", {L, 1}, L, true},
        {"a write straddling the cap", {L - 2, 5, 4}, L, true},
        {"an empty write at the cap", {L, 0}, L, false},
        {"one big write", {L + 100}, L, true},
    };
    for (const auto& c : cases) {
        LimitedBuffer b;
        std::string want;
        int64_t total = 0;
        for (size_t i = 0; i < c.writes.size(); ++i) {
            std::string chunk(static_cast<size_t>(c.writes[i]), static_cast<char>('a' + i));
            EXPECT_EQ(b.Write(chunk), chunk.size()) << c.name;
            want += chunk;
            total += c.writes[i];
        }
        want.resize(static_cast<size_t>(c.wantKept));
        if (c.wantDropped) want += note(total);
        EXPECT_EQ(b.Total(), total) << c.name;
        EXPECT_EQ(b.Dropped(), c.wantDropped) << c.name;
        EXPECT_TRUE(b.Bytes() == want) << c.name;
    }
}

TEST(TeeStream, BothStreamsIntoOneCaptureInOrder) {
    LimitedBuffer capture;
    std::ostringstream realOut, realErr;
    TeeStream out(realOut, capture), err(realErr, capture);
    out << "result " << 42 << '\n';
    err << "warning: x" << std::endl;
    out.write("tail", 4);
    EXPECT_EQ(realOut.str(), "result 42\ntail");
    EXPECT_EQ(realErr.str(), "warning: x\n");
    EXPECT_EQ(capture.Bytes(), "result 42\nwarning: x\ntail");
}

}  // namespace
}  // namespace common::tee

namespace common::tee {
namespace {

// A background task prints beside the command: both streams share the capture.
TEST(TeeStream, WritersOnTwoThreadsLoseNothing) {
    LimitedBuffer capture;
    std::ostringstream realOut, realErr;
    constexpr int kLines = 2000;
    const std::string line = "0123456789abcdef\n";
    auto writer = [&](std::ostringstream& real) {
        TeeStreamBuf buf(real.rdbuf(), &capture);
        for (int i = 0; i < kLines; ++i) buf.sputn(line.data(), static_cast<std::streamsize>(line.size()));
    };
    std::thread a(writer, std::ref(realOut));
    std::thread b(writer, std::ref(realErr));
    a.join();
    b.join();
    EXPECT_EQ(capture.Total(), 2 * kLines * static_cast<int64_t>(line.size()));
    const std::string all = capture.Bytes();
    ASSERT_EQ(all.size(), 2 * kLines * line.size());
    // Every write stands whole in the capture.
    for (size_t i = 0; i < all.size(); i += line.size()) ASSERT_EQ(all.compare(i, line.size(), line), 0) << i;
}

}  // namespace
}  // namespace common::tee
