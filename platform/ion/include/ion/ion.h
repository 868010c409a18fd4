// The legacy ion allocator of the device: requests to "/dev/ion" and the calls that make them.
//
// On the phone, the map request returns a descriptor of the allocation. A node of the virtual
// device's fake kernel cannot hand a descriptor to its caller, so the allocation request and
// the heap checks go to "/dev/ion" while the memory itself is a sealed memfd made in the
// caller: ion_share() returns a descriptor of that very memory, which can be mapped and passed
// to the secure world, which maps the same pages.
#pragma once

#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/types.h>

typedef int ion_user_handle_t;

struct ion_allocation_data {
    size_t len;
    size_t align;
    unsigned int heap_id_mask;
    unsigned int flags;
    ion_user_handle_t handle;
};

struct ion_fd_data {
    ion_user_handle_t handle;
    int fd;
};

struct ion_handle_data {
    ion_user_handle_t handle;
};

#define ION_IOC_MAGIC 'I'
#define ION_IOC_ALLOC _IOWR(ION_IOC_MAGIC, 0, struct ion_allocation_data)
#define ION_IOC_FREE _IOWR(ION_IOC_MAGIC, 1, struct ion_handle_data)
#define ION_IOC_MAP _IOWR(ION_IOC_MAGIC, 2, struct ion_fd_data)

// The heap reserved for memory shared with the secure world; the only one this device has.
#define ION_SECURE_COMM_HEAP_ID 27

#ifdef __cplusplus
extern "C" {
#endif

// Each returns 0 or -errno (the errno of the failed step).
int ion_alloc(int fd, size_t len, size_t align, unsigned int heap_mask, unsigned int flags,
              ion_user_handle_t* handle);
// A new descriptor of the allocation's memory, to map and to pass on.
int ion_share(int fd, ion_user_handle_t handle, int* share_fd);
int ion_free(int fd, ion_user_handle_t handle);

#ifdef __cplusplus
}
#endif
