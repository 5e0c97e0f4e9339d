/*
 * Tests the version exchange by running Negotiate over a Unix socket pair whose server end was
 * loaded with a complete reply before the client starts, then reading back everything the client
 * wrote and comparing it as hex. Table cases cover chosen versions, manifest negotiation, refusals
 * and which failures reach the dial-error callback. Other tests check the wire log, how the read
 * buffer is sized, that bytes read past the reply stay available to the connection, and varint
 * decoding.
 */
#include "driver/internal/vorn/handshake.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "driver/internal/errorutil/errors.h"
#include "driver/internal/testutil/hex.h"

namespace vyrna::internal::vorn {
namespace {

using testutil::Hex;
using testutil::ToHex;

// The client's fixed first write: the magic followed by the proposals of handshakeProposals. Every
// expected output starts with it, because it goes out even when the reply is refused.
const std::string kOpening = "60 60 B0 17 00 00 01 FF 00 08 08 05 00 02 04 04 00 00 00 03";

// The client's end of a socket pair whose server end already holds the server's whole answer
// and then says nothing more (or hangs up, with eof).
struct Peer {
    // Handed to Negotiate as the socket under test; Written closes it through Close.
    std::shared_ptr<racing::FdStream> client;
    // Raw descriptor of the server end. The destructor closes it, so a test that closes it early
    // must put another descriptor here.
    int server = -1;

    // The whole reply is written before Negotiate runs, in the same thread, so it must fit in the
    // socket pair's buffer or the write blocks; the short replies here do.
    explicit Peer(const std::string& serverBytes, bool eof = true) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        client = std::make_shared<racing::FdStream>(fds[0]);
        server = fds[1];
        auto b = Hex(serverBytes);
        if (!b.empty() && ::write(server, b.data(), b.size()) != ssize_t(b.size())) throw std::runtime_error("write");
        // Half-closing the server's write side makes reads past the reply return EOF instead of
        // waiting, which is what the truncated-reply cases rely on.
        if (eof) ::shutdown(server, SHUT_WR);
    }
    ~Peer() { ::close(server); }
    // Everything the client wrote, once it has closed its end.
    std::string Written() {
        (void)client->Close();
        // The client was closed first, so the read loop below ends at EOF once the client's bytes
        // are drained; a read of 0 or an error ends it.
        std::vector<uint8_t> all;
        uint8_t buf[256];
        for (ssize_t n; (n = ::read(server, buf, sizeof buf)) > 0;) all.insert(all.end(), buf, buf + n);
        return ToHex(all);
    }
};

// Records each wire log line as "C" or "S" for client or server, then the id, then the message
// formatted with its arguments, so tests can compare the exact text.
struct Recorder final : log::VornLogger {
    std::vector<std::string> lines;
    void LogClientMessage(std::string_view id, std::string_view msg, const log::Args& args) override {
        lines.push_back("C " + std::string(id) + "|" + platform::VSprintf(msg, args.data(), args.size()));
    }
    void LogServerMessage(std::string_view id, std::string_view msg, const log::Args& args) override {
        lines.push_back("S " + std::string(id) + "|" + platform::VSprintf(msg, args.data(), args.size()));
    }
};

// Everything one handshake run leaves behind: Negotiate's result, each message passed to the
// dial-error callback, and the client's bytes in hex.
struct Outcome {
    // Starts as an error so that an outcome that was never filled in cannot pass as a success.
    platform::Result<Negotiated> result = platform::NewError("not run");
    std::vector<std::string> dialErrors;
    std::string written;
};

// Runs Negotiate once against the given reply and collects the outcome. written is read only after
// Negotiate returns, because Written closes the client socket.
Outcome Handshake(const std::string& serverBytes, log::VornLogger* vl = nullptr, int readBufferSize = 0) {
    Peer p(serverBytes);
    Outcome o;
    // The five-second deadline keeps a case that waits for more bytes from hanging the test.
    auto ctx = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(5));
    o.result = Negotiate(ctx.ctx, p.client, [&](const platform::Error& e) { o.dialErrors.push_back(e.Message()); }, vl,
                         readBufferSize);
    o.written = p.Written();
    return o;
}

// Replies that choose a version directly or through the manifest. Each must succeed without a dial
// error, and only manifest replies make the client write a confirmation after the opening.
TEST(Handshake, ChosenVersions) {
    struct Case {
        std::string reply;
        int major, minor;
        std::string written;  // after the opening
    } cases[] = {
        {"00 00 08 05", 5, 8, ""},
        {"00 00 04 04", 4, 4, ""},
        {"00 00 00 03", 3, 0, ""},
        // manifest: 6.0 and 5.0-5.8 offered, empty mask; the client confirms 6.0 and sends its own mask
        {"00 00 01 FF 02 00 00 00 06 00 08 08 05 00", 6, 0, " 00 00 00 06 00"},
        {"00 00 01 FF 01 00 04 08 05 00", 5, 8, " 00 00 08 05 00"},
        // the client's preference wins over the server's order
        {"00 00 01 FF 02 00 00 04 04 00 00 02 05 00", 5, 2, " 00 00 02 05 00"},
        {"00 00 01 FF 02 00 00 02 05 00 00 04 04 00", 5, 2, " 00 00 02 05 00"},
        // a multi-byte capability mask is read whole
        {"00 00 01 FF 01 00 02 04 04 81 01", 4, 4, " 00 00 04 04 00"},
    };
    for (const auto& c : cases) {
        auto o = Handshake(c.reply);
        ASSERT_TRUE(o.result.ok()) << c.reply << ": " << o.result.error().Message();
        EXPECT_EQ(o.result->major, c.major) << c.reply;
        EXPECT_EQ(o.result->minor, c.minor) << c.reply;
        EXPECT_EQ(o.written, kOpening + c.written) << c.reply;
        EXPECT_TRUE(o.dialErrors.empty()) << c.reply;
    }
}

// Replies that end the exchange with an error. error holds a prefix of the expected message, and
// listenerTold says whether the dial-error callback heard of it.
TEST(Handshake, Refusals) {
    struct Case {
        std::string reply;
        std::string error;  // a prefix of the message
        bool listenerTold;
        std::string written;
    } cases[] = {
        {"48 54 54 50", "server responded HTTP. Make sure you are not trying to connect to the http endpoint (HTTP "
                        "defaults to port 7474 whereas VORN defaults to port 7687)",
         false, ""},
        {"00 00 00 00", "server did not accept any of the requested Vorn versions ([]vorn.protocolVersion{"
                        "vorn.protocolVersion{major:0xff, minor:0x1, back:0x0}, vorn.protocolVersion{major:0x5, "
                        "minor:0x8, back:0x8}, vorn.protocolVersion{major:0x4, minor:0x4, back:0x2}, "
                        "vorn.protocolVersion{major:0x3, minor:0x0, back:0x0}})",
         false, ""},
        {"00 00 00 07", "server responded with unsupported version 7.0", false, ""},
        {"00 00", "unexpected EOF", true, ""},
        {"", "EOF", true, ""},
        {"00 00 01 FF 01 00 00 00 07 00",
         "none of the server offered Vorn versions are supported (offered: []vorn.protocolVersion{"
         "vorn.protocolVersion{major:0x7, minor:0x0, back:0x0}})",
         true, " 00 00 00 00 00"},
        // back above minor: the lower bound wraps and nothing matches
        {"00 00 01 FF 01 00 03 01 05 00", "none of the server offered Vorn versions are supported", true,
         " 00 00 00 00 00"},
        {"00 00 01 FF", "failed to read manifest protocol count: EOF", true, ""},
        // a huge count fails when the data ends, without taking memory for it
        {"00 00 01 FF FF FF FF FF 0F 00 00 00 06", "failed to read manifest protocol version: EOF", true, ""},
        {"00 00 01 FF 01 00 00 00 06", "failed to read capability mask: EOF", true, ""},
        {"00 00 01 FF 01 00 00 00 06 80 80 80 80 80 80 80 80 80 02", "failed to read capability mask: failed to decode varint",
         true, ""},
    };
    for (const auto& c : cases) {
        auto o = Handshake(c.reply);
        ASSERT_FALSE(o.result.ok()) << c.reply;
        EXPECT_EQ(o.result.error().Message().substr(0, c.error.size()), c.error) << c.reply;
        // The HTTP reply, a refusal and an unknown major reach only the caller. Failed reads, and
        // a manifest with nothing in common, also reach the callback.
        EXPECT_EQ(!o.dialErrors.empty(), c.listenerTold) << c.reply;
        if (!o.dialErrors.empty()) {
            // Whatever reaches the callback carries the same message as the returned error.
            EXPECT_EQ(o.dialErrors[0], o.result.error().Message()) << c.reply;
        }
        EXPECT_EQ(o.written, kOpening + c.written) << c.reply;
    }
    // An HTTP reply and a direct choice of a major outside supportedVersions come back as
    // UsageError.
    EXPECT_NE(Handshake("48 54 54 50").result.error().As<errorutil::UsageError>(), nullptr);
    EXPECT_NE(Handshake("00 00 00 09").result.error().As<errorutil::UsageError>(), nullptr);
}

// Closing the server end before the exchange makes the client's write of the opening fail. That
// failure must reach the callback exactly once, with the returned error's message.
TEST(Handshake, WriteFailureIsADialError) {
    Peer p("", true);
    ::close(p.server);
    p.server = ::dup(0);  // keep the destructor's close harmless
    std::vector<std::string> told;
    auto r = Negotiate(platform::Context::Background(), p.client, [&](const platform::Error& e) { told.push_back(e.Message()); },
                       nullptr, 0);
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], r.error().Message());
}

// The client's magic and proposals come first, then the server's reply. A manifest reply adds a
// client line for the confirmation, four lines in all.
TEST(Handshake, WireLog) {
    Recorder plain;
    ASSERT_TRUE(Handshake("00 00 08 05", &plain).result.ok());
    EXPECT_EQ(plain.lines, (std::vector<std::string>{
                               "C |<MAGIC> 0X6060B017",
                               "C |<HANDSHAKE> 0X000001FF 0X00080805 0X00020404 0X00000003",
                               "S |<HANDSHAKE> 0X00000805",
                           }));
    Recorder manifest;
    ASSERT_TRUE(Handshake("00 00 01 FF 02 00 00 00 06 00 08 08 05 00", &manifest).result.ok());
    // The first two lines match the plain case, so only the server's manifest and the client's
    // answer are checked.
    ASSERT_EQ(manifest.lines.size(), 4u);
    EXPECT_EQ(manifest.lines[2], "S |<HANDSHAKE> 0X000001FF [2] 0X000006 0X080805 0X00");
    EXPECT_EQ(manifest.lines[3], "C |<HANDSHAKE> 0X00000006 0X00");
}

// Sizes of 0 or below give the bare socket. Positive sizes below 16 are raised to 16, and larger
// ones are kept, as the capacity column shows.
TEST(Handshake, ReadBuffer) {
    struct Case {
        int size;
        size_t capacity;  // 0: unbuffered
    } cases[] = {{0, 0}, {-3, 0}, {1, 16}, {15, 16}, {16, 16}, {8192, 8192}};
    for (const auto& c : cases) {
        auto o = Handshake("00 00 08 05", nullptr, c.size);
        ASSERT_TRUE(o.result.ok());
        // Only a BufferedSocket reports Capacity, so the dynamic_cast also checks whether
        // buffering happened.
        auto* b = dynamic_cast<BufferedSocket*>(o.result->socket.get());
        if (c.capacity == 0) {
            EXPECT_EQ(b, nullptr) << c.size;
        } else {
            ASSERT_NE(b, nullptr) << c.size;
            EXPECT_EQ(b->Capacity(), c.capacity) << c.size;
        }
    }
}

TEST(Handshake, BufferedReadsKeepEveryByte) {
    // Server bytes after the reply must reach the connection through the buffer, in order.
    Peer p("00 00 08 05 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15");
    // A requested size of 1 gives a 16-byte buffer, so the 18-byte read below is larger than the
    // buffer can hold at once.
    auto r = Negotiate(platform::Context::Background(), p.client, [](const platform::Error&) {}, nullptr, 1);
    ASSERT_TRUE(r.ok());
    auto reader = racing::NewRacingReader(*r->socket);
    // Three bytes then eighteen: together exactly the 21 bytes sent after the reply, which must
    // come out in order.
    std::vector<uint8_t> a(3), b(18);
    ASSERT_TRUE(reader.ReadFull(platform::Context::Background(), a).ok());
    ASSERT_TRUE(reader.ReadFull(platform::Context::Background(), b).ok());
    EXPECT_EQ(ToHex(a), "01 02 03");
    EXPECT_EQ(ToHex(b), "04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15");
}

// Ten bytes is the longest form accepted. 81 01 gives 1 + 1·128 = 129, and nine FF then 01 fills
// all 64 bits. A tenth byte above 1 would need a 65th bit and fails to decode, a tenth byte still
// marked as continued is too long, and a lone continued byte runs into EOF.
TEST(Handshake, Varints) {
    struct Case {
        std::string bytes;
        uint64_t value;
        std::string error;
    } cases[] = {
        {"00", 0, ""},
        {"7F", 127, ""},
        {"81 01", 129, ""},
        {"FF FF FF FF FF FF FF FF FF 01", UINT64_MAX, ""},
        {"80 80 80 80 80 80 80 80 80 02", 0, "failed to decode varint"},
        {"80 80 80 80 80 80 80 80 80 80", 0, "varint too long"},
        {"80", 0, "EOF"},
    };
    for (const auto& c : cases) {
        Peer p(c.bytes);
        // No raw vector is passed, so only the value or the error is checked.
        auto r = ReadVarint(platform::Context::Background(), *p.client);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.bytes << ": " << r.error().Message();
            EXPECT_EQ(*r, c.value) << c.bytes;
        } else {
            ASSERT_FALSE(r.ok()) << c.bytes;
            EXPECT_EQ(r.error().Message(), c.error) << c.bytes;
        }
    }
}

}  // namespace
}  // namespace vyrna::internal::vorn
