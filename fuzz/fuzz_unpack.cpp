// Walks arbitrary bytes with the Brevane reader the way a decoder does.
#include <cstddef>
#include <cstdint>

#include "driver/internal/brevane/brevane.h"

using namespace vyrna::internal::brevane;

namespace {
// Reads one value marker and consumes its payload with the matching accessor. It recurses into
// array elements, map key-value pairs and struct fields.
void walk(Unpacker& u, int depth) {
    u.Next();
    // Past depth 64 the marker is read but its contents are not, which caps recursion on deeply
    // nested input.
    if (depth > 64) return;
    switch (u.Curr) {
        case PackedInt: (void)u.Int(); break;
        case PackedFloat: (void)u.Float(); break;
        case PackedStr: (void)u.String(); break;
        case PackedByteArray: (void)u.ByteArray(); break;
        case PackedTrue: case PackedFalse: (void)u.Bool(); break;
        case PackedArray: {
            uint32_t n = u.Len();
            // Each loop stops at the first reader error, so a huge declared length does not keep
            // it spinning.
            for (uint32_t i = 0; i < n && !u.Err; i++) walk(u, depth + 1);
            break;
        }
        case PackedMap: {
            uint32_t n = u.Len();
            for (uint32_t i = 0; i < n && !u.Err; i++) {
                walk(u, depth + 1);
                walk(u, depth + 1);
            }
            break;
        }
        case PackedStruct: {
            uint32_t n = u.Len();
            (void)u.StructTag();
            for (uint32_t i = 0; i < n && !u.Err; i++) walk(u, depth + 1);
            break;
        }
        // Any other marker is still passed to an accessor, so the reader meets a mismatched type.
        default: (void)u.Bool(); break;
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Unpacker u;
    u.Reset({data, size});
    while (!u.Err && u.Remaining() > 0) walk(u, 0);
    // Reads past the end keep failing softly.
    walk(u, 0);
    (void)u.Len();
    (void)u.Float();
    return 0;
}
