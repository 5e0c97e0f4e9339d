#include "driver/internal/vorn/chunker.h"

#include <algorithm>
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

platform::Result<std::span<const uint8_t>> MessageReader::Next(const platform::Context& ctx, racing::Stream& r,
                                                               std::vector<uint8_t>& buf,
                                                               std::chrono::nanoseconds readTimeout,
                                                               size_t maxMessageSize) {
    // Small reads would cost a call each: read into at least this much room when the buffer has it,
    // and into at least half of a large buffer (a read buffer beneath then passes the read through).
    constexpr size_t kMinRoom = 1024;
    if (end_ > buf.size()) msg_ = msgLen_ = raw_ = end_ = 0;  // the buffer was replaced under us
    auto reader = racing::NewRacingReader(r);
    for (;;) {
        while (end_ - raw_ >= 2) {
            size_t size = size_t(buf[raw_]) << 8 | buf[raw_ + 1];
            if (size == 0) {
                raw_ += 2;
                if (msgLen_ == 0) {  // keep-alive
                    msg_ = raw_;
                    continue;
                }
                std::span<const uint8_t> m(buf.data() + msg_, msgLen_);
                msg_ = raw_;
                msgLen_ = 0;
                return m;
            }
            if (msgLen_ + size > maxMessageSize)
                return db::NewProtocolError("", "", "message larger than " + std::to_string(maxMessageSize) + " bytes");
            if (end_ - raw_ - 2 < size) break;
            if (msgLen_ == 0)
                msg_ = raw_ + 2;  // the first chunk stays where it was read
            else
                std::memmove(buf.data() + msg_ + msgLen_, buf.data() + raw_ + 2, size);
            msgLen_ += size;
            raw_ += 2 + size;
        }
        // The next chunk (or its header) is not all in: make room for it, then read.
        size_t pending = end_ - raw_ >= 2 ? 2 + (size_t(buf[raw_]) << 8 | buf[raw_ + 1]) : 2;
        if (raw_ + pending > buf.size() || buf.size() - end_ < std::max(kMinRoom, buf.size() / 2)) {
            bool packed = msgLen_ == 0 ? raw_ == 0 : msg_ == 0 && raw_ == msgLen_;
            if (!packed) {
                // Keep the message so far at the front and the unwalked bytes right behind it.
                if (msgLen_ > 0 && msg_ > 0) std::memmove(buf.data(), buf.data() + msg_, msgLen_);
                size_t rest = end_ - raw_;
                if (rest > 0) std::memmove(buf.data() + msgLen_, buf.data() + raw_, rest);
                msg_ = 0;
                raw_ = msgLen_;
                end_ = msgLen_ + rest;
            }
            if (raw_ + pending > buf.size()) {
                // Doubling keeps a message of many chunks from being copied once per chunk.
                size_t want = raw_ + pending + 4096;
                std::vector<uint8_t> grown(std::max(want, std::min(buf.size() * 2, maxMessageSize + 4096)));
                if (end_) std::memcpy(grown.data(), buf.data(), end_);
                buf.swap(grown);
            }
        }
        platform::Result<size_t> got = size_t{0};
        std::span<uint8_t> into(buf.data() + end_, buf.size() - end_);
        if (readTimeout >= std::chrono::nanoseconds::zero()) {
            auto [rctx, cancel] = platform::WithTimeout(ctx, readTimeout);
            got = reader.Read(rctx, into);
            cancel();
        } else {
            got = reader.Read(ctx, into);
        }
        if (!got.ok()) {
            platform::Error err = got.error();
            // A stream that ends inside a message was cut short.
            if (err == errorutil::EndOfStream() && (msgLen_ > 0 || end_ > raw_)) err = errorutil::UnexpectedEndOfStream();
            return ProcessReadError(err, ctx, readTimeout);
        }
        end_ += *got;
        reads_++;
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
