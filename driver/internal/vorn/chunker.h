// Chunked framing of Vorn messages: each message is chunks of 1 to 65535 bytes behind a 2-byte
// big-endian size, closed by 00 00.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "driver/internal/racing/racing.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace vyrna::internal::vorn {

// The largest message the reader accepts by default; a larger one kills the connection.
inline constexpr size_t kDefaultMaxMessageSize = 256u << 20;

// Collects framed messages and writes them in as few writes as possible.
class Chunker {
public:
    explicit Chunker(size_t capacity = 1024, size_t sizes = 3);

    // Appends the placeholder of the first chunk header; the body is appended to buf after it.
    // Returns where the message starts, for Discard.
    size_t BeginMessage();
    void EndMessage();
    // Takes the message that started at `start` back out (whether or not it was ended).
    void Discard(size_t start);
    // Writes every appended message and empties the buffer; on failure the buffer keeps its contents.
    platform::Error Send(const platform::Context& ctx, racing::Stream& w);

    std::vector<uint8_t> buf;
    std::vector<size_t> sizes;
    size_t offset = 0;
};

// Reads framed messages through `buf` (kept by the caller, grown when a message needs it), which
// also keeps whatever the stream delivered beyond the message returned: one read brings as many
// small messages as have arrived. The message is a view into `buf`, valid until the next call.
// One reader serves one stream from its first message on. A read time-out of 0 or more applies to
// each read separately; -1 means none.
class MessageReader {
public:
    platform::Result<std::span<const uint8_t>> Next(const platform::Context& ctx, racing::Stream& r,
                                                    std::vector<uint8_t>& buf, std::chrono::nanoseconds readTimeout,
                                                    size_t maxMessageSize = kDefaultMaxMessageSize);
    // Bytes read and not returned yet.
    size_t Buffered() const { return end_ - raw_ + msgLen_; }
    // The reads that brought bytes so far.
    uint64_t Reads() const { return reads_; }

private:
    size_t msg_ = 0;     // where the body of the message being assembled starts
    size_t msgLen_ = 0;  // its bytes so far, the chunks after the first moved up behind it
    size_t raw_ = 0;     // the first byte not walked yet (a chunk header)
    size_t end_ = 0;     // the end of what was read
    uint64_t reads_ = 0;
};

platform::Error ProcessWriteError(const platform::Error& err, const platform::Context& ctx);
platform::Error ProcessReadError(const platform::Error& err, const platform::Context& ctx,
                                 std::chrono::nanoseconds readTimeout);

}  // namespace vyrna::internal::vorn
