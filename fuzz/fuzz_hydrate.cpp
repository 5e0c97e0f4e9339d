// Decodes arbitrary bytes as values and structures, then writes what decoded back out.
#include <cstddef>
#include <cstdint>

#include "driver/internal/vorn/hydrator.h"
#include "driver/internal/vorn/outgoing.h"

using namespace vyrna::internal::vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Hydrator h;
    // The first byte picks the protocol layout.
    h.vornMajor = 3 + (data[0] & 3);
    h.useUtc = (data[0] & 4) != 0;
    h.unpacker.Reset({data + 1, size - 1});
    Outgoing o;
    o.useUtc = h.useUtc;
    o.onPackErr = [](const platform::Error&) {};
    for (int i = 0; i < 16 && !h.failed() && h.unpacker.Remaining() > 0; i++) {
        vyrna::dbtype::Value v = h.nextValue();
        if (h.failed()) break;
        o.appendBegin(vyrna::dbtype::Map{{"v", v}});
        (void)vyrna::log::SerializeTrace(v);
    }
    return 0;
}
