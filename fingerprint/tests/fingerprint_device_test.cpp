// The sensor interrupt in a device, the finger moved from outside as a user would.
#include <gtest/gtest.h>

#include <string>

#include "device_fixture.h"

namespace vp {
namespace testing {
namespace {

std::string statusField(Device& d, const std::string& field) {
    RunResult s = d.ctl("finger", {"status"});
    const auto at = s.out.find("\n" + field + " ");
    if (at == std::string::npos) return "";
    const auto start = at + field.size() + 2;
    return s.out.substr(start, s.out.find('\n', start) - start);
}

TEST(FingerprintDeviceTest, AFingerPlacedAfterTheWaitBeganWakesIt) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_EQ(0, d.ctl("finger", {"arm", "1"}).status);
    Background wait({VDEVICE_BIN, "run", "-d", d.name(), "--", VEK_IRQ_PROBE, "wait", "1"});
    ASSERT_EQ("waiting", wait.readLine());
    ASSERT_EQ(0, d.ctl("finger", {"touch", "7"}).status);
    EXPECT_EQ("0", wait.readLine());
    EXPECT_EQ(0, wait.wait());
    EXPECT_EQ("1", statusField(d, "irq"));
    const std::string acks = statusField(d, "irq_acks");
    EXPECT_NE("0", acks);  // the wake-up was acknowledged with "1"

    // The line already high: 0 at once, without a poll (so no acknowledgement).
    RunResult again = d.shell(std::string(VEK_IRQ_PROBE) + " wait 1");
    EXPECT_EQ("waiting\n0\n", again.out);
    EXPECT_EQ(acks, statusField(d, "irq_acks"));

    // Lifted: a wait for the low level ends.
    Background low({VDEVICE_BIN, "run", "-d", d.name(), "--", VEK_IRQ_PROBE, "wait", "0"});
    ASSERT_EQ("waiting", low.readLine());
    ASSERT_EQ(0, d.ctl("finger", {"lift"}).status);
    EXPECT_EQ("0", low.readLine());
}

// An unarmed sensor keeps its line low whatever rests on it.
TEST(FingerprintDeviceTest, TheLineFollowsTheFingerOnlyWhenArmed) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_EQ(0, d.ctl("finger", {"touch", "3"}).status);
    EXPECT_EQ("0", statusField(d, "irq"));
    ASSERT_EQ(0, d.ctl("finger", {"arm", "1"}).status);
    EXPECT_EQ("1", statusField(d, "irq"));
    EXPECT_EQ("1\n", d.shell("cat /sys/bus/platform/devices/soc:fp_vek7100/irq").out);
    ASSERT_EQ(0, d.ctl("finger", {"arm", "0"}).status);
    EXPECT_EQ("0", statusField(d, "irq"));
    // Requests the console refuses.
    for (const auto& bad : std::vector<std::vector<std::string>>{
                 {"touch", "0"}, {"touch", "x"}, {"swipe", "sideways"}, {"capture", "blurry"},
                 {"fail", "-209", "0"}, {"fail", "-209", "1", "x:y"}, {"arm", "2"}}) {
        EXPECT_NE(0, d.ctl("finger", bad).status) << bad[0];
    }
}

TEST(FingerprintDeviceTest, AMissingOrWrongSensorFailsTheOpen) {
    for (const char* kind : {"absent", "wrong-modalias"}) {
        SCOPED_TRACE(kind);
        RunResult r = vdevice({"exec", "--fp-sensor", kind, "--", VEK_IRQ_PROBE, "init"});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("null\n", r.out);
        EXPECT_NE(std::string::npos, r.err.find("vek_irq_init Error didn't find phys path device"))
                << r.err;
    }
    RunResult ok = vdevice({"exec", "--", VEK_IRQ_PROBE, "init"});
    EXPECT_EQ(0, ok.status) << ok.err;
}

}  // namespace
}  // namespace testing
}  // namespace vp
