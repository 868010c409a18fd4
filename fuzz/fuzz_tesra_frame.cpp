// Packets from the sensor hub as libtesra splits them.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "tesra/tesra_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tesra_wire::Header header;
    const uint8_t* body = nullptr;
    size_t bodySize = 0;
    if (!tesra_wire::parsePacket(data, size, &header, &body, &bodySize)) return 0;
    // The body as the library hands it on: exactly its size.
    std::vector<uint8_t> copy(body, body + bodySize);
    if (copy.size() != header.size) __builtin_trap();
    return 0;
}
