// Capture of what the command tree prints: a bounded byte sink, and a stream that writes both to a
// real stream and to such a sink.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace common::tee {

// Keeps the first kLimit bytes written to it and counts all of them; a write never fails. Safe to
// write from several threads (a background task may print beside the command).
class LimitedBuffer {
public:
    static constexpr int64_t kLimit = 5 * 1024 * 1024;

    // Always takes the whole input (kept or only counted) and gives its length.
    size_t Write(std::string_view p);
    // The kept bytes; after an overflow followed by "\n[output truncated: exceeded %d bytes]\n" with
    // the count of all bytes written.
    std::string Bytes() const;

    int64_t Total() const {
        std::lock_guard lock(mu_);
        return total_;
    }
    bool Dropped() const {
        std::lock_guard lock(mu_);
        return dropped_;
    }

private:
    mutable std::mutex mu_;
    std::string head_;
    int64_t total_ = 0;
    bool dropped_ = false;
};

// Passes every write through to the real stream buffer and into the capture, unbuffered, so that the
// bytes of several tee streams sharing one capture stand in it in the order they were written.
class TeeStreamBuf : public std::streambuf {
public:
    TeeStreamBuf(std::streambuf* real, LimitedBuffer* capture) : real_(real), capture_(capture) {}

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    std::streambuf* real_;
    LimitedBuffer* capture_;
};

// An output stream over a TeeStreamBuf: e.g. TeeStream out(std::cout, capture).
class TeeStream : public std::ostream {
public:
    TeeStream(std::ostream& real, LimitedBuffer& capture) : std::ostream(nullptr), buf_(real.rdbuf(), &capture) {
        rdbuf(&buf_);
    }

private:
    TeeStreamBuf buf_;
};

}  // namespace common::tee
