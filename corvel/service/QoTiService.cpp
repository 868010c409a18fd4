#define LOG_TAG "QoTiService"

#include "QoTiService.h"

#include <errno.h>
#include <fcntl.h>
#include <log/log.h>
#include <signal.h>
#include <string.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace qoti {

namespace {

constexpr unsigned kPollSeconds = 2;
// How long a timed-out test has to end after SIGTERM before it is killed outright.
constexpr int kTermGraceSeconds = 5;

std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

int64_t elapsedSeconds(const struct timespec& start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec - start.tv_sec) -
           (now.tv_nsec < start.tv_nsec ? 1 : 0);
}

// Reaps `pid`, which was sent SIGTERM; kills its group outright when it lingers.
int reapAfterTerm(pid_t pid) {
    int status = 0;
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidFd >= 0) {
        struct pollfd p = {pidFd, POLLIN, 0};
        int ready = poll(&p, 1, kTermGraceSeconds * 1000);
        close(pidFd);
        if (ready == 1 && waitpid(pid, &status, 0) == pid) return status;
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace

void appendMessegeToLog(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

std::string buildCommandLine(const QoTiTestRequest& request) {
    if (request.logPath.empty()) return request.command;
    const std::string log = shellQuote(request.logPath);
    // "> LOG 2>&1" rather than "&> LOG": a POSIX shell reads the latter as "run in the
    // background, then truncate LOG", which loses the output and the exit status.
    return "mkdir -p \"$(dirname " + log + ")\" && rm -f " + log + " && " + request.command +
           " > " + log + " 2>&1";
}

QoTiService::QoTiService() = default;

QoTiService::~QoTiService() {
    std::lock_guard<std::mutex> guard(lock);
    stopLocked();
}

int QoTiService::start() {
    std::lock_guard<std::mutex> guard(lock);
    if (control.open(android::CORVEL_SERVICE_CONTROL) != 0) {
        int err = errno;
        ALOGE("%s: Opening Corvel Control failed: %s (%d).", "start", strerror(err), err);
    } else {
        int rc = messenger.connect(*this);
        if (rc == 0) return 0;
        ALOGE("%s: Connecting to messenger failed: %s (%d).", "start", strerror(-rc), rc);
    }
    stopLocked();
    return -ENODEV;
}

int QoTiService::stop() {
    std::lock_guard<std::mutex> guard(lock);
    stopLocked();
    return 0;
}

void QoTiService::stopLocked() {
    messenger.disconnect();
    control.close();
    stopped = true;
    stopCondition.notify_all();
}

void QoTiService::wait() {
    std::unique_lock<std::mutex> guard(lock);
    stopCondition.wait(guard, [this] { return stopped; });
}

int QoTiService::connect() {
    ALOGD("%s: Connected.", "connect");
    return 0;
}

void QoTiService::disconnect() { ALOGD("%s: Disconnected.", "disconnect"); }

int QoTiService::submitQoTiTestRequest(const QoTiTestRequest& request) {
    std::lock_guard<std::mutex> guard(lock);
    const std::string commandLine = buildCommandLine(request);
    ALOGD("Executing: %s", commandLine.c_str());

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid < 0) {
        ALOGE("Creating new process by fork() failed!");
        return -1;
    }
    if (pid == 0) {
        // Its own group, so that a time-out reaches everything the command started.
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", commandLine.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);

    int status = 0;
    bool ended = false;
    for (;;) {
        if (elapsedSeconds(start) > static_cast<int64_t>(request.timeoutSeconds)) break;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || r < 0) {
            ended = true;
            break;
        }
        sleep(kPollSeconds);
    }
    if (!ended && elapsedSeconds(start) > static_cast<int64_t>(request.timeoutSeconds)) {
        kill(-pid, SIGTERM);
        kill(pid, SIGTERM);
        const std::string text = "FAILED: Command <" + commandLine + "> is timed out!\n";
        ALOGE("%s", text.c_str());
        appendMessegeToLog(request.logPath, text);
        // Reaped before it is judged: no zombie, and the verdict is the signal's.
        status = reapAfterTerm(pid);
    }

    if (!WIFEXITED(status)) {
        const char* text = "FAILED: Test process is not terminated normally!\n";
        ALOGE("%s", text);
        appendMessegeToLog(request.logPath, text);
    } else if (WEXITSTATUS(status) != 0) {
        appendMessegeToLog(request.logPath,
                           "TEST FAILED with code " + std::to_string(WEXITSTATUS(status)) + "\n");
    } else {
        appendMessegeToLog(request.logPath, "TEST PASSED\n");
    }
    ALOGD("Done.");
    messenger.notifyQoTiTestResult(request.logPath);
    return 0;
}

}  // namespace qoti
