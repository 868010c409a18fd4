// The HAL core in a device, driven through its entry points by vek_hal_host, with the finger
// and the secure world moved from outside.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "device_fixture.h"
#include "hal_host_client.h"

namespace vp {
namespace testing {
namespace {

// The host, whose log is printed when the test failed.
class TestHal : public Hal {
  public:
    explicit TestHal(Device& d) : Hal(d, VEK_HAL_HOST) {}
    ~TestHal() { printLogAtEnd(::testing::Test::HasFailure()); }
};

std::string statusField(Device& d, const std::string& name) {
    return fieldOf(d.ctl("finger", {"status"}).out, name);
}

// Enrols the finger resting on the sensor; its fid ("" on failure).
std::string enrol(Hal& hal, const std::string& gid = "1") {
    EXPECT_NE("0", hal.call("preenroll"));
    EXPECT_EQ("0", hal.call("enroll " + gid + " 60"));
    std::vector<std::string> seen = hal.until("cb enroll_result");
    int progress = 0;
    for (;;) {
        const std::string& last = seen.back();
        std::smatch m;
        static const std::regex result("cb enroll_result (\\d+) (\\d+) (\\d+)");
        if (!std::regex_match(last, m, result)) {
            ADD_FAILURE() << "unexpected " << last;
            return "";
        }
        if (m[3] == "0" && m[1] != "0") {
            EXPECT_EQ(5, progress) << "five samples report progress before the last";
            const std::string fid = m[1];
            // Waits for the task's end (the authenticator id is read after the report).
            EXPECT_EQ("0", hal.call("postenroll"));
            return fid;
        }
        EXPECT_EQ("0", m[1].str());
        EXPECT_EQ(std::to_string(5 - progress), m[3].str());
        ++progress;
        seen = hal.until("cb enroll_result");
    }
}

TEST(FingerprintHalTest, EnrolAuthenticateRejectRemoveEnumerate) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    TestHal hal(d);
    ASSERT_EQ("0", hal.call("open"));
    ASSERT_EQ("0", hal.call("group 1 /data/vendor/fp"));
    EXPECT_EQ("0", hal.call("authid"));  // nothing enrolled yet: the empty database's id

    ASSERT_EQ(0, d.ctl("finger", {"touch", "5"}).status);
    const std::string fid5 = enrol(hal);
    ASSERT_NE("", fid5);
    struct stat st;
    EXPECT_EQ(0, stat(d.hostPath("/data/vendor/fp/user.db").c_str(), &st));
    const std::string authid = hal.call("authid");
    EXPECT_NE("0", authid);

    // The same finger: a match with a token that verifies.
    ASSERT_EQ("0", hal.call("auth 77 1"));
    EXPECT_EQ("cb acquired 0", hal.callback());
    EXPECT_EQ("cb authenticated " + fid5 + " 1 69 verified challenge=77 user=1 authid=" + authid +
                      " type=2",
              hal.callback());

    // Another finger: five rejections, then silence (no error).
    ASSERT_EQ(0, d.ctl("finger", {"touch", "9"}).status);
    ASSERT_EQ("0", hal.call("auth 78 1"));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ("cb acquired 0", hal.callback());
        EXPECT_EQ("cb authenticated 0 1 0", hal.callback());
    }
    const std::string fid9 = enrol(hal);  // also shows the worker went idle without a report
    ASSERT_NE("", fid9);
    EXPECT_NE(std::string::npos, hal.log().find("do_authenticate failed VEK_ERROR_CANCELLED"));
    EXPECT_NE(authid, hal.call("authid"));

    ASSERT_EQ("0", hal.call("enumerate"));
    std::vector<std::string> listed = {hal.callback(), hal.callback()};
    std::sort(listed.begin(), listed.end());
    EXPECT_NE(listed[0], listed[1]);
    for (const auto& l : listed) EXPECT_EQ(0u, l.rfind("cb enumerate ", 0)) << l;

    // One finger, then one the application does not know (reported, nothing stored), then all.
    ASSERT_EQ("0", hal.call("remove 1 " + fid9));
    EXPECT_EQ("cb removed " + fid9 + " 1 0", hal.callback());
    ASSERT_EQ("0", hal.call("remove 1 999"));
    EXPECT_EQ("cb removed 999 1 0", hal.callback());
    ASSERT_EQ("0", hal.call("remove 1 0"));
    EXPECT_EQ("cb removed " + fid5 + " 1 0", hal.callback());
    ASSERT_EQ("0", hal.call("remove 1 0"));
    EXPECT_EQ("cb removed 0 1 0", hal.callback());
    ASSERT_EQ("0", hal.call("enumerate"));
    EXPECT_EQ("cb enumerate 0 1 0", hal.callback());

    // Checks of the entry points: nothing starts.
    EXPECT_EQ("-1", hal.call("auth 1 2"));
    EXPECT_EQ("-2", hal.call("remove 2 0"));
    EXPECT_EQ("-1", hal.call("enroll 1 60 68"));
    EXPECT_EQ("0", hal.call("group 1 L4087"));
    EXPECT_EQ("-1", hal.call("group 1 L4088"));
    EXPECT_EQ("", hal.callback(300));  // no callback came from any of them
}

TEST(FingerprintHalTest, CancelAndInterruptions) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    TestHal hal(d);
    ASSERT_EQ("0", hal.call("open"));
    ASSERT_EQ("0", hal.call("group 1 /data/vendor/fp"));

    EXPECT_EQ("0", hal.call("cancel"));  // idle: still reported
    EXPECT_EQ("cb error 5", hal.callback());

    // An authentication waiting for a finger, interrupted by another request: no report.
    ASSERT_EQ("0", hal.call("auth 5 1"));
    ASSERT_EQ("0", hal.call("enumerate"));
    EXPECT_EQ("cb enumerate 0 1 0", hal.callback());
    // Cancelled explicitly: one report.
    ASSERT_EQ("0", hal.call("auth 6 1"));
    EXPECT_EQ("0", hal.call("cancel"));
    EXPECT_EQ("cb error 5", hal.callback());
    // The dump cannot be cancelled: it reports and lets the dump finish.
    ASSERT_EQ("0", hal.call("dump"));
    EXPECT_EQ("0", hal.call("cancel"));
    EXPECT_EQ("cb error 5", hal.callback());
    ASSERT_EQ("0", hal.call("enumerate"));  // after the dump
    EXPECT_EQ("cb enumerate 0 1 0", hal.callback());
    const std::string log = hal.log();
    EXPECT_NE(std::string::npos, log.find("Dumping state completed"));
    EXPECT_EQ("", hal.callback(300));
}

TEST(FingerprintHalTest, ApplicationErrorsMapToCallbacks) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    TestHal hal(d);
    ASSERT_EQ("0", hal.call("open"));
    ASSERT_EQ("0", hal.call("group 1 /data/vendor/fp"));
    ASSERT_EQ(0, d.ctl("finger", {"touch", "5"}).status);
    ASSERT_NE("", enrol(hal));
    const struct {
        const char* what;
        const char* code;
        const char* command;  // GROUP:COMMAND the code is set for
        bool enrolling;
        const char* error;
    } cases[] = {
            {"no space while identifying", "-205", "11:3", false, "cb error 1"},
            {"no space while enrolling", "-205", "11:1", true, "cb error 4"},
            {"sensor broken", "-214", "11:3", false, "cb error 1003"},
            {"dead pixels", "-215", "11:1", true, "cb error 1004"},
            {"hardware", "-209", "11:3", false, "cb error 1002"},
            {"timed out while identifying", "-202", "11:3", false, "cb error 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, d.ctl("finger", {"fail", c.code, "1", c.command}).status);
        if (c.enrolling) {
            ASSERT_NE("0", hal.call("preenroll"));
            ASSERT_EQ("0", hal.call("enroll 1 60"));
        } else {
            ASSERT_EQ("0", hal.call("auth 9 1"));
        }
        std::vector<std::string> seen = hal.until("cb error");
        EXPECT_EQ(c.error, seen.back());
    }

    // An enrolment whose timer runs out before the first sample.
    ASSERT_EQ(0, d.ctl("finger", {"lift"}).status);
    ASSERT_NE("0", hal.call("preenroll"));
    ASSERT_EQ("0", hal.call("enroll 1 1"));
    usleep(1300 * 1000);  // the one-second timer under test
    ASSERT_EQ(0, d.ctl("finger", {"touch", "7"}).status);
    EXPECT_EQ("cb error 3", hal.until("cb error").back());
}

TEST(FingerprintHalTest, ASecureWorldThatDiesEndsTheTaskWithAnError) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    TestHal hal(d);
    ASSERT_EQ("0", hal.call("open"));
    ASSERT_EQ("0", hal.call("group 1 /data/vendor/fp"));
    ASSERT_EQ("0", hal.call("auth 3 1"));  // waits for a finger
    ASSERT_EQ(0, d.ctl("tee", {"kill"}).status);
    ASSERT_EQ(0, d.ctl("finger", {"touch", "5"}).status);
    EXPECT_EQ("cb error 1", hal.until("cb error").back());
    // Later requests fail the same way; nothing hangs.
    EXPECT_EQ("0", hal.call("preenroll"));
    ASSERT_EQ("0", hal.call("auth 4 1"));
    EXPECT_EQ("cb error 1", hal.until("cb error").back());
    ASSERT_EQ("0", hal.call("enumerate"));
    EXPECT_EQ("cb error 2", hal.until("cb error").back());
    EXPECT_EQ("0", hal.call("close"));
}

// "[TIME] /dev/input/eventN: TYPE CODE VALUE" lines, without the times.
std::vector<std::string> inputEvents(Device& d) {
    std::vector<std::string> out;
    std::istringstream in(d.ctl("input", {"events"}).out);
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(']') + 2));
    return out;
}

TEST(FingerprintHalTest, SwipesWhileIdleBecomeArrowKeys) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    TestHal hal(d);
    ASSERT_EQ("0", hal.call("open"));
    EXPECT_NE(std::string::npos, d.ctl("input", {"list"}).out.find("name \"uinput-vek\" bus 0x0006"));
    const struct {
        const char* swipe;
        const char* code;
    } keys[] = {{"left", "0069"}, {"right", "006a"}, {"up", "0067"}, {"down", "006c"}};
    std::vector<std::string> expected;
    for (const auto& k : keys) {
        ASSERT_EQ(0, d.ctl("finger", {"swipe", k.swipe}).status);
        for (const char* v : {"00000001", "00000000"}) {
            expected.push_back(std::string("/dev/input/event0: 0001 ") + k.code + " " + v);
        }
        expected.push_back("/dev/input/event0: 0000 0000 00000000");
        // Each swipe is taken before the next is queued, so the order is the swipes'.
        for (int i = 0; i < 2000 && inputEvents(d).size() < expected.size(); ++i) usleep(5000);
    }
    EXPECT_EQ(expected, inputEvents(d));

    // The idle loop waits for the sensor with the sensor armed; a pause ends the wait and
    // sends the exit command, which puts the sensor to rest.
    EXPECT_EQ("1", statusField(d, "armed"));
    EXPECT_EQ("0", hal.call("close"));
    EXPECT_EQ("0", statusField(d, "armed"));
    EXPECT_EQ("no input devices\n", d.ctl("input", {"list"}).out);
}

TEST(FingerprintHalTest, DataCollectionAppendsRowsWhenTheProperty) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_EQ(0, d.shell("mkdir -p /data/diag_logs").status);
    ASSERT_EQ(0, d.ctl("setprop", {"vek_kpi", "1"}).status);
    TestHal hal(d);
    ASSERT_EQ("0", hal.call("open"));
    ASSERT_EQ("0", hal.call("group 1 /data/vendor/fp"));
    ASSERT_EQ(0, d.ctl("finger", {"touch", "5"}).status);
    ASSERT_NE("", enrol(hal));
    auto files = [&] {
        RunResult r = d.shell("ls /data/diag_logs");
        std::vector<std::string> names;
        std::istringstream in(r.out);
        for (std::string n; std::getline(in, n);) names.push_back(n);
        return names;
    };
    std::vector<std::string> names = files();
    ASSERT_EQ(1u, names.size());
    // oddc_SERIAL_DATETIME_PLATFORM_#TAG#.csv, the tag from the application's build information
    EXPECT_TRUE(std::regex_match(
            names[0], std::regex("oddc_VD0123456789_20\\d{12}_vphone_#FPTA\\.4\\.2\\.17-00031#\\.csv")))
            << names[0];
    ASSERT_EQ(0u, names[0].rfind("oddc_", 0)) << names[0];
    const std::string path = d.hostPath("/data/diag_logs/" + names[0]);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    auto lines = [&] {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    };
    std::vector<std::string> rows = lines();
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(0u, rows[0].rfind("hwid\tplatform\thardware\tbuildtype\tusecase", 0));
    EXPECT_EQ(0u, rows[1].rfind("0x7100\tvphone\t", 0)) << rows[1];
    EXPECT_EQ(25, std::count(rows[1].begin(), rows[1].end(), '\t') + 1);

    // An authentication adds rows to the same file, with no second header.
    ASSERT_EQ("0", hal.call("auth 1 1"));
    hal.until("cb authenticated");
    ASSERT_EQ("0", hal.call("enumerate"));  // the task has ended
    hal.until("cb enumerate");
    std::vector<std::string> more = lines();
    EXPECT_GT(more.size(), rows.size());
    EXPECT_EQ(1, std::count_if(more.begin(), more.end(),
                               [](const std::string& l) { return l.rfind("hwid\t", 0) == 0; }));

    // A stop reply of a bad size is refused; the next stop writes.
    ASSERT_EQ(0, d.ctl("finger", {"kpi-size", "95"}).status);
    ASSERT_EQ("0", hal.call("auth 2 1"));
    hal.until("cb authenticated");
    ASSERT_EQ("0", hal.call("enumerate"));
    hal.until("cb enumerate");
    EXPECT_EQ(more.size(), lines().size());
    EXPECT_NE(std::string::npos,
              hal.log().find("vek_tee_kpi_stop: size mismatch, expected multiple of 92, got 93"));
    ASSERT_EQ("0", hal.call("auth 3 1"));
    hal.until("cb authenticated");
    ASSERT_EQ("0", hal.call("enumerate"));
    hal.until("cb enumerate");
    EXPECT_GT(lines().size(), more.size());
}

}  // namespace
}  // namespace testing
}  // namespace vp
