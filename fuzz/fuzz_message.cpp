// Reads framed messages from arbitrary bytes and decodes each one.
#include <cstddef>
#include <cstdint>

#include "driver/internal/vorn/chunker.h"
#include "driver/internal/vorn/hydrator.h"
#include "driver/internal/testutil/memstream.h"

using namespace vyrna::internal::vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vyrna::internal::testutil::MemStream s(data, size);
    std::vector<uint8_t> buf(64);
    Hydrator h;
    auto ctx = platform::Context::Background();
    MessageReader reader;
    // At most 64 messages are read, and the loop stops at the first read error.
    for (int i = 0; i < 64; i++) {
        auto m = reader.Next(ctx, s, buf, std::chrono::nanoseconds(-1), 1 << 20);
        if (!m.ok()) break;
        // The decoder is pointed at each message's bytes in turn.
        h.unpacker.Reset(*m);
        // The error is cleared so a failed decode does not carry into the next message.
        h.err = nullptr;
        (void)h.nextValue();
    }
    return 0;
}
