// imutool and hubprobe against the device's simulated sensor hub, run as a user runs them.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device_fixture.h"

namespace {

using vp::testing::Background;
using vp::testing::Device;
using vp::testing::RunResult;

// Path of the calibration data file on the device; the tests reach it through d.hostPath. After a
// point it holds 192 bytes, six 32-byte records, one per point, and byte 28 of a record is 1 once
// that point has been taken.
const char kCalFile[] = "/data/app-ephemeral/cal_imu_data";
// Standard gravity in m/s^2; every face, once corrected, must come back to this magnitude within
// 0.01.
constexpr double kG = 9.80665;

bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// Returns the whole file as bytes; a missing file yields an empty string, so the size checks that
// follow fail plainly instead of crashing.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the device's "hub" control command, which sets and reports the simulated hub's pose,
// injected errors, noise, rates and received writes.
RunResult hub(Device& d, std::vector<std::string> args) { return d.ctl("hub", args); }

// Reads the process's lines into *out until one holds `text`; false when the output ends or
// stalls first (readLine gives "" for a blank line as well as at the end, so only a run of
// them ends the reading).
bool readUntil(Background& p, const std::string& text, std::string* out) {
    // The loop ends after five blank lines in a row, each one waiting up to the 20000 timeout, so
    // a stalled process costs at most five timeouts.
    for (int empty = 0; empty < 5;) {
        std::string line = p.readLine(20000);
        *out += line + "\n";
        if (has(line, text)) return true;
        // Any non-empty line resets the count, so blank lines inside normal output do not end the
        // reading.
        empty = line.empty() ? empty + 1 : 0;
    }
    return false;
}

// The six faces: gravity along +Z, -Z, +X, -X, +Y, -Y.
const double kFaces[6][3] = {{0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}};

// std::to_string gives values such as "-1.000000". The ASSERT_EQ in this void helper only returns
// from the helper, so the calling test goes on after a failed pose.
void setPose(Device& d, int face) {
    ASSERT_EQ(0, hub(d, {"pose", std::to_string(kFaces[face][0]), std::to_string(kFaces[face][1]),
                         std::to_string(kFaces[face][2])})
                         .status);
}

// Injects a known scale and bias on each accelerometer axis plus a gyroscope bias and noise, then
// takes all six points. It checks the file after each point, the file's removal after the fit, and
// the values the hub received.
TEST(ImuCalibrationTest, SixPointsCorrectTheSimulatedErrors) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    // The fit should undo these: written scale near 1/scale and written bias near -bias/scale, for
    // example X scale 1/1.02 = 0.9804 and X bias -0.1/1.02 = -0.098.
    const double scale[3] = {1.02, 0.97, 1.01}, bias[3] = {0.1, -0.2, 0.05};
    const double gyro[3] = {0.01, -0.02, 0.03};
    ASSERT_EQ(0, hub(d, {"accel-error", "1.02", "0.97", "1.01", "0.1", "-0.2", "0.05"}).status);
    ASSERT_EQ(0, hub(d, {"gyro-bias", "0.01", "-0.02", "0.03"}).status);
    ASSERT_EQ(0, hub(d, {"noise", "0.005", "0.0005"}).status);
    for (int point = 1; point <= 6; ++point) {
        SCOPED_TRACE(point);
        setPose(d, point - 1);
        // Limits well above the noise: the spread is taken around the truncated average,
        // which adds up to sqrt(2 * |average|) on an axis that carries gravity.
        RunResult r = d.shell("imutool 1 i c " + std::to_string(point) + " 3000 200");
        ASSERT_EQ(0, r.status) << r.out;
        EXPECT_TRUE(has(r.out, "Multi-point calibration point: " + std::to_string(point) + "."));
        // Points 1 to 5 only record their data; point 6 runs the fit and removes the file, so the
        // file checks apply to points 1 to 5 only.
        if (point < 6) {
            struct stat st;
            ASSERT_EQ(0, stat(d.hostPath(kCalFile).c_str(), &st));
            EXPECT_EQ(0600u, st.st_mode & 0777);
            const std::string table = readFile(d.hostPath(kCalFile));
            ASSERT_EQ(192u, table.size());
            // Point 3, for example, sets byte 32 * 2 + 28 = 92.
            EXPECT_EQ(1, table[32 * (point - 1) + 28]);
        }
    }
    struct stat st;
    EXPECT_NE(0, stat(d.hostPath(kCalFile).c_str(), &st));  // removed after the fit

    // What the hub received: the accelerometer and gyroscope calibrations, then 13 writes.
    std::istringstream status(hub(d, {"status"}).out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(status, line);) {
        // rfind(prefix, 0) == 0 is a prefix test, so only lines that start with these words are
        // kept, in the order the hub logged them.
        if (line.rfind("calibration", 0) == 0 || line.rfind("register", 0) == 0) {
            lines.push_back(line);
        }
    }
    // 15 lines are 2 calibration messages and 13 register writes: 9 carry the calibration values
    // and 4 follow them.
    ASSERT_EQ(15u, lines.size());
    int32_t accBias[3], accScale[3], gyroBias[3];
    ASSERT_EQ(6, sscanf(lines[0].c_str(), "calibration 0 bias %d %d %d scale %d %d %d", &accBias[0],
                        &accBias[1], &accBias[2], &accScale[0], &accScale[1], &accScale[2]));
    ASSERT_EQ(3, sscanf(lines[1].c_str(), "calibration 10 bias %d %d %d", &gyroBias[0],
                        &gyroBias[1], &gyroBias[2]));
    // The expected register writes, in order: accelerometer bias to 0..2, scale to 3..5, gyroscope
    // bias to 300..302. Each is 4 bytes and holds the same Q16 value as the calibration message.
    const std::vector<std::pair<int, int32_t>> writes = {
            {0, accBias[0]},    {1, accBias[1]},    {2, accBias[2]},
            {3, accScale[0]},   {4, accScale[1]},   {5, accScale[2]},
            {300, gyroBias[0]}, {301, gyroBias[1]}, {302, gyroBias[2]}};
    for (size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ("register " + std::to_string(writes[i].first) + " 4 " +
                          std::to_string(writes[i].second),
                  lines[2 + i]);
    }
    // 25 * 65536 = 1638400, the Q16 form of 25; each 4-byte write is followed by a 1-byte write of
    // 1.
    EXPECT_EQ("register 1613 4 1638400", lines[11]);  // 25 degrees
    EXPECT_EQ("register 1609 1 1", lines[12]);
    EXPECT_EQ("register 1637 4 1638400", lines[13]);
    EXPECT_EQ("register 1633 1 1", lines[14]);

    for (int axis = 0; axis < 3; ++axis) {
        // Q16 to real: divide by 65536, so a scale near 0.9804 arrives as about 64251.
        const double s = accScale[axis] / 65536.0, b = accBias[axis] / 65536.0;
        EXPECT_NEAR(1 / scale[axis], s, 0.005 / scale[axis]) << axis;
        EXPECT_NEAR(-bias[axis] / scale[axis], b, 0.02) << axis;
        EXPECT_NEAR(-gyro[axis], gyroBias[axis] / 65536.0, 0.001) << axis;
    }
    // Raw readings of every face, corrected with what was written, weigh one g.
    for (const auto& face : kFaces) {
        double sum = 0;
        for (int axis = 0; axis < 3; ++axis) {
            // Along Z the force keeps the face's sign; along X and Y it takes the opposite sign.
            const double force = (axis == 2 ? kG : -kG) * face[axis];  // the part's frame
            const double raw = scale[axis] * force + bias[axis];
            // With the ideal values the correction returns the force exactly. For face +X: raw =
            // 1.02 * -9.80665 + 0.1 = -9.90278, and -0.09804 + 0.98039 * -9.90278 = -9.80665.
            const double corrected = accBias[axis] / 65536.0 + accScale[axis] / 65536.0 * raw;
            sum += corrected * corrected;
        }
        EXPECT_NEAR(kG, sqrt(sum), 0.01);
    }

    // A second calibration of the calibrated phone finds the same errors: it is fitted to
    // what the sensor measures, not to the corrected reports.
    for (int point = 1; point <= 6; ++point) {
        SCOPED_TRACE(point);
        setPose(d, point - 1);
        RunResult r = d.shell("imutool 1 i c " + std::to_string(point) + " 3000 200");
        ASSERT_EQ(0, r.status) << r.out;
    }
    std::istringstream again(hub(d, {"status"}).out);
    std::string last;
    for (std::string line; std::getline(again, line);) {
        // Only the newest accelerometer calibration line is kept, so the second fit's result is
        // the one compared.
        if (line.rfind("calibration 0 ", 0) == 0) last = line;
    }
    int32_t bias2[3], scale2[3];
    ASSERT_EQ(6, sscanf(last.c_str(), "calibration 0 bias %d %d %d scale %d %d %d", &bias2[0],
                        &bias2[1], &bias2[2], &scale2[0], &scale2[1], &scale2[2]))
            << last;
    for (int axis = 0; axis < 3; ++axis) {
        // The second fit must match the first within the same tolerances used against the injected
        // errors.
        EXPECT_NEAR(accScale[axis] / 65536.0, scale2[axis] / 65536.0, 0.005) << axis;
        EXPECT_NEAR(accBias[axis] / 65536.0, bias2[axis] / 65536.0, 0.02) << axis;
    }
}

// Each case starts without a data file. It may first change the hub, then expects an exact exit
// status and a message in the output. The hub changes are not undone, so later cases inherit them.
TEST(ImuCalibrationTest, Refusals) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    struct Case {
        const char* name;
        std::string setUp;  // shell, before the run
        std::vector<std::string> hubArgs;
        std::string command;
        int status;
        const char* message;
    };
    const std::vector<Case> cases = {
            {"point out of range",
             "",
             {},
             "imutool 1 i c",
             7,
             "The calibration point 0 is out of range.  Please select a number between 1 and 6."},
            {"letter i without calibrate",
             "",
             {},
             "imutool 1 i",
             1,
             "Only IMU calibration is supported."},
            {"noise above the limit",
             "",
             {"noise", "0.05", "0"},
             "imutool 1 i c 1 100",
             5,
             "above limit of 100"},
            {"point 6 with point 4 missing",
             "",
             {"noise", "0", "0"},
             "imutool 1 i c 1 && imutool 1 i c 2 && imutool 1 i c 3 && imutool 1 i c 5 && "
             "imutool 1 i c 6",
             7,
             "Calibration point 4 not valid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting empty matters: a point left over from an earlier case could change which point
        // is reported missing.
        d.shell("rm -f " + std::string(kCalFile));
        if (!c.hubArgs.empty()) {
            ASSERT_EQ(0, hub(d, c.hubArgs).status);
        }
        RunResult r = d.shell(c.command);
        EXPECT_EQ(c.status, r.status) << r.out;
        EXPECT_TRUE(has(r.out, c.message)) << r.out;
    }
    // The point-6 run above kept its point in the file.
    const std::string table = readFile(d.hostPath(kCalFile));
    ASSERT_EQ(192u, table.size());
    // Record 5 at byte 32 * 5 + 28 = 188 is valid; record 3 at byte 124 is not.
    EXPECT_EQ(1, table[32 * 5 + 28]);
    EXPECT_EQ(0, table[32 * 3 + 28]);
}

// Tries sizes one byte short of and one byte over 192. Point 2 must then start a fresh table, with
// record 1 the only valid one and the other bytes zero.
TEST(ImuCalibrationTest, DataFileOfAnotherSizeCountsAsEmpty) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    for (int size : {191, 193}) {
        SCOPED_TRACE(size);
        // Every byte 1, so every point would read as valid, but the size is wrong.
        ASSERT_EQ(0, d.shell("head -c " + std::to_string(size) + " /dev/zero | tr '\\0' '\\1' > " +
                             kCalFile)
                             .status);
        RunResult r = d.shell("imutool 1 i c 2");
        ASSERT_EQ(0, r.status) << r.out;
        const std::string table = readFile(d.hostPath(kCalFile));
        ASSERT_EQ(192u, table.size());
        for (int rec = 0; rec < 6; ++rec) EXPECT_EQ(rec == 1 ? 1 : 0, table[32 * rec + 28]) << rec;
        EXPECT_EQ(std::string(3, '\0'), table.substr(32 * 0 + 29, 3));  // reserved, fresh
        d.shell(std::string("rm -f ") + kCalFile);
    }
}

// "imutool 3" walks every sensor. "imutool 1 a" then reads the accelerometer after each pose
// change, and each self-test case checks the lines printed for one sensor letter.
TEST(ImutoolTest, StreamingAndSelfTest) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    RunResult r = d.shell("imutool 3");
    ASSERT_EQ(0, r.status) << r.out;
    for (const char* line :
         {"Retrieved all sensor info", "\tSensorID HALL ShortName: hall", "Testing Vphone ACCEL",
          // Flat, screen up, in the phone's frame.
          "\nAccel X: 0.000000 Y: 0.000000 Z: 9.806656", "\nRAW Accel X: 0 Y: 0 Z: -642689",
          "\nGyro X:", "\nMagnetometer X:", "\nPressure data:", "\nProx data:", "\nLight Data",
          "\nHall data:", "\nTest Passed"}) {
        EXPECT_TRUE(has(r.out, line)) << line;
    }

    // Other poses, as the phone's axes say: face down; standing on its right edge.
    const std::vector<std::pair<std::vector<std::string>, std::string>> poses = {
            {{"0", "0", "1"}, "\nAccel X: 0.000000 Y: 0.000000 Z: -9.806656"},
            {{"1", "0", "0"}, "\nAccel X: -9.806656 Y: 0.000000 Z: "},
            {{"0", "-1", "0"}, "\nAccel X: 0.000000 Y: 9.806656 Z: "},
    };
    for (const auto& [pose, line] : poses) {
        std::vector<std::string> args = {"pose"};
        args.insert(args.end(), pose.begin(), pose.end());
        ASSERT_EQ(0, hub(d, args).status);
        r = d.shell("imutool 1 a");
        EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
    }

    // A maximum rate of 0 ends its record: proximity's 0 hides the light entry after it.
    ASSERT_EQ(0, hub(d, {"rate", "40", "0", "0"}).status);
    r = d.shell("imutool 3");
    EXPECT_EQ(0, r.status);
    EXPECT_FALSE(has(r.out, "Light Data"));
    EXPECT_FALSE(has(r.out, "Testing Vphone LIGHT"));
    EXPECT_TRUE(has(r.out, "\nHall data:"));

    // The cases run in order on one device: the selftest settings stay in effect, and removing
    // sensor 80 comes last so that it affects no earlier case.
    struct Case {
        const char* name;
        std::vector<std::string> hubArgs;
        std::string command;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
            {"pass",
             {},
             "imutool 1 a c",
             {"/*** PERFORM ACCEL SELF TEST AND CALIBRATION ***/", "Sensor=0, Test Type = 5 ",
              "Result(0-Pass,1-failed)=0 ", "wait for TX ID Indication 130"}},
            {"fail",
             {"selftest", "10", "fail"},
             "imutool 1 g c",
             {"Result(0-Pass,1-failed)=1 ", "Received error in IND message: 7",
              "wait for TX ID Indication 140"}},
            {"final status without an indication",
             {"selftest", "20", "status", "3"},
             "imutool 1 c c",
             {"/*** PERFORM MAG SELF TEST AND CALIBRATION ***/", "wait for TX ID Indication 150"}},
            {"any other letter tests the accelerometer with type 0",
             {},
             "imutool 1 x c",
             {"PERFORM ACCEL SELF TEST", "Sensor=0, Test Type = 0 "}},
            {"sensor not present",
             {"remove", "80"},
             "imutool 1 h c",
             {"/*** OTHER SENSOR NOT PRESENT ***/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.hubArgs.empty()) {
            ASSERT_EQ(0, hub(d, c.hubArgs).status);
        }
        r = d.shell(c.command);
        EXPECT_EQ(0, r.status) << r.out;
        for (const auto& line : c.lines) EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
    }
}

TEST(HubprobeTest, RunsToTheEnd) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    // -r sets the report rate, as the expected "Setting report rate to 20" shows.
    RunResult r = d.shell("hubprobe -t 2 -r 20");
    EXPECT_EQ(0, r.status) << r.out;
    for (const char* line :
         {"DSPS clock offset hr:min:sec.ms.usec", "Got writable callback",
          "Setting report rate to 20", "ID=0,Type=0,Val=0,0,-642689", "ID=0,Type=1,Val=1638400,0,0",
          "Testing write with NULL sensor handle", "Testing write with BAD sensor handle",
          "Got response to cancel", "All tests passed"}) {
        EXPECT_TRUE(has(r.out, line)) << line;
    }
    // The writes with a NULL or bad sensor handle must not report success.
    EXPECT_FALSE(has(r.out, "succeeded on"));
}

// While held, the hub refuses opens; the probe must wait and then complete once the hub is
// released.
TEST(HubprobeTest, WaitsForAHubHeldBack) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_EQ(0, hub(d, {"hold"}).status);
    Background probe({VDEVICE_BIN, "run", "-d", d.name(), "--", "hubprobe", "-d", "1"});
    // Released once the hub has turned the probe's open away.
    bool refused = false;
    // Polls up to 600 times with 0.05 s sleeps, about 30 s, until the status no longer reports
    // zero refused opens.
    for (int i = 0; i < 600 && !refused; ++i) {
        refused = !has(hub(d, {"status"}).out, "refused 0\n");
        if (!refused) vp::testing::runHost({"sleep", "0.05"});
    }
    ASSERT_TRUE(refused);
    // Releasing before an open has been refused would let the probe connect at once, and the
    // EWOULDBLOCK and RETRY_OPEN lines would never appear.
    ASSERT_EQ(0, hub(d, {"release"}).status);
    std::string out;
    EXPECT_TRUE(readUntil(probe, "All tests passed", &out)) << out;
    EXPECT_EQ(0, probe.wait()) << out;
    EXPECT_TRUE(has(out, "tesra_open returned EWOULDBLOCK. Waiting 60 sec")) << out;
    EXPECT_TRUE(has(out, "received RETRY_OPEN!!!")) << out;
    EXPECT_TRUE(has(out, "tesra now available")) << out;
    EXPECT_TRUE(has(out, "All tests passed")) << out;
}

TEST(HubprobeTest, HubGoneEndsTheRun) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    // The hub is dropped after the probe's first write, while its run duration of 3 has not yet
    // elapsed.
    Background probe({VDEVICE_BIN, "run", "-d", d.name(), "--", "hubprobe", "-d", "3"});
    std::string out;
    ASSERT_TRUE(readUntil(probe, "returned from test_write", &out)) << out;
    ASSERT_EQ(0, hub(d, {"drop"}).status);
    EXPECT_TRUE(readUntil(probe, "received BROKEN_PIPE!!!", &out)) << out;
    // hubprobe sleeps out its duration; its next write then fails on the broken pipe.
    EXPECT_EQ(32, probe.wait()) << out;
}

}  // namespace
