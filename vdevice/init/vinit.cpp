// The init of one processor of a virtual device.
//
// Starts the services of the .rc files under /vendor/etc/init and /system/etc/init, restarts
// those that die unless they are oneshot, and serves the device's shell socket: each request
// runs one command with the caller's stdin, stdout and stderr and answers its exit status.
#define LOG_TAG "init"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <log/log.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ioctl_bridge.h"

#include "rc_parser.h"
#include "shell_protocol.h"
#include "unix_socket.h"

using namespace vdev;

namespace {

// A service that dies, or whose fork fails, is started again no sooner than this.
constexpr int kRestartDelayMs = 500;

int64_t nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// pid 0 means not running. wanted decides whether an exit leads to a restart, and restarts counts
// the restarts scheduled, for the status reply.
struct Service {
    ServiceSpec spec;
    pid_t pid = 0;
    bool wanted = false;     // should be running
    int64_t restartAt = -1;  // monotonic ms, or -1
    int restarts = 0;
};

// pid is also the command's process group. conn becomes -1 once the caller has gone, while the
// session waits to be reaped.
struct Session {
    int conn = -1;
    pid_t pid = 0;
};

// A connection accepted and not yet sent its request. Init never waits on one: it is served
// when its request arrives, and dropped at its deadline or when too many wait.
struct Pending {
    int conn;
    int64_t deadline;
};
constexpr int64_t kRequestWaitMs = 5000;
// When this many connections wait, the one that has waited longest is closed to make room.
constexpr size_t kMaxPending = 32;
std::vector<Pending> gPending;

// Keyed by name, so services are started and listed in name order.
std::map<std::string, Service> gServices;
std::vector<Session> gSessions;

// Nothing of init's own reaches what it starts.
void closeExtraFds() { syscall(SYS_close_range, 3, ~0U, 0); }

// A child inherits init's blocked mask and its ignored SIGPIPE, and both survive exec. Clearing
// them gives each program the default signal handling.
void resetChildSignals() {
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
}

void startService(Service& s) {
    // Cleared first so the main loop does not start the service again. A failed fork sets a fresh
    // retry time.
    s.restartAt = -1;
    pid_t pid = fork();
    if (pid < 0) {
        ALOGE("startService: cannot fork for '%s': %s (%d)", s.spec.name.c_str(), strerror(errno),
              -errno);
        s.restartAt = nowMs() + kRestartDelayMs;
        return;
    }
    if (pid == 0) {
        resetChildSignals();
        // The service leads a new session and process group, so kill(-pid) reaches everything it
        // starts.
        setsid();
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        closeExtraFds();
        std::vector<char*> argv;
        for (auto& a : s.spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        ALOGE("startService: cannot execute '%s' of '%s': %s (%d)", argv[0], s.spec.name.c_str(),
              strerror(errno), -errno);
        // Exit 127 reaches onChildExit like any other exit, so a missing binary is retried every
        // kRestartDelayMs unless the service is oneshot.
        _exit(127);
    }
    s.pid = pid;
    ALOGI("starting service '%s' (pid %d)", s.spec.name.c_str(), pid);
}

void stopService(Service& s) {
    // wanted is cleared first so that onChildExit does not schedule a restart. pid stays set until
    // the child is reaped.
    s.wanted = false;
    s.restartAt = -1;
    if (s.pid > 0) {
        ALOGI("stopping service '%s' (pid %d)", s.spec.name.c_str(), s.pid);
        kill(-s.pid, SIGKILL);
        // This second kill covers a child that has not yet called setsid, when no group -pid
        // exists yet.
        kill(s.pid, SIGKILL);
    }
}

void loadServices() {
    RcResult result;
    // /system is read before /vendor, and each directory's files in sorted order. Because parseRc
    // drops repeated names, the first definition found wins.
    for (const char* dirName : {"/system/etc/init", "/vendor/etc/init"}) {
        DIR* dir = opendir(dirName);
        if (dir == nullptr) continue;
        std::vector<std::string> files;
        while (struct dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".rc") == 0) {
                files.push_back(std::string(dirName) + "/" + name);
            }
        }
        closedir(dir);
        std::sort(files.begin(), files.end());
        for (const auto& path : files) {
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            parseRc(text.str(), path, &result);
        }
    }
    for (const auto& w : result.warnings) ALOGW("%s", w.c_str());
    for (auto& spec : result.services) {
        Service s;
        s.spec = spec;
        // Everything in the device runs as root; the sandbox is the boundary.
        if (spec.user != "root") {
            ALOGD("service '%s' runs as root instead of '%s'", spec.name.c_str(),
                  spec.user.c_str());
        }
        gServices[spec.name] = s;
    }
}

void onChildExit(pid_t pid, int status) {
    // The status a shell would give: the exit code, or 128 plus the signal (137 for SIGKILL). Only
    // sessions use it.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    for (auto& [name, s] : gServices) {
        if (s.pid != pid) continue;
        s.pid = 0;
        kill(-pid, SIGKILL);  // what the service left in its session goes with it
        if (WIFSIGNALED(status)) {
            ALOGI("service '%s' (pid %d) killed by signal %d", name.c_str(), pid, WTERMSIG(status));
        } else {
            ALOGI("service '%s' (pid %d) exited with status %d", name.c_str(), pid,
                  WEXITSTATUS(status));
        }
        // A oneshot service, or one stopped on purpose, stays stopped with wanted cleared.
        if (s.wanted && !s.spec.oneshot) {
            ++s.restarts;
            s.restartAt = nowMs() + kRestartDelayMs;
        } else {
            s.wanted = false;
        }
        return;
    }
    // A pid matching neither, such as an orphan adopted as subreaper, is only reaped.
    for (auto it = gSessions.begin(); it != gSessions.end(); ++it) {
        if (it->pid != pid) continue;
        if (it->conn >= 0) {
            sendPacket(it->conn, joinFields({kShellExit, std::to_string(code)}), {}, MSG_DONTWAIT);
            close(it->conn);
        }
        gSessions.erase(it);
        return;
    }
}

// status gives one line per service: running with its pid, restarting, or stopped, plus its
// restart count. Other verbs need exactly one known service, checked before the verb, so an
// unknown verb on an unknown service reports the missing service.
std::string handleControl(const std::vector<std::string>& req) {
    const std::string& verb = req[0];
    if (verb == kShellStatus) {
        std::string out;
        for (const auto& [name, s] : gServices) {
            out += name + " " +
                   (s.pid > 0 ? "running " + std::to_string(s.pid)
                              : (s.restartAt >= 0 ? "restarting" : "stopped")) +
                   " restarts=" + std::to_string(s.restarts) + "\n";
        }
        return out;
    }
    if (req.size() != 2) return "error: usage: " + verb + " SERVICE";
    auto it = gServices.find(req[1]);
    if (it == gServices.end()) return "error: no service '" + req[1] + "'";
    Service& s = it->second;
    if (verb == kShellStart) {
        s.wanted = true;
        // A service waiting for its restart time starts now, because startService clears
        // restartAt.
        if (s.pid == 0) startService(s);
    } else if (verb == kShellStop) {
        // pid stays set until the exit is reaped, so status may still show the service running in
        // the meantime.
        stopService(s);
    } else {
        return "error: unknown request '" + verb + "'";
    }
    return "ok";
}

void handleRequest(int conn) {
    std::string packet;
    std::vector<int> fds;
    int n = recvPacket(conn, &packet, &fds);  // poll said it is there: no wait
    // Each failure answers with an error, closes the passed descriptors and drops the connection.
    auto fail = [&](const std::string& message) {
        sendPacket(conn, joinFields({kShellError, message}), {}, MSG_DONTWAIT);
        for (int fd : fds) close(fd);
        close(conn);
    };
    if (n <= 0) return fail("no request");
    std::vector<std::string> req = splitFields(packet);
    if (req.empty()) return fail("empty request");
    if (req[0] != kShellRun) {
        std::string answer = handleControl(req);
        sendPacket(conn, joinFields({kShellReply, answer}), {}, MSG_DONTWAIT);
        for (int fd : fds) close(fd);
        close(conn);
        return;
    }
    RunRequest run;
    // A run request must carry exactly three descriptors, which become the command's stdin, stdout
    // and stderr.
    if (!decodeRun(req, &run) || fds.size() != 3) return fail("malformed run request");
    pid_t pid = fork();
    if (pid < 0) return fail(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        resetChildSignals();
        // Parent and child both set the group, so it exists whichever runs first, before init
        // forwards a signal or kills it.
        setpgid(0, 0);
        for (int i = 0; i < 3; ++i) dup2(fds[i], i);
        closeExtraFds();
        if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) {
            dprintf(2, "vdevice: cannot enter %s: %s\n", run.cwd.c_str(), strerror(errno));
            _exit(126);
        }
        // putenv keeps pointers to these strings, which live in the child's copy of run until
        // exec.
        for (const auto& e : run.env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (auto& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        int err = errno;
        dprintf(2, "vdevice: %s: %s\n", argv[0], strerror(err));
        // Shell conventions: 127 when the command is not found, 126 when it cannot run.
        _exit(err == ENOENT ? 127 : 126);
    }
    setpgid(pid, pid);
    // Init closes its copies so only the command holds the caller's streams. conn stays open for
    // signals and the exit reply.
    for (int fd : fds) close(fd);
    gSessions.push_back({conn, pid});
}

}  // namespace

int main(int argc, char** argv) {
    std::string processor = "ap";
    int readyFd = -1;
    // Flags come in pairs. An unknown flag and its value are skipped, and a trailing lone argument
    // is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--processor") == 0) processor = argv[i + 1];
        if (strcmp(argv[i], "--ready-fd") == 0) readyFd = atoi(argv[i + 1]);
    }
    // As subreaper, init inherits the orphans of its descendants and reaps them in the waitpid
    // loop below.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    // These signals arrive only through sigFd. With SIGPIPE ignored, a write to a caller that has
    // gone fails with EPIPE instead of killing init.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int sigFd = signalfd(-1, &mask, SFD_CLOEXEC);

    int listenFd = listenSeqpacket(kShellSocketPath);
    if (listenFd < 0 || sigFd < 0) {
        ALOGE("main: cannot serve %s: %s (%d)", kShellSocketPath, strerror(-listenFd), listenFd);
        return 1;
    }
    // Before anything starts: every process of the device inherits the filter.
    if (!vdev::startIoctlBridge()) ALOGE("main: by-value ioctls of device nodes will fail");
    loadServices();
    for (auto& [name, s] : gServices) {
        if (!s.spec.disabled) {
            s.wanted = true;
            startService(s);
        }
    }
    ALOGI("%s init up with %zu service(s)", processor.c_str(), gServices.size());
    // The ready byte is written only after startService has run for every enabled service.
    if (readyFd >= 0) {
        (void)!write(readyFd, "1", 1);
        close(readyFd);
    }

    for (;;) {
        int64_t now = nowMs();
        // timeout is the nearest restart or request deadline, or -1 when there is none. For
        // example, a restart due in 300 ms and a deadline in 4000 ms make poll wait 300 ms.
        int timeout = -1;
        for (auto& [name, s] : gServices) {
            if (s.restartAt < 0) continue;
            if (s.restartAt <= now) {
                startService(s);
            } else {
                int wait = static_cast<int>(s.restartAt - now);
                timeout = timeout < 0 ? wait : std::min(timeout, wait);
            }
        }
        for (auto it = gPending.begin(); it != gPending.end();) {
            if (it->deadline <= now) {
                close(it->conn);  // said nothing in time
                it = gPending.erase(it);
                continue;
            }
            int wait = static_cast<int>(it->deadline - now);
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
            ++it;
        }
        std::vector<struct pollfd> pfds = {{sigFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
        for (const auto& session : gSessions) pfds.push_back({session.conn, POLLIN, 0});
        // The layout is: [0] sigFd, [1] the listener, then sessions (a conn of -1 is ignored by
        // poll), then pending connections from firstPending on.
        const size_t firstPending = pfds.size();
        for (const auto& p : gPending) pfds.push_back({p.conn, POLLIN, 0});
        if (poll(pfds.data(), pfds.size(), timeout) < 0 && errno != EINTR) return 1;
        // Requests that arrived: served now, in the order they were accepted.
        std::vector<int> ready;
        for (size_t i = firstPending; i < pfds.size(); ++i) {
            if (pfds[i].revents) ready.push_back(pfds[i].fd);
        }
        for (int conn : ready) {
            // The fd came from gPending in this round, and handleRequest does not touch gPending,
            // so find_if finds it.
            gPending.erase(std::find_if(gPending.begin(), gPending.end(),
                                        [&](const Pending& p) { return p.conn == conn; }));
            handleRequest(conn);
        }
        // Sessions added by handleRequest above are not in this round's pfds; they are polled next
        // round.
        pfds.resize(firstPending);

        if (pfds[0].revents & POLLIN) {
            struct signalfd_siginfo info;
            // One siginfo is read per round. SIGTERM or SIGINT stops init. For SIGCHLD, the loop
            // reaps every exited child, since several exits can share one signal.
            if (read(sigFd, &info, sizeof(info)) == sizeof(info) && info.ssi_signo != SIGCHLD) {
                ALOGI("%s init stopping", processor.c_str());
                for (auto& [name, s] : gServices) stopService(s);
                for (auto& session : gSessions) kill(-session.pid, SIGKILL);
                return 0;
            }
            int status;
            pid_t pid;
            while ((pid = waitpid(-1, &status, WNOHANG)) > 0) onChildExit(pid, status);
        }
        if (pfds[1].revents & POLLIN) {
            int conn = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0) {
                if (gPending.size() >= kMaxPending) {
                    close(gPending.front().conn);  // the one that waited longest
                    gPending.erase(gPending.begin());
                }
                gPending.push_back({conn, nowMs() + kRequestWaitMs});
            }
        }
        for (size_t i = 2; i < pfds.size(); ++i) {
            if (!pfds[i].revents) continue;
            // Sessions are matched by fd rather than index, because onChildExit may have erased
            // some this round; an erased one is skipped.
            auto it = std::find_if(gSessions.begin(), gSessions.end(),
                                   [&](const Session& s) { return s.conn == pfds[i].fd; });
            if (it == gSessions.end()) continue;
            std::string packet;
            int n = recvPacket(it->conn, &packet);
            std::vector<std::string> msg = n > 0 ? splitFields(packet) : std::vector<std::string>{};
            // The signal goes to the command's whole process group, and only numbers from 1 to
            // NSIG - 1 are accepted.
            if (msg.size() == 2 && msg[0] == kShellSignal) {
                int sig = atoi(msg[1].c_str());
                if (sig > 0 && sig < NSIG) kill(-it->pid, sig);
            } else {
                // The caller went away: its command goes with it.
                // The session stays until the child is reaped; its answer has nowhere to go.
                kill(-it->pid, SIGKILL);
                close(it->conn);
                it->conn = -1;
            }
        }
    }
}
