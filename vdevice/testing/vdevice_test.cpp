// The virtual device as a user drives it: vdevice commands, processes inside, files, polls.
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "device_fixture.h"

namespace vp {
namespace testing {
namespace {

bool exists(const std::string& path) {
    // lstat, so a dangling link still counts as existing.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened gives "".
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(VDeviceTest, UpRunDownLeavesNothing) {
    // Set inside the scope and checked after ~Device ran; its down is a no-op there, since down
    // was already called.
    std::string dir;
    {
        Device d;
        ASSERT_TRUE(d.up()) << d.upResult().err;
        dir = d.dir();
        EXPECT_TRUE(exists(dir));
        RunResult r = d.shell("echo hello; echo oops >&2; exit 7");
        EXPECT_EQ(7, r.status);
        EXPECT_EQ("hello\n", r.out);
        EXPECT_EQ("oops\n", r.err);
        // kill -9 $$ kills the shell itself, so the run reports 128 + SIGKILL.
        EXPECT_EQ(128 + SIGKILL, d.shell("kill -9 $$").status);
        EXPECT_EQ(0, d.down());
    }
    EXPECT_FALSE(exists(dir));
    // No mount of the test process may name the removed directory.
    EXPECT_EQ(std::string::npos, readFile("/proc/self/mounts").find(dir));
}

TEST(VDeviceTest, FixedPathsAndIsolation) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    // Paths the device provides, checked from the application processor's root.
    for (const char* path : {"/data", "/data/local/tmp", "/vendor/bin", "/vendor/firmware",
                             "/vendor/etc/init", "/system/bin/sh", "/system/bin/getprop",
                             "/system/bin/setprop", "/dev/__properties__", "/dev/socket",
                             "/sys/kernel/vdevice/test_attr"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(0, d.shell(std::string("test -e ") + path).status);
    }
    // Writes land in the device's root, never in the host's.
    std::string marker = "vp-marker-" + d.name();
    ASSERT_EQ(0, d.shell("echo x > /data/local/tmp/" + marker).status);
    EXPECT_TRUE(exists(d.hostPath("/data/local/tmp/" + marker)));
    EXPECT_FALSE(exists("/data/local/tmp/" + marker));
    EXPECT_NE(0, d.shell("touch /vendor/" + marker).status);  // read-only, as on a phone
    EXPECT_FALSE(exists("/vendor/" + marker));
    // A new name under /sys is refused and leaves nothing on the host.
    EXPECT_NE(0, d.shell("echo 1 > /sys/" + marker).status);
    EXPECT_FALSE(exists("/sys/" + marker));
    // The processor's own attribute says which root this is.
    ASSERT_EQ(0, d.ctl("corvel", {"resume"}).status);
    EXPECT_EQ("ap\n", d.shell("cat /sys/kernel/vdevice/processor").out);
    // The same attribute reads cp only in the co-processor's root, which needs the resume above to
    // run anything.
    EXPECT_EQ("cp\n", d.shell("cat /sys/kernel/vdevice/processor", true).out);
}

TEST(VDeviceTest, PkillReachesOnlyTheDevice) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    // An unusual duration, so the patterns below match nothing else.
    Background host({"/bin/sleep", "301.25"});
    // Inside: the device's own sleeper dies, the host's survives. The bracket keeps the
    // pattern from matching the shell's own command line.
    RunResult r = d.shell("s=301.25; sleep $s & pkill -f \"slee[p] $s\"; wait $!; echo status=$?");
    // pkill sends SIGTERM by default, so wait reports 128 + 15 = 143.
    EXPECT_EQ("status=143\n", r.out);
    // Signal 0 only checks that the host's sleeper still exists.
    EXPECT_EQ(0, kill(host.pid(), 0));
    EXPECT_NE(0, d.shell("pkill -f 'slee[p] 301.25'").status);  // nothing left to match
    EXPECT_EQ(0, kill(host.pid(), 0));
    // Only the device's processes are visible.
    RunResult ps = d.shell("ls /proc | grep -c '^[0-9]'");
    // Fewer than 20 entries holds only if the host's processes are hidden from the device's /proc.
    EXPECT_LT(std::stoi(ps.out), 20);
}

TEST(VDeviceTest, AttributeChangeWakesPoll) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    // POLLATTR names the pollattr program; its "armed" line means it has read the attribute, so
    // the set below comes after that read.
    Background poller({VDEVICE_BIN, "run", "-d", d.name(), "--", POLLATTR,
                       "/sys/kernel/vdevice/test_attr", "20000"});
    ASSERT_EQ("armed", poller.readLine());
    // ctl puts -d NAME after the verb; with nothing more, sysfs has no subcommand and exits 2.
    RunResult set = d.ctl("sysfs", {});  // no verb: refused
    EXPECT_EQ(2, set.status);
    // The value includes its newline, and get below returns it as written.
    set = vdevice({"sysfs", "set", "-d", d.name(), "/sys/kernel/vdevice/test_attr", "1\n"});
    ASSERT_EQ(0, set.status) << set.err;
    // The change wakes the poller with both POLLPRI and POLLERR, and its reread gives the new
    // value.
    EXPECT_EQ("woke POLLPRI POLLERR value=1", poller.readLine());
    EXPECT_EQ(0, poller.wait());
    EXPECT_EQ("1\n", vdevice({"sysfs", "get", "-d", d.name(), "/sys/kernel/vdevice/test_attr"}).out);

    // Without a change, a poll times out.
    RunResult quiet = d.shell(std::string(POLLATTR) + " /sys/kernel/vdevice/test_attr 200");
    // 200 ms without a change: pollattr prints timeout and exits 3.
    EXPECT_EQ(3, quiet.status);
    EXPECT_EQ("armed\ntimeout\n", quiet.out);
}

TEST(VDeviceTest, UinputAnswersAsTheKernelAndShowsItsDevicesAndEvents) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    // Alone with the device: the fingerprint service's input device goes with it.
    ASSERT_TRUE(d.stopService("vek_fingerprint_service"));
    // The FIFO holds the probe after creating its device until the test writes to it through the
    // host path.
    ASSERT_EQ(0, d.shell("mkfifo /data/uinput_go").status);
    Background probe({VDEVICE_BIN, "run", "-d", d.name(), "--", UINPUT_PROBE, "/data/uinput_go"});
    const struct {
        const char* step;
        const char* result;
    } expected[] = {
            {"open", "0"},
            {"event-before-create", "-22"},  // before the setup, a write is the setup record
            {"short-setup", "-22"},
            {"create-before-setup", "-22"},
            {"evbit-key", "0"},
            {"evbit-out-of-range", "-22"},
            {"keybit", "0"}, {"keybit", "0"}, {"keybit", "0"}, {"keybit", "0"},
            {"keybit-out-of-range", "-22"},
            {"setup", "1116"},
            {"create", "0"},
            {"keybit-after-create", "-22"},
            {"create-again", "-22"},
            {"events", "144"},  // six events taken, three of them dropped by the input core
            {"partial-event", "-22"},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(std::string(e.step) + " " + e.result, probe.readLine());
    }
    // Printed only after every step above.
    ASSERT_EQ("created", probe.readLine());

    RunResult list = d.ctl("input", {"list"});
    ASSERT_EQ(0, list.status) << list.err;
    // Bus 0x0006 is BUS_VIRTUAL from the probe's setup; the keys are the four it declared, in
    // decimal: KEY_UP 103, KEY_LEFT 105, KEY_RIGHT 106, KEY_DOWN 108. KEY_A, set after create, is
    // absent.
    EXPECT_EQ("/dev/input/event0: name \"uinput-probe\" bus 0x0006 vendor 0x0000 product 0x0000 "
              "version 0x0000 keys 103 105 106 108\n",
              list.out);
    RunResult events = d.ctl("input", {"events"});
    ASSERT_EQ(0, events.status) << events.err;
    std::vector<std::string> lines;
    std::istringstream in(events.out);
    for (std::string line; std::getline(in, line);) {
        // "[SECONDS.MICROS] /dev/input/event0: TYPE CODE VALUE"
        ASSERT_EQ('[', line[0]) << line;
        // The timestamp varies, so only the text after "] " is compared.
        lines.push_back(line.substr(line.find(']') + 2));
    }
    // In hex: the press and release of KEY_LEFT (type 1, code 0x69) and the sync (type 0, code 0).
    // The undeclared key, unknown type and repeated press are gone.
    EXPECT_EQ((std::vector<std::string>{"/dev/input/event0: 0001 0069 00000001",
                                        "/dev/input/event0: 0001 0069 00000000",
                                        "/dev/input/event0: 0000 0000 00000000"}),
              lines);
    // --clear empties the recorded events, so the next listing prints nothing.
    EXPECT_EQ(0, d.ctl("input", {"events", "--clear"}).status);
    EXPECT_EQ("", d.ctl("input", {"events"}).out);

    // Writing a line into the FIFO through its host path releases the probe to destroy its device.
    std::ofstream(d.hostPath("/data/uinput_go")) << "go\n";
    EXPECT_EQ("destroy 0", probe.readLine());
    EXPECT_EQ("destroy-again -22", probe.readLine());
    EXPECT_EQ(0, probe.wait());
    EXPECT_EQ("no input devices\n", d.ctl("input", {"list"}).out);
    // An unknown option to events exits 2, like other usage errors.
    EXPECT_EQ(2, d.ctl("input", {"events", "--bogus"}).status);
}

TEST(VDeviceTest, PropertiesPerProcessor) {
    // A cp: prefix sets the property in the co-processor only; without it, it goes to the
    // application processor.
    Device d({"--prop", "ro.hardware=ostrelle", "--prop", "cp:vendor.cp.only=7"});
    ASSERT_TRUE(d.up()) << d.upResult().err;
    EXPECT_EQ("ostrelle\n", d.shell("getprop ro.hardware").out);
    // ro.build.type is user when not given.
    EXPECT_EQ("user\n", d.shell("getprop ro.build.type").out);
    ASSERT_EQ(0, d.ctl("corvel", {"resume"}).status);
    EXPECT_EQ("7\n", d.shell("getprop vendor.cp.only", true).out);
    // A property unset in this processor prints an empty line.
    EXPECT_EQ("\n", d.shell("getprop vendor.cp.only").out);

    // Shared by the processes of a processor, and reachable from outside.
    ASSERT_EQ(0, d.shell("setprop persist.test.value 42").status);
    // A property set inside is read from the host, and one set from the host is seen inside.
    EXPECT_EQ("42\n", d.ctl("getprop", {"persist.test.value"}).out);
    ASSERT_EQ(0, d.ctl("setprop", {"persist.test.value", "43"}).status);
    EXPECT_EQ("43\n", d.shell("getprop persist.test.value").out);

    // ro. properties are set once; long names and values are refused, not truncated.
    EXPECT_NE(0, d.shell("setprop ro.hardware other").status);
    EXPECT_NE(0, d.ctl("setprop", {"ro.build.type", "eng"}).status);
    EXPECT_EQ("ostrelle\n", d.shell("getprop ro.hardware").out);
    // A 91-character value is accepted; 92 is refused, and the stored value stays the 91-character
    // one.
    std::string v91(91, 'v'), v92(92, 'v');
    EXPECT_EQ(0, d.shell("setprop test.len " + v91).status);
    EXPECT_NE(0, d.shell("setprop test.len " + v92).status);
    EXPECT_EQ(v91 + "\n", d.shell("getprop test.len").out);
    // Names of 256 characters and names with path parts are refused too.
    EXPECT_NE(0, d.shell("setprop " + std::string(256, 'n') + " x").status);
    EXPECT_NE(0, d.ctl("setprop", {"../../escape", "x"}).status);
    RunResult all = d.shell("getprop");
    // With no name, getprop lists every property as "[NAME]: [VALUE]".
    EXPECT_NE(std::string::npos, all.out.find("[ro.hardware]: [ostrelle]\n"));
}

TEST(VDeviceTest, InitStartsRestartsAndLogs) {
    // TEST_RC_DIR is joined with the file name as adjacent string literals, giving one path.
    Device d({"--rc", TEST_RC_DIR "/services.rc"});
    ASSERT_TRUE(d.up()) << d.upResult().err;
    RunResult status = d.ctl("ctl", {"status"});
    ASSERT_EQ(0, status.status) << status.err;
    EXPECT_NE(std::string::npos, status.out.find("sleeper running")) << status.out;
    EXPECT_NE(std::string::npos, status.out.find("lazy stopped")) << status.out;

    // A service that dies comes back; a oneshot service does not.
    ASSERT_EQ(0, d.shell("pkill -x sleep").status);
    // After the pkill, this waits up to about 10 s for init to start a new sleep.
    RunResult restarted = d.shell(
        "for i in $(seq 100); do pgrep -x sleep >/dev/null && exit 0; sleep 0.1; done; exit 1");
    EXPECT_EQ(0, restarted.status);
    EXPECT_NE(std::string::npos, d.ctl("ctl", {"status"}).out.find("sleeper running"));
    // hello is oneshot: stopped after its run, with no restarts.
    EXPECT_NE(std::string::npos, d.ctl("ctl", {"status"}).out.find("hello stopped restarts=0"));

    // Disabled services start on request.
    EXPECT_EQ(0, d.ctl("ctl", {"start", "lazy"}).status);
    EXPECT_NE(std::string::npos, d.ctl("ctl", {"status"}).out.find("lazy running"));
    EXPECT_EQ(0, d.ctl("ctl", {"stop", "lazy"}).status);
    // An unknown service name is refused.
    EXPECT_NE(0, d.ctl("ctl", {"start", "nosuch"}).status);

    std::string log = d.ctl("logcat").out;
    EXPECT_NE(std::string::npos, log.find("hello-from-init")) << log;
    EXPECT_NE(std::string::npos, log.find("starting service 'sleeper'")) << log;
    // Unsupported 'on' sections are reported in the log, not a reason for up to fail.
    EXPECT_NE(std::string::npos, log.find("'on' sections are not supported")) << log;
}

TEST(VDeviceTest, SeveralDevicesAtOnce) {
    Device a, b;
    ASSERT_TRUE(a.up() && b.up());
    ASSERT_EQ(0, a.shell("setprop persist.who a").status);
    ASSERT_EQ(0, b.shell("setprop persist.who b").status);
    // Each device keeps its own properties, though both set the same name.
    EXPECT_EQ("a\n", a.shell("getprop persist.who").out);
    EXPECT_EQ("b\n", b.shell("getprop persist.who").out);
    RunResult list = vdevice({"list"});
    EXPECT_NE(std::string::npos, list.out.find(a.name() + "\n"));
    EXPECT_NE(std::string::npos, list.out.find(b.name() + "\n"));
    // The same name twice is refused.
    RunResult again = vdevice({"up", a.name()});
    // A second up with an existing name exits 1 with "already exists".
    EXPECT_EQ(1, again.status);
    EXPECT_NE(std::string::npos, again.err.find("already exists")) << again.err;
}

TEST(VDeviceTest, BadInputGivesOneClearLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Usage errors exit 2 and failures 1; each message must appear in stderr.
    const std::vector<Case> cases = {
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"run", "-d", "nosuchdevice", "--", "true"}, 1, "no device named 'nosuchdevice'"},
        {{"down", "nosuchdevice"}, 1, "no device named 'nosuchdevice'"},
        {{"up", "bad/name"}, 2, "invalid device name"},
        {{"up", "x", "--prop", "novalue"}, 2, "--prop needs NAME=VALUE"},
        {{"up", "x", "--rc", "/nonexistent.rc"}, 2, "no init file"},
        {{"getprop", "-d"}, 2, "-d needs a device name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = vdevice(c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
        // Exactly one newline: the error is a single line.
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    }
}

TEST(VDeviceTest, FailingSandboxLeavesNoMount) {
    // Without bubblewrap on the PATH the sandbox cannot start.
    std::string name = "nobwrap" + std::to_string(getpid());
    // env sets PATH before vdevice starts, so bubblewrap cannot be found.
    RunResult r = runHost({"env", "PATH=/nonexistent", VDEVICE_BIN, "up", name});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("did not start")) << r.err;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    // No mount may have the device's name as a path component.
    EXPECT_EQ(std::string::npos, readFile("/proc/self/mounts").find("/" + name + "/"));
    // The device that did not start cannot be used.
    EXPECT_NE(0, vdevice({"run", "-d", name, "--", "true"}).status);
}

TEST(VDeviceTest, ExecRunsInAFreshDevice) {
    // exec brings up a device, runs the command in it and passes on its output and exit status.
    RunResult r = vdevice({"exec", "--prop", "ro.hardware=brisko", "--", "/bin/sh", "-c",
                           "getprop ro.hardware; exit 5"});
    EXPECT_EQ(5, r.status);
    EXPECT_EQ("brisko\n", r.out);
}

TEST(VDeviceTest, OwnerDeathTakesTheDeviceDown) {
    std::string dir;
    int daemonFd = -1;
    {
        // An owner that ends: the device must follow it.
        Background owner({"/bin/sleep", "30"});
        std::string name = "own" + std::to_string(getpid());
        // The owner is a short-lived sleeper, not the test process.
        RunResult up = vdevice({"up", name, "--owner", std::to_string(owner.pid())});
        ASSERT_EQ(0, up.status) << up.err;
        // The device directory under VDEVICE_HOME, or under /tmp/vdevice when it is unset.
        dir = std::string(getenv("VDEVICE_HOME") ? getenv("VDEVICE_HOME") : "/tmp/vdevice") +
              "/" + name;
        ASSERT_TRUE(exists(dir));
        pid_t daemon = std::stoi(readFile(dir + "/daemon.pid"));
        // A pidfd becomes readable when its process exits, so the poll below waits for the daemon
        // itself, not a fixed time.
        daemonFd = static_cast<int>(syscall(SYS_pidfd_open, daemon, 0));
        ASSERT_GE(daemonFd, 0);
    }  // the owner is killed here
    // The daemon removes everything before it ends.
    struct pollfd p = {daemonFd, POLLIN, 0};
    // Leaving the scope killed and reaped the owner; the daemon has 20 s to notice, clean up and
    // exit.
    ASSERT_EQ(1, poll(&p, 1, 20000));
    close(daemonFd);
    // By the time the daemon has ended, the directory must already be gone.
    EXPECT_FALSE(exists(dir));
}

TEST(VDeviceTest, CoprocessorPowerStates) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    // Reads the co-processor status afresh on each call.
    auto status = [&] { return d.ctl("corvel", {"status"}).out; };
    // Position 0: the status starts with these two lines, so the chip starts off and not frozen.
    EXPECT_EQ(0u, status().find("power off\nfrozen 0\n"));
    EXPECT_NE(0, d.shell("true", true).status);  // nothing runs while it is off
    // Activation before resume exits 1.
    RunResult refused = d.ctl("corvel", {"activate"});
    EXPECT_EQ(1, refused.status);
    EXPECT_NE(std::string::npos, refused.err.find("No such device")) << refused.err;

    ASSERT_EQ(0, d.ctl("corvel", {"resume"}).status);
    // Resume, then activate: the order the power states accept.
    ASSERT_EQ(0, d.ctl("corvel", {"activate"}).status);
    EXPECT_EQ(0u, status().find("power active"));
    ASSERT_EQ(0, d.shell("echo kept > /data/local/tmp/state", true).status);
    ASSERT_EQ(0, d.ctl("corvel", {"suspend"}).status);
    // Suspend turns the chip off; its /data is kept for the next resume.
    EXPECT_EQ(0u, status().find("power off"));
    ASSERT_EQ(0, d.ctl("corvel", {"resume"}).status);
    EXPECT_EQ("kept\n", d.shell("cat /data/local/tmp/state", true).out);  // /data persists

    // Reading the PMIC node power-cycles the chip; the state manager takes 0 and 1 only.
    RunResult pmic =
        d.shell("cat /sys/devices/platform/soc/a88000.i2c/i2c-0/0-0066/toggle_pon");
    EXPECT_EQ(0, pmic.status) << pmic.err;
    // One read counts one power cycle and leaves the chip booted.
    EXPECT_NE(std::string::npos, status().find("power_cycles 1"));
    EXPECT_EQ(0u, status().find("power booted"));
    const std::string freeze = "/sys/devices/virtual/misc/tolk_sm/freeze_state";
    EXPECT_EQ(0, d.shell("echo 1 > " + freeze).status);
    EXPECT_NE(std::string::npos, status().find("frozen 1"));
    // 2 is refused, and the value stays 1.
    EXPECT_NE(0, d.shell("echo 2 > " + freeze).status);
    EXPECT_EQ("1\n", d.shell("cat " + freeze).out);
}

TEST(VDeviceTest, DeviceWithoutCoprocessor) {
    // Up without a co-processor; the properties still apply.
    Device d({"--no-corvel", "--prop", "ro.hardware=quennet"});
    ASSERT_TRUE(d.up()) << d.upResult().err;
    for (const char* path : {"/dev/socket/corvel_control",
                             "/sys/devices/virtual/misc/tolk_sm/freeze_state",
                             "/sys/devices/soc/c1b7000.i2c/i2c-9/9-0008/toggle_pon"}) {
        SCOPED_TRACE(path);
        // The co-processor's socket, state file and PMIC node must all be absent.
        EXPECT_NE(0, d.shell(std::string("test -e ") + path).status);
    }
    // Every corvel command here exits 1 and names the missing co-processor.
    RunResult r = d.ctl("corvel", {"resume"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("no co-processor")) << r.err;
}

}  // namespace
}  // namespace testing
}  // namespace vp
