/*
 * Owns one camera_metadata_t buffer through mBuffer and forwards reads and writes to the C
 * metadata functions. Copy construction and assignment make deep copies with
 * clone_camera_metadata. The pointer constructor, pointer assignment, clear and release put a
 * fresh empty buffer in place of a missing or handed-out one. getAndLock and a matching unlock
 * bracket a period in which a caller reads the raw pointer. While the lock is held, the mutating
 * methods return -ENOSYS or nullptr, or do nothing, so that pointer is neither freed nor changed
 * underneath the reader.
 */
#include <camera/CameraMetadata.h>

namespace android {

CameraMetadata::CameraMetadata() : mBuffer(allocate_camera_metadata(0, 0)) {}

CameraMetadata::CameraMetadata(size_t entryCapacity, size_t dataCapacity)
    : mBuffer(allocate_camera_metadata(entryCapacity, dataCapacity)) {}

CameraMetadata::CameraMetadata(camera_metadata_t* buffer)
    : mBuffer(buffer ? buffer : allocate_camera_metadata(0, 0)) {}

CameraMetadata::CameraMetadata(const CameraMetadata& other)
    : mBuffer(clone_camera_metadata(other.mBuffer)) {}

CameraMetadata& CameraMetadata::operator=(const CameraMetadata& other) {
    // The pointer assignment makes the copy, and it sees self-assignment because other.mBuffer
    // equals mBuffer.
    return *this = other.mBuffer;
}

CameraMetadata& CameraMetadata::operator=(const camera_metadata_t* buffer) {
    // Assigning the buffer already held returns early, because freeing mBuffer first would destroy
    // the source.
    if (mLocked || buffer == mBuffer) return *this;
    camera_metadata_t* copy = clone_camera_metadata(buffer);
    // A null source or a failed clone leaves this object with an empty buffer instead of null.
    if (copy == nullptr) copy = allocate_camera_metadata(0, 0);
    free_camera_metadata(mBuffer);
    mBuffer = copy;
    return *this;
}

CameraMetadata::~CameraMetadata() { free_camera_metadata(mBuffer); }

const camera_metadata_t* CameraMetadata::getAndLock() const {
    if (mLocked) return nullptr;
    // This changes state from a const method, so mLocked must be declared mutable; a second
    // getAndLock before unlock returns nullptr.
    mLocked = true;
    return mBuffer;
}

status_t CameraMetadata::unlock(const camera_metadata_t* buffer) const {
    // Only the exact pointer that getAndLock returned releases the lock; any other pointer, or a
    // second unlock, gives -EINVAL and leaves the state unchanged.
    if (!mLocked || buffer != mBuffer) return -EINVAL;
    mLocked = false;
    return 0;
}

camera_metadata_t* CameraMetadata::release() {
    if (mLocked) return nullptr;
    camera_metadata_t* out = mBuffer;
    // The caller now owns the old buffer and must free it with free_camera_metadata, and this
    // object continues with a new empty one.
    mBuffer = allocate_camera_metadata(0, 0);
    return out;
}

void CameraMetadata::clear() {
    if (mLocked) return;
    free_camera_metadata(mBuffer);
    mBuffer = allocate_camera_metadata(0, 0);
}

void CameraMetadata::acquire(camera_metadata_t* buffer) {
    // A null buffer is ignored, so mBuffer is never set to null here; a non-null buffer becomes
    // owned by this object and is freed later.
    if (mLocked || buffer == nullptr) return;
    free_camera_metadata(mBuffer);
    mBuffer = buffer;
}

bool CameraMetadata::isEmpty() const { return entryCount() == 0; }

size_t CameraMetadata::entryCount() const { return get_camera_metadata_entry_count(mBuffer); }

status_t CameraMetadata::updateImpl(uint32_t tag, uint8_t type, const void* data, size_t count) {
    if (mLocked) return -ENOSYS;
    // mBuffer is null only if an allocation or a clone returned null.
    if (mBuffer == nullptr) return -ENOMEM;
    return set_camera_metadata_entry(mBuffer, tag, type, data, count);
}

status_t CameraMetadata::update(uint32_t tag, const uint8_t* data, size_t n) {
    return updateImpl(tag, TYPE_BYTE, data, n);
}
status_t CameraMetadata::update(uint32_t tag, const int32_t* data, size_t n) {
    return updateImpl(tag, TYPE_INT32, data, n);
}
status_t CameraMetadata::update(uint32_t tag, const float* data, size_t n) {
    return updateImpl(tag, TYPE_FLOAT, data, n);
}
status_t CameraMetadata::update(uint32_t tag, const int64_t* data, size_t n) {
    return updateImpl(tag, TYPE_INT64, data, n);
}
status_t CameraMetadata::update(uint32_t tag, const double* data, size_t n) {
    return updateImpl(tag, TYPE_DOUBLE, data, n);
}
status_t CameraMetadata::update(uint32_t tag, const camera_metadata_rational_t* data, size_t n) {
    return updateImpl(tag, TYPE_RATIONAL, data, n);
}

bool CameraMetadata::exists(uint32_t tag) const {
    camera_metadata_ro_entry_t e;
    return find_camera_metadata_ro_entry(mBuffer, tag, &e) == 0;
}

camera_metadata_entry_t CameraMetadata::find(uint32_t tag) {
    camera_metadata_entry_t e{};
    e.tag = tag;
    // A locked object hands out no writable entry: the result has only the tag, with count 0 and
    // null data, the same as for a missing tag.
    if (mLocked || find_camera_metadata_entry(mBuffer, tag, &e) != 0) {
        e = camera_metadata_entry_t{};
        e.tag = tag;
    }
    return e;
}

camera_metadata_ro_entry_t CameraMetadata::find(uint32_t tag) const {
    camera_metadata_ro_entry_t e{};
    if (find_camera_metadata_ro_entry(mBuffer, tag, &e) != 0) {
        e = camera_metadata_ro_entry_t{};
        e.tag = tag;
    }
    return e;
}

status_t CameraMetadata::erase(uint32_t tag) {
    if (mLocked) return -ENOSYS;
    int rc = delete_camera_metadata_entry(mBuffer, tag);
    // Erasing an absent tag counts as success, so repeated erases of the same tag all return 0.
    return rc == -ENOENT ? 0 : rc;
}

std::string CameraMetadata::toString(int indentation) const {
    return dump_camera_metadata_text(mBuffer, indentation);
}

void CameraMetadata::dump(int fd, int verbosity, int indentation) const {
    dump_indented_camera_metadata(mBuffer, fd, verbosity, indentation);
}

}  // namespace android
