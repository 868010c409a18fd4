// Strings and vectors embedded in a parcel's buffers: their contents travel as child buffers
// of the buffer that holds their 16-byte header.
#pragma once

#include <hidl/HidlSupport.h>
#include <hwbinder/Parcel.h>

#include <limits>

namespace android {
namespace hardware {

status_t writeEmbeddedToParcel(const hidl_string& s, Parcel* parcel, size_t parentHandle,
                               size_t parentOffset);
// Checks the characters' buffer (size + 1 bytes, NUL-terminated, at the header's place) and
// makes the header, which lives in the parcel, a view of them.
status_t readEmbeddedFromParcel(const hidl_string& s, const Parcel& parcel, size_t parentHandle,
                                size_t parentOffset);

template <typename T>
status_t writeEmbeddedToParcel(const hidl_vec<T>& v, Parcel* parcel, size_t parentHandle,
                               size_t parentOffset, size_t* handle) {
    return parcel->writeEmbeddedBuffer(v.data(), sizeof(T) * v.size(), handle, parentHandle,
                                       parentOffset + hidl_vec<T>::kOffsetOfBuffer);
}

template <typename T>
status_t readEmbeddedFromParcel(const hidl_vec<T>& v, const Parcel& parcel, size_t parentHandle,
                                size_t parentOffset, size_t* handle) {
    if (v.size() > std::numeric_limits<size_t>::max() / sizeof(T)) return BAD_VALUE;
    const void* data;
    status_t s = parcel.readEmbeddedBuffer(sizeof(T) * v.size(), handle, parentHandle,
                                           parentOffset + hidl_vec<T>::kOffsetOfBuffer, &data);
    if (s != OK) return s;
    // The parcel owns the elements: the header must never free them.
    const_cast<hidl_vec<T>&>(v).setParcelView(const_cast<T*>(static_cast<const T*>(data)),
                                              v.size());
    return OK;
}

}  // namespace hardware
}  // namespace android
