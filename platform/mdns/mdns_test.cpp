/*
 * Tests the mDNS querier end to end against a responder process on a loopback port, aiming the
 * question straight at it instead of the multicast groups. It also tests the wire parser and query
 * builder directly. The responder logs every question it gets, so the tests check both what the
 * querier reported and what it asked.
 */
#include "platform/mdns/mdns.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/mdns/testdata/responder_process.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

const char* kService = "_vyrna-desktop-2._tcp";

// Runs one Query against a single target and collects every reported entry. took, when given,
// receives the wall time of the call. Any error from Query fails the calling test.
std::vector<mdns::ServiceEntry> Browse(const std::string& target, Clock::duration* took = nullptr,
                                       bool unicast = false, std::chrono::milliseconds timeout = 400ms) {
    std::vector<mdns::ServiceEntry> got;
    mdns::QueryParams p;
    p.service = kService;
    p.timeout = timeout;
    p.targets = {target};
    p.wantUnicastResponse = unicast;
    p.onEntry = [&](const mdns::ServiceEntry& e) { got.push_back(e); };
    auto t0 = Clock::now();
    Error err = mdns::Query(Context::Background(), p);
    if (took) *took = Clock::now() - t0;
    EXPECT_FALSE(err) << err.Message();
    return got;
}

}  // namespace

// Every responder mode must yield the same single entry with port, host, address and text. In
// split mode the log must also show exactly one follow-up service question (33) and text question
// (16), asked because the pointer answer gave no port.
TEST(MDNS, FindsAnnouncedInstanceWhateverWayTheResponderAnswers) {
    struct Case {
        const char* mode;
        const char* questions;
    } cases[] = {
        {"full", "_vyrna-desktop-2._tcp.local. 12 0\n"},
        {"split",
         "_vyrna-desktop-2._tcp.local. 12 0\nVyrna Desktop 2._vyrna-desktop-2._tcp.local. 33 0\n"
         "Vyrna Desktop 2._vyrna-desktop-2._tcp.local. 16 0\n"},
        {"garbage", "_vyrna-desktop-2._tcp.local. 12 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        mdnstest::Responder r(std::string(kService) + ".local.", "Vyrna Desktop 2", 44232, c.mode);
        ASSERT_GT(r.port(), 0);
        auto got = Browse(r.target());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].name, "Vyrna Desktop 2._vyrna-desktop-2._tcp.local");
        EXPECT_EQ(got[0].port, 44232);
        EXPECT_EQ(got[0].host, "desk-host.local");
        EXPECT_EQ(got[0].addrV4, "127.0.0.1");
        EXPECT_EQ(got[0].txt, (std::vector<std::string>{"version", "a=b c"}));
        EXPECT_EQ(r.questions(), c.questions);
    }
}

// Without an answer that carries a port, Query reports nothing and runs until its timeout. The
// lower bound sits a little under the 400ms timeout to allow for clock slack, and the upper bound
// catches a hang.
TEST(MDNS, ReportsNothingAndEndsOnTimeWithoutUsableAnswer) {
    for (const char* mode : {"zero", "silent"}) {
        SCOPED_TRACE(mode);
        mdnstest::Responder r(std::string(kService) + ".local.", "Vyrna Desktop 2", 44232, mode);
        Clock::duration took{};
        EXPECT_TRUE(Browse(r.target(), &took).empty());
        EXPECT_GE(took, 390ms);
        EXPECT_LT(took, 1500ms);
    }
}

// With wantUnicastResponse set, the logged question must end in 1, the QU bit.
TEST(MDNS, AsksForUnicastAnswerOnlyWhenTold) {
    mdnstest::Responder r(std::string(kService) + ".local.", "x", 1, "full");
    ASSERT_EQ(Browse(r.target(), nullptr, true).size(), 1u);
    EXPECT_EQ(r.questions(), "_vyrna-desktop-2._tcp.local. 12 1\n");
}

// A 100ms context must end Query well before its own 5s timeout, and ending this way is not an
// error.
TEST(MDNS, EndsWhenContextEnds) {
    mdnstest::Responder r(std::string(kService) + ".local.", "x", 1, "silent");
    auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
    mdns::QueryParams p;
    p.service = kService;
    p.timeout = 5s;
    p.targets = {r.target()};
    auto t0 = Clock::now();
    EXPECT_FALSE(mdns::Query(ctx, p));
    EXPECT_LT(Clock::now() - t0, 1s);
    cancel();
}

// Every packet is malformed in the way its label says, and ParseMessage must refuse it rather than
// read past the end or loop. hdr builds a 12-byte header whose fourth pair of bytes carries the
// given record count.
TEST(MDNS, ParserRejectsHostilePackets) {
    auto hdr = [](int an) { return std::string("\x00\x00\x84\x00\x00\x00\x00", 7) + char(an) + std::string(4, '\0'); };
    struct Case {
        const char* what;
        std::string packet;
    } cases[] = {
        {"short", std::string("\x00\x00\x84", 3)},
        {"pointer to itself", hdr(1) + std::string("\xc0\x0c\x00\x0c\x00\x01\x00\x00\x00\x01\x00\x00", 12)},
        {"pointer forward", hdr(1) + std::string("\xc0\x20\x00\x0c\x00\x01\x00\x00\x00\x01\x00\x00", 12)},
        {"label past end", hdr(1) + std::string("\x3f" "abc", 4)},
        {"rdata past end", hdr(1) + std::string("\x01x\x00\x00\x10\x00\x01\x00\x00\x00\x01\x00\x09" "ab", 15)},
        {"bad TXT length", hdr(1) + std::string("\x01x\x00\x00\x10\x00\x01\x00\x00\x00\x01\x00\x02\x05q", 15)},
        {"A of 3 bytes", hdr(1) + std::string("\x01x\x00\x00\x01\x00\x01\x00\x00\x00\x01\x00\x03\x01\x02\x03", 16)},
    };
    for (const auto& c : cases) EXPECT_FALSE(mdns::ParseMessage(c.packet).ok()) << c.what;
}

TEST(MDNS, QueryNamesRoundTripAndBadNamesAreRefused) {
    // An escaped dot stays inside its label, so the first label is six bytes long, and the
    // trailing dot is dropped before encoding.
    auto q = mdns::BuildQuery({{"My\\.App._x._tcp.local.", mdns::kTypePTR}}, false);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->substr(12), std::string("\x06My.App\x02_x\x04_tcp\x05local\x00\x00\x0c\x00\x01", 26));
    // An empty label and a 64-byte label must both be refused.
    EXPECT_FALSE(mdns::BuildQuery({{"a..b", 1}}, false).ok());
    EXPECT_FALSE(mdns::BuildQuery({{std::string(64, 'a') + ".local", 1}}, false).ok());
    EXPECT_TRUE(mdns::SameName("A.Local.", "a.local"));
}
