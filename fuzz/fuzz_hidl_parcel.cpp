// Parcels from a peer as the HIDL runtime reads them: the wire checks, then a struct with an
// embedded string and a vector of structs with strings, read as a stub would.
#include <hwbinder/Parcel.h>
#include <stddef.h>
#include <stdint.h>

#include "testing/sample_struct.h"

using android::OK;
using android::hardware::Parcel;
using android::hardware::testing::SampleOuter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Parcel p;
    if (p.setFromWire(data, size) != OK) return 0;
    int32_t token;
    p.readInt32(&token);
    p.setDataPosition(0);
    const SampleOuter* o = nullptr;
    if (android::hardware::testing::readSample(p, &o) != OK) return 0;
    // Every string read is terminated inside the parcel.
    volatile char last = o->title.c_str()[o->title.size()];
    for (size_t i = 0; i < o->items.size(); ++i) {
        last = o->items[i].name.c_str()[o->items[i].name.size()];
    }
    (void)last;
    return 0;
}
