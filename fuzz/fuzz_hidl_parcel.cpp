// Parcels from a peer as the HIDL runtime reads them: the wire checks, then a struct with an
// embedded string and a vector of structs with strings, read as a stub would.
#include <hidl/HidlBinderSupport.h>
#include <hwbinder/Parcel.h>
#include <stddef.h>
#include <stdint.h>

using android::OK;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::Parcel;

namespace {

struct Inner {
    hidl_string name;
    int32_t value;
    uint32_t pad;
};

struct Outer {
    hidl_string title;
    hidl_vec<Inner> items;
    int64_t id;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Parcel p;
    if (p.setFromWire(data, size) != OK) return 0;
    int32_t token;
    p.readInt32(&token);
    p.setDataPosition(0);
    size_t top, items;
    const void* buffer;
    if (p.readBuffer(sizeof(Outer), &top, &buffer) != OK) return 0;
    const Outer* o = static_cast<const Outer*>(buffer);
    if (readEmbeddedFromParcel(o->title, p, top, 0) != OK) return 0;
    if (o->title.c_str()[o->title.size()] != '\0') __builtin_trap();
    if (readEmbeddedFromParcel(o->items, p, top, 16, &items) != OK) return 0;
    for (size_t i = 0; i < o->items.size(); ++i) {
        if (readEmbeddedFromParcel(o->items[i].name, p, items, i * sizeof(Inner)) != OK) return 0;
        volatile char last = o->items[i].name.c_str()[o->items[i].name.size()];
        (void)last;
    }
    return 0;
}
