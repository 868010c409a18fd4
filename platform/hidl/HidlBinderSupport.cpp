/*
 * Moves a hidl_string's characters into and out of a Parcel as a buffer embedded in the parent
 * object that holds the string. The write copies size()+1 bytes, terminator included, and the read
 * checks that terminator before handing the parcel's characters to the string through
 * setParcelView.
 */
#include "hidl/HidlBinderSupport.h"

namespace android {
namespace hardware {

status_t writeEmbeddedToParcel(const hidl_string& s, Parcel* parcel, size_t parentHandle,
                               size_t parentOffset) {
    size_t handle;
    return parcel->writeEmbeddedBuffer(s.c_str(), s.size() + 1, &handle, parentHandle,
                                       parentOffset + hidl_string::kOffsetOfBuffer);
}

status_t readEmbeddedFromParcel(const hidl_string& s, const Parcel& parcel, size_t parentHandle,
                                size_t parentOffset) {
    const size_t size = s.size();
    const void* data;
    size_t handle;
    status_t status = parcel.readEmbeddedBuffer(size + 1, &handle, parentHandle,
                                                parentOffset + hidl_string::kOffsetOfBuffer,
                                                &data);
    if (status != OK) return status;
    const char* chars = static_cast<const char*>(data);
    // The length comes from the size already read with the parent, so a byte other than NUL at
    // chars[size] means the buffer and that size disagree.
    if (chars[size] != '\0') return BAD_VALUE;
    const_cast<hidl_string&>(s).setParcelView(chars, size);
    return OK;
}

}  // namespace hardware
}  // namespace android
