#include "driver/internal/vorn/chunker.h"

#include <cstring>

#include "driver/db/errors.h"
#include "driver/internal/errorutil/errors.h"

namespace vyrna::internal::vorn {

namespace {
bool isTimeout(const platform::Error& err) {
    if (err == platform::DeadlineExceeded()) return true;
    auto* n = dynamic_cast<errorutil::NetError*>(err.get());
    return n && n->Timeout();
}
}  // namespace

Chunker::Chunker(size_t capacity, size_t nsizes) {
    buf.reserve(capacity);
    sizes.reserve(nsizes);
}

size_t Chunker::BeginMessage() {
    size_t start = buf.size();
    buf.push_back(0);
    buf.push_back(0);
    offset = buf.size();
    return start;
}

void Chunker::EndMessage() {
    sizes.push_back(buf.size() - offset);
    buf.push_back(0);
    buf.push_back(0);
    offset = buf.size();
}

void Chunker::Discard(size_t start) {
    // Messages before `start` sum to exactly start bytes; drop the sizes recorded beyond them.
    size_t total = 0, keep = 0;
    while (keep < sizes.size() && total + sizes[keep] + 4 <= start) total += sizes[keep++] + 4;
    sizes.resize(keep);
    buf.resize(start);
    offset = start;
}

platform::Error Chunker::Send(const platform::Context& ctx, racing::Stream& w) {
    auto writer = racing::NewRacingWriter(w);
    size_t writeStart = 0, hdr = 0;
    auto write = [&](size_t end) -> platform::Error {
        auto r = writer.Write(ctx, std::span<const uint8_t>(buf.data() + writeStart, end - writeStart));
        if (!r.ok()) return ProcessWriteError(r.error(), ctx);
        return nullptr;
    };
    for (size_t size : sizes) {
        size_t rem = size;
        while (rem > 65535) {
            buf[hdr] = 0xFF;
            buf[hdr + 1] = 0xFF;
            if (auto e = write(hdr + 2 + 65535)) return e;
            rem -= 65535;
            hdr += 65535;
            writeStart = hdr;
        }
        buf[hdr] = static_cast<uint8_t>(rem >> 8);
        buf[hdr + 1] = static_cast<uint8_t>(rem);
        hdr += rem + 4;
    }
    if (hdr > writeStart)
        if (auto e = write(hdr)) return e;
    buf.clear();
    sizes.clear();
    offset = 0;
    return nullptr;
}

platform::Result<std::span<const uint8_t>> DechunkMessage(const platform::Context& ctx, racing::Stream& r,
                                                          std::vector<uint8_t>& buf,
                                                          std::chrono::nanoseconds readTimeout,
                                                          size_t maxMessageSize) {
    auto reader = racing::NewRacingReader(r);
    auto readFull = [&](std::span<uint8_t> into) -> platform::Error {
        platform::Error err;
        if (readTimeout >= std::chrono::nanoseconds::zero()) {
            auto [rctx, cancel] = platform::WithTimeout(ctx, readTimeout);
            err = reader.ReadFull(rctx, into).error();
            cancel();
        } else {
            err = reader.ReadFull(ctx, into).error();
        }
        if (err) return ProcessReadError(err, ctx, readTimeout);
        return nullptr;
    };
    size_t msgLen = 0;
    uint8_t header[2];
    for (;;) {
        if (auto e = readFull(header)) return e;
        size_t size = size_t(header[0]) << 8 | header[1];
        if (size == 0) {
            if (msgLen > 0) return std::span<const uint8_t>(buf.data(), msgLen);
            continue;  // keep-alive
        }
        if (msgLen + size > maxMessageSize)
            return db::NewProtocolError("", "", "message larger than " + std::to_string(maxMessageSize) + " bytes");
        if (buf.size() < msgLen + size) {
            std::vector<uint8_t> grown(msgLen + size + 4096);
            if (msgLen) std::memcpy(grown.data(), buf.data(), msgLen);
            buf.swap(grown);
        }
        if (auto e = readFull(std::span<uint8_t>(buf.data() + msgLen, size))) return e;
        msgLen += size;
    }
}

platform::Error ProcessWriteError(const platform::Error& err, const platform::Context& ctx) {
    if (isTimeout(err)) return platform::MakeError<errorutil::ConnectionWriteTimeout>(ctx, err);
    if (err == platform::Canceled()) return platform::MakeError<errorutil::ConnectionWriteCanceled>(err);
    return err;
}

platform::Error ProcessReadError(const platform::Error& err, const platform::Context& ctx,
                                 std::chrono::nanoseconds readTimeout) {
    if (isTimeout(err)) return platform::MakeError<errorutil::ConnectionReadTimeout>(ctx, readTimeout, err);
    if (err == platform::Canceled()) return platform::MakeError<errorutil::ConnectionReadCanceled>(err);
    return err;
}

}  // namespace vyrna::internal::vorn
