// A struct with an embedded string and a vector of structs with strings, and how a proxy
// writes it and a stub reads it: the shape the parcel tests, fuzz target and seeds share.
#pragma once

#include <hidl/HidlBinderSupport.h>
#include <hwbinder/Parcel.h>
#include <stddef.h>

namespace android {
namespace hardware {
namespace testing {

struct SampleInner {
    hidl_string name;
    int32_t value;
    uint32_t pad;
};
static_assert(sizeof(SampleInner) == 24 && offsetof(SampleInner, value) == 16, "layout");

struct SampleOuter {
    hidl_string title;
    hidl_vec<SampleInner> items;
    int64_t id;
};
static_assert(sizeof(SampleOuter) == 40 && offsetof(SampleOuter, items) == 16 &&
                      offsetof(SampleOuter, id) == 32,
              "layout");

inline status_t writeSample(const SampleOuter& o, Parcel* p) {
    size_t top, items;
    if (auto s = p->writeBuffer(&o, sizeof(o), &top)) return s;
    if (auto s = writeEmbeddedToParcel(o.title, p, top, offsetof(SampleOuter, title))) return s;
    if (auto s = writeEmbeddedToParcel(o.items, p, top, offsetof(SampleOuter, items), &items)) {
        return s;
    }
    for (size_t i = 0; i < o.items.size(); ++i) {
        if (auto s = writeEmbeddedToParcel(o.items[i].name, p, items,
                                           i * sizeof(SampleInner) + offsetof(SampleInner, name))) {
            return s;
        }
    }
    return OK;
}

// OK with the struct as it lies in the parcel, or the first failing status.
inline status_t readSample(const Parcel& p, const SampleOuter** out) {
    size_t top, items;
    const void* data;
    if (auto s = p.readBuffer(sizeof(SampleOuter), &top, &data)) return s;
    const SampleOuter* o = static_cast<const SampleOuter*>(data);
    if (auto s = readEmbeddedFromParcel(o->title, p, top, offsetof(SampleOuter, title))) return s;
    if (auto s = readEmbeddedFromParcel(o->items, p, top, offsetof(SampleOuter, items), &items)) {
        return s;
    }
    for (size_t i = 0; i < o->items.size(); ++i) {
        if (auto s = readEmbeddedFromParcel(o->items[i].name, p, items,
                                            i * sizeof(SampleInner) + offsetof(SampleInner, name))) {
            return s;
        }
    }
    *out = o;
    return OK;
}

}  // namespace testing
}  // namespace hardware
}  // namespace android
