// The fingerprint service end to end in a device: the client tool drives it, the finger and
// the secure world are moved from outside, init and signals reach it as on a phone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <sstream>

#include "device_fixture.h"

namespace vp {
namespace testing {
namespace {

// The client tool inside the device. tool() runs it through vdevice, and the arguments after "--"
// go to the tool.
constexpr const char* kTool = "/vendor/bin/vek_fp_cmd";

// The tool's output lines without their " @TIME".
std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> result;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        // rfind cuts only at the last " @". A line without " @" is kept whole.
        const size_t at = l.rfind(" @");
        if (at != std::string::npos) l.resize(at);
        result.push_back(l);
    }
    return result;
}

RunResult tool(Device& d, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"run", "-d", d.name(), "--", kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    return vdevice(argv);
}

// With -d, logcat prints the device log so far and exits.
std::string logOf(Device& d) { return vdevice({"logcat", "-d", d.name()}).out; }

// Polls up to 2000 times at 10 ms intervals, about 20 s in all. It returns false if pred never
// held.
bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 2000; ++i) {
        if (pred()) return true;
        usleep(10000);
    }
    return false;
}

std::string servicePid(Device& d) {
    RunResult r = d.shell("/system/bin/lshal");
    std::smatch m;
    // The first capture is the server's pid from lshal's hwbinder row. An empty string means the
    // service is not registered yet.
    static const std::regex row("hwbinder +(\\d+) +android.hardware.biometrics.fingerprint@2.1::"
                                "IBiometricsFingerprint/default");
    return std::regex_search(r.out, m, row) ? m[1].str() : "";
}

class FingerprintServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(d.up()) << d.upResult().err;
        ASSERT_EQ(0, d.shell("mkdir -p /data/vendor/fp").status);
        // Waiting for registration keeps the first tool call from racing the service's start-up.
        ASSERT_TRUE(eventually([&] { return !servicePid(d).empty(); }));
    }
    Device d;
};

TEST_F(FingerprintServiceTest, EnrolAuthenticateRejectRemoveEnumerate) {
    ASSERT_EQ(0, d.ctl("finger", {"touch", "5"}).status);
    // -g and -p set the active group and its path. The later calls leave them out and rely on the
    // service keeping that group between tool runs.
    RunResult r = tool(d, {"-g", "1", "-p", "/data/vendor/fp", "enroll", "1"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(0u, out[0].rfind("deviceId ", 0));
    // Skips the 9 characters of "deviceId ".
    const std::string id = out[0].substr(9);
    // Every callback carries the id setNotify returned.
    for (const auto& l : out) {
        if (l.rfind("on", 0) == 0) {
            EXPECT_NE(std::string::npos, l.find("deviceId=" + id)) << l;
        }
    }
    std::smatch m;
    // The last enroll result, with remaining=0, carries the new fid that the later steps use.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("fid=(\\d+), gid=1, remaining=0\\)")));
    const std::string fid = m[1];
    EXPECT_NE(std::string::npos, r.out.find("postEnroll -> 0"));

    // The challenge 99 comes back in the token's "verified" line, together with user 1.
    r = tool(d, {"authenticate", "1", "99"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos,
              r.out.find("onAuthenticated(deviceId=" + id + ", fid=" + fid +
                         ", gid=1, token=69 bytes) verified challenge=99 user=1"))
            << r.out;

    ASSERT_EQ(0, d.ctl("finger", {"touch", "8"}).status);
    r = tool(d, {"authenticate", "1"});
    // For a rejection the tool exits with 2, and the callback has fid 0 and an empty token.
    EXPECT_EQ(2, r.status) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("onAuthenticated(deviceId=" + id + ", fid=0, gid=1, token=0 bytes)"));

    r = tool(d, {"enumerate"});
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("onEnumerate(deviceId=" + id + ", fid=" + fid +
                                            ", gid=1, remaining=0)"));
    r = tool(d, {"remove", "1", fid});
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("onRemoved(deviceId=" + id + ", fid=" + fid));
    r = tool(d, {"enumerate"});
    EXPECT_NE(std::string::npos, r.out.find("fid=0, gid=1, remaining=0"));
    EXPECT_EQ(0, tool(d, {"cancel"}).status);  // ERROR_CANCELED
    EXPECT_EQ(2, tool(d, {"remove"}).status);  // usage

    // The bridge's debug lines are in the device log.
    const std::string log = logOf(d);
    // rem=5 is the first progress report of the enrolment, so the bridge logs each callback.
    EXPECT_NE(std::string::npos, log.find("onEnrollResult(fid=0, gid=1, rem=5)"));
    // "%d" as the bridge writes it: a fid past 2^31 shows negative.
    EXPECT_TRUE(std::regex_search(log, std::regex("onAuthenticated\\(fid=-?\\d+, gid=1\\)")));
}

TEST_F(FingerprintServiceTest, HardwareFailuresAreReportedToStats) {
    ASSERT_EQ(0, d.ctl("finger", {"touch", "5"}).status);
    ASSERT_EQ(0, tool(d, {"-g", "1", "-p", "/data/vendor/fp", "enroll", "1"}).status);
    // A broken sensor (HAL code 1003): one report with error code 4, and (1, 0) to the client.
    ASSERT_EQ(0, d.ctl("finger", {"fail", "-214", "1", "11:3"}).status);
    RunResult r = tool(d, {"authenticate", "1"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("error=1, vendorCode=0)")) << r.out;
    // The stats report arrives separately from the client's callback, so the log is polled.
    ASSERT_TRUE(eventually([&] {
        return logOf(d).find("reportHardwareFailed(hardwareType=4, hardwareLocation=0, "
                             "errorCode=4)") != std::string::npos;
    }));
    // Without the stats service: a line, and the client still gets (1, 0).
    ASSERT_EQ(0, d.ctl("ctl", {"stop", "vp_stats"}).status);
    // The next failure can only be relied on to find no stats service once IStats has left lshal.
    ASSERT_TRUE(eventually(
            [&] { return d.shell("/system/bin/lshal").out.find("IStats") == std::string::npos; }));
    ASSERT_EQ(0, d.ctl("finger", {"fail", "-215", "1", "11:3"}).status);
    r = tool(d, {"authenticate", "1"});
    EXPECT_NE(std::string::npos, r.out.find("error=1, vendorCode=0)")) << r.out;
    EXPECT_NE(std::string::npos, logOf(d).find("Unable to get stats service"));

    // Path checks: the empty path's line.
    r = tool(d, {"setActiveGroup", "1", ""});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("setActiveGroup -> -22"));
    EXPECT_NE(std::string::npos, logOf(d).find("Bad path length: 0"));
}

TEST_F(FingerprintServiceTest, AClientThatDiesLeavesTheServiceServing) {
    ASSERT_EQ(0, tool(d, {"-g", "1", "-p", "/data/vendor/fp", "enumerate"}).status);
    Background waiting({VDEVICE_BIN, "run", "-d", d.name(), "--", kTool, "-t", "60",
                        "authenticate", "1"});
    // Both lines are read before the kill, so that the authentication is surely running in the
    // service.
    ASSERT_EQ(0u, waiting.readLine().rfind("deviceId ", 0));
    ASSERT_EQ("authenticate -> 0", waiting.readLine());
    // SIGKILL gives the tool no chance to clean up, so the service must notice for itself that the
    // client died.
    ASSERT_EQ(0, d.shell("pkill -9 -x vek_fp_cmd").status);
    waiting.wait();
    // Its callback is gone; the next client is served.
    RunResult r = tool(d, {"enumerate"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    ASSERT_EQ(0, d.ctl("finger", {"touch", "5"}).status);
    // Starting an enrolment shows that the dead client's authentication did not leave the service
    // busy.
    EXPECT_EQ(0, tool(d, {"enroll", "1"}).status);
}

TEST_F(FingerprintServiceTest, SighupWritesTheDumpWhileARequestRuns) {
    ASSERT_EQ(0, tool(d, {"-g", "1", "-p", "/data/vendor/fp", "enumerate"}).status);
    Background waiting({VDEVICE_BIN, "run", "-d", d.name(), "--", kTool, "-t", "60",
                        "authenticate", "1"});
    waiting.readLine();
    ASSERT_EQ("authenticate -> 0", waiting.readLine());
    // -f matches the full command line, so only the service gets SIGHUP.
    ASSERT_EQ(0, d.shell("pkill -HUP -f '^/vendor/bin/hw/vek_fingerprint_service'").status);
    ASSERT_TRUE(eventually(
            [&] { return logOf(d).find("Dumping state completed") != std::string::npos; }));
    const std::string log = logOf(d);
    // The parts are searched for from this dump's start, so they belong to this dump.
    const size_t start = log.find("Dumping state");
    for (const char* part : {"vekbuildinfo : ", "dead_pixels: ", "Dumping state completed"}) {
        EXPECT_NE(std::string::npos, log.find(part, start)) << part;
    }
    // The dump stopped the authentication; the service still serves.
    ASSERT_EQ(0, d.shell("pkill -x vek_fp_cmd").status);
    waiting.wait();
    EXPECT_EQ(0, tool(d, {"enumerate"}).status);
}

TEST_F(FingerprintServiceTest, InitRestartsAKilledServiceWhichServesAgain) {
    ASSERT_EQ(0, d.ctl("finger", {"touch", "5"}).status);
    ASSERT_EQ(0, tool(d, {"-g", "1", "-p", "/data/vendor/fp", "enroll", "1"}).status);
    // The old pid is kept so that the wait below accepts only a new process started by init.
    const std::string first = servicePid(d);
    ASSERT_EQ(0, d.shell("pkill -9 -f '^/vendor/bin/hw/vek_fingerprint_service'").status);
    ASSERT_TRUE(eventually([&] {
        const std::string pid = servicePid(d);
        return !pid.empty() && pid != first;
    }));
    // It loads the stored database: the finger is still known, and matches.
    RunResult r = tool(d, {"-g", "1", "-p", "/data/vendor/fp", "enumerate"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // No "fid=0," line means the enumeration listed at least one stored finger.
    EXPECT_EQ(std::string::npos, r.out.find("fid=0,")) << r.out;
    EXPECT_EQ(0, tool(d, {"authenticate", "1"}).status);
}

}  // namespace
}  // namespace testing
}  // namespace vp
