// Log capture for tests, and trace sections available to all code.
#define ATRACE_TAG ATRACE_TAG_HAL
#include <android/log.h>
#include <cutils/trace.h>
#include <gtest/gtest.h>

#include <thread>

#include "vp/log_capture.h"

namespace {

TEST(LogCaptureTest, KeepsPriorityTagAndText) {
    // No echo, so stderr stays quiet. The line from the other thread is captured too, since the
    // logger is process-wide.
    vp::LogCapture capture(false);
    __android_log_print(ANDROID_LOG_DEBUG, "QoTiService", "%s: trace %d", "submit", 3);
    __android_log_print(ANDROID_LOG_ERROR, "QoTiClient", "%s: failed: %s (%d)", "connect",
                        "No such device", -19);
    std::thread([] { __android_log_print(ANDROID_LOG_INFO, "Other", "from a thread"); }).join();
    auto lines = capture.lines();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(ANDROID_LOG_DEBUG, lines[0].priority);
    EXPECT_EQ("QoTiService", lines[0].tag);
    EXPECT_EQ("submit: trace 3", lines[0].text);
    EXPECT_TRUE(capture.contains(ANDROID_LOG_ERROR, "QoTiClient", "No such device (-19)"));
    // False because contains requires the tag to match as well as the text.
    EXPECT_FALSE(capture.contains(ANDROID_LOG_ERROR, "QoTiService", "No such device"));
    capture.clear();
    EXPECT_TRUE(capture.lines().empty());
}

// Only checks that the trace macros, with ATRACE_TAG defined before cutils/trace.h, build and run.
TEST(TraceTest, SectionsAreAvailable) {
    ATRACE_BEGIN("section");
    ATRACE_INT("counter", 3);
    ATRACE_END();
    SUCCEED();
}

}  // namespace
