/*
 * Holds the out-of-line writing and reading steps of Brevane. Packer picks the smallest encoding
 * for each integer and each length header. A value that cannot be encoded records an OverflowError
 * and skips its bytes, and a failed header stops the payload that would follow it. A typed vector
 * is written as a two-field struct: a one-byte array holding the element code, then an array of
 * all elements in big-endian order. The Unpacker helpers here build its errors and keep only the
 * first one.
 */
#include "driver/internal/brevane/brevane.h"

#include <algorithm>

namespace vyrna::internal::brevane {

void Packer::StructHeader(uint8_t tag, int num) {
    // The field count must fit the low nibble of the marker, so 3 fields with tag t give B3 t; the
    // fields follow through separate calls.
    if (num < 0 || num > 15) {
        fail(platform::MakeError<OverflowError>("Trying to pack struct with " + std::to_string(num) + " fields"));
        return;
    }
    uint8_t b[2] = {static_cast<uint8_t>(0xB0 + num), tag};
    buf_->insert(buf_->end(), b, b + 2);
}

void Packer::Int64(int64_t v) {
    // -16..127 fits the marker byte itself, so 5 writes 05. Then -17 gives C8 EF, 200 gives C9 00
    // C8 (positive values above 127 skip the signed 8-bit form), and 40000 gives CA 00 00 9C 40.
    if (v >= -16 && v <= 127) {
        byte(static_cast<uint8_t>(v));
    } else if (v >= -128 && v < -16) {
        byte(0xC8);
        byte(static_cast<uint8_t>(v));
    } else if (v >= -32768 && v <= 32767) {
        byte(0xC9);
        be(static_cast<int16_t>(v));
    } else if (v >= -2147483648LL && v <= 2147483647LL) {
        byte(0xCA);
        be(static_cast<int32_t>(v));
    } else {
        byte(0xCB);
        be(v);
    }
}

void Packer::Uint64(uint64_t v) {
    // Values above INT64_MAX are refused; every other value is written exactly as Int64 writes it.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        fail(platform::MakeError<OverflowError>("Trying to pack uint64 that doesn't fit into int64"));
        return;
    }
    Int64(static_cast<int64_t>(v));
}

void Packer::Float64(double v) {
    uint64_t u;
    // The double's bits are copied as they are (NaN payloads included) and written as C1 then
    // eight big-endian bytes.
    std::memcpy(&u, &v, 8);
    byte(0xC1);
    be(u);
}

void Packer::String(std::string_view s) {
    // When the header fails nothing else is written, so the string's bytes never follow a missing
    // header.
    if (!listHeader(0x80, 0xD0, s.size())) return;
    buf_->insert(buf_->end(), s.begin(), s.end());
}

void Packer::Bytes(std::span<const uint8_t> b) {
    if (!bytesHeader(b.size())) return;
    buf_->insert(buf_->end(), b.begin(), b.end());
}

// Strings, arrays and maps share this scheme. Five elements give tiny + 5, and 300 gives big + 1
// followed by 01 2C. Lists stop at 4294967294, while byte arrays, below, go up to 4294967295.
bool Packer::listHeader(uint8_t tiny, uint8_t big, size_t n) {
    if (n < 16) {
        byte(static_cast<uint8_t>(tiny + n));
    } else if (n < 256) {
        byte(big);
        byte(static_cast<uint8_t>(n));
    } else if (n < 65536) {
        byte(big + 1);
        be(static_cast<uint16_t>(n));
    } else if (n <= 4294967294ULL) {
        byte(big + 2);
        be(static_cast<uint32_t>(n));
    } else {
        fail(platform::MakeError<OverflowError>("Trying to pack too large list of size " + std::to_string(n) + " "));
        return false;
    }
    return true;
}

bool Packer::bytesHeader(size_t n) {
    // Byte arrays have no tiny form, so even an empty one costs two bytes, CC 00.
    if (n < 256) {
        byte(0xCC);
        byte(static_cast<uint8_t>(n));
    } else if (n < 65536) {
        byte(0xCD);
        be(static_cast<uint16_t>(n));
    } else if (n <= 4294967295ULL) {
        byte(0xCE);
        be(static_cast<uint32_t>(n));
    } else {
        fail(platform::MakeError<OverflowError>("Trying to pack too large byte array of size " + std::to_string(n)));
        return false;
    }
    return true;
}

template <class T>
void Packer::vector(uint8_t code, std::span<const T> v) {
    // Written as StructHeader would write a two-field struct (0xB0 + 2) with tag 0x56, followed by
    // a byte array of length one (CC 01) that holds the element code.
    uint8_t head[5] = {0xB2, 0x56, 0xCC, 0x01, code};
    buf_->insert(buf_->end(), head, head + 5);
    // An empty vector still carries its element code, followed by an empty byte array CC 00.
    if (v.empty()) {
        byte(0xCC);
        byte(0x00);
        return;
    }
    // The multiplication is checked before it is made; when bytesHeader itself refuses, it has
    // already recorded its own error.
    if (v.size() > std::numeric_limits<size_t>::max() / sizeof(T) || !bytesHeader(v.size() * sizeof(T))) {
        if (v.size() > std::numeric_limits<size_t>::max() / sizeof(T))
            fail(platform::MakeError<OverflowError>("Trying to pack too large byte array of size " +
                                                    std::to_string(v.size())));
        return;
    }
    size_t need = v.size() * sizeof(T);
    // One reserve covers the whole payload, so the loop below appends without repeated growth.
    if (buf_->capacity() - buf_->size() < need) buf_->reserve(std::max(buf_->capacity() * 2, buf_->size() + need));
    for (T e : v) {
        if constexpr (std::is_same_v<T, double>) {
            uint64_t u;
            std::memcpy(&u, &e, 8);
            be(u);
        } else if constexpr (std::is_same_v<T, float>) {
            uint32_t u;
            std::memcpy(&u, &e, 4);
            be(u);
        } else {
            be(e);
        }
    }
}

// The template is defined in this file, so each element type the header's VectorX methods use is
// instantiated here.
template void Packer::vector<double>(uint8_t, std::span<const double>);
template void Packer::vector<float>(uint8_t, std::span<const float>);
template void Packer::vector<int8_t>(uint8_t, std::span<const int8_t>);
template void Packer::vector<int16_t>(uint8_t, std::span<const int16_t>);
template void Packer::vector<int32_t>(uint8_t, std::span<const int32_t>);
template void Packer::vector<int64_t>(uint8_t, std::span<const int64_t>);

void Unpacker::ioError() {
    // An earlier error is kept, so the first failure in a message is the one reported.
    if (!Err) Err = platform::MakeError<IoError>();
}

void Unpacker::badIntLength(uint8_t n) { unpackError("Illegal int length: " + std::to_string(n)); }

void Unpacker::badLength(uint8_t n) {
    // The message also carries Curr, the kind of the current marker, so "Illegal length: 8 (2)"
    // shows that a float marker was being read.
    unpackError("Illegal length: " + std::to_string(n) + " (" + std::to_string(Curr) + ")");
}

void Unpacker::unpackError(std::string msg) {
    if (!Err) Err = platform::MakeError<UnpackError>(std::move(msg));
}

}  // namespace vyrna::internal::brevane
