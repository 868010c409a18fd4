// The virtual device tried as a misbehaving vendor program would, from inside: what it does
// must stay inside, and the host's own commands must not follow what it plants.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "device_fixture.h"

namespace vp {
namespace testing {
namespace {

// Root in either processor holds no capability, and what would reach the host is refused.
TEST(HostileDeviceTest, RootInTheDeviceHasNoPowerOverTheHost) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    for (bool cp : {false, true}) {
        SCOPED_TRACE(cp ? "co-processor" : "application processor");
        if (cp) {
            ASSERT_EQ(0, d.ctl("corvel", {"resume"}).status);
        }
        RunResult caps = d.shell("grep CapEff /proc/self/status", cp);
        EXPECT_EQ("CapEff:\t0000000000000000\n", caps.out);
        const struct {
            const char* name;
            const char* command;
        } refused[] = {
                {"device node of a disk", "mknod /data/disk b 8 0"},
                {"remount of a read-only tree", "mount -o remount,bind,rw /vendor"},
                {"new mount", "mount -t tmpfs none /data"},
                {"kernel setting", "cat /proc/sys/kernel/printk > /proc/sys/kernel/printk"},
                {"another's process", "kill -0 1 && renice -n -5 $$"},
        };
        for (const auto& r : refused) {
            SCOPED_TRACE(r.name);
            EXPECT_NE(0, d.shell(std::string(r.command) + " 2>/dev/null", cp).status);
        }
        // What the programs need still works: their data, their own processes.
        EXPECT_EQ(0,
                  d.shell("echo x > /data/local/tmp/f && sleep 30 & sleep 0.1; pkill -x sleep", cp)
                          .status);
    }
    // The application processor reaches the co-processor's shell socket, but cannot change
    // what is in its directory.
    EXPECT_NE(0, d.shell("touch /dev/corvelsh/planted 2>/dev/null").status);
}

// Links and FIFOs planted in the device's socket and property directories are not followed
// by the host's commands: they refuse them at once.
TEST(HostileDeviceTest, HostCommandsDoNotFollowWhatTheDevicePlants) {
    Device victim, planter;
    ASSERT_TRUE(victim.up()) << victim.upResult().err;
    ASSERT_TRUE(planter.up()) << planter.upResult().err;
    const std::string secret = "/tmp/vp-hostile-secret-" + std::to_string(getpid());
    std::ofstream(secret) << "host secret\n";

    // The planter's shell socket becomes a link to the victim's.
    const std::string victimShell = victim.dir() + "/ap/socket/vdevice-shell";
    ASSERT_EQ(0, access(victimShell.c_str(), F_OK)) << victimShell;
    RunResult plant = planter.shell("mv /dev/socket/vdevice-shell /dev/socket/old && ln -s " +
                                    victimShell + " /dev/socket/vdevice-shell");
    ASSERT_EQ(0, plant.status) << plant.err;
    RunResult r = vdevice({"run", "-d", planter.name(), "--", "hostname"});
    EXPECT_EQ(std::string::npos, r.out.find(victim.name())) << r.out;
    EXPECT_NE(0, r.status);

    // A property that is a link to a host file, and one that is a FIFO.
    ASSERT_EQ(0, victim.shell("ln -s " + secret + " /dev/__properties__/vendor.link && " +
                              "mkfifo /dev/__properties__/vendor.fifo")
                         .status);
    for (const char* name : {"vendor.link", "vendor.fifo"}) {
        SCOPED_TRACE(name);
        RunResult g = victim.ctl("getprop", {name});
        EXPECT_EQ(std::string::npos, g.out.find("secret")) << g.out;
    }
    RunResult all = victim.ctl("getprop");
    EXPECT_EQ(0, all.status);
    EXPECT_EQ(std::string::npos, all.out.find("secret")) << all.out;
    EXPECT_NE(std::string::npos, all.out.find("ro.hardware")) << all.out;
    unlink(secret.c_str());
}

}  // namespace
}  // namespace testing
}  // namespace vp
