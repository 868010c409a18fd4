/*
 * Simulates a co-processor's power states (off, booted, active) and serves its control protocol on
 * one dedicated thread. start() opens two seqpacket listening sockets, an eventfd and two kernel
 * nodes, then launches threadLoop(). Other threads never change power state directly: post()
 * queues a job under mLock and bumps the eventfd, and runOnThread() also waits for that job to
 * finish. threadLoop() polls the eventfd, both listeners, the sandbox pidfd and every session,
 * runs queued jobs, accepts clients and answers one request packet per ready session. stop() runs
 * suspend() as a job, joins the thread and closes every descriptor.
 */
#include "corvel_sim.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "unix_socket.h"

namespace vdev {

namespace {
const char kFreezeNode[] = "/sys/devices/virtual/misc/tolk_sm/freeze_state";
}

// Codenames are compared exactly, and each pair shares one node path. Any other name yields "", so
// start() registers no PMIC node for it.
std::string CorvelSimulator::pmicNode(const std::string& hardware) {
    if (hardware == "quennet" || hardware == "brisko") {
        return "/sys/devices/soc/c1b7000.i2c/i2c-9/9-0008/toggle_pon";
    }
    if (hardware == "tarrow" || hardware == "ostrelle") {
        return "/sys/devices/platform/soc/a88000.i2c/i2c-0/0-0066/toggle_pon";
    }
    return "";
}

CorvelSimulator::CorvelSimulator(FakeKernel& kernel, DevicePaths paths, Hooks hooks)
    : mKernel(kernel), mPaths(std::move(paths)), mHooks(std::move(hooks)) {}

CorvelSimulator::~CorvelSimulator() { stop(); }

int CorvelSimulator::start(const std::string& hardware, std::string* error) {
    // i follows the loop order, so AP's socket lands in mListen[0] and CP's in mListen[1];
    // threadLoop() polls them as pfds[1] and pfds[2]. A negative result carries a negated errno,
    // hence strerror(-mListen[i]).
    int i = 0;
    for (Processor p : {Processor::AP, Processor::CP}) {
        mListen[i] = listenSeqpacket(mPaths.root(p) + "/socket/corvel_control");
        if (mListen[i] < 0) {
            *error = std::string("cannot open the co-processor's control socket: ") +
                     strerror(-mListen[i]);
            return -1;
        }
        ++i;
    }
    // The eventfd exists before the node callbacks can call post(), which refuses work while
    // mWakeFd is negative. A job posted before the thread starts still runs: the counter is
    // already nonzero at the thread's first poll.
    mWakeFd = eventfd(0, EFD_CLOEXEC);
    const std::string pmic = pmicNode(hardware);
    if (!pmic.empty()) {
        NodeOps ops;
        // The read starts the power cycle and returns: the cycle boots the co-processor,
        // which needs this same file system, so a reader waiting for it would hold one of its
        // few workers (enough concurrent readers would wedge it). Controls queued later, such
        // as a status, still come after the cycle.
        ops.read = [this](std::string* out) {
            // Runs on a kernel reader's thread. It only queues the cycle, so the reader gets "1\n"
            // whatever the cycle's outcome.
            post([this] {
                if (powerCycle() != 0) {
                    fprintf(stderr, "vdeviced: the power cycle did not boot the co-processor\n");
                }
            });
            *out = "1\n";
            return 0;
        };
        ops.stream = false;
        mKernel.addNode("/ap" + pmic, 0444, std::move(ops));
    }
    // Starts as "0\n"; every write goes through setFrozen(), which returns the byte count or
    // -EINVAL.
    mKernel.addAttribute(std::string("/ap") + kFreezeNode, "0\n", 0644,
                         [this](const std::string& value) { return setFrozen(value); });
    // Started last, because threadLoop() reads mWakeFd and mListen without taking the lock.
    mThread = std::thread(&CorvelSimulator::threadLoop, this);
    return 0;
}

void CorvelSimulator::stop() {
    // The joinable check makes the destructor's call a no-op after an explicit stop().
    if (!mThread.joinable()) return;
    // suspend() runs on the simulator thread. mStopping is read once the current drain and round
    // finish, so the loop exits after this job.
    runOnThread([this] {
        suspend();
        mStopping = true;
    });
    mThread.join();
    for (int fd : mListen) {
        if (fd >= 0) close(fd);
    }
    for (int fd : mSessions) close(fd);
    mSessions.clear();
    // Closing mWakeFd under mLock means any later post() returns false, so node callbacks and
    // command() calls after stop run nothing.
    std::lock_guard<std::mutex> guard(mLock);
    if (mWakeFd >= 0) close(mWakeFd);
    mWakeFd = -1;
    mJobs.clear();
}

void CorvelSimulator::runOnThread(const std::function<void()>& job) {
    // Inline on the simulator thread: posting and waiting there would deadlock, since only this
    // thread drains the queue.
    if (std::this_thread::get_id() == mThread.get_id()) {
        job();
        return;
    }
    std::promise<void> done;
    // job and done are captured by reference; this frame outlives them because it waits for
    // set_value(). When post() refuses, the job never runs and this returns at once.
    if (!post([&] {
            job();
            done.set_value();
        })) {
        return;
    }
    done.get_future().wait();
}

bool CorvelSimulator::post(std::function<void()> job) {
    // Under mLock, the check of mWakeFd and the push cannot interleave with stop() closing it.
    // Each write adds 1 to the eventfd counter, so several posts before a wake-up coalesce into
    // one readable event.
    std::lock_guard<std::mutex> guard(mLock);
    if (mWakeFd < 0) return false;  // stopped: nothing runs any more
    mJobs.push_back(std::move(job));
    uint64_t one = 1;
    (void)!write(mWakeFd, &one, sizeof(one));
    return true;
}

void CorvelSimulator::threadLoop() {
    while (!mStopping) {
        // Rebuilt each round because sessions come and go. Slots are fixed: 0 wake, 1-2 listeners,
        // 3 pidfd, 4 onward sessions. A negative mSandboxFd is ignored by poll.
        std::vector<struct pollfd> pfds = {{mWakeFd, POLLIN, 0},
                                           {mListen[0], POLLIN, 0},
                                           {mListen[1], POLLIN, 0},
                                           {mSandboxFd, POLLIN, 0}};
        for (int fd : mSessions) pfds.push_back({fd, POLLIN, 0});
        if (poll(pfds.data(), pfds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            // Any other poll failure ends the loop for good.
            break;
        }
        if (pfds[0].revents) {
            uint64_t count;
            (void)!read(mWakeFd, &count, sizeof(count));
            for (;;) {
                std::function<void()> job;
                {
                    std::lock_guard<std::mutex> guard(mLock);
                    if (mJobs.empty()) break;
                    job = std::move(mJobs.front());
                    mJobs.pop_front();
                }
                job();
            }
        }
        for (int i = 1; i <= 2; ++i) {
            if (!pfds[i].revents) continue;
            int fd = accept4(mListen[i - 1], nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) mSessions.push_back(fd);
        }
        // A pidfd becomes readable when its process exits. suspend() also sets mSandboxFd to -1,
        // so an event gathered this round is skipped when suspend() already ran from a job.
        if (mSandboxFd >= 0 && pfds[3].revents) {
            fprintf(stderr, "vdeviced: the co-processor stopped on its own\n");
            suspend();
        }
        for (size_t i = 4; i < pfds.size(); ++i) {
            // A session dropped meanwhile (an answer it did not read) is not served again.
            if (pfds[i].revents &&
                std::find(mSessions.begin(), mSessions.end(), pfds[i].fd) != mSessions.end()) {
                serveSession(pfds[i].fd);
            }
        }
    }
}

void CorvelSimulator::endSession(int fd) {
    // Both lists are pruned, so neither one ever holds a closed descriptor that a later fd could
    // reuse.
    close(fd);
    mSessions.erase(std::remove(mSessions.begin(), mSessions.end(), fd), mSessions.end());
    mWatchers.erase(std::remove(mWatchers.begin(), mWatchers.end(), fd), mWatchers.end());
}

bool CorvelSimulator::answer(int fd, const std::string& packet) {
    // Never blocks this thread: a client that does not read its answers is dropped.
    if (sendPacket(fd, packet, {}, MSG_DONTWAIT) == 0) return true;
    endSession(fd);
    return false;
}

void CorvelSimulator::serveSession(int fd) {
    std::string packet;
    // One packet per readiness. A zero or negative result (peer gone or error) or a packet with no
    // fields ends the session.
    int n = recvPacket(fd, &packet);
    auto req = n > 0 ? splitFields(packet) : std::vector<std::string>{};
    if (req.empty()) {
        endSession(fd);
        return;
    }
    const std::string& verb = req[0];
    int rc = -1;
    // Cleared so that err falls back to EIO if a failing path set no errno.
    errno = 0;
    if (verb == "open-client" || verb == "open-server") {
        // Only "open-client 0" or "open-server 0" succeeds. "open-client 1" answers "-1" followed
        // by EINVAL's number.
        rc = req.size() == 2 && req[1] == "0" ? 0 : (errno = EINVAL, -1);
    } else if (verb == "watch") {
        // From now on the session hears "off" whenever the chip goes off.
        mWatchers.push_back(fd);
        rc = 0;
    } else if (verb == "powercycle" || !applyPowerVerb(verb, &rc)) {
        errno = EINVAL;  // the PMIC is not the control library's to drive
        rc = -1;
    }
    int err = errno ? errno : EIO;
    // A watching session gets this "0" first and later unsolicited "off" packets on the same
    // socket.
    answer(fd, rc == 0 ? joinFields({"0"}) : joinFields({"-1", std::to_string(err)}));
}

bool CorvelSimulator::applyPowerVerb(const std::string& verb, int* rc) {
    // Cleared so command() reports only this verb's errno. *rc is written only when the verb is
    // known.
    errno = 0;
    if (verb == "resume") {
        *rc = resume();
    } else if (verb == "suspend") {
        *rc = suspend();
    } else if (verb == "activate") {
        *rc = activate();
    } else if (verb == "deactivate") {
        *rc = deactivate();
    } else if (verb == "powercycle") {
        *rc = powerCycle();
    } else {
        return false;
    }
    return true;
}

int CorvelSimulator::resume() {
    // Booted or Active already counts as on, so there is no reboot and mBoots is unchanged.
    if (mPower != Power::Off) return 0;
    std::string error;
    pid_t pid = mHooks.boot(&error);
    if (pid <= 0) {
        fprintf(stderr, "vdeviced: the co-processor did not boot: %s\n", error.c_str());
        errno = EIO;
        return -1;
    }
    mSandbox = pid;
    // Opened with the raw syscall. threadLoop() polls this pidfd, which is how a sandbox exiting
    // on its own turns the chip off.
    mSandboxFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    mPower = Power::Booted;
    ++mBoots;
    return 0;
}

int CorvelSimulator::suspend() {
    // Works from Booted or Active.
    if (mPower == Power::Off) return 0;
    // Watchers hear it as the power goes, before the chip's processes (and their channels)
    // do: a client learns why its pipeline went away, not only that it did.
    const std::vector<int> watchers = mWatchers;  // answer() may drop some
    for (int fd : watchers) answer(fd, joinFields({"off"}));
    // Cleared before shutDown() kills the sandbox, so the exit it causes is not reported as
    // "stopped on its own".
    if (mSandboxFd >= 0) close(mSandboxFd);
    mSandboxFd = -1;
    mHooks.shutDown();
    mSandbox = 0;
    mPower = Power::Off;
    return 0;
}

int CorvelSimulator::activate() {
    // Valid from Booted or Active, with Active to Active a no-op. Off fails with ENODEV.
    if (mPower == Power::Off) {
        errno = ENODEV;
        return -1;
    }
    mPower = Power::Active;
    return 0;
}

int CorvelSimulator::deactivate() {
    if (mPower == Power::Off) {
        errno = ENODEV;
        return -1;
    }
    mPower = Power::Booted;
    return 0;
}

int CorvelSimulator::powerCycle() {
    // Counted even when the boot fails. From Active: Off, then Booted, with mBoots and
    // mPowerCycles each up by one. From Off it only boots.
    ++mPowerCycles;
    suspend();
    return resume();
}

int CorvelSimulator::setFrozen(const std::string& value) {
    std::string v = value;
    // At most one trailing newline is removed, so "1\n" is accepted and "1\n\n" is rejected.
    if (!v.empty() && v.back() == '\n') v.pop_back();
    if (v != "0" && v != "1") return -EINVAL;
    {
        // Kernel callbacks write this flag from other threads, and status() reads it on the
        // simulator thread, hence the lock.
        std::lock_guard<std::mutex> guard(mLock);
        mFrozen = v == "1";
    }
    mKernel.setAttribute(std::string("/ap") + kFreezeNode, v + "\n");
    // The full input length, newline included, so the writer sees every byte consumed. The
    // attribute itself is rewritten in its normalised form.
    return static_cast<int>(value.size());
}

std::string CorvelSimulator::status() {
    // Indexed by the Power enum, whose order Off, Booted, Active this array must match. The
    // counters need no lock because only the simulator thread touches them. Output reads like
    // "power booted\nfrozen 0\nboots 1\npower_cycles 0\n".
    static const char* const kNames[] = {"off", "booted", "active"};
    bool frozen;
    {
        std::lock_guard<std::mutex> guard(mLock);
        frozen = mFrozen;
    }
    return std::string("power ") + kNames[static_cast<int>(mPower)] + "\nfrozen " +
           (frozen ? "1" : "0") + "\nboots " + std::to_string(mBoots) + "\npower_cycles " +
           std::to_string(mPowerCycles) + "\n";
}

std::string CorvelSimulator::command(const std::string& verb) {
    std::string answer;
    // Everything runs on the simulator thread. Once stopped the job never runs and the answer
    // stays "". Unlike socket clients, this path accepts "powercycle".
    runOnThread([&] {
        if (verb == "status") {
            answer = status();
            return;
        }
        int rc = 0;
        if (!applyPowerVerb(verb, &rc)) {
            answer = "error: unknown co-processor command '" + verb + "'";
            return;
        }
        answer = rc == 0 ? "ok" : std::string("error: ") + verb + " failed: " + strerror(errno);
    });
    return answer;
}

}  // namespace vdev
