// An owned camera metadata buffer with typed updates and lookups.
//
// update() refuses (non-zero status, nothing changed) an unknown tag, a value type that is
// not the tag's, and an object whose buffer is locked by getAndLock().
#pragma once

#include <errno.h>
#include <stdint.h>
#include <system/camera_metadata.h>
#include <system/camera_metadata_tags.h>

#include <string>
#include <vector>

namespace android {

typedef int32_t status_t;

class CameraMetadata {
  public:
    CameraMetadata();
    CameraMetadata(size_t entryCapacity, size_t dataCapacity = 10);
    // Takes ownership of `buffer`.
    explicit CameraMetadata(camera_metadata_t* buffer);
    CameraMetadata(const CameraMetadata& other);
    CameraMetadata& operator=(const CameraMetadata& other);
    CameraMetadata& operator=(const camera_metadata_t* buffer);
    ~CameraMetadata();

    // The buffer for read-only use by a callee; updates fail until unlock(). Null while
    // already locked.
    const camera_metadata_t* getAndLock() const;
    // -EINVAL unless `buffer` is the one getAndLock() gave.
    status_t unlock(const camera_metadata_t* buffer) const;

    // Gives the buffer up to the caller (null while locked); the object is then empty.
    camera_metadata_t* release();
    void clear();
    void acquire(camera_metadata_t* buffer);

    bool isEmpty() const;
    size_t entryCount() const;

    status_t update(uint32_t tag, const uint8_t* data, size_t dataCount);
    status_t update(uint32_t tag, const int32_t* data, size_t dataCount);
    status_t update(uint32_t tag, const float* data, size_t dataCount);
    status_t update(uint32_t tag, const int64_t* data, size_t dataCount);
    status_t update(uint32_t tag, const double* data, size_t dataCount);
    status_t update(uint32_t tag, const camera_metadata_rational_t* data, size_t dataCount);
    template <typename T>
    status_t update(uint32_t tag, const std::vector<T>& data) {
        return update(tag, data.data(), data.size());
    }

    bool exists(uint32_t tag) const;
    // An entry with count 0 when the tag has none.
    camera_metadata_entry_t find(uint32_t tag);
    camera_metadata_ro_entry_t find(uint32_t tag) const;
    status_t erase(uint32_t tag);

    // The indented text form, one key line and its value lines per entry.
    std::string toString(int indentation = 2) const;
    void dump(int fd, int verbosity = 1, int indentation = 0) const;

  private:
    status_t updateImpl(uint32_t tag, uint8_t type, const void* data, size_t count);

    camera_metadata_t* mBuffer;
    mutable bool mLocked = false;
};

}  // namespace android
