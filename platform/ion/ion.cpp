/*
 * Implements the ion calls by pairing each handle the device grants with a sealed memfd made in
 * this process. ion_alloc gets a handle from the device, then records a new memfd under a key of
 * the device node and handle. ion_share checks the handle with the device and returns a duplicate
 * of that memfd, and ion_free releases the handle and closes the memfd. One mutex guards the
 * shared map.
 */
#include "ion/ion.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

namespace {

// The memory of each live allocation of this process, by (ion device, handle).
struct Allocations {
    std::mutex lock;
    std::map<std::pair<dev_t, ion_user_handle_t>, int> memfds;
};

Allocations& allocations() {
    static Allocations* a = new Allocations;  // never destroyed: used until exit
    return *a;
}

int deviceOf(int fd, dev_t* dev) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -errno;
    *dev = st.st_dev ^ st.st_ino;
    return 0;
}

}  // namespace

int ion_alloc(int fd, size_t len, size_t align, unsigned int heap_mask, unsigned int flags,
              ion_user_handle_t* handle) {
    struct ion_allocation_data data = {len, align, heap_mask, flags, 0};
    if (ioctl(fd, ION_IOC_ALLOC, &data) != 0) return -errno;
    dev_t dev;
    int err = deviceOf(fd, &dev);
    int memfd = err == 0 ? memfd_create("ion", MFD_CLOEXEC | MFD_ALLOW_SEALING) : -1;
    // errno is read only when memfd_create itself failed; a failed fstat already set err.
    if (memfd < 0 && err == 0) err = -errno;
    // Sealed at its size: whoever maps it may rely on every page being there.
    if (err == 0 && (ftruncate(memfd, static_cast<off_t>(len)) != 0 ||
                     fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)) {
        err = -errno;
    }
    // Any failure after the device granted the handle gives it back, so a failed call leaves no
    // handle behind.
    if (err != 0) {
        if (memfd >= 0) close(memfd);
        struct ion_handle_data h = {data.handle};
        ioctl(fd, ION_IOC_FREE, &h);
        return err;
    }
    Allocations& a = allocations();
    std::lock_guard<std::mutex> guard(a.lock);
    a.memfds[{dev, data.handle}] = memfd;
    *handle = data.handle;
    return 0;
}

int ion_share(int fd, ion_user_handle_t handle, int* share_fd) {
    struct ion_fd_data data = {handle, -1};
    if (ioctl(fd, ION_IOC_MAP, &data) != 0) return -errno;  // the device knows the handle
    dev_t dev;
    if (int err = deviceOf(fd, &dev)) return err;
    Allocations& a = allocations();
    std::lock_guard<std::mutex> guard(a.lock);
    auto it = a.memfds.find({dev, handle});
    if (it == a.memfds.end()) return -EINVAL;
    // The caller owns the duplicate; the recorded memfd stays open until ion_free.
    int copy = fcntl(it->second, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return -errno;
    *share_fd = copy;
    return 0;
}

int ion_free(int fd, ion_user_handle_t handle) {
    struct ion_handle_data data = {handle};
    // The memfd is closed even when the device refuses the free, provided fstat works, and the
    // device's status is still returned.
    const int err = ioctl(fd, ION_IOC_FREE, &data) != 0 ? -errno : 0;
    dev_t dev;
    if (deviceOf(fd, &dev) == 0) {
        Allocations& a = allocations();
        std::lock_guard<std::mutex> guard(a.lock);
        auto it = a.memfds.find({dev, handle});
        if (it != a.memfds.end()) {
            close(it->second);
            a.memfds.erase(it);
        }
    }
    return err;
}
