// The HIDL data types: strings, vectors and arrays with the 64-bit wire layout (a 16-byte
// header whose contents travel as a child buffer), and the status of a call.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <array>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace android {
namespace hardware {

namespace details {
// A pointer held in 64 bits whatever the process, as the wire layout needs.
template <typename T>
union hidl_pointer {
    T* pointer;
    uint64_t raw;
};
static_assert(sizeof(hidl_pointer<char>) == 8, "hidl_pointer is 8 bytes");
}  // namespace details

// 16 bytes: u64 pointer to the characters, u32 size (without the terminating NUL), u8 owns.
class hidl_string {
  public:
    hidl_string();
    hidl_string(const char* s);  // NOLINT: as convertible as the platform's
    hidl_string(const char* s, size_t length);
    hidl_string(const std::string& s);  // NOLINT
    hidl_string(const hidl_string& other);
    hidl_string(hidl_string&& other) noexcept;
    ~hidl_string();
    hidl_string& operator=(const hidl_string& other);
    hidl_string& operator=(hidl_string&& other) noexcept;
    hidl_string& operator=(const char* s);
    hidl_string& operator=(const std::string& s);

    const char* c_str() const { return mBuffer.pointer; }
    size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    operator std::string() const { return std::string(c_str(), size()); }  // NOLINT
    // Points at characters it does not own (a parcel's buffer); they must outlive it.
    void setToExternal(const char* data, size_t size);
    // For a header that lives in a parcel's buffer: a view of DATA, whatever the header held
    // (what came from the wire is never freed).
    void setParcelView(const char* data, size_t size) {
        mBuffer.pointer = data;
        mSize = static_cast<uint32_t>(size);
        mOwnsBuffer = false;
    }

    static constexpr size_t kOffsetOfBuffer = 0;

  private:
    void copyFrom(const char* data, size_t size);
    void clear();

    details::hidl_pointer<const char> mBuffer;
    uint32_t mSize;
    bool mOwnsBuffer;
    [[maybe_unused]] uint8_t mPad[3] = {};  // zeroed: the header travels as it is
};
static_assert(sizeof(hidl_string) == 16, "hidl_string is 16 bytes on the wire");

bool operator==(const hidl_string& a, const hidl_string& b);
inline bool operator!=(const hidl_string& a, const hidl_string& b) { return !(a == b); }
bool operator==(const hidl_string& a, const char* b);
std::string toString(const hidl_string& s);

// 16 bytes: u64 pointer to the elements, u32 count, u8 owns.
template <typename T>
class hidl_vec {
  public:
    hidl_vec() : mSize(0), mOwnsBuffer(true) { mBuffer.raw = 0; }
    hidl_vec(size_t size) : hidl_vec() { resize(size); }  // NOLINT
    hidl_vec(std::initializer_list<T> list) : hidl_vec() { *this = std::vector<T>(list); }
    hidl_vec(const std::vector<T>& v) : hidl_vec() { *this = v; }  // NOLINT
    hidl_vec(const hidl_vec& other) : hidl_vec() { *this = other; }
    hidl_vec(hidl_vec&& other) noexcept : hidl_vec() { *this = std::move(other); }
    ~hidl_vec() { clear(); }

    hidl_vec& operator=(const hidl_vec& other) {
        if (this != &other) assign(other.data(), other.size());
        return *this;
    }
    hidl_vec& operator=(hidl_vec&& other) noexcept {
        if (this != &other) {
            clear();
            mBuffer = other.mBuffer;
            mSize = other.mSize;
            mOwnsBuffer = other.mOwnsBuffer;
            other.mBuffer.raw = 0;
            other.mSize = 0;
            other.mOwnsBuffer = true;
        }
        return *this;
    }
    hidl_vec& operator=(const std::vector<T>& v) {
        assign(v.data(), v.size());
        return *this;
    }
    operator std::vector<T>() const { return std::vector<T>(begin(), end()); }  // NOLINT

    T* data() { return mBuffer.pointer; }
    const T* data() const { return mBuffer.pointer; }
    size_t size() const { return mSize; }
    T& operator[](size_t i) { return mBuffer.pointer[i]; }
    const T& operator[](size_t i) const { return mBuffer.pointer[i]; }
    T* begin() { return data(); }
    T* end() { return data() + mSize; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + mSize; }

    void resize(size_t size) {
        T* fresh = size ? new T[size]() : nullptr;
        for (size_t i = 0; i < size && i < mSize; ++i) fresh[i] = std::move(mBuffer.pointer[i]);
        clear();
        mBuffer.pointer = fresh;
        mSize = static_cast<uint32_t>(size);
        mOwnsBuffer = true;
    }
    // Points at elements it does not own (a parcel's buffer); they must outlive it.
    void setToExternal(T* data, size_t size) {
        clear();
        mBuffer.pointer = data;
        mSize = static_cast<uint32_t>(size);
        mOwnsBuffer = false;
    }
    // For a header that lives in a parcel's buffer: a view of DATA, whatever the header held.
    void setParcelView(T* data, size_t size) {
        mBuffer.pointer = data;
        mSize = static_cast<uint32_t>(size);
        mOwnsBuffer = false;
    }

    static constexpr size_t kOffsetOfBuffer = 0;

  private:
    void assign(const T* data, size_t size) {
        T* fresh = size ? new T[size]() : nullptr;
        for (size_t i = 0; i < size; ++i) fresh[i] = data[i];
        clear();
        mBuffer.pointer = fresh;
        mSize = static_cast<uint32_t>(size);
        mOwnsBuffer = true;
    }
    void clear() {
        if (mOwnsBuffer) delete[] mBuffer.pointer;
        mBuffer.raw = 0;
        mSize = 0;
        mOwnsBuffer = true;
    }

    details::hidl_pointer<T> mBuffer;
    uint32_t mSize;
    bool mOwnsBuffer;
    [[maybe_unused]] uint8_t mPad[3] = {};  // zeroed: the header travels as it is
};
static_assert(sizeof(hidl_vec<int>) == 16, "hidl_vec is 16 bytes on the wire");

template <typename T>
bool operator==(const hidl_vec<T>& a, const hidl_vec<T>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) return false;
    }
    return true;
}

// A fixed array laid out as its elements.
template <typename T, size_t N>
struct hidl_array {
    T mBuffer[N];
    T& operator[](size_t i) { return mBuffer[i]; }
    const T& operator[](size_t i) const { return mBuffer[i]; }
    T* data() { return mBuffer; }
    const T* data() const { return mBuffer; }
    static constexpr size_t size() { return N; }
    bool operator==(const hidl_array& o) const {
        for (size_t i = 0; i < N; ++i) {
            if (!(mBuffer[i] == o.mBuffer[i])) return false;
        }
        return true;
    }
};

}  // namespace hardware
}  // namespace android
