// Hex helpers for byte-exact tests of the codec.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vyrna::internal::testutil {

// "B1 7E C0" (blanks ignored) to bytes.
inline std::vector<uint8_t> Hex(std::string_view h) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : h) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// Bytes to "B1 7E C0".
inline std::string ToHex(const std::vector<uint8_t>& b, size_t max = 256) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size() && i < max; i++) {
        std::snprintf(t, sizeof t, "%s%02X", i ? " " : "", b[i]);
        s += t;
    }
    return s;
}

}  // namespace vyrna::internal::testutil
