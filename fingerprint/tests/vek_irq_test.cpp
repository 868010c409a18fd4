// The sensor's platform device as the service finds and waits on it, inside a device whose
// sensor is present, unarmed (its interrupt line low).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>

#include "vek_error.h"
#include "vek_irq.h"
#include "vp/log_capture.h"

namespace {

TEST(VekSysfsTest, FindsTheDeviceByItsModalias) {
    char out[4096];
    ASSERT_EQ(1, vek_sysfs_path_by_attr("modalias", "vek7100", VEK_SENSOR_DEVICE_DIR, out,
                                        sizeof(out)));
    EXPECT_EQ(std::string(VEK_SENSOR_DEVICE_DIR) + "/", out);

    vp::LogCapture log(false);
    // Another device: 0 and no line. A path that does not fit: 0 and no line.
    EXPECT_EQ(0, vek_sysfs_path_by_attr("modalias", "vek9999", VEK_SENSOR_DEVICE_DIR, out,
                                        sizeof(out)));
    const size_t exact = strlen(VEK_SENSOR_DEVICE_DIR "/modalias");
    EXPECT_EQ(0, vek_sysfs_path_by_attr("modalias", "vek7100", VEK_SENSOR_DEVICE_DIR, out, exact));
    EXPECT_EQ(1, vek_sysfs_path_by_attr("modalias", "vek7100", VEK_SENSOR_DEVICE_DIR, out,
                                        exact + 1));
    EXPECT_TRUE(log.lines().empty());
    // A missing attribute is an error worth a line.
    EXPECT_EQ(0, vek_sysfs_path_by_attr("nosuch", "vek7100", VEK_SENSOR_DEVICE_DIR, out,
                                        sizeof(out)));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "vek_tac",
                             "Unable to open '" VEK_SENSOR_DEVICE_DIR "/nosuch'"));
}

// Only the first 31 bytes of the attribute are searched.
TEST(VekSysfsTest, SearchesTheFirst31Bytes) {
    const std::string base = "/data/local/tmp/vek_sysfs_" + std::to_string(getpid());
    mkdir(base.c_str(), 0755);
    const struct {
        std::string content;
        int found;
    } cases[] = {
            {std::string(24, 'x') + "vek7100", 1},       // ends at byte 31
            {std::string(25, 'x') + "vek7100", 0},       // one byte too far
            {"platform:vek7100\n", 1},
            {"", 0},
    };
    for (const auto& c : cases) {
        std::ofstream(base + "/modalias") << c.content;
        char out[4096];
        EXPECT_EQ(c.found, vek_sysfs_path_by_attr("modalias", "vek7100", base.c_str(), out,
                                                  sizeof(out)))
                << c.content;
    }
    unlink((base + "/modalias").c_str());
    rmdir(base.c_str());
}

TEST(VekSysfsTest, NodeWrite) {
    int dir = open(VEK_SENSOR_DEVICE_DIR, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(0, vek_sysfs_node_write(dir, "wakeup_enable", "enable"));
    vp::LogCapture log(false);
    EXPECT_EQ(VEK_ERROR_IO, vek_sysfs_node_write(dir, "nosuch", "1"));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "vek_tac",
                             "vek_sysfs_node_write openat: nosuch failed, "));
    EXPECT_EQ(VEK_ERROR_IO, vek_sysfs_node_write(dir, "irq", "2"));  // the driver refuses it
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "vek_tac", "vek_sysfs_node_write write failed"));
    close(dir);
}

bool pipeEmpty(struct vek_irq* irq) {
    struct pollfd p = {irq->cancel_read, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

TEST(VekIrqTest, CancelSemantics) {
    struct vek_irq* irq = vek_irq_init();
    ASSERT_NE(nullptr, irq);
    EXPECT_EQ(0, vek_irq_wait(irq, 0));  // the line is low: at once

    vp::LogCapture log(false);
    ASSERT_EQ(0, vek_irq_set_cancel(irq));
    // A pending cancel ends every wait that does not find its level, and stays pending.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(VEK_ERROR_CANCELLED, vek_irq_wait(irq, 1));
    EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "vek_tac", "vek_irq_wait {{"));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "vek_tac", "vek_irq_wait error VEK_ERROR_CANCELLED"));
    EXPECT_EQ(0, vek_irq_wait(irq, 0));  // a level already there still wins
    EXPECT_FALSE(pipeEmpty(irq));
    ASSERT_EQ(0, vek_irq_clear_cancel(irq));
    EXPECT_TRUE(pipeEmpty(irq));

    // A cancel from another thread ends a wait in progress.
    auto waiting = std::async(std::launch::async, [irq] { return vek_irq_wait(irq, 1); });
    ASSERT_EQ(0, vek_irq_set_cancel(irq));
    EXPECT_EQ(VEK_ERROR_CANCELLED, waiting.get());
    ASSERT_EQ(0, vek_irq_clear_cancel(irq));
    EXPECT_TRUE(pipeEmpty(irq));

    EXPECT_EQ(0, vek_irq_wakeup_enable(irq));
    EXPECT_EQ(0, vek_irq_wakeup_disable(irq));
    vek_irq_release(irq);
    vek_irq_release(nullptr);
}

}  // namespace
