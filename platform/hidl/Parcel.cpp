/*
 * Implements a Parcel held in three areas: flat data in mData, the mData offsets of embedded
 * objects (binders and buffer objects) in mObjects, and the contents of buffer objects in
 * mBuffers, each padded to 8. Writers append to these areas. flatten emits a 16-byte header, the
 * object offsets, the data and the buffers, and setFromWire/setFromWireParts check such bytes and
 * turn each buffer object's offset into an address in this process, also writing each child's
 * address into its parent. Readers advance the cursors mPos and mNextObject, so objects must be
 * read in their written order and at their written positions.
 */
#include "hwbinder/Parcel.h"

#include "hwbinder/IBinder.h"
#include "hwbinder/ProcessState.h"

namespace android {
namespace hardware {

namespace {

constexpr uint32_t kWireMagic = 0x31504857;  // "WHP1"
constexpr size_t kHeader = 16;               // magic, data size, object count, buffers size
// Cap on the total size of buffer contents in one parcel, checked on write and on receive.
constexpr size_t kMaxBuffers = 64u << 20;

// Rounds up to a multiple of 8: 13 becomes 20 & ~7 = 16, and 16 stays 16.
size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

// Appends v in host byte order. get32 reads it back the same way.
void put32(std::vector<uint8_t>* out, uint32_t v) {
    const size_t at = out->size();
    out->resize(at + 4);
    memcpy(out->data() + at, &v, 4);
}

uint32_t get32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

}  // namespace

Parcel::Parcel() = default;
Parcel::~Parcel() = default;

status_t Parcel::writeInterfaceToken(const char* descriptor) {
    const size_t length = strlen(descriptor) + 1;  // with its NUL, padded to 4
    const size_t at = mData.size();
    // Padding is zero-filled. For example, a 29-character descriptor is 30 bytes with its NUL and
    // takes 32.
    mData.resize(at + ((length + 3) & ~size_t{3}), 0);
    memcpy(mData.data() + at, descriptor, length);
    return OK;
}

bool Parcel::enforceInterface(const char* descriptor) const {
    const size_t length = strlen(descriptor) + 1;
    const size_t padded = (length + 3) & ~size_t{3};
    // Fails without moving mPos if the data is short, if the token would overlap an object, or if
    // the bytes differ. Only the bytes up to and including the NUL are compared, not the padding.
    if (mPos > mData.size() || mData.size() - mPos < padded || inObject(mPos, padded) ||
        memcmp(mData.data() + mPos, descriptor, length) != 0) {
        return false;
    }
    mPos += padded;
    return true;
}

status_t Parcel::readBool(bool* v) const {
    int32_t i;
    status_t s = readInt32(&i);
    if (s == OK) *v = i != 0;
    return s;
}

uint32_t Parcel::objectType(size_t i) const {
    uint32_t type;
    // mObjects[i] is the object's offset in mData, and the object's first 4 bytes hold its type.
    memcpy(&type, mData.data() + mObjects[i], sizeof(type));
    return type;
}

size_t Parcel::objectSize(size_t i) const {
    return objectType(i) == BINDER_TYPE_PTR ? sizeof(binder_buffer_object)
                                            : sizeof(flat_binder_object);
}

// A length prefix, then the bytes zero-padded to 4 with no terminator, so "abc" takes 4+4 bytes.
status_t Parcel::writeString(const std::string& s) {
    writeUint32(static_cast<uint32_t>(s.size()));
    const size_t at = mData.size();
    mData.resize(at + ((s.size() + 3) & ~size_t{3}), 0);
    memcpy(mData.data() + at, s.data(), s.size());
    return OK;
}

status_t Parcel::readString(std::string* s) const {
    uint32_t size;
    status_t status = readUint32(&size);
    if (status != OK) return status;
    const size_t padded = (static_cast<size_t>(size) + 3) & ~size_t{3};
    // The string must lie wholly inside the flat data and outside every object.
    if (mData.size() - mPos < padded || inObject(mPos, padded)) return NOT_ENOUGH_DATA;
    s->assign(reinterpret_cast<const char*>(mData.data() + mPos), size);
    mPos += padded;
    return OK;
}

bool Parcel::inObject(size_t pos, size_t length) const {
    for (size_t i = 0; i < mObjects.size(); ++i) {
        const size_t o = mObjects[i];
        // Tests [pos, pos+length) for overlap with each object's extent. The cost is linear in the
        // object count.
        if (pos < o + objectSize(i) && o < pos + length) return true;
    }
    return false;
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& binder) {
    // A null binder still writes a zeroed object, which readStrongBinder turns back into null.
    flat_binder_object o = {};
    o.type = BINDER_TYPE_BINDER;
    if (binder != nullptr) {
        if (BHwBinder* local = binder->localBinder()) {
            o.endpoint = ProcessState::self().endpoint();
            o.node = ProcessState::self().exportObject(local);
        } else if (BpHwBinder* remote = binder->remoteBinder()) {
            o.endpoint = remote->endpoint();
            o.node = remote->node();
        } else {
            return BAD_TYPE;
        }
        // mBinders keeps a reference to each non-null binder written.
        mBinders.push_back(binder);
    }
    const size_t at = mData.size();
    mData.resize(at + sizeof(o));
    memcpy(mData.data() + at, &o, sizeof(o));
    mObjects.push_back(at);
    return OK;
}

status_t Parcel::readStrongBinder(sp<IBinder>* binder) const {
    // The next unread object must be a binder that starts exactly at the cursor.
    if (mNextObject >= mObjects.size() || mObjects[mNextObject] != mPos ||
        objectType(mNextObject) != BINDER_TYPE_BINDER) {
        return BAD_TYPE;
    }
    flat_binder_object o;
    memcpy(&o, mData.data() + mPos, sizeof(o));
    ++mNextObject;
    mPos += sizeof(o);
    if (o.endpoint == 0 && o.node == 0) {
        binder->clear();
        return OK;
    }
    // mSender names the sending endpoint when it is set. Otherwise this process's own endpoint is
    // used.
    const uint64_t sender = mSender ? mSender : ProcessState::self().endpoint();
    *binder = ProcessState::self().objectFor(o.endpoint, o.node, sender);
    return *binder == nullptr ? BAD_VALUE : OK;
}

status_t Parcel::writeBuffer(const void* buffer, size_t length, size_t* handle) {
    // SIZE_MAX marks a top-level buffer with no parent.
    return writeEmbeddedBuffer(buffer, length, handle, SIZE_MAX, 0);
}

status_t Parcel::writeEmbeddedBuffer(const void* buffer, size_t length, size_t* handle,
                                     size_t parentHandle, size_t parentOffset) {
    binder_buffer_object o = {};
    o.type = BINDER_TYPE_PTR;
    o.length = length;
    if (parentHandle != SIZE_MAX) {
        binder_buffer_object parent;
        // A child needs an existing buffer-object parent with 8 bytes of room at parentOffset for
        // the child's address, which setFromWireParts writes there. A 16-byte parent accepts
        // offsets 0 through 8.
        if (!object(parentHandle, &parent) || parentOffset > parent.length ||
            parent.length - parentOffset < sizeof(uint64_t)) {
            return BAD_VALUE;
        }
        o.flags = BINDER_BUFFER_FLAG_HAS_PARENT;
        o.parent = parentHandle;
        o.parent_offset = parentOffset;
    }
    // length is checked on its own first, so align8 cannot wrap for a huge length.
    if (length > kMaxBuffers || mBuffers.size() + align8(length) > kMaxBuffers) return NO_MEMORY;
    // The contents are copied now: what they came from may be gone by the time this is sent.
    o.buffer = mBuffers.size();
    // o.buffer holds an offset into mBuffers, not an address. Padding to 8 keeps the next buffer
    // aligned.
    mBuffers.resize(mBuffers.size() + align8(length), 0);
    if (length) memcpy(mBuffers.data() + o.buffer, buffer, length);
    const size_t at = mData.size();
    mData.resize(at + sizeof(o));
    memcpy(mData.data() + at, &o, sizeof(o));
    // The handle is this object's index in mObjects, which children name as their parent.
    mObjects.push_back(at);
    *handle = mObjects.size() - 1;
    return OK;
}

bool Parcel::object(size_t i, binder_buffer_object* out) const {
    if (i >= mObjects.size() || objectType(i) != BINDER_TYPE_PTR) return false;
    memcpy(out, mData.data() + mObjects[i], sizeof(*out));  // objects are only 4-aligned
    return true;
}

status_t Parcel::readObject(size_t length, size_t* handle, binder_buffer_object* out) const {
    // The next object must start exactly here.
    if (mNextObject >= mObjects.size() || mObjects[mNextObject] != mPos) return BAD_VALUE;
    // The reader must give the same length the writer used.
    if (!object(mNextObject, out) || out->length != length) return BAD_VALUE;
    *handle = mNextObject++;
    mPos += sizeof(binder_buffer_object);
    return OK;
}

status_t Parcel::readBuffer(size_t length, size_t* handle, const void** buffer) const {
    binder_buffer_object o;
    const size_t pos = mPos, next = mNextObject;
    status_t s = readObject(length, handle, &o);
    if (s == OK && (o.flags & BINDER_BUFFER_FLAG_HAS_PARENT)) {
        // On a shape mismatch both cursors are restored, so a failed read leaves the parcel where
        // it was.
        mPos = pos;
        mNextObject = next;
        s = BAD_VALUE;
    }
    // o.buffer is an address only in a parcel filled by setFromWire/setFromWireParts. In a parcel
    // that is being written, it is still an offset.
    if (s == OK) *buffer = reinterpret_cast<const void*>(static_cast<uintptr_t>(o.buffer));
    return s;
}

status_t Parcel::readEmbeddedBuffer(size_t length, size_t* handle, size_t parentHandle,
                                    size_t parentOffset, const void** buffer) const {
    binder_buffer_object o;
    const size_t pos = mPos, next = mNextObject;
    status_t s = readObject(length, handle, &o);
    // An embedded read must match both the parent handle and the offset the writer recorded.
    if (s == OK && (!(o.flags & BINDER_BUFFER_FLAG_HAS_PARENT) || o.parent != parentHandle ||
                    o.parent_offset != parentOffset)) {
        mPos = pos;
        mNextObject = next;
        s = BAD_VALUE;
    }
    if (s == OK) *buffer = reinterpret_cast<const void*>(static_cast<uintptr_t>(o.buffer));
    return s;
}

std::vector<uint8_t> Parcel::flatten() const {
    // A writer's buffer objects already name their contents by offset in mBuffers.
    std::vector<uint8_t> out = wireHead();
    out.reserve(out.size() + mData.size() + mBuffers.size());
    // This order, with header and offsets first, then data, then buffers, is what setFromWire
    // splits apart.
    out.insert(out.end(), mData.begin(), mData.end());
    out.insert(out.end(), mBuffers.begin(), mBuffers.end());
    return out;
}

std::vector<uint8_t> Parcel::wireHead() const {
    std::vector<uint8_t> out;
    // 16 header bytes plus 4 bytes per object offset.
    out.reserve(kHeader + 4 * mObjects.size());
    put32(&out, kWireMagic);
    put32(&out, static_cast<uint32_t>(mData.size()));
    put32(&out, static_cast<uint32_t>(mObjects.size()));
    put32(&out, static_cast<uint32_t>(mBuffers.size()));
    for (size_t offset : mObjects) put32(&out, static_cast<uint32_t>(offset));
    return out;
}

status_t Parcel::wireSizes(const uint8_t* header, size_t* count, size_t* dataSize,
                           size_t* buffersSize) {
    if (get32(header) != kWireMagic) return BAD_VALUE;
    *dataSize = get32(header + 4);
    *count = get32(header + 8);
    *buffersSize = get32(header + 12);
    // Rejects unaligned data, more objects than dataSize could hold as flat_binder_objects, and a
    // buffer area that is oversized or not a multiple of 8.
    if (*dataSize % 4 != 0 || *count > *dataSize / sizeof(flat_binder_object) ||
        *buffersSize > kMaxBuffers || *buffersSize % 8 != 0) {
        return BAD_VALUE;
    }
    return OK;
}

status_t Parcel::setFromWire(const uint8_t* wire, size_t size) {
    size_t count = 0, dataSize = 0, buffersSize = 0;
    // Any total that does not add up exactly, such as trailing bytes, is refused, and the parcel
    // is emptied.
    if (size < kHeader || wireSizes(wire, &count, &dataSize, &buffersSize) != OK ||
        size != kHeader + 4 * count + dataSize + buffersSize) {
        mData.clear();
        mObjects.clear();
        mBuffers.clear();
        mBinders.clear();
        mPos = 0;
        mNextObject = 0;
        return BAD_VALUE;
    }
    const uint8_t* offsets = wire + kHeader;
    const uint8_t* data = offsets + 4 * count;
    // The data and buffer areas are copied into vectors that the parcel owns.
    return setFromWireParts(offsets, count, std::vector<uint8_t>(data, data + dataSize),
                            std::vector<uint8_t>(data + dataSize, data + dataSize + buffersSize));
}

status_t Parcel::setFromWireParts(const uint8_t* offsets, size_t count, std::vector<uint8_t> data,
                                  std::vector<uint8_t> buffers) {
    mObjects.clear();
    mBinders.clear();
    mPos = 0;
    mNextObject = 0;
    mData = std::move(data);
    mBuffers = std::move(buffers);
    const size_t dataSize = mData.size(), buffersSize = mBuffers.size();
    size_t expected = 0;  // the buffers come in object order, each 8-aligned
    size_t end = 0;       // objects neither overlap nor go backwards
    for (size_t i = 0; i < count; ++i) {
        const size_t at = get32(offsets + 4 * i);
        // Each offset must be 4-aligned, at or past the previous object's end, and leave room for
        // the type word.
        if (at % 4 != 0 || at < end || at > dataSize || dataSize - at < 4) return BAD_VALUE;
        if (get32(mData.data() + at) == BINDER_TYPE_BINDER) {
            flat_binder_object f;
            if (dataSize - at < sizeof(f)) return BAD_VALUE;
            memcpy(&f, mData.data() + at, sizeof(f));
            // Incoming binder objects are accepted only with zero flags.
            if (f.flags != 0) return BAD_VALUE;
            end = at + sizeof(f);
            mObjects.push_back(at);
            continue;
        }
        binder_buffer_object o;
        if (dataSize - at < sizeof(o)) return BAD_VALUE;
        memcpy(&o, mData.data() + at, sizeof(o));
        // Buffers must follow object order with no gaps: o.buffer must equal the running total of
        // the earlier padded lengths. Lengths 12 then 5 give offsets 0 and 16, and 24 bytes in
        // all.
        if (o.type != BINDER_TYPE_PTR || (o.flags & ~BINDER_BUFFER_FLAG_HAS_PARENT) != 0 ||
            o.buffer != expected || o.length > buffersSize - expected) {
            return BAD_VALUE;
        }
        if (o.flags & BINDER_BUFFER_FLAG_HAS_PARENT) {
            // The parent came before, and the address slot lies inside it.
            if (o.parent >= i || objectType(o.parent) != BINDER_TYPE_PTR) return BAD_VALUE;
            binder_buffer_object parent;
            memcpy(&parent, mData.data() + mObjects[o.parent], sizeof(parent));
            // The same 8 bytes of address room that the writer checked.
            if (o.parent_offset > parent.length || parent.length - o.parent_offset < 8) {
                return BAD_VALUE;
            }
        } else if (o.parent != 0 || o.parent_offset != 0) {
            // A top-level buffer must carry zero parent fields.
            return BAD_VALUE;
        }
        expected += align8(o.length);
        end = at + sizeof(o);
        mObjects.push_back(at);
    }
    // Every byte of the buffer area must belong to some object.
    if (expected != buffersSize) return BAD_VALUE;
    // Addresses in this process: each object's copy, and each child's address in its parent.
    for (size_t i = 0; i < count; ++i) {
        // Runs only after the whole first pass has succeeded. Binder objects are left as they are.
        if (objectType(i) != BINDER_TYPE_PTR) continue;
        binder_buffer_object o;
        object(i, &o);
        // The offset becomes this process's address of the copy in mBuffers, which is therefore
        // not resized afterwards.
        o.buffer = reinterpret_cast<uintptr_t>(mBuffers.data() + o.buffer);
        memcpy(mData.data() + mObjects[i], &o, sizeof(o));
        if (o.flags & BINDER_BUFFER_FLAG_HAS_PARENT) {
            binder_buffer_object parent;
            object(o.parent, &parent);
            const uint64_t address = o.buffer;
            // A parent always precedes its child, so its buffer already holds an address when the
            // child writes its own address into the parent's slot.
            memcpy(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(parent.buffer)) +
                           o.parent_offset,
                   &address, 8);
        }
    }
    return OK;
}

}  // namespace hardware
}  // namespace android
