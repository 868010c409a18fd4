// halvo_client_test in a device, driven as a user drives it: through properties, the
// co-processor's controls and what the program prints and leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "device_fixture.h"

namespace {

using vp::testing::Background;
using vp::testing::Device;
using vp::testing::RunResult;

const char kProgram[] = "/data/nativetest64/halvo_client_test/halvo_client_test";
const char kDumpDir[] = "/data/nativetest/halvo_client_tests/dump/";

// The program with some of its tests, stderr with stdout.
std::string command(const std::string& filter) {
    return std::string("exec ") + kProgram + " --gtest_filter=HalvoClientTest." + filter + " 2>&1";
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string head(const std::string& path, size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string s(n, '\0');
    in.read(&s[0], static_cast<std::streamsize>(n));
    s.resize(static_cast<size_t>(in.gcount()));
    return s;
}

// Reads the program's lines into *out until one holds `text`; false when it ends first.
bool readUntil(Background& p, const std::string& text, std::string* out) {
    for (std::string line = p.readLine(120000); !line.empty(); line = p.readLine(120000)) {
        *out += line + "\n";
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(HalvoClientDeviceTest, NumRequestsAndNoDumpByDefault) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_EQ(0, d.ctl("setprop", {"persist.halvo_client_test.num_requests", "3"}).status);
    RunResult r = d.shell(command("CaptureMultiYuv"));
    EXPECT_EQ(0, r.status) << r.out;
    for (const char* line : {"Submit request 0/3", "Request 0 done!", "Submit request 1/3",
                             "Submit request 2/3", "Request 2 done!", "diffRatio"}) {
        EXPECT_NE(std::string::npos, r.out.find(line)) << line;
    }
    EXPECT_EQ(std::string::npos, r.out.find("3/3"));
    EXPECT_FALSE(exists(d.hostPath(kDumpDir)));

    // The test ended the camera server, init starts it again, and its switch is back.
    // The camera server's line of init's status.
    auto cameraserver = [&] {
        const std::string out = d.ctl("ctl", {"status", "cameraserver"}).out;
        const size_t at = out.find("cameraserver ");
        return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
    };
    std::string status;
    for (int i = 0; i < 200; ++i) {
        status = cameraserver();
        if (status.find("running") != std::string::npos) break;
        vp::testing::runHost({"sleep", "0.05"});  // init restarts after a fixed delay
    }
    EXPECT_NE(std::string::npos, status.find("running")) << status;
    EXPECT_EQ(std::string::npos, status.find("restarts=0")) << status;
    EXPECT_EQ("0\n", d.ctl("getprop", {"camera.halvo.donotpoweroncorvel"}).out);
}

TEST(HalvoClientDeviceTest, DumpsEveryOutputAndPullsTheGraph) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_EQ(0, d.ctl("setprop", {"persist.halvo_client_test.dump_output", "true"}).status);
    ASSERT_EQ(0, d.ctl("setprop", {"persist.halvo_client_test.dump_pcg", "true"}).status);
    RunResult r = d.shell(command("CaptureRequest"));
    ASSERT_EQ(0, r.status) << r.out;
    const std::string dir = d.hostPath(kDumpDir);
    struct stat st;
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    for (int request = 0; request < 3; ++request) {
        for (int stream = 1; stream <= 2; ++stream) {
            const std::string file = dir + "s_" + std::to_string(request) + "_" +
                                     std::to_string(stream) + "_4048x3036.ppm";
            EXPECT_EQ("P6\n4048 3036\n255\n", head(file, 17)) << file;
        }
    }
    EXPECT_NE(std::string::npos,
              head(dir + "compiled_graph/halvo_graph.pcg", 4096).find("demosaic"));
}

TEST(HalvoClientDeviceTest, SkipConfigureServerLeavesTheCameraServerAlone) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_EQ(0, d.ctl("setprop", {"persist.halvo_client_test.skip_configure_server", "1"}).status);
    RunResult r = d.shell(command("Connect"));
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, d.ctl("ctl", {"status", "cameraserver"}).out.find("restarts=0"));
    EXPECT_EQ("1\n", d.ctl("getprop", {"camera.halvo.donotpoweroncorvel"}).out);
}

TEST(HalvoClientDeviceTest, CompareThreshold) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    // The output is close to the golden image, not identical: a tight limit fails.
    ASSERT_EQ(0, d.ctl("setprop", {"persist.halvo_client_test.compare_threshold", "0.001"}).status);
    RunResult r = d.shell(command("CaptureSingleYuv"));
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("Expected: (diffRatio) <= (diffThreshold)")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("diffRatio 0.")) << r.out;
}

// A fatal error during a capture fails the test with its message at once, instead of
// leaving the waiter to its five-minute limit.
TEST(HalvoClientDeviceTest, FatalErrorsDuringACapture) {
    struct Case {
        const char* name;
        std::vector<std::string> action;  // vdevice arguments, after the device is named
        const char* message;
    };
    const std::vector<Case> cases = {
            {"pipeline process killed",
             {"run", "--cp", "--", "pkill", "-x", "halvod"},
             "Halvo client has a fatal error."},
            {"co-processor shut down",
             {"corvel", "suspend"},
             "Corvel has encountered a fatal error: Corvel was shut down while in use."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pipeline holds requests, so the capture is surely in flight when the fault comes.
        Device d({"--prop", "cp:vendor.halvod.hold_requests=1"});
        ASSERT_TRUE(d.up()) << d.upResult().err;
        Background test(
                {VDEVICE_BIN, "run", "-d", d.name(), "--", "sh", "-c", command("CaptureMultiYuv")});
        std::string line, out;
        ASSERT_TRUE(readUntil(test, "Submit request 0/1", &out)) << out;
        std::vector<std::string> args = {c.action[0], "-d", d.name()};
        args.insert(args.end(), c.action.begin() + 1, c.action.end());
        ASSERT_EQ(0, vp::testing::vdevice(args).status);
        while (!(line = test.readLine(120000)).empty()) out += line + "\n";
        EXPECT_NE(0, test.wait());
        EXPECT_NE(std::string::npos, out.find(c.message)) << out;
        EXPECT_EQ(std::string::npos, out.find("Request 0 done!")) << out;
    }
}

// A client killed while its request renders, and a new client at once: the new client's
// reset must not free what the render still reads, and the new client is served.
TEST(HalvoClientDeviceTest, NewClientWhileTheLastOneRenders) {
    Device d({"--prop", "cp:vendor.halvod.hold_requests=1"});
    ASSERT_TRUE(d.up()) << d.upResult().err;
    {
        Background first(
                {VDEVICE_BIN, "run", "-d", d.name(), "--", "sh", "-c", command("CaptureMultiYuv")});
        std::string out;
        ASSERT_TRUE(readUntil(first, "Submit request 0/1", &out)) << out;
        ASSERT_EQ(
                0,
                d.ctl("run", {"--", "pkill", "-9", "-f", "nativetest64/halvo_client_test"}).status);
        EXPECT_NE(0, first.wait());
    }
    // The held request renders now; the next client connects while it does.
    ASSERT_EQ(0, d.ctl("setprop", {"--cp", "vendor.halvod.hold_requests", "0"}).status);
    for (int i = 0; i < 600; ++i) {
        if (d.ctl("logcat", {"--cp"}).out.find("merged") != std::string::npos) break;
        vp::testing::runHost({"sleep", "0.05"});
    }
    RunResult r = d.shell(command("CaptureSingleYuv"));
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("diffRatio")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("fatal error")) << r.out;
    const std::string log = d.ctl("logcat", {"--cp"}).out;
    EXPECT_EQ(std::string::npos, log.find("AddressSanitizer")) << log;
}

}  // namespace
