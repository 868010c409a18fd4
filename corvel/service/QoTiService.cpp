#define LOG_TAG "QoTiService"

#include "QoTiService.h"

#include <errno.h>
#include <fcntl.h>
#include <log/log.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
    return static_cast<int64_t>(now.tv_sec - start.tv_sec) - (now.tv_nsec < start.tv_nsec ? 1 : 0);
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

void defaultSignals() {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD})
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The forked child: leader of the test's process group. It runs the command line in a
// grandchild and ends with its status; when the service dies (`serviceAlive` hangs up) it ends
// the whole group, so no test outlives the service. Only async-signal-safe calls: the service
// has other threads.
[[noreturn]] void superviseTest(const char* commandLine, int serviceAlive) {
    setpgid(0, 0);
    prctl(PR_SET_NAME, "qoti_test");  // not the service's name: `pkill -x qotid` spares it
    defaultSignals();
    pid_t test = fork();
    if (test < 0) _exit(127);
    if (test == 0) {
        close(serviceAlive);
        execl("/bin/sh", "sh", "-c", commandLine, static_cast<char*>(nullptr));
        _exit(127);
    }
    // A time-out's SIGTERM is for the test; this process stays to report how the test ended.
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ign, nullptr);
    sigaction(SIGINT, &ign, nullptr);
    int status = 0;
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, test, 0));
    while (pidFd >= 0) {
        struct pollfd p[2] = {{pidFd, POLLIN, 0}, {serviceAlive, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents != 0) {
            kill(0, SIGKILL);  // the service is gone: the whole group, this process too
            _exit(137);
        }
        if (p[0].revents != 0) break;
    }
    while (waitpid(test, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
    // Ended by a signal: end by the same one, without a second core file.
    const int sig = WTERMSIG(status);
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    kill(getpid(), sig);
    _exit(128 + sig);
}

// Waits for the child until it ends or the limit passes: checks at the start and then every
// kPollSeconds, waking early when the child ends. True when it ended, with its status.
bool waitForChild(pid_t pid, const struct timespec& start, unsigned timeoutSeconds, int* status) {
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool ended = false;
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            ended = true;
            break;
        }
        if (elapsedSeconds(start) > static_cast<int64_t>(timeoutSeconds)) break;
        if (pidFd >= 0) {
            struct pollfd p = {pidFd, POLLIN, 0};
            poll(&p, 1, kPollSeconds * 1000);
        } else {
            sleep(kPollSeconds);
        }
    }
    if (pidFd >= 0) close(pidFd);
    return ended;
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

QoTiService::~QoTiService() { stop(); }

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
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;  // a request not yet started is refused
    }
    // Without `lock`: disconnecting joins the listener thread, which may be waiting for it. A
    // test already running ends first.
    messenger.disconnect();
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
    if (stopping) {
        ALOGE("Not running a test: the service is stopping.");
        return -1;
    }
    const std::string commandLine = buildCommandLine(request);
    ALOGD("Executing: %s", commandLine.c_str());

    // Hangs up in the test's group leader when this process dies.
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) != 0) {
        ALOGE("Creating new process by fork() failed!");
        return -1;
    }
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid < 0) {
        close(alive[0]);
        close(alive[1]);
        ALOGE("Creating new process by fork() failed!");
        return -1;
    }
    if (pid == 0) {
        close(alive[1]);
        superviseTest(commandLine.c_str(), alive[0]);
    }
    close(alive[0]);
    setpgid(pid, pid);

    int status = 0;
    const bool ended = waitForChild(pid, start, request.timeoutSeconds, &status);
    if (!ended) {
        kill(-pid, SIGTERM);
        const std::string text = "FAILED: Command <" + commandLine + "> is timed out!\n";
        ALOGE("%s", text.c_str());
        appendMessegeToLog(request.logPath, text);
        // Reaped so no zombie is left; whatever it ended with, a timed-out test did not end
        // normally.
        reapAfterTerm(pid);
        kill(-pid, SIGKILL);  // what the test left in its group
    }
    close(alive[1]);

    if (!ended || !WIFEXITED(status)) {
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
