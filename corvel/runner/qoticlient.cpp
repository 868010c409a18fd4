// qoticlient: activates or deactivates the co-processor for testing, or runs one test command
// on it through the test service and pulls the test's log file back to the same path here.
#include "QoTiClient.h"

#include <errno.h>
#include <getopt.h>
#include <libgen.h>
#include <log/log.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// Passed to posix_spawnp so each spawned tool gets this process's environment.
extern char** environ;

namespace {

constexpr int kPullAttempts = 3;
// Used when no -t is given, or when -t parses to 0.
constexpr uint32_t kDefaultTimeoutSeconds = 3;

const char kUsage[] =
        "Usage: "
        "qoticlient [-a ACTIVATE] [-d DEACTIVATE] [-c TEST_COMMAND] [-l LOG_PATH] [-t "
        "TIMEOUT_SECONDS]\n"
        "Arguments: \n"
        "  -a, --activate          activate corvel \n"
        "  -d, --deactivate        deactivate corvel \n"
        "  -c, --command           command line to run tests on corvel \n"
        "  -l, --test_path         test log path on Corvel \n"
        "  -t, --timeout_seconds   timeout seconds \n";

// The usage text goes to stdout and to the log.
void showUsage() {
    fputs(kUsage, stdout);
    fflush(stdout);
    ALOGE("%s", kUsage);
}

// Runs a tool without a shell: a path from the other processor stays one argument.
// The wait status, or -1 when it could not be started.
int runTool(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // posix_spawnp takes non-const pointers. The strings live in the caller's vector until runTool
    // returns.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    // posix_spawnp searches PATH, so "mkdir" and "corsh" need no full path.
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

class QoTiClientRunner : public android::QoTiClientListener {
  public:
    // The client is only connected after runTest gets past connect().
    ~QoTiClientRunner() override {
        if (connected) client.disconnect();
    }

    // The steps run in order: open, resume, activate, freeze state. The control is closed only
    // when all four succeed, and any failing step returns -ENODEV.
    int activate() {
        if (activated) {
            ALOGE("%s: Corvel is already activated.", "activate");
            return -EEXIST;
        }
        if (client.openCorvel() != 0) {
            ALOGE("%s: Corvel control is not opened.", "activate");
            return -ENODEV;
        }
        if (client.resumeCorvel() != 0) {
            ALOGE("%s: Corvel is not resumed.", "activate");
            return -ENODEV;
        }
        if (client.activateCorvel() != 0) {
            ALOGE("%s: Corvel is not activated.", "activate");
            return -ENODEV;
        }
        if (client.freezeCorvelState() != 0) {
            ALOGE("%s: Corvel state is not freezed.", "activate");
            return -ENODEV;
        }
        client.closeCorvel();
        activated = true;
        return 0;
    }

    // Reverses activation: unfreeze the state, then suspend. It does not check `activated`.
    int deactivate() {
        if (client.openCorvel() != 0) {
            ALOGE("%s: Corvel control is not opened.", "deactivate");
            return -ENODEV;
        }
        if (client.unfreezeCorvelState() != 0) {
            ALOGE("%s: Corvel state is not unfreezed.", "deactivate");
            return -ENODEV;
        }
        if (client.suspendCorvel() != 0) {
            ALOGE("%s: Corvel is not suspended.", "deactivate");
            return -ENODEV;
        }
        client.closeCorvel();
        activated = false;
        return 0;
    }

    // The request is taken by value, so setting a default timeout does not change the caller's
    // copy.
    int runTest(qoti::QoTiTestRequest request) {
        if (request.timeoutSeconds == 0) request.timeoutSeconds = kDefaultTimeoutSeconds;
        ALOGD("Command: %s", request.command.c_str());
        if (!request.logPath.empty()) ALOGD("Log path: %s", request.logPath.c_str());
        ALOGD("Timeout seconds: %d", static_cast<int>(request.timeoutSeconds));
        int rc = client.connect(this);
        if (rc != 0) {
            ALOGE("%s: Connecting client failed: %s (%d).", "connectClient", strerror(-rc), rc);
            return rc;
        }
        connected = true;
        rc = client.submitQoTiTestRequest(request);
        // A failed submit returns before the wait, since no result callback is expected then.
        if (rc != 0) return rc;
        std::unique_lock<std::mutex> lock(mLock);
        // Blocks until onQoTiTestResult or onQoTiTestResultFailed signals. Returns 0 whether or
        // not the log was pulled.
        mCond.wait(lock, [this] { return mSignalled; });
        return 0;
    }

    void onQoTiTestResult(const std::string& result) override {
        if (!result.empty()) {
            ALOGI("Log file: %s", result.c_str());
            // dirname may modify its argument, so it gets a temporary copy. The copy lives to the
            // end of this statement, past the runTool call.
            runTool({"mkdir", "-p", dirname(std::string(result).data())});
            int status = -1;
            bool pulled = false;
            // Up to 3 attempts, stopping at the first success.
            for (int attempt = 0; attempt < kPullAttempts && !pulled; ++attempt) {
                status = runTool({"corsh", "pull", result, result});
                // Only a normal exit with 0: a tool killed by a signal copied nothing for sure.
                pulled = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            if (!pulled) {
                // Maps the last status to a shell-style exit code: 255 when the tool could not be
                // started, 128 plus the signal when it was killed (SIGKILL, 9, gives 137),
                // otherwise its exit status.
                const int code = status == -1          ? 255
                                 : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                                       : WEXITSTATUS(status);
                ALOGE("%s: Failed to pull out %s from corvel, exit code %d", "onQoTiTestResult",
                      result.c_str(), code);
            }
        }
        // Signals even when the result is empty, so runTest stops waiting.
        signal();
    }

    void onQoTiTestResultFailed() override {
        ALOGE("%s: Failed to get test result.", "onQoTiTestResultFailed");
        signal();
    }

  private:
    void signal() {
        std::lock_guard<std::mutex> guard(mLock);
        mSignalled = true;
        mCond.notify_all();
    }

    android::QoTiClient client;
    bool activated = false;
    bool connected = false;
    std::mutex mLock;
    std::condition_variable mCond;
    bool mSignalled = false;  // a signal given before the wait counts
};

}  // namespace

int main(int argc, char** argv) {
    static const struct option kOptions[] = {
            {"help", no_argument, nullptr, 'h'},
            {"activate", no_argument, nullptr, 'a'},
            {"deactivate", no_argument, nullptr, 'd'},
            {"command", required_argument, nullptr, 'c'},
            {"log_path", required_argument, nullptr, 'l'},
            {"timeout_seconds", required_argument, nullptr, 't'},
            {nullptr, 0, nullptr, 0},
    };
    qoti::QoTiTestRequest request;
    bool activate = false;
    bool deactivate = false;
    int opt;
    // Long and short options map to the same letters. Any unknown option is ignored, and parsing
    // goes on.
    while ((opt = getopt_long(argc, argv, "hadc:l:t:", kOptions, nullptr)) != -1) {
        switch (opt) {
            case 'h':
                showUsage();
                return 0;
            case 'a':
                activate = true;
                break;
            case 'd':
                deactivate = true;
                break;
            case 'c':
                request.command = optarg;
                break;
            case 'l':
                request.logPath = optarg;
                break;
            case 't':
                // atoi returns 0 for text that is not a number, which runTest turns into 3. A
                // negative number wraps to a large unsigned value.
                request.timeoutSeconds = static_cast<uint32_t>(atoi(optarg));
                break;
            default:
                break;  // getopt has said what it did not know
        }
    }
    // Stray arguments are printed with nothing between them, then the usage follows.
    if (optind < argc) {
        printf("non-option ARGV-elements: ");
        while (optind < argc) printf("%s", argv[optind++]);
        printf("\n");
        showUsage();
        return 255;
    }
    // The runner exists before any mode runs, the empty-command test run included.
    QoTiClientRunner runner;
    // With no mode chosen there is nothing to do.
    if (!activate && !deactivate && request.command.empty()) {
        showUsage();
        return 255;
    }
    // Only one mode runs: activate before deactivate before a test. Masking to 8 bits fits the
    // exit status, so -ENODEV (-19) exits as 237.
    if (activate) return runner.activate() & 0xff;
    if (deactivate) return runner.deactivate() & 0xff;
    return runner.runTest(request) & 0xff;
}
