/*
 * Runs host processes for tests and drives per-test devices through the vdevice command. runHost
 * forks a child with stdin, stdout and stderr on pipes, writes the input, drains both outputs with
 * poll, then reaps the child; vdevice puts VDEVICE_BIN in front of its arguments and goes through
 * runHost. Background reads a child's stdout line by line through a buffer kept between calls, and
 * kills and reaps the child unless wait already did. Device brings a uniquely named device up when
 * constructed, takes it down in down or the destructor, and sends shell and ctl through vdevice
 * with its name.
 */
#include "device_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace vp {
namespace testing {

namespace {

// Builds the null-terminated pointer array execvp needs; the pointers borrow argv's strings, so
// argv must outlive the result.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Exit code, or 128 plus the signal: a child killed by SIGKILL (9) gives 137.
int decodeStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// VDEVICE_HOME when set and non-empty, else /tmp/vdevice.
std::string home() {
    const char* h = getenv("VDEVICE_HOME");
    return h != nullptr && h[0] != '\0' ? h : "/tmp/vdevice";
}

}  // namespace

RunResult runHost(const std::vector<std::string>& argv, const std::string& input) {
    RunResult r;
    int in[2], out[2], err[2];
    // If any pipe cannot be made, nothing is started and the result keeps status -1 and no output.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
    auto args = cArgs(argv);  // before the fork: the child only makes async-signal-safe calls
    pid_t pid = fork();
    // The child puts the pipe ends on fds 0 to 2; O_CLOEXEC closes the originals at exec, while
    // the dup2 copies stay open. Exit 127 means execvp failed.
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent closes the child's ends, so its reads see end of file once every holder of the
    // write ends has closed them.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A child that never reads stdin would otherwise kill the test with SIGPIPE on the write
    // below; ignored, the write just fails. The setting stays for the whole process.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    // Both outputs are read together, so a child filling one pipe is not left blocked while the
    // other is being waited on.
    struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        // EINTR retries; any other poll error stops reading and keeps what came so far.
        if (poll(p, 2, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // Closed streams hold fd -1, which poll skips. A hang-up sets revents, so that stream
            // is read once more and gives 0.
            if (p[i].fd < 0 || !p[i].revents) continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                close(p[i].fd);
                p[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    // Reaped only after both outputs reached end of file.
    waitpid(pid, &status, 0);
    r.status = decodeStatus(status);
    return r;
}

std::string fieldOf(const std::string& text, const std::string& name) {
    // The leading newline lets the first line match the same "\nNAME " pattern as the rest, and
    // keeps a name from matching another's tail: in "a 1\nba 2", name a finds only "a 1".
    const std::string all = "\n" + text;
    const auto at = all.find("\n" + name + " ");
    if (at == std::string::npos) return "";
    // Skips the newline, the name and the space. With all = "\nclients 3\n" and name clients, at
    // is 0 and start is 9, where "3" is.
    const auto start = at + name.size() + 2;
    const auto end = all.find('\n', start);
    return all.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

RunResult vdevice(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VDEVICE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return runHost(argv);
}

Background::Background(const std::vector<std::string>& argv) {
    int out[2];
    // Without a pipe, mPid and mOut stay -1: readLine returns "" after its timeout and wait
    // returns -1. Only stdout is redirected.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    auto args = cArgs(argv);
    mPid = fork();
    if (mPid == 0) {
        dup2(out[1], 1);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    mOut = out[0];
}

// A child not yet reaped by wait is killed and reaped here; one already waited for is left alone.
Background::~Background() {
    if (mPid > 0 && mStatus < 0) {
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
    if (mOut >= 0) close(mOut);
}

// Complete lines in mBuffer are served before polling again. The timeout applies to each poll, not
// the whole call, and a partial line left at end of file is never returned.
std::string Background::readLine(int timeoutMs) {
    for (;;) {
        auto nl = mBuffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = mBuffer.substr(0, nl);
            mBuffer.erase(0, nl + 1);
            return line;
        }
        struct pollfd p = {mOut, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return "";
        char buf[1024];
        ssize_t n = read(mOut, buf, sizeof(buf));
        if (n <= 0) return "";
        mBuffer.append(buf, static_cast<size_t>(n));
    }
}

// The decoded status is kept in mStatus, so the child is reaped once and later calls return the
// same value.
int Background::wait() {
    if (mStatus < 0 && mPid > 0) {
        int status = 0;
        waitpid(mPid, &status, 0);
        mStatus = decodeStatus(status);
    }
    return mStatus;
}

Device::Device(const std::vector<std::string>& upArgs) {
    static std::atomic<int> counter{0};
    // Test pid plus a per-process counter, e.g. t4242-0 then t4242-1, so devices of one test or of
    // parallel test processes never share a name.
    mName = "t" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    std::vector<std::string> args = {"up", mName, "--owner", std::to_string(getpid())};
    args.insert(args.end(), upArgs.begin(), upArgs.end());
    mUpResult = vdevice(args);
    // mUp gates down, so a device whose up failed is never taken down.
    mUp = mUpResult.status == 0;
}

Device::~Device() { down(); }

int Device::down() {
    // Clearing mUp first makes the down command run at most once, whether called by the test or
    // the destructor; later calls return 0.
    if (!mUp) return 0;
    mUp = false;
    return vdevice({"down", mName}).status;
}

RunResult Device::shell(const std::string& command, bool coprocessor) {
    std::vector<std::string> args = {"run", "-d", mName};
    if (coprocessor) args.push_back("--cp");
    // After --, the command text is one argument to sh -c.
    args.insert(args.end(), {"--", "/bin/sh", "-c", command});
    return vdevice(args);
}

RunResult Device::ctl(const std::string& verb, const std::vector<std::string>& args) {
    std::vector<std::string> all = {verb, "-d", mName};
    all.insert(all.end(), args.begin(), args.end());
    return vdevice(all);
}

std::string Device::dir() const { return home() + "/" + mName; }

std::string Device::hostPath(const std::string& devicePath, bool coprocessor) const {
    // hostPath("/data/x") is HOME/NAME/ap/data/x, or HOME/NAME/cp/data/x for the co-processor.
    return dir() + (coprocessor ? "/cp" : "/ap") + devicePath;
}

bool Device::stopService(const std::string& name) {
    if (ctl("ctl", {"stop", name}).status != 0) return false;
    // Up to 2000 checks 10 ms apart, about 20 s plus each ctl's own time. Stopped means the "NAME
    // " entry is gone or followed by "stopped".
    for (int i = 0; i < 2000; ++i) {
        const std::string out = ctl("ctl", {"status"}).out;
        const size_t at = out.find(name + " ");
        if (at == std::string::npos || out.compare(at + name.size() + 1, 7, "stopped") == 0) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

}  // namespace testing
}  // namespace vp
