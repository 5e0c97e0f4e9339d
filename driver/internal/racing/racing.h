// Socket reads and writes that answer to a context: under a deadline the caller's wait ends at the
// deadline or at cancellation. The I/O runs in the caller's thread on a non-blocking descriptor,
// waiting in poll() beside a wake-up descriptor, so no task is left touching the caller's buffer
// after the caller has given up.
#pragma once

#include <poll.h>

#include <chrono>
#include <span>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace vyrna::internal::racing {

// One attempt at a read or write that does not wait.
struct Attempt {
    size_t n = 0;
    // Nothing could be moved now: wait for these poll events on Fd() and try again.
    short waitFor = 0;
    platform::Error err;  // errorutil::EndOfStream() when the peer closed the stream
};

// A byte stream the racing reader and writer can wait on (a socket, or a TLS session over one).
class Stream {
public:
    virtual ~Stream() = default;
    virtual Attempt TryRead(std::span<uint8_t> buf) = 0;
    virtual Attempt TryWrite(std::span<const uint8_t> buf) = 0;
    virtual int Fd() const = 0;
};

// A stream its holder closes: what a connection is given (a dialled socket, a TLS session over one,
// or a read buffer in front of either). Close is idempotent.
class Socket : public Stream {
public:
    virtual platform::Error Close() = 0;
};

// A stream over a descriptor it owns (TCP, local socket, pipe). The descriptor is made
// non-blocking; Close shuts a socket down before closing it.
class FdStream : public Socket {
public:
    explicit FdStream(int fd);
    ~FdStream() override;
    FdStream(const FdStream&) = delete;
    FdStream& operator=(const FdStream&) = delete;

    Attempt TryRead(std::span<uint8_t> buf) override;
    Attempt TryWrite(std::span<const uint8_t> buf) override;
    int Fd() const override { return fd_; }
    // Shuts the socket down (ending any blocked peer I/O) and closes it; later calls do nothing.
    platform::Error Close() override;

private:
    int fd_;
    bool socket_ = true;
};

class RacingReader {
public:
    virtual ~RacingReader() = default;
    // One read of as much as the source delivers at once.
    virtual platform::Result<size_t> Read(const platform::Context& ctx, std::span<uint8_t> buf) = 0;
    // Reads until the buffer is full: EndOfStream when nothing was read, UnexpectedEndOfStream after
    // part of it. On an error the count of bytes read so far is lost with the result.
    virtual platform::Result<size_t> ReadFull(const platform::Context& ctx, std::span<uint8_t> buf) = 0;
};

class RacingWriter {
public:
    virtual ~RacingWriter() = default;
    // Writes the whole buffer.
    virtual platform::Result<size_t> Write(const platform::Context& ctx, std::span<const uint8_t> buf) = 0;
};

class racingReader final : public RacingReader {
public:
    explicit racingReader(Stream& s) : reader(s) {}
    platform::Result<size_t> Read(const platform::Context& ctx, std::span<uint8_t> buf) override;
    platform::Result<size_t> ReadFull(const platform::Context& ctx, std::span<uint8_t> buf) override;
    Stream& reader;
};

class racingWriter final : public RacingWriter {
public:
    explicit racingWriter(Stream& s) : writer(s) {}
    platform::Result<size_t> Write(const platform::Context& ctx, std::span<const uint8_t> buf) override;
    Stream& writer;
};

inline racingReader NewRacingReader(Stream& s) { return racingReader(s); }
inline racingWriter NewRacingWriter(Stream& s) { return racingWriter(s); }

// Waits for d; the context's error when it ended first.
platform::Error Sleep(const platform::Context& ctx, std::chrono::nanoseconds d);

// The wait for another task's routing-table update took too long.
class LockTimeoutError : public platform::ErrorBase {
public:
    explicit LockTimeoutError(std::string text) : text_(std::move(text)) {}
    std::string Text() const override { return text_; }

private:
    std::string text_;
};

}  // namespace vyrna::internal::racing
