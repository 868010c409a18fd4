// The input device and the navigation object in a device (its secure world and /dev/uinput).
#include <gtest/gtest.h>

#include "vek_nav.h"
#include "vek_tac.h"
#include "vek_worker.h"
#include "vp/log_capture.h"

namespace {

TEST(InputDevice, CreateTwiceAndUnknownGestures) {
    vp::LogCapture log(false);
    ASSERT_EQ(0, create_input_device());
    EXPECT_EQ(201, create_input_device());
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "vek_fingerprint_hal",
                             "create_input_device - Input device already created"));
    const struct {
        uint32_t trigger;
        int result;
    } cases[] = {{3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 201}, {0, 201}, {2, 201}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger);
        EXPECT_EQ(c.result, report_input_event(VEK_NAV_EVENT_TYPE, c.trigger, 1));
        EXPECT_EQ(c.result, report_input_event(VEK_NAV_EVENT_TYPE, c.trigger, 0));
    }
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "vek_fingerprint_hal",
                             "report_input_event - Unrecognized trigger_event: 7, "
                             "trigger_event_type: 65536"));
    EXPECT_EQ(0, destroy_input_device());
    EXPECT_EQ(0, destroy_input_device());  // nothing left to destroy
    EXPECT_EQ(206, report_input_event(VEK_NAV_EVENT_TYPE, 5, 1));  // no device: the write fails
    ASSERT_EQ(0, create_input_device());   // and it can be made again
    EXPECT_EQ(0, destroy_input_device());
}

TEST(Navigation, PauseResumeAndDisabledStaysOff) {
    struct vek_tee* tee = vek_tee_init();
    ASSERT_NE(nullptr, tee);
    struct vek_navigation* nav = vek_navigation_new(tee);
    ASSERT_NE(nullptr, nav);
    EXPECT_EQ(1, nav->ops.get_enabled(nav));
    EXPECT_EQ(1, nav->paused);

    vek_navigation_resume(nav);  // the loop runs, waiting for a finger
    EXPECT_EQ(1u, nav->worker->busy);
    vek_navigation_pause(nav);   // ends the wait through the cancel
    EXPECT_EQ(0u, nav->worker->busy);
    EXPECT_EQ(1, nav->paused);

    nav->ops.set_enabled(nav, 0);  // while paused: only the flag
    vek_navigation_resume(nav);
    EXPECT_EQ(0u, nav->worker->busy);
    EXPECT_EQ(0, nav->paused);
    nav->ops.set_enabled(nav, 1);  // not paused: the loop starts
    EXPECT_EQ(1u, nav->worker->busy);
    nav->ops.set_enabled(nav, 0);
    EXPECT_EQ(0u, nav->worker->busy);

    struct vek_nav_config config;
    nav->ops.get_config(nav, &config);
    config.bytes[0] ^= 0xff;
    nav->ops.set_config(nav, &config);
    struct vek_nav_config back;
    nav->ops.get_config(nav, &back);
    EXPECT_EQ(0, memcmp(&config, &back, sizeof(config)));
    EXPECT_EQ(1, nav->config_set);

    vek_navigation_pause(nav);
    vek_navigation_destroy(nav);
    vek_navigation_destroy(nullptr);
    vek_tee_release(tee);
}

}  // namespace
