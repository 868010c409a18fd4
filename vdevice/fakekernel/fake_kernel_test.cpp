// The fake kernel as programs in the device see it: device nodes and sysfs attributes.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fake_kernel_test_nodes.h"

namespace {

TEST(FakeKernelTest, DeviceNodeWritesIoctlsPollAndReads) {
    int fd = open("/dev/vdevice_echo", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 0));  // nothing waits yet

    ASSERT_EQ(5, write(fd, "hello", 5));
    uint32_t pending = 0;
    ASSERT_EQ(0, ioctl(fd, vdev::kVdeviceEchoPending, &pending));
    EXPECT_EQ(5u, pending);
    ASSERT_EQ(1, poll(&p, 1, 1000));
    EXPECT_TRUE(p.revents & POLLIN);

    char buf[3];
    ASSERT_EQ(3, read(fd, buf, sizeof(buf)));  // never more than asked
    EXPECT_EQ("hel", std::string(buf, 3));
    ASSERT_EQ(2, read(fd, buf, sizeof(buf)));  // and the rest is kept for the next read
    EXPECT_EQ("lo", std::string(buf, 2));
    EXPECT_EQ(-1, ioctl(fd, _IOR('v', 99, uint32_t), &pending));
    EXPECT_EQ(ENOTTY, errno);
    close(fd);
}

void onSignal(int) {}

// An empty device node: a non-blocking read says EAGAIN, a blocking one waits for data, and a
// signal ends the wait.
TEST(FakeKernelTest, BlockingReadsOfAnEmptyDevice) {
    int nb = open("/dev/vdevice_echo", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(nb, 0) << strerror(errno);
    char buf[16];
    EXPECT_EQ(-1, read(nb, buf, sizeof(buf)));
    EXPECT_EQ(EAGAIN, errno);
    close(nb);

    // Readers on several threads at once, each woken by the data meant for it.
    constexpr int kReaders = 12;
    std::vector<std::thread> readers;
    std::atomic<int> got{0};
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&got] {
            int fd = open("/dev/vdevice_echo", O_RDONLY);
            char c;
            if (fd >= 0 && read(fd, &c, 1) == 1 && c == 'x') ++got;
            if (fd >= 0) close(fd);
        });
    }
    int w = open("/dev/vdevice_echo", O_WRONLY);
    ASSERT_GE(w, 0);
    for (int i = 0; i < kReaders; ++i) ASSERT_EQ(1, write(w, "x", 1));
    close(w);
    for (auto& t : readers) t.join();
    EXPECT_EQ(kReaders, got.load());

    struct sigaction sa = {};
    sa.sa_handler = onSignal;  // no SA_RESTART: the read ends with EINTR
    struct sigaction old;
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    std::atomic<bool> done{false};
    int readErrno = 0;
    ssize_t readResult = 0;
    std::thread blocked([&] {
        int fd = open("/dev/vdevice_echo", O_RDONLY);
        readResult = read(fd, buf, sizeof(buf));
        readErrno = errno;
        close(fd);
        done = true;
    });
    // The signal may come before the read starts: send it until the reader is out.
    while (!done) {
        pthread_kill(blocked.native_handle(), SIGUSR1);
        usleep(20000);
    }
    blocked.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(-1, readResult);
    EXPECT_EQ(EINTR, readErrno);
}

TEST(FakeKernelTest, AttributesBehaveAsSysfs) {
    int fd = open("/sys/kernel/vdevice/processor", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    ASSERT_EQ(3, pread(fd, buf, sizeof(buf), 0));
    EXPECT_STREQ("ap\n", buf);
    ASSERT_EQ(1, pread(fd, buf, 1, 2));  // partial reads at an offset
    EXPECT_EQ('\n', buf[0]);
    close(fd);
    EXPECT_EQ(-1, open("/sys/kernel/vdevice/processor", O_WRONLY));  // read-only, even for root
    EXPECT_EQ(EACCES, errno);

    // A writable attribute keeps what is written, including `echo > attr` with its truncation.
    int w = open("/sys/kernel/vdevice/test_attr", O_WRONLY | O_TRUNC);
    ASSERT_GE(w, 0) << strerror(errno);
    ASSERT_EQ(2, write(w, "5\n", 2));
    close(w);
    int r = open("/sys/kernel/vdevice/test_attr", O_RDONLY);
    ASSERT_EQ(2, read(r, buf, sizeof(buf)));
    EXPECT_EQ('5', buf[0]);
    // A write from user space is not a kernel-side change: no POLLPRI.
    struct pollfd p = {r, POLLPRI | POLLERR, 0};
    EXPECT_EQ(0, poll(&p, 1, 0));
    close(r);
    EXPECT_EQ(-1, open("/sys/kernel/vdevice/missing", O_RDONLY));
    EXPECT_EQ(ENOENT, errno);
}

TEST(FakeKernelTest, AttributeLimitsAsSysfs) {
    // A first read at an offset gives the rest of the value.
    int fd = open("/sys/kernel/vdevice/processor", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    ASSERT_EQ(2, pread(fd, buf, sizeof(buf), 1));
    EXPECT_EQ("p\n", std::string(buf, 2));
    close(fd);
    // Read-only means read-only, truncation included.
    EXPECT_EQ(-1, truncate("/sys/kernel/vdevice/processor", 0));
    EXPECT_EQ(EACCES, errno);
    // One page at the most: a larger write is refused whole, and the value stays.
    int w = open("/sys/kernel/vdevice/test_attr", O_WRONLY);
    ASSERT_GE(w, 0);
    ASSERT_EQ(2, write(w, "7\n", 2));
    const std::string page(4096, 'p'), big(1 << 20, 'b');
    EXPECT_EQ(4096, pwrite(w, page.data(), page.size(), 0));
    EXPECT_EQ(-1, pwrite(w, big.data(), big.size(), 0));
    EXPECT_EQ(E2BIG, errno);
    close(w);
    int r = open("/sys/kernel/vdevice/test_attr", O_RDONLY);
    std::string value(8192, '\0');
    ASSERT_EQ(4096, read(r, &value[0], value.size()));
    EXPECT_EQ(page, value.substr(0, 4096));
    close(r);
}

}  // namespace
