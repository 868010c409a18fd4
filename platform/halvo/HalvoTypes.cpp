/*
 * Sums stride times scanline over every plane, in 64 bits, as a buffer's byte size.
 */
#include "halvo/HalvoTypes.h"

namespace qocamera {

uint64_t streamBufferSize(const StreamConfiguration& config) {
    uint64_t size = 0;
    for (const auto& p : config.image.planes) size += uint64_t{p.stride} * p.scanline;
    return size;
}

}  // namespace qocamera
