// The ion allocator of the device as the service uses it.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ion/ion.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

TEST(IonTest, OnlyTheSecureCommunicationHeapAndOneMemory) {
    int ion = open("/dev/ion", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ion, 0);
    ion_user_handle_t handle;
    // Two heap masks other than the secure communication heap's single bit are refused with
    // -ENODEV, one of them with two bits set.
    EXPECT_EQ(-ENODEV, ion_alloc(ion, 4096, 4096, 1u << 25, 0, &handle));
    EXPECT_EQ(-ENODEV, ion_alloc(ion, 4096, 4096, (1u << 27) | 1u, 0, &handle));
    // A zero length is -EINVAL even on the right heap, and a handle that was never allocated
    // cannot be shared.
    EXPECT_EQ(-EINVAL, ion_alloc(ion, 0, 4096, 1u << ION_SECURE_COMM_HEAP_ID, 0, &handle));
    int fd = -1;
    EXPECT_EQ(-EINVAL, ion_share(ion, 12345, &fd));

    // 8192 bytes is two 4096-byte pages, so the byte at 8191 written below lies in the second page
    // of each mapping.
    ASSERT_EQ(0, ion_alloc(ion, 8192, 4096, 1u << ION_SECURE_COMM_HEAP_ID, 0, &handle));
    int a = -1, b = -1;
    ASSERT_EQ(0, ion_share(ion, handle, &a));
    ASSERT_EQ(0, ion_share(ion, handle, &b));
    auto* pa = static_cast<char*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, a, 0));
    auto* pb = static_cast<char*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, b, 0));
    ASSERT_NE(MAP_FAILED, pa);
    ASSERT_NE(MAP_FAILED, pb);
    pa[8191] = 'x';
    EXPECT_EQ('x', pb[8191]);  // two descriptors, the very same pages
    EXPECT_EQ(-1, ftruncate(a, 4096));  // sealed: a peer's mapping never loses its pages
    munmap(pa, 8192);
    munmap(pb, 8192);
    close(a);
    close(b);
    // Both mappings and descriptors are dropped first; freeing the handle then succeeds once, and
    // a second free of it is -EINVAL.
    EXPECT_EQ(0, ion_free(ion, handle));
    EXPECT_EQ(-EINVAL, ion_free(ion, handle));
    close(ion);
}

}  // namespace
