// Memory of a streamed result: a million records pulled in batches of 1,000 through a protocol 5
// connection, against the same result buffered whole. Streaming must stay bounded by the batch.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/db/summary.h"
#include "driver/internal/vorn/vorn5.h"

namespace {

using namespace vyrna::internal;

// The server sends exactly this many records, and main fails any run that counts a different
// number.
constexpr int64_t kRecords = 1000000;
// The fetch size given to Run; the server caps each PULL's batch by the number of records that
// remain.
constexpr int kFetchSize = 1000;
constexpr long kLimitKiB = 32 * 1024;  // streaming may grow resident memory by this much at most

// ru_maxrss is the process's peak resident set, in KiB on Linux, and it never falls. Growth is a
// difference of peaks, so main runs the streamed case first, before the buffered run raises the
// peak.
long peakKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Encodes body as one chunk with a two-byte big-endian length, followed by a zero-length chunk
// that ends the message; serve splits messages the same way.
void frame(std::string& out, const std::string& body) {
    out.push_back(static_cast<char>(body.size() >> 8));
    out.push_back(static_cast<char>(body.size() & 0xff));
    out += body;
    out.append(2, '\0');
}

std::string success(const std::string& mapBody) { return std::string("\xB1\x70", 2) + mapBody; }

// Loops because write may accept only part of the buffer; a zero or negative return stops it, and
// serve then exits.
bool writeAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        auto n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// A server that answers HELLO, LOGON, RUN and every PULL of one result of kRecords records.
void serve(int fd) {
    // The record is framed once, and those bytes are reused for every record sent.
    std::string record("\xB1\x71\x92\x01\xD0\x40", 6);
    record.append(64, 'a');
    std::string framedRecord;
    frame(framedRecord, record);
    std::string hasMore, done, hello, empty, fields;
    frame(hasMore, success(std::string("\xA1\x88", 2) + "has_more" + "\xC3"));
    frame(done, success("\xA0"));
    frame(hello, success(std::string("\xA1\x8D", 2) + "connection_id" + "\x83" + "b-1"));
    frame(empty, success("\xA0"));
    frame(fields, success(std::string("\xA1\x86", 2) + "fields" + "\x91\x81" + "x"));

    int64_t sent = 0;
    std::string msg;
    int count = 0;
    // Reads chunks until a zero-length one completes a message; a short read, as when the client's
    // end closes, ends the server.
    for (;;) {
        uint8_t hdr[2];
        if (::recv(fd, hdr, 2, MSG_WAITALL) != 2) return;
        size_t n = (size_t(hdr[0]) << 8) | hdr[1];
        if (n > 0) {
            std::string part(n, '\0');
            if (::recv(fd, part.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) return;
            msg += part;
            continue;
        }
        count++;
        // The second byte of the message selects the reply; the first message gets the hello reply
        // whatever it holds.
        uint8_t tag = msg.size() >= 2 ? static_cast<uint8_t>(msg[1]) : 0;
        std::string out;
        if (tag == 0x02) return;  // GOODBYE
        if (count == 1)
            out = hello;
        else if (tag == 0x10)
            out = fields;
        else if (tag == 0x3F) {
            // PULL {"n": n}: tiny integers, or 16-bit ones for the batch size.
            int64_t want = -1;
            size_t p = 5;
            uint8_t m = static_cast<uint8_t>(msg[p]);
            if (m == 0xC9)
                want = static_cast<int16_t>((uint8_t(msg[p + 1]) << 8) | uint8_t(msg[p + 2]));
            else if (m <= 0x7F)
                want = m;
            // A missing or unrecognised size leaves want at -1, which sends everything left. With
            // 999,500 already sent and want 1,000, batch is 500, sent becomes 1,000,000, and done
            // follows instead of hasMore.
            int64_t batch = want < 0 ? kRecords - sent : std::min<int64_t>(want, kRecords - sent);
            // The whole batch is built in one string before it is written, so the server's own
            // memory grows with the batch size.
            for (int64_t i = 0; i < batch; i++) out += framedRecord;
            sent += batch;
            out += sent < kRecords ? hasMore : done;
        } else {
            out = empty;
        }
        // Cleared so the next message does not start with this one's bytes.
        msg.clear();
        if (!writeAll(fd, out)) return;
    }
}

// ok is set only when the summary arrives, so a run that stops on an error or never connects stays
// false.
struct Outcome {
    int64_t records = 0;
    long growthKiB = 0;
    double seconds = 0;
    bool ok = false;
};

Outcome run(bool buffered) {
    int sv[2];
    // A socketpair failure returns a default Outcome, which main reports as an incomplete result.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return {};
    // The server thread owns sv[1], and the connection reads and writes sv[0].
    std::thread server(serve, sv[1]);
    Outcome o;
    long before = peakKiB();
    auto start = std::chrono::steady_clock::now();
    {
        // The enclosing block destroys the connection before the elapsed time is taken and before
        // the server thread is joined.
        auto conn = vorn::NewVorn5("bench:7687", std::make_shared<racing::FdStream>(sv[0]), nullptr, nullptr, nullptr);
        auto ctx = platform::Context::Background();
        idb::ReAuthToken auth{std::make_shared<idb::Token>(vyrna::dbtype::Map{{"scheme", "none"}}), false, false};
        if (auto e = conn->Connect(ctx, 8, auth, "bench/1", std::nullopt, {})) {
            std::fprintf(stderr, "connect: %s\n", e.Message().c_str());
        } else if (auto h = conn->Run(ctx, {"UNWIND range(1, 1000000) AS x RETURN x", {}, kFetchSize}, {}); !h.ok()) {
            std::fprintf(stderr, "run: %s\n", h.error().Message().c_str());
        } else {
            // Only the buffered run calls Buffer before the loop; a Buffer failure is printed and
            // iteration still goes on.
            if (buffered)
                if (auto e = conn->Buffer(ctx, *h)) std::fprintf(stderr, "buffer: %s\n", e.Message().c_str());
            for (;;) {
                auto r = conn->Next(ctx, *h);
                if (r.err) {
                    std::fprintf(stderr, "next: %s\n", r.err.Message().c_str());
                    break;
                }
                // A summary ends the result, and only then is the run counted as complete.
                if (r.summary) {
                    o.ok = true;
                    break;
                }
                o.records++;
            }
        }
        // Taken before Close, so it covers the peak reached while records were held.
        o.growthKiB = peakKiB() - before;
        conn->Close(ctx);
    }
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // serve returns only on the goodbye tag or a failed read, and join waits for that; sv[1] is
    // closed afterwards because serve never closes it.
    server.join();
    ::close(sv[1]);
    return o;
}

}  // namespace

int main() {
    long base = peakKiB();
    auto streamed = run(false);
    auto buffered = run(true);
    std::printf("streamed %lld records in batches of %d: peak RSS %ld KiB (+%ld KiB) in %.2fs\n",
                static_cast<long long>(streamed.records), kFetchSize, base + streamed.growthKiB, streamed.growthKiB,
                streamed.seconds);
    std::printf("reference, the same result buffered whole: +%ld KiB in %.2fs\n", buffered.growthKiB, buffered.seconds);
    // A zero buffered growth would divide by zero, so the ratio prints as 0 in that case.
    std::printf("ratio (streamed/buffered growth): %.3f\n",
                buffered.growthKiB > 0 ? double(streamed.growthKiB) / double(buffered.growthKiB) : 0.0);
    // Both runs must deliver every record and a summary before memory is judged.
    if (!streamed.ok || streamed.records != kRecords || !buffered.ok || buffered.records != kRecords) {
        std::printf("FAIL: the result did not arrive whole\n");
        return 1;
    }
    if (streamed.growthKiB > kLimitKiB) {
        std::printf("FAIL: streaming grew resident memory by more than %ld KiB\n", kLimitKiB);
        return 1;
    }
    return 0;
}
