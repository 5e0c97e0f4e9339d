/*
 * Builds 16-byte UUIDs from OpenSSL random bytes (version 4) or from the clock (version 6), and
 * converts them to and from the 8-4-4-4-12 hex text form. NewV6 keeps process-wide state under a
 * mutex: a clock sequence and a node drawn once, and the last tick count used. This means
 * successive version 6 values never repeat or go backwards within the process.
 */
#include "platform/uuid/uuid.h"

#include <openssl/rand.h>

#include <mutex>

#include "platform/base/format.h"

namespace platform::uuid {

namespace {

// RAND_bytes returns 1 on success; a default Error means no failure.
Error randomBytes(uint8_t* p, size_t n) {
    if (RAND_bytes(p, static_cast<int>(n)) != 1) return NewError("uuid: no random bytes available");
    return Error();
}

// 100-ns intervals between 1582-10-15 and 1970-01-01.
constexpr uint64_t kGregorianOffset = 122192928000000000ull;

}  // namespace

std::string UUID::String() const {
    static const char* hex = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[bytes[i] >> 4];
        s += hex[bytes[i] & 0xf];
    }
    return s;
}

Result<UUID> NewV4() {
    UUID u;
    if (auto err = randomBytes(u.bytes.data(), u.bytes.size())) return err;
    // Sets the top nibble of byte 6 to the version 4 and the top two bits of byte 8 to the variant
    // 10; the other 122 bits stay random.
    u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);
    u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
    return u;
}

Result<UUID> NewV6() {
    static std::mutex mu;
    static bool seeded = false;
    static uint16_t clockSeq = 0;
    static std::array<uint8_t, 6> node{};
    static uint64_t lastTicks = 0;

    std::lock_guard lock(mu);
    // Seeding happens on the first successful call. A random-source failure leaves seeded false,
    // so a later call retries.
    if (!seeded) {
        uint8_t seed[8];
        if (auto err = randomBytes(seed, sizeof seed)) return err;
        // Keeps 14 bits, because the two high bits of byte 8 hold the variant.
        clockSeq = static_cast<uint16_t>((seed[0] << 8 | seed[1]) & 0x3fff);
        std::copy(seed + 2, seed + 8, node.begin());
        node[0] |= 0x01;  // multicast bit: not a hardware address
        seeded = true;
    }
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    uint64_t ticks = static_cast<uint64_t>(since / 100) + kGregorianOffset;
    // Keep values from this process strictly ordered even when the clock stalls or steps back.
    if (ticks <= lastTicks) ticks = lastTicks + 1;
    lastTicks = ticks;

    UUID u;
    // The low 60 bits of ticks go in big-endian order: bits 59..12 fill bytes 0-5, bits 11..8
    // share byte 6 with the version, and bits 7..0 fill byte 7. With a fixed clock sequence and
    // node, byte order then follows tick order.
    uint64_t high = ticks >> 12;  // 48 bits: time_high and time_mid
    for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<uint8_t>(high >> (40 - 8 * i));
    u.bytes[6] = static_cast<uint8_t>(0x60 | ((ticks >> 8) & 0x0f));
    u.bytes[7] = static_cast<uint8_t>(ticks & 0xff);
    u.bytes[8] = static_cast<uint8_t>(0x80 | (clockSeq >> 8));
    u.bytes[9] = static_cast<uint8_t>(clockSeq & 0xff);
    std::copy(node.begin(), node.end(), u.bytes.begin() + 10);
    return u;
}

Result<UUID> Parse(std::string_view text) {
    // Length and dash positions are checked first, so the loop below reads the hex digits between
    // them two at a time.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return Errorf("invalid UUID %q", text);
    UUID u;
    size_t b = 0;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < 36;) {
        if (text[i] == '-') {
            ++i;
            continue;
        }
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return Errorf("invalid UUID %q", text);
        u.bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return u;
}

}  // namespace platform::uuid
