// A byte stream over fuzz input, for the message reader.
#pragma once

#include <cstring>

#include "driver/internal/errorutil/errors.h"
#include "driver/internal/racing/racing.h"

namespace vyrna::fuzz {

// Hands out the borrowed fuzz bytes in order. The buffer must outlive the stream, which keeps only
// a pointer and a read position.
class MemStream : public internal::racing::Stream {
public:
    MemStream(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    internal::racing::Attempt TryRead(std::span<uint8_t> b) override {
        internal::racing::Attempt a;
        if (pos_ == n_) {
            // A zero-length read at the end returns nothing and no error. A non-empty read reports
            // end of stream.
            if (!b.empty()) a.err = internal::errorutil::EndOfStream();
            return a;
        }
        a.n = std::min(b.size(), n_ - pos_);
        std::memcpy(b.data(), d_ + pos_, a.n);
        pos_ += a.n;
        return a;
    }
    internal::racing::Attempt TryWrite(std::span<const uint8_t> b) override {
        internal::racing::Attempt a;
        // Writes are discarded but reported as fully written.
        a.n = b.size();
        return a;
    }
    int Fd() const override { return -1; }

private:
    const uint8_t* d_;
    size_t n_;
    size_t pos_ = 0;
};

}  // namespace vyrna::fuzz
