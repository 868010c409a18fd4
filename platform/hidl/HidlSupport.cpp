/*
 * Implements hidl_string as a NUL-terminated buffer that is either owned (allocated by copyFrom
 * with malloc, released by clear with free) or borrowed (given to setToExternal, or the shared
 * empty string). Every constructor first delegates to the default one, so copyFrom and clear
 * always start from a consistent state. Copies always allocate. Moves hand over the pointer, size
 * and ownership flag and leave the source empty.
 */
#include "hidl/HidlSupport.h"

#include <stdlib.h>

namespace android {
namespace hardware {

namespace {
// The single target for every empty string, so c_str() is never null. Each place that points at it
// also clears mOwnsBuffer, so clear() never frees it.
const char kEmpty[] = "";
}

hidl_string::hidl_string() : mSize(0), mOwnsBuffer(false) { mBuffer.pointer = kEmpty; }

hidl_string::hidl_string(const char* s) : hidl_string() {
    if (s != nullptr) copyFrom(s, strlen(s));
}

hidl_string::hidl_string(const char* s, size_t length) : hidl_string() { copyFrom(s, length); }

hidl_string::hidl_string(const std::string& s) : hidl_string() { copyFrom(s.data(), s.size()); }

hidl_string::hidl_string(const hidl_string& other) : hidl_string() {
    copyFrom(other.c_str(), other.size());
}

hidl_string::hidl_string(hidl_string&& other) noexcept : hidl_string() {
    *this = std::move(other);
}

hidl_string::~hidl_string() { clear(); }

hidl_string& hidl_string::operator=(const hidl_string& other) {
    if (this != &other) copyFrom(other.c_str(), other.size());
    return *this;
}

hidl_string& hidl_string::operator=(hidl_string&& other) noexcept {
    if (this != &other) {
        clear();
        mBuffer = other.mBuffer;
        mSize = other.mSize;
        mOwnsBuffer = other.mOwnsBuffer;
        other.mBuffer.pointer = kEmpty;
        other.mSize = 0;
        other.mOwnsBuffer = false;
    }
    return *this;
}

hidl_string& hidl_string::operator=(const char* s) {
    copyFrom(s != nullptr ? s : kEmpty, s != nullptr ? strlen(s) : 0);
    return *this;
}

hidl_string& hidl_string::operator=(const std::string& s) {
    copyFrom(s.data(), s.size());
    return *this;
}

void hidl_string::setToExternal(const char* data, size_t size) {
    clear();
    mBuffer.pointer = data;
    mSize = static_cast<uint32_t>(size);
    mOwnsBuffer = false;
}

void hidl_string::copyFrom(const char* data, size_t size) {
    // The new buffer is allocated and filled before clear(), so copying from this string's own
    // characters, as in s = s.c_str(), still reads live memory. size+1 leaves room for the
    // terminator, and a failed allocation aborts instead of returning.
    char* fresh = static_cast<char*>(malloc(size + 1));
    if (fresh == nullptr) abort();
    memcpy(fresh, data, size);
    fresh[size] = '\0';
    clear();
    mBuffer.pointer = fresh;
    mSize = static_cast<uint32_t>(size);
    mOwnsBuffer = true;
}

void hidl_string::clear() {
    if (mOwnsBuffer) free(const_cast<char*>(mBuffer.pointer));
    mBuffer.pointer = kEmpty;
    mSize = 0;
    mOwnsBuffer = false;
}

bool operator==(const hidl_string& a, const hidl_string& b) {
    // Compares the length, then the bytes, so embedded NULs count and "ab" never equals "abc".
    return a.size() == b.size() && memcmp(a.c_str(), b.c_str(), a.size()) == 0;
}

bool operator==(const hidl_string& a, const char* b) {
    // A null pointer equals no hidl_string, not even an empty one.
    return b != nullptr && a.size() == strlen(b) && memcmp(a.c_str(), b, a.size()) == 0;
}

std::string toString(const hidl_string& s) { return "\"" + std::string(s) + "\""; }

}  // namespace hardware
}  // namespace android
