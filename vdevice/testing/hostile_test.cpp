// The virtual device tried as a misbehaving vendor program would, from inside: what it does
// must stay inside, and the host's own commands must not follow what it plants.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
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

// A flood of connections and of writes to the sensor hub: the hub keeps a bounded number of
// each, answers its controls throughout, and serves the device's tools afterwards.
TEST(HostileDeviceTest, SensorHubFloods) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    // 3000 register writes whose answers are never read, with 200 connections held open.
    const std::string flood = R"(python3 -c '
import socket, struct, time
w = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
w.connect("/dev/socket/tesra")
held = []
for i in range(200):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect("/dev/socket/tesra")
    held.append(s)
body = struct.pack("<HHII", 7, 0, 4, 1) + bytes(4)
for i in range(3000):
    try:
        w.send(struct.pack("<IiHBB", 15, 3, len(body), 1, 0) + body)
    except OSError:
        break
print("flooded", flush=True)
time.sleep(30)
')";
    Background flooder({VDEVICE_BIN, "run", "-d", d.name(), "--", "sh", "-c", flood});
    ASSERT_EQ("flooded", flooder.readLine(60000));
    RunResult status = d.ctl("hub", {"status"});
    ASSERT_EQ(0, status.status) << status.err;
    int clients = -1;
    unsigned long long turnedAway = 0;
    ASSERT_EQ(1, sscanf(status.out.c_str() + status.out.find("clients "), "clients %d", &clients));
    ASSERT_EQ(1, sscanf(status.out.c_str() + status.out.find("turned away "), "turned away %llu",
                        &turnedAway));
    EXPECT_LE(clients, 64);
    EXPECT_GE(turnedAway, 130u);
    EXPECT_LT(status.out.size(), 60000u);
    EXPECT_NE(std::string::npos, status.out.find("forgotten ")) << status.out.substr(0, 200);
    kill(flooder.pid(), SIGKILL);
    flooder.wait();
    // The connections went with the flooder; the tools are served again.
    RunResult r;
    for (int i = 0; i < 100; ++i) {
        r = d.shell("imutool 1 a");
        if (r.status == 0) break;
        runHost({"sleep", "0.1"});
    }
    EXPECT_EQ(0, r.status) << r.out;
}

// A control client that sends requests and never reads the answers: the co-processor
// simulator drops it instead of blocking, and the device's controls keep answering.
TEST(HostileDeviceTest, ControlClientThatDoesNotRead) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    const std::string flood = R"(python3 -c '
import socket, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.connect("/dev/socket/corvel_control")
s.settimeout(5)
sent = 0
try:
    for i in range(20000):
        s.send(b"open-client\x000\x00")
        sent += 1
except OSError:
    pass
print("sent", sent, flush=True)
time.sleep(30)
')";
    Background flooder({VDEVICE_BIN, "run", "-d", d.name(), "--", "sh", "-c", flood});
    const std::string line = flooder.readLine(60000);
    ASSERT_EQ(0u, line.rfind("sent ", 0)) << line;
    const std::vector<std::vector<std::string>> controls = {
            {"corvel", "status", "-d", d.name()},
            {"corvel", "resume", "-d", d.name()},
            {"sysfs", "get", "-d", d.name(), "/sys/devices/virtual/misc/tolk_sm/freeze_state"},
    };
    for (const auto& args : controls) {
        std::vector<std::string> argv = {"timeout", "20", VDEVICE_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = runHost(argv);
        EXPECT_EQ(0, r.status) << args[0] << " " << args[1] << ": " << r.err;
    }
    kill(flooder.pid(), SIGKILL);
    flooder.wait();
    EXPECT_EQ(0, runHost({"timeout", "60", VDEVICE_BIN, "down", d.name()}).status);
}

// Connections to init's shell socket that never send a request: init keeps serving others,
// reaping and restarting, without waiting on them.
TEST(HostileDeviceTest, IdleConnectionsToInit) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    const std::string idle = R"(python3 -c '
import socket, time
held = []
for i in range(40):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect("/dev/socket/vdevice-shell")
    held.append(s)
print("idle", flush=True)
time.sleep(60)
')";
    Background holder({VDEVICE_BIN, "run", "-d", d.name(), "--", "sh", "-c", idle});
    ASSERT_EQ("idle", holder.readLine(60000));
    for (int i = 0; i < 3; ++i) {
        RunResult r = runHost({"timeout", "4", VDEVICE_BIN, "run", "-d", d.name(), "--", "true"});
        EXPECT_EQ(0, r.status) << r.err;
        RunResult s = runHost({"timeout", "4", VDEVICE_BIN, "ctl", "-d", d.name(), "status"});
        EXPECT_EQ(0, s.status) << s.err;
    }
    kill(holder.pid(), SIGKILL);
    holder.wait();
}

// A tree deeper than any path can name, left in /data: taking the device down removes it.
TEST(HostileDeviceTest, DeepTreesGoWithTheDevice) {
    std::string dir;
    {
        Device d;
        ASSERT_TRUE(d.up()) << d.upResult().err;
        dir = d.dir();
        RunResult r = d.shell(R"(python3 -c '
import os
os.chdir("/data")
for i in range(1100):
    os.mkdir("dddd")
    os.chdir("dddd")
open("leaf", "w").write("x")
os.symlink("/", "root")
')");
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(0, d.down());
    }
    EXPECT_NE(0, access(dir.c_str(), F_OK)) << dir;
}

// Many concurrent reads of the PMIC node: each power-cycles the co-processor, none wedges the
// fake kernel, and the device's controls keep answering.
TEST(HostileDeviceTest, ConcurrentPmicReads) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    RunResult r =
            d.shell("for i in $(seq 16); do cat "
                    "/sys/devices/platform/soc/a88000.i2c/i2c-0/0-0066/toggle_pon "
                    ">/dev/null & done; wait");
    EXPECT_EQ(0, r.status) << r.err;
    RunResult status = runHost({"timeout", "60", VDEVICE_BIN, "corvel", "status", "-d", d.name()});
    EXPECT_EQ(0, status.status);
    EXPECT_NE(std::string::npos, status.out.find("power_cycles 16")) << status.out;
    EXPECT_EQ(0, d.shell("cat /sys/kernel/vdevice/processor").status);
}

// A host process that keeps a fake-kernel file open, and device processes blocked reading an
// empty device node, do not hold the teardown back.
TEST(HostileDeviceTest, OpenKernelFileDoesNotHoldTeardown) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    // Eight readers, each waiting in the kernel for an answer before the device goes down.
    ASSERT_EQ(0, d.shell("for i in 1 2 3 4 5 6 7 8; do cat /dev/vdevice_echo >/dev/null 2>&1 & "
                         "done; until [ $(grep -l request_wait_answer /proc/[0-9]*/wchan "
                         "2>/dev/null | wc -l) -ge 8 ]; do sleep 0.05; done")
                         .status);
    const std::string attr = d.dir() + "/kernel/ap/sys/kernel/vdevice/processor";
    int fd = open(attr.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << attr;
    RunResult down = runHost({"timeout", "15", VDEVICE_BIN, "down", d.name()});
    EXPECT_EQ(0, down.status) << down.err;
    char c;
    EXPECT_EQ(-1, pread(fd, &c, 1, 0));  // the connection is gone
    close(fd);
}

// The secure world cannot be reached from the application processor but through its socket,
// and what comes through that socket cannot bring it down or lead it out of its firmware.
TEST(HostileDeviceTest, SecureWorldHoldsAgainstTheApplicationProcessor) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    EXPECT_EQ("", d.shell("grep -l 'secure_worl[d]' /proc/[0-9]*/cmdline 2>/dev/null").out);
    EXPECT_NE(0, d.shell("touch /dev/kelvcom/planted 2>/dev/null").status);
    RunResult r = d.shell(R"(python3 -c '
import socket, struct
def ask(packet):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect("/dev/kelvcom/secure")
    s.send(packet)
    answer = s.recv(1 << 21)
    s.close()
    return struct.unpack("<i", answer[:4])[0]
def start(directory, name):
    body = struct.pack("<II", 128, len(directory)) + directory + struct.pack("<I", len(name)) + name
    return ask(struct.pack("<II", 1, len(body)) + body)
print(ask(b"garbage"), ask(struct.pack("<II", 2, 4) + b"xxxx"), ask(struct.pack("<II", 1, 999)))
print(start(b"/vendor/firmware", b"../../../etc/passwd"), start(b"/etc", b"passwd"),
      start(b"/vendor/firmware", b"vektzappfingerprint"))
')");
    EXPECT_EQ("-22 -107 -22\n-2 -2 0\n", r.out) << r.err;
    EXPECT_EQ("secure_world running\n", d.ctl("tee", {"status"}).out);
}

// A device has a size for its /tmp and /data and a number of processes it may run at once.
TEST(HostileDeviceTest, LimitsOfADevice) {
    Device d({"--max-procs", "40", "--tmp-size", "8", "--data-size", "16"});
    ASSERT_TRUE(d.up()) << d.upResult().err;
    for (bool cp : {false, true}) {
        SCOPED_TRACE(cp ? "co-processor" : "application processor");
        if (cp) {
            ASSERT_EQ(0, d.ctl("corvel", {"resume"}).status);
        }
        const struct {
            const char* dir;
            int sizeMb;
        } trees[] = {{"/tmp", 8}, {"/data/local/tmp", 16}};
        for (const auto& t : trees) {
            SCOPED_TRACE(t.dir);
            const std::string big = std::string(t.dir) + "/big";
            EXPECT_NE(0, d.shell("dd if=/dev/zero of=" + big + " bs=1M count=" +
                                         std::to_string(2 * t.sizeMb) + " 2>/dev/null",
                                 cp)
                                 .status);
            RunResult size = d.shell("stat -c %s " + big, cp);
            EXPECT_LE(atoll(size.out.c_str()), static_cast<long long>(t.sizeMb) << 20);
            EXPECT_EQ(0, d.shell("rm " + big + " && dd if=/dev/zero of=" + t.dir +
                                         "/small bs=1M count=2 2>/dev/null",
                                 cp)
                                 .status);
        }
    }
    // The host sees the same /data: what the device wrote, and only that much.
    struct stat st;
    ASSERT_EQ(0, stat(d.hostPath("/data/local/tmp/small").c_str(), &st));
    EXPECT_EQ(2 << 20, st.st_size);
    EXPECT_NE(0, stat(d.hostPath("/data/local/tmp/big").c_str(), &st));
    RunResult forks = d.shell(R"(python3 -c '
import os, signal
children = []
for i in range(100):
    try:
        pid = os.fork()
    except OSError:
        break
    if pid == 0:
        signal.pause()
        os._exit(0)
    children.append(pid)
print(len(children), flush=True)
for c in children:
    os.kill(c, signal.SIGKILL)
    os.waitpid(c, 0)
')");
    ASSERT_EQ(0, forks.status) << forks.err;
    const int started = atoi(forks.out.c_str());
    EXPECT_GT(started, 5);
    EXPECT_LT(started, 40);
    // The limit counts at once, not in all: the device works on afterwards.
    EXPECT_EQ(0, d.shell("true").status);
}

}  // namespace
}  // namespace testing
}  // namespace vp
