// corvel_boot_test: power paths of the co-processor in loops: PMIC power cycle, boot and
// shutdown, suspend and resume, each with and without activation.
#define LOG_TAG "CorvelBootTest"

#include <CorvelControl.h>
#include <cutils/properties.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

// Set by -i in main; each test runs its loop this many times.
int iterations = 1;
// Set by -s in main. pause() sleeps only when this is non-negative; a negative value makes it
// return at once.
int sleepSeconds = 1;

void pause() {
    if (sleepSeconds >= 0) sleep(static_cast<unsigned>(sleepSeconds));
}

void logStart() {
    ALOGI("Start testing Corvel Boot for %d cycles, staying %d secs each.", iterations,
          sleepSeconds);
}

// Picks the sysfs node from ro.hardware. Any other hardware, including the "default" used when the
// property is unset, gets null.
const char* pmicNode() {
    char hardware[PROPERTY_VALUE_MAX];
    property_get("ro.hardware", hardware, "default");
    const std::string h = hardware;
    if (h == "quennet" || h == "brisko")
        return "/sys/devices/soc/c1b7000.i2c/i2c-9/9-0008/toggle_pon";
    if (h == "tarrow" || h == "ostrelle") {
        return "/sys/devices/platform/soc/a88000.i2c/i2c-0/0-0066/toggle_pon";
    }
    return nullptr;
}

// The control client on the one service this test opens, so that a failed assertion reads
// "corvelControl.open()" like the other calls.
class BootControl : public android::CorvelControlClient {
  public:
    // Opens the control service, so each test needs no argument when it calls open().
    int open() { return CorvelControlClient::open(android::CORVEL_SERVICE_CONTROL); }
};

// Adds the seconds difference in milliseconds to the nanoseconds difference. A start of 1.9 s and
// an end of 2.1 s give 1000 + (-800) = 200 ms.
int64_t elapsedMs(const struct timespec& start, const struct timespec& end) {
    return (static_cast<int64_t>(end.tv_sec) - static_cast<int64_t>(start.tv_sec)) * 1000 +
           (static_cast<int64_t>(end.tv_nsec) - static_cast<int64_t>(start.tv_nsec)) / 1000000;
}

TEST(CorvelBootTest, PmicPowerCycle) {
    logStart();
    for (int i = 0; i < iterations; ++i) {
        const char* node = pmicNode();
        // With no node, errno is set to ENOENT so that the assertion message reports it rather
        // than a stale value; the comma expression yields -1.
        int fd = node != nullptr ? open(node, O_RDONLY) : (errno = ENOENT, -1);
        ASSERT_GE(fd, 0) << "failed to open PMIC sysfs file (" << errno << ").";
        char str[32];
        // The test checks only that the read succeeds; the bytes themselves are not examined.
        ASSERT_GE(read(fd, str, 32), 0);
        ASSERT_EQ(0, close(fd)) << "failed to close PMIC sysfs file (" << errno << ").";
        pause();
    }
}

TEST(CorvelBootTest, BootShutdownLoop) {
    logStart();
    for (int i = 0; i < iterations; ++i) {
        // Each cycle opens and closes its own connection.
        BootControl corvelControl;
        ASSERT_EQ(0, corvelControl.open());
        ASSERT_EQ(0, corvelControl.resume());
        pause();
        ASSERT_EQ(0, corvelControl.suspend());
        ALOGI("Testing Corvel Boot n. %d done", i);
        pause();
        corvelControl.close();
    }
}

TEST(CorvelBootTest, BootShutdownLoopWithActivate) {
    logStart();
    for (int i = 0; i < iterations; ++i) {
        BootControl corvelControl;
        ASSERT_EQ(0, corvelControl.open());
        // Suspending first makes the timed part start from a suspended state.
        ASSERT_EQ(0, corvelControl.suspend());
        struct timespec start, end;
        // The monotonic clock is not moved by wall-clock changes, so the timing holds.
        clock_gettime(CLOCK_MONOTONIC, &start);
        ASSERT_EQ(0, corvelControl.resume());
        ASSERT_EQ(0, corvelControl.activate());
        clock_gettime(CLOCK_MONOTONIC, &end);
        ALOGI("iter %d: Corvel resume->activate done: %ld ms", i,
              static_cast<long>(elapsedMs(start, end)));
        pause();
        // Deactivates before suspending, the reverse of the order resume then activate.
        ASSERT_EQ(0, corvelControl.deactivate());
        ASSERT_EQ(0, corvelControl.suspend());
        ALOGI("Testing Corvel Boot n. %d done", i);
        pause();
        corvelControl.close();
    }
}

TEST(CorvelBootTest, SuspendResumeLoop) {
    logStart();
    BootControl corvelControl;
    // Unlike the boot loops, one connection serves every iteration.
    ASSERT_EQ(0, corvelControl.open());
    for (int i = 0; i < iterations; ++i) {
        ASSERT_EQ(0, corvelControl.resume());
        pause();
        ASSERT_EQ(0, corvelControl.suspend());
        ALOGI("Testing Corvel Boot n. %d done", i);
        pause();
    }
    corvelControl.close();
}

TEST(CorvelBootTest, SuspendResumeLoopWithActivate) {
    logStart();
    BootControl corvelControl;
    ASSERT_EQ(0, corvelControl.open());
    for (int i = 0; i < iterations; ++i) {
        ASSERT_EQ(0, corvelControl.suspend());
        struct timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        ASSERT_EQ(0, corvelControl.resume());
        ASSERT_EQ(0, corvelControl.activate());
        clock_gettime(CLOCK_MONOTONIC, &end);
        ALOGI("iter %d: Corvel resume->activate done: %ld ms", i,
              static_cast<long>(elapsedMs(start, end)));
        pause();
        ASSERT_EQ(0, corvelControl.deactivate());
        ASSERT_EQ(0, corvelControl.suspend());
        ALOGI("Testing Corvel Boot n. %d done", i);
        pause();
    }
    corvelControl.close();
}

}  // namespace

// InitGoogleTest runs first and removes the gtest flags from argv, so getopt_long sees only this
// program's options.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    static const struct option kOptions[] = {
            {"help", no_argument, nullptr, 'h'},
            {"iteration", required_argument, nullptr, 'i'},
            {"sleep", required_argument, nullptr, 's'},
            {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "hi:s:", kOptions, nullptr)) != -1) {
        switch (opt) {
            case 'i':
                // atoi gives 0 for text that is not a number, which leaves the loops with zero
                // iterations.
                iterations = atoi(optarg);
                break;
            case 's':
                sleepSeconds = atoi(optarg);
                break;
            case 'h':
                fprintf(stderr, "Usage: %s -s <sleep_sec> -i <iter>\n", argv[0]);
                fprintf(stderr,
                        "       -h              This help.\n"
                        "       -s <sleep_sec>  Num of seconds. \n"
                        "                       -1 to wait until user input.\n"
                        "       -i <iter>       Num of iterations.\n");
                // Help exits with 1 without running any test.
                return 1;
            // Unknown options are skipped after getopt_long has printed its own complaint.
            default:
                break;
        }
    }
    return RUN_ALL_TESTS();
}
