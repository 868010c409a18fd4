// A HIDL parcel: 4-byte aligned little-endian scalars and the interface token in its data, and
// scatter-gather buffers as binder buffer objects (40 bytes in the data) whose contents travel
// apart. An embedded buffer names its parent object and the offset in the parent where its
// address is to be written, as a hidl_string or hidl_vec header holds its contents' address.
//
// flatten() gives the bytes a transport sends; a reader built with setFromWire() holds its own
// copies of the buffers, with every embedded address fixed up, after checking that the
// objects, parents, offsets and sizes agree.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <utils/Errors.h>

#include <utils/StrongPointer.h>

#include <string>
#include <vector>

namespace android {
namespace hardware {

struct binder_buffer_object {
    uint32_t type;
    uint32_t flags;
    uint64_t buffer;  // a writer: offset of its contents among the buffers; a reader: their address
    uint64_t length;
    uint64_t parent;
    uint64_t parent_offset;
};
static_assert(sizeof(binder_buffer_object) == 40, "a buffer object is 40 bytes");

constexpr uint32_t BINDER_TYPE_PTR = 0x70742a85;  // 'p' 't' '*' 0x85
constexpr uint32_t BINDER_BUFFER_FLAG_HAS_PARENT = 0x01;

// A reference to an object: the process that owns it (its transport endpoint) and its node
// there. Both zero for a null reference.
struct flat_binder_object {
    uint32_t type;
    uint32_t flags;
    uint64_t endpoint;
    uint64_t node;
};
static_assert(sizeof(flat_binder_object) == 24, "an object reference is 24 bytes");

constexpr uint32_t BINDER_TYPE_BINDER = 0x73622a85;  // 's' 'b' '*' 0x85

class IBinder;

class Parcel {
  public:
    Parcel();
    ~Parcel();
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    status_t writeInterfaceToken(const char* descriptor);
    // True when the next data is DESCRIPTOR's token (and moves past it).
    bool enforceInterface(const char* descriptor) const;

    status_t writeInt8(int8_t v) { return writeAligned(v); }
    status_t writeUint8(uint8_t v) { return writeAligned(v); }
    status_t writeInt16(int16_t v) { return writeAligned(v); }
    status_t writeUint16(uint16_t v) { return writeAligned(v); }
    status_t writeInt32(int32_t v) { return writeAligned(v); }
    status_t writeUint32(uint32_t v) { return writeAligned(v); }
    status_t writeInt64(int64_t v) { return writeAligned(v); }
    status_t writeUint64(uint64_t v) { return writeAligned(v); }
    status_t writeBool(bool v) { return writeAligned(static_cast<int32_t>(v)); }
    status_t writeFloat(float v) { return writeAligned(v); }
    status_t writeDouble(double v) { return writeAligned(v); }

    status_t readInt8(int8_t* v) const { return readAligned(v); }
    status_t readUint8(uint8_t* v) const { return readAligned(v); }
    status_t readInt16(int16_t* v) const { return readAligned(v); }
    status_t readUint16(uint16_t* v) const { return readAligned(v); }
    status_t readInt32(int32_t* v) const { return readAligned(v); }
    status_t readUint32(uint32_t* v) const { return readAligned(v); }
    status_t readInt64(int64_t* v) const { return readAligned(v); }
    status_t readUint64(uint64_t* v) const { return readAligned(v); }
    status_t readBool(bool* v) const;
    // Length-prefixed bytes, padded to 4 (a status's message).
    status_t writeString(const std::string& s);
    status_t readString(std::string* s) const;
    status_t readFloat(float* v) const { return readAligned(v); }
    status_t readDouble(double* v) const { return readAligned(v); }

    // A top-level buffer (its contents copied); *handle names it as a parent.
    status_t writeBuffer(const void* buffer, size_t length, size_t* handle);
    status_t writeEmbeddedBuffer(const void* buffer, size_t length, size_t* handle,
                                 size_t parentHandle, size_t parentOffset);
    // The next object, which must be a top-level buffer of LENGTH bytes.
    status_t readBuffer(size_t length, size_t* handle, const void** buffer) const;
    // The next object, which must be LENGTH bytes embedded in PARENTHANDLE at PARENTOFFSET.
    status_t readEmbeddedBuffer(size_t length, size_t* handle, size_t parentHandle,
                                size_t parentOffset, const void** buffer) const;

    // A reference to an object (null allowed). Local objects are exported to the transport.
    status_t writeStrongBinder(const sp<IBinder>& binder);
    // The next object, which must be an object reference; null for a null reference.
    status_t readStrongBinder(sp<IBinder>* binder) const;
    // The endpoint that sent this parcel, for the references it carries (this process's own
    // by default).
    void setSender(uint64_t endpoint) { mSender = endpoint; }
    // The objects a writer refers to.
    const std::vector<sp<IBinder>>& binders() const { return mBinders; }

    // The bytes a transport sends.
    std::vector<uint8_t> flatten() const;
    // Takes a flattened parcel: OK, or BAD_VALUE when its parts do not agree.
    status_t setFromWire(const uint8_t* data, size_t size);

    // The same in parts, for a transport that sends and receives without flattening: the
    // head (16-byte header and the object offsets), then the data, then the buffers.
    static constexpr size_t kWireHeaderSize = 16;
    std::vector<uint8_t> wireHead() const;
    const std::vector<uint8_t>& wireData() const { return mData; }
    const std::vector<uint8_t>& wireBuffers() const { return mBuffers; }
    // The sizes a 16-byte header announces: OK, or BAD_VALUE when they cannot be right.
    static status_t wireSizes(const uint8_t* header, size_t* objectCount, size_t* dataSize,
                              size_t* buffersSize);
    // OFFSETS: COUNT little-endian u32 values.
    status_t setFromWireParts(const uint8_t* offsets, size_t count, std::vector<uint8_t> data,
                              std::vector<uint8_t> buffers);

    size_t dataSize() const { return mData.size(); }
    size_t dataPosition() const { return mPos; }
    void setDataPosition(size_t pos) const { mPos = pos; }
    size_t objectCount() const { return mObjects.size(); }
    // Buffer object I, as it stands in the data (null when I is not a buffer object).
    bool object(size_t i, binder_buffer_object* out) const;

  private:
    template <typename T>
    status_t writeAligned(T v) {
        const size_t at = mData.size();
        mData.resize(at + ((sizeof(T) + 3) & ~size_t{3}), 0);
        memcpy(mData.data() + at, &v, sizeof(T));
        return OK;
    }
    template <typename T>
    status_t readAligned(T* v) const {
        const size_t padded = (sizeof(T) + 3) & ~size_t{3};
        if (mPos > mData.size() || mData.size() - mPos < padded || inObject(mPos, padded)) {
            return NOT_ENOUGH_DATA;
        }
        memcpy(v, mData.data() + mPos, sizeof(T));
        mPos += padded;
        return OK;
    }
    bool inObject(size_t pos, size_t length) const;
    uint32_t objectType(size_t i) const;
    size_t objectSize(size_t i) const;
    status_t readObject(size_t length, size_t* handle, binder_buffer_object* out) const;

    std::vector<uint8_t> mData;
    mutable size_t mPos = 0;
    std::vector<size_t> mObjects;  // offsets of the objects (buffers and references) in mData
    mutable size_t mNextObject = 0;
    std::vector<uint8_t> mBuffers;  // the buffers' contents: a writer's, or a reader's copies
    std::vector<sp<IBinder>> mBinders;  // what a writer refers to, kept until it is sent
    uint64_t mSender = 0;
};

}  // namespace hardware
}  // namespace android
