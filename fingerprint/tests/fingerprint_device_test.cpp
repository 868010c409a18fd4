// The sensor interrupt in a device, the finger moved from outside as a user would.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device_fixture.h"

namespace vp {
namespace testing {
namespace {

std::string statusField(Device& d, const std::string& field);

// These tests drive the sensor and the application themselves: the service is stopped, and
// its session's end has put the sensor to rest.
bool ownSensor(Device& d) {
    if (!d.stopService("vek_fingerprint_service")) return false;
    for (int i = 0; i < 2000; ++i) {
        if (statusField(d, "armed") == "0") return true;
        usleep(10000);
    }
    return false;
}

std::string statusField(Device& d, const std::string& field) {
    return fieldOf(d.ctl("finger", {"status"}).out, field);
}

TEST(FingerprintDeviceTest, AFingerPlacedAfterTheWaitBeganWakesIt) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_TRUE(ownSensor(d));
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
    ASSERT_TRUE(ownSensor(d));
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

// --- the trusted-application modules, run step by step in the device ---

RunResult tee(Device& d, const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {VDEVICE_BIN, "run", "-d", d.name(), "--", VEK_TEE_PROBE};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return runHost(argv);
}

// The line a step printed ("" when it printed none).
std::string line(const RunResult& r, const std::string& step) {
    std::istringstream in(r.out);
    std::string l;
    while (std::getline(in, l)) {
        if (l.rfind(step + " ", 0) == 0) return l;
    }
    return "";
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::vector<std::string> enrolSteps(int samples) {
    std::vector<std::string> steps = {"hwauth", "sensor", "challenge", "authorize", "42",
                                      "gid", "1", "begin"};
    for (int i = 0; i < samples; ++i) {
        steps.push_back("capture");
        steps.push_back("enrol");
    }
    steps.push_back("end");
    return steps;
}

TEST(FingerprintTeeTest, SharedBuffersAndTheDiagnosticsDump) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_TRUE(ownSensor(d));
    RunResult r = tee(d, {"alloc", "88", "alloc", "4096", "alloc", "4097"});
    EXPECT_EQ("open 0\nalloc 4096\nalloc 4096\nalloc 8192\n", r.out) << r.err;

    // A -209 result word: 0 from the transfer, the line with its hex, then the three dump parts.
    ASSERT_EQ(0, d.ctl("finger", {"fail", "-209", "1", "11:10"}).status);
    r = tee(d, {"dbid"});
    EXPECT_EQ("dbid -209 0", line(r, "dbid"));
    EXPECT_NE(std::string::npos,
              r.err.find("TA returned error response 0xffffff2f VEK_ERROR_HARDWARE"));
    for (const char* part : {"vekbuildinfo : vektzappfingerprint 4.2.17", "vekbuildtype : RELEASE",
                             "dead_pixels: 0", "use_afd: TRUE", "afd_broken: FALSE",
                             "afd_zone3: 0", "ta:injected -209 for 11:10"}) {
        EXPECT_NE(std::string::npos, r.err.find(part)) << part << "\n" << r.err;
    }
    // A failing dump command is logged and starts no further dump.
    ASSERT_EQ(0, d.ctl("finger", {"fail", "-206", "1", "12:2"}).status);
    r = tee(d, {"diag"});
    EXPECT_EQ("diag -206", line(r, "diag"));
    EXPECT_NE(std::string::npos, r.err.find("vek_tac_print_diagnostic_info, failed getting "
                                            "diagnostics info VEK_ERROR_IO(-206)."));
    EXPECT_EQ(std::string::npos, r.err.find("vekbuildinfo")) << r.err;
}

TEST(FingerprintTeeTest, BuildVersionChecks) {
    const std::string dir = VP_FIRMWARE_DIR "/variants/vektzappfingerprint-";
    const struct {
        const char* variant;  // "" for the shipped image
        const char* buildType;
        int result;
        std::vector<const char*> messages;
    } cases[] = {
            {"", "user", 0, {}},
            {"wrong-id", "userdebug", -210, {"TA Version mismatch, expected 76f394489a299606"}},
            {"debug", "user", -210, {"must not use fingerprint TA debug build"}},
            {"debug", "userdebug", 0, {}},
            {"debug-engineering", "user", -210,
             {"must not use fingerprint TA debug build", "must not use fingerprint ENGINEERING"}},
            {"release-engineering", "user", -210, {"must not use fingerprint ENGINEERING"}},
            {"development", "user", -210, {"You must use fingerprint TA release build"}},
            {"development", "eng", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " on " + c.buildType);
        std::vector<std::string> args = {"exec", "--prop",
                                         std::string("ro.build.type=") + c.buildType};
        if (*c.variant) {
            args.push_back("--firmware");
            args.push_back("vektzappfingerprint=" + dir + c.variant + ".kapp");
        }
        args.insert(args.end(), {"--", VEK_TEE_PROBE, "version"});
        RunResult r = vdevice(args);
        EXPECT_EQ("version " + std::to_string(c.result), line(r, "version")) << r.err;
        for (const char* m : c.messages) EXPECT_NE(std::string::npos, r.err.find(m)) << m;
        if (c.result == 0) {
            EXPECT_EQ(std::string::npos, r.err.find("You must")) << r.err;
        }
        // Only the engineering message when the type says both RELEASE and ENGINEERING.
        if (std::string(c.variant) == "release-engineering") {
            EXPECT_EQ(std::string::npos, r.err.find("release build in a release phone"));
        }
    }
}

TEST(FingerprintTeeTest, ApplicationsThatCannotStartAndASecureWorldThatDies) {
    for (const char* image : {"none", VP_FIRMWARE_DIR
                              "/variants/vektzappfingerprint-unverified.kapp"}) {
        SCOPED_TRACE(image);
        RunResult r = vdevice({"exec", "--firmware", std::string("vektzappfingerprint=") + image,
                               "--", VEK_TEE_PROBE, "version"});
        EXPECT_EQ("open null", line(r, "open"));
        EXPECT_NE(std::string::npos,
                  r.err.find(std::string("vek_tac_open start_app failed: ") +
                             (std::string(image) == "none" ? "-2" : "-13") +
                             ", app path: /vendor/firmware, app name: vektzappfingerprint"))
                << r.err;
    }
    // The secure world dies under an open connection: every later call fails at once.
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_TRUE(ownSensor(d));
    const std::string go = "/data/local/tmp/go";
    Background probe({VDEVICE_BIN, "run", "-d", d.name(), "--", VEK_TEE_PROBE, "version",
                      "await", go, "dbid", "dbid"});
    EXPECT_EQ("open 0", probe.readLine());
    EXPECT_EQ("version 0", probe.readLine());
    EXPECT_EQ("awaiting", probe.readLine());
    ASSERT_EQ(0, d.ctl("tee", {"kill"}).status);
    EXPECT_EQ("secure_world dead\n", d.ctl("tee", {"status"}).out);
    std::ofstream(d.hostPath(go)) << "";
    EXPECT_EQ("dbid -204 0", probe.readLine());
    EXPECT_EQ("dbid -204 0", probe.readLine());
    EXPECT_EQ(0, probe.wait());
}

TEST(FingerprintTeeTest, SensorCommandRetries) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_TRUE(ownSensor(d));
    const struct {
        std::vector<std::string> fault;
        int result;
        int hwLines;
    } cases[] = {
            {{"-206", "1"}, 0, 1},     // one retry after 10 ms, then fine
            {{"-212", "2"}, -209, 2},  // a second hardware-class answer
            {{"-208", "1"}, -208, 0},  // not hardware-class: no retry
            {{"-204", "1"}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault[0]);
        std::vector<std::string> args = {"fail"};
        args.insert(args.end(), c.fault.begin(), c.fault.end());
        args.push_back("10:3");
        ASSERT_EQ(0, d.ctl("finger", args).status);
        RunResult r = tee(d, {"sensor", "cmd", "3"});
        EXPECT_EQ("cmd " + std::to_string(c.result), line(r, "cmd")) << r.err;
        EXPECT_EQ(c.hwLines, count(r.err, "sensor_transfer, HW error while executing command in "
                                          "TA, response: " + c.fault[0] + ". Resetting HW..."));
    }
}

TEST(FingerprintTeeTest, CaptureProcedure) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_TRUE(ownSensor(d));
    ASSERT_EQ(0, d.ctl("finger", {"touch", "5"}).status);
    // A good image: no closing sensor command 5, so the sensor stays armed. Four bad images
    // with quick re-touches: 263, and the sensor is put to rest. Seen while the probe waits.
    const struct {
        std::vector<std::string> queued;
        std::string result;
        std::string armed;
    } cases[] = {{{}, "capture 0", "1"}, {{"partial", "4"}, "capture 263", "0"}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        if (!c.queued.empty()) {
            std::vector<std::string> args = {"capture"};
            args.insert(args.end(), c.queued.begin(), c.queued.end());
            ASSERT_EQ(0, d.ctl("finger", args).status);
        }
        const std::string go = "/data/local/tmp/go" + std::to_string(round++);
        Background probe({VDEVICE_BIN, "run", "-d", d.name(), "--", VEK_TEE_PROBE, "sensor",
                          "capture", "await", go});
        EXPECT_EQ("open 0", probe.readLine());
        EXPECT_EQ("sensor 0", probe.readLine());
        EXPECT_EQ(c.result, probe.readLine());
        EXPECT_EQ("awaiting", probe.readLine());
        EXPECT_EQ(c.armed, statusField(d, "armed"));
        EXPECT_EQ("0", statusField(d, "queued_captures"));
        std::ofstream(d.hostPath(go)) << "";
        EXPECT_EQ(0, probe.wait());
    }
    // A capture cancelled while it waits for a finger: -207, and the sensor is put to rest.
    ASSERT_EQ(0, d.ctl("finger", {"lift"}).status);
    {
        Background probe({VDEVICE_BIN, "run", "-d", d.name(), "--", VEK_TEE_PROBE, "sensor",
                          "capture-cancel", "await", "/data/local/tmp/go-cancel"});
        EXPECT_EQ("open 0", probe.readLine());
        EXPECT_EQ("sensor 0", probe.readLine());
        EXPECT_EQ("capture-cancel -207 0 1 0 0", probe.readLine());
        EXPECT_EQ("awaiting", probe.readLine());
        EXPECT_EQ("0", statusField(d, "armed"));
        std::ofstream(d.hostPath("/data/local/tmp/go-cancel")) << "";
        EXPECT_EQ(0, probe.wait());
    }
    ASSERT_EQ(0, d.ctl("finger", {"touch", "5"}).status);
    // Lifted too soon, and other statuses, come back as they are.
    ASSERT_EQ(0, d.ctl("finger", {"capture", "too-fast"}).status);
    EXPECT_EQ("capture 261", line(tee(d, {"sensor", "capture"}), "capture"));

    // A re-touch that took 600 ms restarts the count: a fifth image is taken.
    ASSERT_EQ(0, d.ctl("finger", {"capture", "partial", "2"}).status);
    ASSERT_EQ(0, d.ctl("finger", {"capture", "partial-lift"}).status);
    ASSERT_EQ(0, d.ctl("finger", {"capture", "partial"}).status);
    ASSERT_EQ(0, d.ctl("finger", {"capture", "good"}).status);
    Background capture({VDEVICE_BIN, "run", "-d", d.name(), "--", VEK_TEE_PROBE, "sensor",
                        "capture"});
    EXPECT_EQ("open 0", capture.readLine());
    EXPECT_EQ("sensor 0", capture.readLine());
    for (int i = 0; i < 500 && statusField(d, "finger") != "0"; ++i) usleep(10000);
    ASSERT_EQ("0", statusField(d, "finger"));  // lifted after the third bad image
    usleep(600 * 1000);                     // the slow re-touch under test
    ASSERT_EQ(0, d.ctl("finger", {"touch", "5"}).status);
    EXPECT_EQ("capture 0", capture.readLine());
    EXPECT_EQ("0", statusField(d, "queued_captures"));
}

TEST(FingerprintTeeTest, EnrolIdentifyAndTokens) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_TRUE(ownSensor(d));
    ASSERT_EQ(0, d.ctl("finger", {"touch", "5"}).status);
    std::vector<std::string> steps = enrolSteps(6);
    steps.insert(steps.end(), {"dbid", "authchal", "77", "capture", "identify", "token", "update",
                               "ids", "5", "ids", "6", "store", "/data/vendor/user.db"});
    RunResult r = tee(d, steps);
    EXPECT_EQ("authorize 0", line(r, "authorize")) << r.out << r.err;
    EXPECT_EQ(7, count(r.out, "capture 0\n"));  // six samples, one authentication
    EXPECT_EQ(5, count(r.out, "enrol 271 "));
    EXPECT_NE(std::string::npos, r.out.find("enrol 271 5\n"));
    EXPECT_NE(std::string::npos, r.out.find("enrol 0 0\n"));
    const std::string end = line(r, "end");
    ASSERT_EQ(0, end.rfind("end 0 ", 0)) << r.out;
    const std::string fid = end.substr(6);
    EXPECT_EQ("identify 0 " + fid, line(r, "identify"));
    const std::string dbid = line(r, "dbid").substr(7);
    EXPECT_NE("0", dbid);
    EXPECT_EQ("token 0 verified challenge=77 user=42 authid=" + dbid + " type=2", line(r, "token"));
    EXPECT_EQ("update 0 0", line(r, "update"));  // a template learns from every third match
    EXPECT_EQ("ids 0 1 " + fid, line(r, "ids"));
    EXPECT_NE(std::string::npos, r.out.find("ids -201 0\n"));  // capacity 6: nothing sent
    EXPECT_EQ("store 0", line(r, "store"));
    struct stat st;
    ASSERT_EQ(0, stat(d.hostPath("/data/vendor/user.db").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_NE(0, access(d.hostPath("/data/vendor/user.db.bak").c_str(), F_OK));

    // Another finger: no match. The database loaded back in a new session matches the first.
    ASSERT_EQ(0, d.ctl("finger", {"touch", "9"}).status);
    r = tee(d, {"hwauth", "sensor", "gid", "1", "load", "/data/vendor/user.db", "capture",
                "identify", "token", "dbid"});
    EXPECT_EQ("load 0", line(r, "load"));
    EXPECT_EQ("identify 0 0", line(r, "identify"));
    EXPECT_EQ("token -201 -", line(r, "token"));  // no match, no token
    EXPECT_EQ("dbid 0 " + dbid, line(r, "dbid"));
    ASSERT_EQ(0, d.ctl("finger", {"touch", "5"}).status);
    r = tee(d, {"hwauth", "sensor", "gid", "1", "load", "/data/vendor/user.db", "capture",
                "identify", "delete", fid, "delete", fid, "ids", "5"});
    EXPECT_EQ("identify 0 " + fid, line(r, "identify"));
    EXPECT_NE(std::string::npos, r.out.find("delete 0\ndelete -208\n"));
    EXPECT_EQ("ids 0 0", line(r, "ids"));
}

TEST(FingerprintTeeTest, EnrolmentIsAuthorisedOnlyByAFreshToken) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_TRUE(ownSensor(d));
    RunResult r = tee(d, {"hwauth", "challenge", "authorize", "forged", "authorize", "7",
                          "authorize", "replay", "challenge", "authorize", "replay"});
    EXPECT_NE(std::string::npos, r.out.find("authorize -216\nauthorize 0\nauthorize -216\n"))
            << r.out;
    // A token for an older challenge is refused once a new one was issued.
    EXPECT_EQ(3, count(r.out, "authorize -216\n"));
    // Without the key handed over, nothing is authorised.
    r = tee(d, {"challenge", "authorize", "7"});
    EXPECT_EQ("authorize -211", line(r, "authorize"));
}

TEST(FingerprintTeeTest, EnrolmentTimerAndProgressStatuses) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_TRUE(ownSensor(d));
    RunResult r = tee(d, {"timer-start", "0", "timer-check", "timer-start", "60", "timer-check"});
    EXPECT_EQ("timer-start 0\ntimer-check -202\ntimer-start 0\ntimer-check 0\n",
              r.out.substr(r.out.find('\n') + 1));
    // Another finger, or an insufficient image, is not a step of the enrolment.
    ASSERT_EQ(0, d.ctl("finger", {"touch", "5"}).status);
    ASSERT_EQ(0, d.ctl("finger", {"capture", "good", "1"}).status);
    ASSERT_EQ(0, d.ctl("finger", {"capture", "insufficient", "1"}).status);
    r = tee(d, {"hwauth", "sensor", "challenge", "authorize", "1", "begin", "capture", "enrol",
                "capture", "enrol"});
    EXPECT_NE(std::string::npos, r.out.find("enrol 271 5\ncapture 0\nenrol 274 5\n")) << r.out;
}

TEST(FingerprintTeeTest, TemplateDatabaseFile) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_TRUE(ownSensor(d));
    ASSERT_EQ(0, d.ctl("finger", {"touch", "5"}).status);
    std::vector<std::string> steps = enrolSteps(6);
    steps.insert(steps.end(), {"store", "/data/vendor/user.db"});
    ASSERT_EQ("store 0", line(tee(d, steps), "store"));
    const std::string db = d.hostPath("/data/vendor/user.db");
    std::ifstream in(db, std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(good.size(), 40u);

    // Missing or empty: the empty database. A directory the application cannot read: the
    // same, after its line. A checksum that does not match: -218 passed back, nothing loaded.
    std::ofstream(d.hostPath("/data/vendor/empty.db")) << "";
    mkdir(d.hostPath("/data/vendor/dir.db").c_str(), 0755);
    std::string bad = good;
    bad[20] ^= 1;
    std::ofstream(d.hostPath("/data/vendor/bad.db"), std::ios::binary) << bad;
    RunResult r = tee(d, {"gid", "1", "load", "/data/vendor/user.db", "ids", "5", "load",
                          "/data/vendor/missing.db", "ids", "5", "load", "/data/vendor/user.db",
                          "load", "/data/vendor/bad.db", "ids", "5", "load",
                          "/data/vendor/empty.db", "load", "/data/vendor/dir.db"});
    EXPECT_NE(std::string::npos, r.out.find("load 0\nids 0 1 ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("load 0\nids 0 0\n"));
    EXPECT_NE(std::string::npos, r.out.find("load -218\nids 0 1 ")) << r.out;
    EXPECT_EQ(5, count(r.out, "load 0\n"));
    EXPECT_EQ(1, count(r.err, "vek_tee_load_template_db, failed to load db, corrupt?, load "
                              "empty db."));

    // A store whose rename fails keeps the old file and leaves no temporary one: a sticky
    // directory where the directory and the old file belong to someone else.
    const std::string sticky = d.hostPath("/data/vendor/sticky");
    mkdir(sticky.c_str(), 01777);
    chmod(sticky.c_str(), 01777);
    ASSERT_EQ(0, chown(sticky.c_str(), 1000, 1000));
    std::ofstream(sticky + "/user.db") << "old";
    ASSERT_EQ(0, chown((sticky + "/user.db").c_str(), 1000, 1000));
    r = tee(d, {"gid", "1", "load", "/data/vendor/user.db", "store", "/data/vendor/sticky/user.db"});
    EXPECT_EQ("store -206", line(r, "store")) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("vek_tee_store_template_db stat failed with error Operation not permitted"));
    std::ifstream old(sticky + "/user.db");
    std::string content;
    std::getline(old, content);
    EXPECT_EQ("old", content);
    EXPECT_NE(0, access((sticky + "/user.db.bak").c_str(), F_OK));
}

}  // namespace
}  // namespace testing
}  // namespace vp
