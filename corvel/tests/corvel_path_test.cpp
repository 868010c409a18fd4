// The co-processor test path as a user on the phone drives it: qoticlient, corsh and
// corvel_boot_test run in a device with a simulated co-processor.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "device_fixture.h"

namespace vp {
namespace testing {
namespace {

// An empty string when the file is missing, so content checks fail instead of throwing.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// lstat does not follow links, so even a dangling symlink counts as existing; absence checks catch
// any entry created.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The size check comes first, so text.size() - tail.size() cannot wrap around.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// qoticlient running a test of `seconds` seconds on the co-processor, then `after` (shell).
std::vector<std::string> runLongTest(Device& d, const std::string& seconds,
                                     const std::string& after) {
    // The test writes /data/started and then sleeps, with a 100-second limit so it is not timed
    // out during the test. qoticlient's stderr is folded into stdout, and `after` runs once
    // qoticlient returns, e.g. to print its status.
    return {VDEVICE_BIN,
            "run",
            "-d",
            d.name(),
            "--",
            "sh",
            "-c",
            "qoticlient -c 'echo started > /data/started; sleep " + seconds +
                    "' -l /data/t/log -t 100 2>&1" + after};
}

// Waits until that test runs on the co-processor.
bool testStarted(Device& d) {
    // Polls up to 200 times at 0.05 s, about 10 seconds in all; the true argument runs the loop on
    // the co-processor side, where the test writes /data/started.
    return d.shell("for i in $(seq 200); do test -e /data/started && exit 0; sleep 0.05; done; "
                   "exit 1",
                   true)
                   .status == 0;
}

// Only the start of the first usage line, enough to identify the usage text in any output.
const char kUsageStart[] = "Usage: qoticlient [-a ACTIVATE] [-d DEACTIVATE]";

TEST(QoTiClientRunnerTest, ActivateThenDeactivate) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    RunResult a = d.shell("qoticlient -a");
    ASSERT_EQ(0, a.status) << a.err;
    // find() returning 0 means the status output begins with these lines.
    EXPECT_EQ(0u, d.ctl("corvel", {"status"}).out.find("power active\nfrozen 1\n"));
    // Both flags: activation only.
    RunResult both = d.shell("qoticlient -a -d");
    EXPECT_EQ(0, both.status) << both.err;
    EXPECT_EQ(0u, d.ctl("corvel", {"status"}).out.find("power active\nfrozen 1\n"));
    // Deactivation turns the power off and clears frozen again.
    RunResult off = d.shell("qoticlient -d");
    ASSERT_EQ(0, off.status) << off.err;
    EXPECT_EQ(0u, d.ctl("corvel", {"status"}).out.find("power off\nfrozen 0\n"));
}

TEST(QoTiClientRunnerTest, ActivationWithoutCoprocessor) {
    // The device starts without the co-processor, so control cannot be opened.
    Device d({"--no-corvel"});
    ASSERT_TRUE(d.up()) << d.upResult().err;
    RunResult a = d.shell("qoticlient -a");
    EXPECT_EQ(237, a.status);
    EXPECT_NE(std::string::npos, a.err.find("activate: Corvel control is not opened.")) << a.err;
    EXPECT_NE(std::string::npos, a.err.find("Corvel is not present")) << a.err;
}

TEST(QoTiClientRunnerTest, VerdictsArePulledBack) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_EQ(0, d.shell("qoticlient -a").status);
    struct Case {
        const char* name;
        const char* command;
        const char* timeout;
        const char* logEnd;
    };
    // Commands go inside double quotes on the phone's shell, so \$\$ keeps that shell from
    // expanding $$ and the co-processor shell receives kill -9 $$.
    const std::vector<Case> cases = {
            {"pass", "echo from-the-test", "5", "from-the-test\nTEST PASSED\n"},
            {"fail", "exit 3", "5", "TEST FAILED with code 3\n"},
            {"signal", "kill -9 \\$\\$", "5", "FAILED: Test process is not terminated normally!\n"},
            {"timeout", "sleep 20", "1",
             "> is timed out!\nFAILED: Test process is not terminated normally!\n"},
            {"ends within its limit", "sleep 0.2", "1", "TEST PASSED\n"},
            // The service blocks SIGTERM for its own use; the test must not inherit that.
            {"SIGTERM reaches the test", "kill -TERM \\$\\$; sleep 5", "10",
             "FAILED: Test process is not terminated normally!\n"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // A separate log per case, so one case's output never mixes with another's.
        const std::string log = "/data/t/" + std::to_string(i) + "/log";
        RunResult r = d.shell(std::string("qoticlient -c \"") + c.command + "\" -l " + log +
                              " -t " + c.timeout);
        EXPECT_EQ(0, r.status) << r.err;
        // hostPath(log) is the application-processor copy qoticlient pulled back; hostPath(log,
        // true) is the file on the co-processor.
        std::string pulled = readFile(d.hostPath(log));
        EXPECT_TRUE(endsWith(pulled, c.logEnd)) << pulled;
        EXPECT_EQ(pulled, readFile(d.hostPath(log, true)));  // the same file on both sides
        // Only the "timeout" case may mention a time-out.
        EXPECT_EQ(std::string(c.name) == "timeout", pulled.find("timed out") != std::string::npos)
                << pulled;
    }
}

TEST(QoTiClientRunnerTest, CopyToolKilledIsAFailedPull) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_EQ(0, d.shell("qoticlient -a").status);
    // A corsh that dies by a signal before copying anything.
    ASSERT_EQ(0, d.shell("mkdir -p /data/fake && printf '#!/bin/sh\\nkill -9 $$\\n' > "
                         "/data/fake/corsh && chmod 755 /data/fake/corsh")
                         .status);
    // Putting /data/fake first in PATH makes qoticlient find the fake corsh before the real one.
    RunResult r = d.shell("PATH=/data/fake:$PATH qoticlient -c true -l /data/k/log -t 5");
    // qoticlient still exits 0: the failed pull is only reported on stderr.
    EXPECT_EQ(0, r.status) << r.err;
    // 137 is the shell's status for a process killed by signal 9.
    EXPECT_NE(std::string::npos,
              r.err.find("onQoTiTestResult: Failed to pull out /data/k/log from corvel, exit code "
                         "137"))
            << r.err;
    // The failed pull leaves no log on the application processor.
    EXPECT_FALSE(exists(d.hostPath("/data/k/log")));
}

TEST(QoTiClientRunnerTest, TestEndsWithTheService) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_EQ(0, d.shell("qoticlient -a").status);
    // qoticlient runs in the background so the test can act while its 61-second test runs.
    Background runner(runLongTest(d, "61", ""));
    ASSERT_TRUE(testStarted(d));
    // Kills the service on the co-processor with SIGKILL, so it cannot clean up on its own.
    ASSERT_EQ(0, d.ctl("run", {"--cp", "--", "pkill", "-9", "-x", "qotid"}).status);
    // The test's processes go with the service that ran them.
    RunResult gone = d.shell(
            "for i in $(seq 200); do pgrep -f 'slee[p] 61' >/dev/null || exit 0; sleep 0.05; done; "
            "exit 1",
            true);
    EXPECT_EQ(0, gone.status);
    runner.wait();
}

TEST(QoTiClientRunnerTest, LogPathMetacharactersRunNothing) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_EQ(0, d.shell("qoticlient -a").status);
    // Every shell trick in the path stays part of one file name.
    const std::string log =
            "/data/m/x;touch /data/m/pwned1 $(touch /data/m/pwned2)`touch /data/m/pwned3`";
    // The path is wrapped in single quotes for the phone's shell; it holds no single quote, so it
    // arrives unchanged.
    RunResult r = d.shell("qoticlient -c true -t 5 -l '" + log + "'");
    EXPECT_EQ(0, r.status) << r.err;
    // Both the co-processor file and the pulled copy must carry the literal name.
    for (bool cp : {false, true}) {
        SCOPED_TRACE(cp ? "co-processor" : "application processor");
        EXPECT_EQ("TEST PASSED\n", readFile(d.hostPath(log, cp)));
        for (const char* extra : {"/data/m/pwned1", "/data/m/pwned2", "/data/m/pwned3"}) {
            EXPECT_FALSE(exists(d.hostPath(extra, cp))) << extra;
        }
    }
}

TEST(QoTiClientRunnerTest, CommandLine) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    struct Case {
        const char* args;
        int status;
        const char* out;
        const char* err;
    };
    // getopt's messages; several leftover arguments print joined with no separator ("extramore"),
    // and every error exits with 255.
    const std::vector<Case> cases = {
            {"", 255, kUsageStart, ""},
            {"-h", 0, kUsageStart, ""},
            {"-c true extra", 255, "non-option ARGV-elements: extra\nUsage: qoticlient", ""},
            {"-c true extra more", 255, "non-option ARGV-elements: extramore\n", ""},
            {"--test_path /x", 255, "non-option ARGV-elements: /x\n",
             "unrecognized option '--test_path'"},
            {"-q", 255, kUsageStart, "invalid option -- 'q'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        RunResult r = d.shell(std::string("qoticlient ") + c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_NE(std::string::npos, r.out.find(c.out)) << r.out;
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    }
    // The usage lines, exactly.
    EXPECT_EQ(
            "Usage: qoticlient [-a ACTIVATE] [-d DEACTIVATE] [-c TEST_COMMAND] [-l LOG_PATH] [-t "
            "TIMEOUT_SECONDS]\nArguments: \n  -a, --activate          activate corvel \n"
            "  -d, --deactivate        deactivate corvel \n"
            "  -c, --command           command line to run tests on corvel \n"
            "  -l, --test_path         test log path on Corvel \n"
            "  -t, --timeout_seconds   timeout seconds \n",
            d.shell("qoticlient -h").out);
}

TEST(QoTiClientRunnerTest, NoServiceNoHang) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_EQ(0, d.shell("qoticlient -a").status);
    // Stops the service on the co-processor while leaving the co-processor itself active.
    ASSERT_EQ(0, d.ctl("ctl", {"--cp", "stop", "qotid"}).status);
    RunResult r = d.shell("qoticlient -c true -l /data/t/log");
    // The client must give up with the channel's time-out rather than wait for ever.
    EXPECT_EQ(256 - 110, r.status);  // the channel's -ETIMEDOUT
    EXPECT_NE(std::string::npos, r.err.find("connectClient: Connecting client failed")) << r.err;
}

TEST(QoTiClientRunnerTest, CoprocessorDiesDuringATest) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    ASSERT_EQ(0, d.shell("qoticlient -a").status);
    // `echo status=$?` prints qoticlient's exit status once it returns.
    Background runner(runLongTest(d, "60", "; echo status=$?"));
    // Wait until the test runs on the co-processor, then power it off.
    ASSERT_TRUE(testStarted(d));
    // Powers the co-processor off while its test is still running.
    ASSERT_EQ(0, d.ctl("corvel", {"suspend"}).status);
    std::string lines, line;
    while (!(line = runner.readLine()).empty()) lines += line + "\n";
    EXPECT_NE(std::string::npos, lines.find("status=152")) << lines;  // -ECONNRESET
    EXPECT_NE(std::string::npos,
              lines.find("Sending test request to test service failed: Connection reset by peer"))
            << lines;
    // The background shell ends with echo, so it exits 0 whatever qoticlient returned.
    EXPECT_EQ(0, runner.wait());
}

TEST(CorshTest, PullPushAndShell) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    // Powers the co-processor on without activation through qoticlient; the shell call with true
    // writes the files on its side.
    ASSERT_EQ(0, d.ctl("corvel", {"resume"}).status);
    ASSERT_EQ(0,
              d.shell("mkdir -p /data/dir/sub && echo a > /data/dir/a && echo b > /data/dir/sub/b",
                      true)
                      .status);
    EXPECT_EQ(0, d.shell("corsh pull /data/dir /data/copy").status);
    EXPECT_EQ("b\n", readFile(d.hostPath("/data/copy/sub/b")));
    EXPECT_EQ(0, d.shell("corsh pull /data/dir/a /data/one").status);
    EXPECT_EQ("a\n", readFile(d.hostPath("/data/one")));
    // Pulled again into a directory that holds it: the new copy replaces the old one.
    ASSERT_EQ(0, d.shell("echo c > /data/dir/sub/b && rm /data/dir/a", true).status);
    ASSERT_EQ(0, d.shell("mkdir /data/into && corsh pull /data/dir /data/into").status);
    EXPECT_EQ(0, d.shell("corsh pull /data/dir/ /data/into/").status);
    EXPECT_EQ("c\n", readFile(d.hostPath("/data/into/dir/sub/b")));
    EXPECT_FALSE(exists(d.hostPath("/data/into/dir/a")));
    RunResult missing = d.shell("corsh pull /data/nothing /data/nothing");
    // A missing source exits 1 and creates nothing on the target side.
    EXPECT_EQ(1, missing.status);
    EXPECT_NE(std::string::npos, missing.err.find("cannot read /data/nothing")) << missing.err;
    EXPECT_FALSE(exists(d.hostPath("/data/nothing")));

    ASSERT_EQ(0, d.shell("echo up > /data/local/tmp/up").status);
    EXPECT_EQ(0, d.shell("corsh push /data/local/tmp/up /data/up").status);
    EXPECT_EQ("up\n", readFile(d.hostPath("/data/up", true)));
    // corsh shell runs on the co-processor, passing its output and exit status through.
    RunResult sh = d.shell("corsh shell 'cat /sys/kernel/vdevice/processor; exit 4'");
    EXPECT_EQ(4, sh.status);
    EXPECT_EQ("cp\n", sh.out);
    // No subcommand exits with 2.
    EXPECT_EQ(2, d.shell("corsh").status);

    // Once suspended, corsh refuses before copying anything.
    ASSERT_EQ(0, d.ctl("corvel", {"suspend"}).status);
    RunResult off = d.shell("corsh pull /data/dir /data/x");
    EXPECT_EQ(1, off.status);
    EXPECT_NE(std::string::npos, off.err.find("the co-processor is not running")) << off.err;
}

TEST(CorvelBootTest, AllFiveLoopsPass) {
    Device d;
    ASSERT_TRUE(d.up()) << d.upResult().err;
    // Two iterations; the power_cycles check below counts the same two.
    RunResult r = d.shell("corvel_boot_test -i 2 -s -1");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("[  PASSED  ] 5 tests.")) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("Testing Corvel Boot n. 1 done")) << r.err;
    EXPECT_NE(std::string::npos, d.ctl("corvel", {"status"}).out.find("power_cycles 2"));
}

TEST(CorvelBootTest, FailedOpenNamesTheCall) {
    // Without the co-processor, the output names the call that failed.
    Device d({"--no-corvel"});
    ASSERT_TRUE(d.up()) << d.upResult().err;
    RunResult r =
            d.shell("corvel_boot_test -i 1 -s -1 --gtest_filter=CorvelBootTest.BootShutdownLoop");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("corvelControl.open()\n")) << r.out;
}

TEST(CorvelBootTest, UnknownHardwareFailsOnlyThePmicTest) {
    // An unknown hardware name fails only the PMIC test; the other four still pass.
    Device d({"--prop", "ro.hardware=unknownphone"});
    ASSERT_TRUE(d.up()) << d.upResult().err;
    RunResult r = d.shell("corvel_boot_test -i 1 -s -1");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("failed to open PMIC sysfs file (2).")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("[  PASSED  ] 4 tests.")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("[  FAILED  ] CorvelBootTest.PmicPowerCycle")) << r.out;

    // -h prints the usage on stderr, exits 1 and runs no test.
    RunResult help = d.shell("corvel_boot_test -h");
    EXPECT_EQ(1, help.status);
    EXPECT_NE(std::string::npos, help.err.find("-s <sleep_sec> -i <iter>\n       -h")) << help.err;
    EXPECT_EQ(std::string::npos, help.out.find("[ RUN")) << help.out;
}

}  // namespace
}  // namespace testing
}  // namespace vp
