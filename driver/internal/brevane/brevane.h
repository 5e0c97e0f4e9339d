// Brevane: the binary value format of every Vorn message. The writer appends to a connection's
// output buffer; the reader walks the bytes of one received message in place.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vyrna::internal::brevane {

// Value kinds as the reader reports them.
enum PackedType : uint8_t {
    PackedUndef = 0,
    PackedInt = 1,
    PackedFloat = 2,
    PackedStr = 3,
    PackedStruct = 4,
    PackedByteArray = 5,
    PackedArray = 6,
    PackedMap = 7,
    PackedNil = 8,
    PackedTrue = 9,
    PackedFalse = 10,
};

// The decoded form of one marker byte. typ is the value kind. shortlen is the value or length held
// in a tiny marker itself. numlenbytes is the count of bytes that follow and hold an integer, a
// float or a length.
struct Marker {
    uint8_t typ = PackedUndef;
    int8_t shortlen = 0;
    uint8_t numlenbytes = 0;
};

namespace detail {
constexpr std::array<Marker, 256> buildMarkers() {
    std::array<Marker, 256> m{};
    // 0x00..0x7F are the integers 0..127; 0xF0..0xFF map to i - 256, so 0xF0 is -16 and 0xFF is
    // -1.
    for (int i = 0; i <= 0x7F; i++) m[i] = {PackedInt, static_cast<int8_t>(i), 0};
    for (int i = 0xF0; i <= 0xFF; i++) m[i] = {PackedInt, static_cast<int8_t>(i - 256), 0};
    for (int i = 0; i < 16; i++) {
        // Tiny forms keep their length or field count in the low nibble, e.g. 0x93 is an array of
        // 3 and 0xB2 a struct of 2.
        m[0x80 + i] = {PackedStr, static_cast<int8_t>(i), 0};
        m[0x90 + i] = {PackedArray, static_cast<int8_t>(i), 0};
        m[0xA0 + i] = {PackedMap, static_cast<int8_t>(i), 0};
        m[0xB0 + i] = {PackedStruct, static_cast<int8_t>(i), 0};
    }
    m[0xC0] = {PackedNil, 0, 0};
    m[0xC1] = {PackedFloat, 0, 8};
    m[0xC2] = {PackedFalse, 0, 0};
    m[0xC3] = {PackedTrue, 0, 0};
    m[0xC8] = {PackedInt, 0, 1};
    m[0xC9] = {PackedInt, 0, 2};
    m[0xCA] = {PackedInt, 0, 4};
    m[0xCB] = {PackedInt, 0, 8};
    // Sized forms use 1, 2 or 4 length bytes, so 0xD5 is a string whose length is in the next two
    // bytes.
    const uint8_t widths[3] = {1, 2, 4};
    for (int i = 0; i < 3; i++) {
        m[0xCC + i] = {PackedByteArray, 0, widths[i]};
        m[0xD0 + i] = {PackedStr, 0, widths[i]};
        m[0xD4 + i] = {PackedArray, 0, widths[i]};
        m[0xD8 + i] = {PackedMap, 0, widths[i]};
    }
    return m;
}
}  // namespace detail

// Indexed by the marker byte; every byte not listed in the format is PackedUndef.
inline constexpr std::array<Marker, 256> kMarkers = detail::buildMarkers();

// A value too large for the format (writer).
class OverflowError : public platform::ErrorBase {
public:
    explicit OverflowError(std::string msg) : msg_(std::move(msg)) {}
    std::string Text() const override { return msg_; }

private:
    std::string msg_;
};

// A malformed value (reader).
class UnpackError : public platform::ErrorBase {
public:
    explicit UnpackError(std::string msg) : msg_(std::move(msg)) {}
    std::string Text() const override { return msg_; }

private:
    std::string msg_;
};

// The message ended before the value did (reader).
class IoError : public platform::ErrorBase {
public:
    std::string Text() const override { return "IO error"; }
};

// The writer. Every failing operation records its error (the last one stays) and writes nothing.
class Packer {
public:
    // Adopts the buffer to append to and clears the recorded error.
    void Begin(std::vector<uint8_t>* buf) {
        // Clearing the error here keeps a failure of one message from leaking into the next;
        // writes are only valid between Begin and End.
        buf_ = buf;
        err_ = nullptr;
    }
    // Stops writing; returns the recorded error.
    platform::Error End() {
        buf_ = nullptr;
        return err_;
    }
    const platform::Error& Err() const { return err_; }
    std::vector<uint8_t>* Buffer() const { return buf_; }

    void StructHeader(uint8_t tag, int num);
    // Int and Uint32 widen to Int64, so they get the same smallest-form choice; a uint32 always
    // fits.
    void Int(int v) { Int64(v); }
    void Uint32(uint32_t v) { Int64(v); }
    void Int64(int64_t v);
    void Uint64(uint64_t v);
    void Float64(double v);
    void String(std::string_view s);
    void Bytes(std::span<const uint8_t> b);
    void Bool(bool b) { byte(b ? 0xC3 : 0xC2); }
    void Nil() { byte(0xC0); }
    // These headers ignore listHeader's result; a too-large count still records its error.
    void ArrayHeader(size_t n) { listHeader(0x90, 0xD4, n); }
    void MapHeader(size_t n) { listHeader(0xA0, 0xD8, n); }

    template <class L>
    void Strings(const L& l) {
        ArrayHeader(l.size());
        for (const auto& s : l) String(s);
    }
    template <class L>
    void Ints(const L& l) {
        ArrayHeader(l.size());
        for (auto v : l) Int64(v);
    }
    template <class L>
    void Int64s(const L& l) { Ints(l); }
    template <class L>
    void Float64s(const L& l) {
        ArrayHeader(l.size());
        for (double v : l) Float64(v);
    }
    template <class M>
    void StringMap(const M& m) {
        MapHeader(m.size());
        for (const auto& [k, v] : m) {
            String(k);
            String(v);
        }
    }
    template <class M>
    void IntMap(const M& m) { Int64Map(m); }
    template <class M>
    void Int64Map(const M& m) {
        MapHeader(m.size());
        for (const auto& [k, v] : m) {
            String(k);
            Int64(v);
        }
    }
    template <class M>
    void Float64Map(const M& m) {
        MapHeader(m.size());
        for (const auto& [k, v] : m) {
            String(k);
            Float64(v);
        }
    }
    template <class M>
    void BytesMap(const M& m) {
        MapHeader(m.size());
        for (const auto& [k, v] : m) {
            String(k);
            Bytes(v);
        }
    }

    // These element codes are the ones Vector<T>::TypeCode returns.
    void VectorFloat64(std::span<const double> v) { vector(0xC1, v); }
    void VectorFloat32(std::span<const float> v) { vector(0xC6, v); }
    void VectorInt8(std::span<const int8_t> v) { vector(0xC8, v); }
    void VectorInt16(std::span<const int16_t> v) { vector(0xC9, v); }
    void VectorInt32(std::span<const int32_t> v) { vector(0xCA, v); }
    void VectorInt64(std::span<const int64_t> v) { vector(0xCB, v); }

private:
    void byte(uint8_t b) { buf_->push_back(b); }
    // Writes the value's bytes most significant first through its unsigned form, so an int16 -2
    // becomes FF FE.
    template <class T>
    void be(T v) {
        uint8_t b[sizeof(T)];
        using U = std::make_unsigned_t<T>;
        U u = static_cast<U>(v);
        for (size_t i = 0; i < sizeof(T); i++) b[i] = static_cast<uint8_t>(u >> (8 * (sizeof(T) - 1 - i)));
        buf_->insert(buf_->end(), b, b + sizeof(T));
    }
    bool listHeader(uint8_t tiny, uint8_t big, size_t n);
    bool bytesHeader(size_t n);
    // Overwrites any earlier error, so the last failure is the one End returns.
    void fail(platform::Error e) { err_ = std::move(e); }
    template <class T>
    void vector(uint8_t code, std::span<const T> v);

    std::vector<uint8_t>* buf_ = nullptr;
    platform::Error err_;
};

// The reader. Only its first error stays; every later read still yields a value.
class Unpacker {
public:
    void Reset(std::span<const uint8_t> msg) {
        buf_ = msg.data();
        // Messages are capped well below 4 GiB by the message reader; a larger span is cut here.
        len_ = msg.size() > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                 : static_cast<uint32_t>(msg.size());
        off_ = 0;
        Err = nullptr;
        // Resetting Curr and mrk_ means a read before the first Next sees an undefined marker, not
        // one left over from the previous message.
        Curr = PackedUndef;
        mrk_ = Marker{};
    }

    // The reads below run once per value: they stay inline, their failures out of line.
    [[gnu::always_inline]] void Next() {
        // Reading past the end records an IoError and decodes byte 0, so the caller sees the
        // integer 0 while Err is set.
        uint8_t b = 0;
        if (off_ < len_) [[likely]]
            b = buf_[off_++];
        else
            ioError();
        mrk_ = kMarkers[b];
        Curr = mrk_.typ;
    }

    [[gnu::always_inline]] uint32_t Len() {
        // A tiny marker's length is its low nibble; a sized one reads 1, 2 or 4 big-endian bytes
        // through readlen.
        if (mrk_.numlenbytes == 0) return static_cast<uint8_t>(mrk_.shortlen);
        return readlen(mrk_.numlenbytes);
    }

    uint8_t StructTag() {
        // The tag is the byte right after a struct marker; a missing byte yields 0 with an
        // IoError.
        if (off_ < len_) return buf_[off_++];
        ioError();
        return 0;
    }

    [[gnu::always_inline]] int64_t Int() {
        const uint8_t n = mrk_.numlenbytes;
        // A tiny integer is already decoded, so 0xFF yields -1 and 0x2A yields 42.
        if (n == 0) return mrk_.shortlen;
        if (n != 1 && n != 2 && n != 4 && n != 8) [[unlikely]] {
            badIntLength(n);
            return 0;
        }
        // off_ never passes len_, since every advance is checked first, so this subtraction cannot
        // wrap.
        if (len_ - off_ < n) [[unlikely]] {
            ioError();
            return 0;
        }
        const uint8_t* p = buf_ + off_;
        off_ += n;
        switch (n) {
            case 1: return static_cast<int8_t>(p[0]);
            // Each width is sign-extended through its signed type, so C9 FF FE gives -2.
            case 2: return static_cast<int16_t>(uint16_t(p[0]) << 8 | p[1]);
            case 4: return static_cast<int32_t>(load32(p));
            default: return static_cast<int64_t>(load64(p));
        }
    }

    double Float() {
        double d;
        if (len_ - off_ < 8) {
            ioError();
        } else {
            uint64_t u = load64(buf_ + off_);
            off_ += 8;
            std::memcpy(&d, &u, 8);
        }
        // On any recorded error, including one from an earlier value, the result is a fixed NaN
        // instead of stale or uninitialised bits.
        if (Err) {
            uint64_t nan = 0x7FF8000000000001ULL;
            std::memcpy(&d, &nan, 8);
        }
        return d;
    }

    // The current String or Bytes as a view into the message (valid until the next Reset).
    [[gnu::always_inline]] std::string_view StringView() {
        // Serves both strings and byte arrays. A length beyond the remaining bytes records an
        // IoError and yields an empty view without moving the offset.
        uint32_t n = Len();
        if (len_ - off_ < n) [[unlikely]] {
            ioError();
            return {};
        }
        std::string_view s(reinterpret_cast<const char*>(buf_ + off_), n);
        off_ += n;
        return s;
    }
    std::string String() { return std::string(StringView()); }
    std::vector<uint8_t> ByteArray() {
        auto s = StringView();
        return std::vector<uint8_t>(s.begin(), s.end());
    }

    bool Bool() {
        // Decides from Curr alone and reads no bytes; any kind other than True or False records an
        // error and yields false.
        if (Curr == PackedTrue) return true;
        if (Curr != PackedFalse) unpackError("Illegal value for bool");
        return false;
    }

    // Bytes not read yet; a count of elements can never exceed it.
    uint32_t Remaining() const { return len_ - off_; }
    uint32_t Offset() const { return off_; }
    // The message being read.
    const uint8_t* Data() const { return buf_; }
    const Marker& Mrk() const { return mrk_; }

    // Err keeps the first error of the message; Curr is the kind of the marker last read by Next.
    platform::Error Err;
    uint8_t Curr = PackedUndef;

private:
    // Both loaders read big-endian, matching the order the writer's be uses.
    static uint32_t load32(const uint8_t* p) {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    static uint64_t load64(const uint8_t* p) { return uint64_t(load32(p)) << 32 | load32(p + 4); }
    uint32_t readlen(uint8_t n) {
        if (len_ - off_ < n) [[unlikely]] {
            ioError();
            return 0;
        }
        const uint8_t* p = buf_ + off_;
        // Only 1, 2 and 4 are valid widths. The 8 bytes of an integer or float marker land in the
        // default branch, which skips them and records badLength.
        switch (n) {
            case 1: off_ += 1; return p[0];
            case 2: off_ += 2; return uint32_t(p[0]) << 8 | p[1];
            case 4: off_ += 4; return load32(p);
            default:
                off_ += n;
                badLength(n);
                return 0;
        }
    }
    // These failure paths are kept out of line and cold, so the inlined reads stay small on the
    // common path.
    [[gnu::cold, gnu::noinline]] void ioError();
    [[gnu::cold, gnu::noinline]] void badIntLength(uint8_t n);
    [[gnu::cold, gnu::noinline]] void badLength(uint8_t n);
    [[gnu::cold]] void unpackError(std::string msg);

    // Not owned: views from StringView point into this memory and last only as long as the message
    // does.
    const uint8_t* buf_ = nullptr;
    uint32_t off_ = 0;
    uint32_t len_ = 0;
    Marker mrk_;
};

}  // namespace vyrna::internal::brevane
