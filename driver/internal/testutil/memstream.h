// A read-only byte stream over memory the caller keeps, for the message reader in tests,
// benchmarks and fuzz targets; writes are swallowed.
#pragma once

#include <cstring>

#include "driver/internal/errorutil/errors.h"
#include "driver/internal/racing/racing.h"

namespace vyrna::internal::testutil {

class MemStream : public racing::Stream {
public:
    MemStream(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    racing::Attempt TryRead(std::span<uint8_t> b) override {
        racing::Attempt a;
        if (pos_ == n_) {
            if (!b.empty()) a.err = errorutil::EndOfStream();
            return a;
        }
        a.n = std::min(b.size(), n_ - pos_);
        std::memcpy(b.data(), d_ + pos_, a.n);
        pos_ += a.n;
        return a;
    }
    racing::Attempt TryWrite(std::span<const uint8_t> b) override {
        racing::Attempt a;
        a.n = b.size();
        return a;
    }
    int Fd() const override { return -1; }

private:
    const uint8_t* d_;
    size_t n_;
    size_t pos_ = 0;
};

}  // namespace vyrna::internal::testutil
