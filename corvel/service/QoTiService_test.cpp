// The test service in a process of the device, driven over the real channel by the
// application-processor endpoint.
#include "QoTiService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>

#include "MessengerListenerFromQoTiService.h"
#include "MessengerToQoTiService.h"
#include "vp/log_capture.h"

namespace qoti {
namespace {

// Reads the whole file into one string; a missing or unreadable file gives an empty string,
// because the failed stream yields an empty iterator range.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// access() with F_OK only asks whether the path resolves to an existing entry, whatever its type.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Keeps every result path the service reports, in arrival order, so waitForResult(n) can return
// the n-th one.
class ResultCollector : public MessengerListenerFromQoTiService {
  public:
    void notifyQoTiTestResult(const std::string& result) override {
        std::lock_guard<std::mutex> guard(mLock);
        mResults.push_back(result);
        // Wakes waitForResult, which rechecks the count under the same lock, so a result that
        // lands before the wait starts is not missed.
        mCond.notify_all();
    }
    // Failed results are not recorded, so a waiter expecting one gets "<no result>" after its 10
    // seconds.
    void notifyQoTiTestResultFailed() override {}
    // The result message is sent before the reply, but reaches us on the listener thread.
    std::string waitForResult(size_t count) {
        std::unique_lock<std::mutex> lock(mLock);
        // count is 1-based: waiting for count 1 returns mResults[0], for count 3 returns
        // mResults[2].
        if (!mCond.wait_for(lock, std::chrono::seconds(10),
                            [&] { return mResults.size() >= count; })) {
            // Returned on the 10-second time-out instead of indexing past the end, so the caller's
            // comparison fails with a readable value.
            return "<no result>";
        }
        return mResults[count - 1];
    }

  private:
    std::mutex mLock;
    std::condition_variable mCond;
    std::vector<std::string> mResults;
};

// Checks the exact shell text buildCommandLine produces, without running anything.
TEST(QoTiServiceTest, CommandLines) {
    struct Case {
        const char* log;
        const char* command;
        const char* expected;
    };
    // With an empty log path the command passes through untouched. The path /data/it's turns into
    // '/data/it'\''s': close the quote, an escaped quote, reopen. The apostrophe thus stays inside
    // the one path in all three places it appears.
    const std::vector<Case> cases = {
            {"", "echo hi", "echo hi"},
            {"/data/t/log", "echo hi",
             "mkdir -p \"$(dirname '/data/t/log')\" && rm -f '/data/t/log' && echo hi > "
             "'/data/t/log' 2>&1"},
            {"/data/it's", "true",
             "mkdir -p \"$(dirname '/data/it'\\''s')\" && rm -f '/data/it'\\''s' && true > "
             "'/data/it'\\''s' 2>&1"},
    };
    for (const auto& c : cases) {
        QoTiTestRequest r;
        r.logPath = c.log;
        r.command = c.command;
        EXPECT_EQ(c.expected, buildCommandLine(r));
    }
}

TEST(QoTiServiceTest, AppendCreatesAndAppends) {
    const std::string path = "/data/local/tmp/append_test";
    // Removes a file left by an earlier run, which would otherwise prefix the expected
    // "one\ntwo\n".
    unlink(path.c_str());
    appendMessegeToLog(path, "one\n");
    appendMessegeToLog(path, "two\n");
    EXPECT_EQ("one\ntwo\n", readFile(path));
    // The directory does not exist, so the open fails; appendMessegeToLog then writes nothing and
    // reports nothing.
    appendMessegeToLog("/nonexistent/dir/file", "lost\n");  // silently nothing
    EXPECT_FALSE(exists("/nonexistent/dir/file"));
}

// Each test starts a real service and connects the application-processor messenger to it, with
// collector receiving the result messages.
class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Failing here stops the test before any request, e.g. when start() returns -ENODEV.
        ASSERT_EQ(0, service.start());
        ASSERT_EQ(0, client.connect(collector));
    }
    // Only the client is disconnected here; the service member is stopped by its own destructor
    // when the fixture is destroyed.
    void TearDown() override { client.disconnect(); }

    // Submits and returns the reply code; the result message came before the reply.
    int run(const std::string& command, const std::string& log, unsigned timeout = 10) {
        QoTiTestRequest r;
        r.command = command;
        r.logPath = log;
        r.timeoutSeconds = timeout;
        // The reply code: per the service, 0 once the result was reported, -1 when no process
        // could be created.
        return client.submitQoTiTestRequest(r);
    }

    // Declared before the service, so it is built first and sees everything the service logs.
    vp::LogCapture log{false};
    QoTiService service;
    MessengerToQoTiService client;
    ResultCollector collector;
};

TEST_F(ServiceTest, VerdictsInTheLog) {
    struct Case {
        const char* name;
        const char* command;
        unsigned timeout;
        const char* logEnd;
    };
    // A limit of 0 makes the test time out. "signal" kills the shell that runs the command line.
    // "exits 0 when timed out" traps TERM and exits 0, yet the verdict is still a failure, because
    // a timed-out test never passes.
    const std::vector<Case> cases = {
            {"pass", "sh -c 'echo output; echo errors >&2'", 10, "output\nerrors\nTEST PASSED\n"},
            {"fail", "sh -c 'echo before; exit 3'", 10, "before\nTEST FAILED with code 3\n"},
            {"signal", "kill -9 $$", 10, "FAILED: Test process is not terminated normally!\n"},
            {"timeout", "sleep 30", 0, "FAILED: Test process is not terminated normally!\n"},
            {"ends within its limit", "sleep 0.2", 1, "TEST PASSED\n"},
            {"exits 0 when timed out", "trap 'exit 0' TERM; sleep 30 & wait", 0,
             "is timed out!\nFAILED: Test process is not terminated normally!\n"},
    };
    // Bumped while building each path, so it is 1 after the first case; with one result per case
    // it is also the count for waitForResult.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, which the command line's mkdir -p creates.
        const std::string path = "/data/local/tmp/verdicts/" + std::to_string(index++) + "/log";
        ASSERT_EQ(0, run(c.command, path, c.timeout));
        std::string text = readFile(path);
        // Keeps the substr below from starting before the beginning of a log shorter than the
        // expected tail.
        ASSERT_GE(text.size(), strlen(c.logEnd)) << text;
        EXPECT_EQ(c.logEnd, text.substr(text.size() - strlen(c.logEnd))) << text;
        // The result message carries the log path of the request.
        EXPECT_EQ(path, collector.waitForResult(index));
        // A time-out line only for a test that was timed out, and then no other verdict.
        EXPECT_EQ(c.timeout == 0, text.find("is timed out!") != std::string::npos) << text;
    }
    // The time-out line quotes the whole command line and comes before the verdict.
    std::string timedOut = readFile("/data/local/tmp/verdicts/3/log");
    // Position 0 means the time-out line opens the log of case 3 ("timeout"). The command line is
    // quoted inside <…>, so its own "2>&1" is followed directly by ">".
    EXPECT_EQ(0u, timedOut.find("FAILED: Command <mkdir -p \"$(dirname "
                                "'/data/local/tmp/verdicts/3/log')\" && rm -f "
                                "'/data/local/tmp/verdicts/3/log' && sleep 30 > "
                                "'/data/local/tmp/verdicts/3/log' 2>&1> is timed out!\n"))
            << timedOut;
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "QoTiService", "is timed out!"));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "QoTiService",
                             "Test process is not terminated normally"));
    // Nothing of the killed test is left running.
    EXPECT_NE(0, system("pgrep -f 'slee[p] 30' >/dev/null"));
}

// With no log path there is no mkdir, rm or redirection, so the command's own redirection decides
// where output goes.
TEST_F(ServiceTest, EmptyLogPathRunsTheCommandAsItIs) {
    ASSERT_EQ(0, run("echo plain > /data/local/tmp/plain", ""));
    EXPECT_EQ("plain\n", readFile("/data/local/tmp/plain"));
    // The reported path is the request's empty log path.
    EXPECT_EQ("", collector.waitForResult(1));
}

TEST_F(ServiceTest, LogPathStaysOnePath) {
    const std::string dir = "/data/local/tmp/meta";
    // The path holds ;, $() and backticks; if any were read as shell syntax, a pwned file would
    // appear.
    const std::string path = dir + "/a; touch " + dir + "/pwned $(touch " + dir + "/pwned2) `x`";
    ASSERT_EQ(0, run("echo hi", path));
    // The file with exactly that odd name holds the output and the verdict.
    EXPECT_EQ("hi\nTEST PASSED\n", readFile(path));
    EXPECT_FALSE(exists(dir + "/pwned"));
    EXPECT_FALSE(exists(dir + "/pwned2"));
}

// stop() right after a request arrives: the listener thread may be waiting to start the test
// while stop() disconnects; neither waits for the other for ever.
TEST(QoTiServiceStopTest, StopWhileARequestArrives) {
    // Repeated so that the two async calls meet in different orders.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        auto service = std::make_unique<QoTiService>();
        ASSERT_EQ(0, service->start());
        MessengerToQoTiService client;
        ResultCollector collector;
        ASSERT_EQ(0, client.connect(collector));
        QoTiTestRequest r;
        r.command = "true";
        r.timeoutSeconds = 10;
        auto submit =
                std::async(std::launch::async, [&] { return client.submitQoTiTestRequest(r); });
        auto stop = std::async(std::launch::async, [&] { return service->stop(); });
        ASSERT_EQ(std::future_status::ready, stop.wait_for(std::chrono::seconds(30)));
        EXPECT_EQ(0, stop.get());
        ASSERT_EQ(std::future_status::ready, submit.wait_for(std::chrono::seconds(30)));
        // The submit reply is not checked: depending on the order, the test may have run or been
        // refused.
        submit.get();
        client.disconnect();
        // Destruction also runs on its own thread, so a destructor that waits for ever shows up as
        // the 30-second limit being missed.
        auto destroy = std::async(std::launch::async, [&] { service.reset(); });
        ASSERT_EQ(std::future_status::ready, destroy.wait_for(std::chrono::seconds(30)));
    }
}

TEST(QoTiServiceStopTest, StopWakesWait) {
    QoTiService service;
    ASSERT_EQ(0, service.start());
    // wait() blocks, so it runs on another thread, and stop() must wake it.
    auto waiter = std::async(std::launch::async, [&] { service.wait(); });
    EXPECT_EQ(0, service.stop());
    EXPECT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace qoti
