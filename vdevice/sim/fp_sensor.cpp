/*
 * Simulates a fingerprint sensor through three faces: kernel attributes for its platform device, a
 * seqpacket socket that a secure-side client drives, and command() for an operator. Both request
 * paths change shared state under mLock. updateLevelLocked() recomputes the interrupt level from
 * armed, finger and swipe state and mirrors any change into the irq attribute. Faults that the
 * operator queues are consumed by the client's "answer" requests. Their entry count is also stored
 * atomically at the start of a shared mapped file, so anything mapping that file can read it
 * without the socket. The socket is served by loop() on its own thread until stop() writes to a
 * wake pipe.
 */
#include "fp_sensor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "unix_socket.h"

namespace vdev {

namespace {

const char kDevice[] = "/ap/sys/bus/platform/devices/soc:fp_vek7100";
// A flag bit above every status code. "partial-lift" is 263 | 65536 = 65799; capture strips the
// bit, replies status 263 and lifts the finger.
constexpr int kLiftAfter = 1 << 16;
// Connections beyond this many are accepted and immediately closed.
constexpr size_t kMaxSecureClients = 8;
// Upper bound applied to each of the capture queue, the swipe queue and the fault list.
constexpr size_t kMaxQueued = 256;

const std::map<std::string, int>& captureStatuses() {
    static const std::map<std::string, int> k = {{"good", 0},
                                                 {"too-fast", 261},
                                                 {"insufficient", 262},
                                                 {"partial", 263},
                                                 {"dirty", 264},
                                                 // a bad image, and the finger is lifted
                                                 {"partial-lift", 263 | kLiftAfter}};
    return k;
}

// The whole string must be decimal within [lo, hi]. Empty input, trailing text such as "12x",
// overflow and out-of-range values all return false and leave *out untouched. strtol still accepts
// leading spaces and a sign, such as "+1".
bool parseInt(const std::string& s, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

FingerprintSensor::FingerprintSensor(FakeKernel& kernel, DevicePaths paths, Presence presence)
    : mKernel(kernel), mPaths(std::move(paths)), mPresence(presence) {}

FingerprintSensor::~FingerprintSensor() { stop(); }

int FingerprintSensor::start(std::string* error) {
    // WrongModalias registers the same nodes under a different modalias. Absent registers none,
    // yet the socket and fault page are still created.
    if (mPresence != Presence::Absent) {
        const std::string dir = kDevice;
        mKernel.addAttribute(dir + "/modalias",
                             mPresence == Presence::Present ? "platform:vek7100\n"
                                                            : "platform:vek5200\n");
        // The simulator itself raises and lowers this value through setAttribute(). Writes from
        // outside only count acknowledgements.
        mKernel.addAttribute(dir + "/irq", "0\n", 0644, [this](const std::string& v) {
            // The driver takes "1" as the acknowledgement of a wake-up; nothing else.
            if (v != "1" && v != "1\n") return -EINVAL;
            std::lock_guard<std::mutex> guard(mLock);
            ++mIrqAcks;
            return static_cast<int>(v.size());
        });
        mKernel.addAttribute(dir + "/wakeup_enable", "disable\n", 0644,
                             [this](const std::string& v) {
                                 std::string word = v;
                                 // Stored without its newline and written back normalised, so a
                                 // read returns "enable\n" or "disable\n".
                                 if (!word.empty() && word.back() == '\n') word.pop_back();
                                 if (word != "enable" && word != "disable") return -EINVAL;
                                 {
                                     std::lock_guard<std::mutex> guard(mLock);
                                     mWakeup = word;
                                 }
                                 mKernel.setAttribute(std::string(kDevice) + "/wakeup_enable",
                                                      word + "\n");
                                 return static_cast<int>(v.size());
                             });
    }
    // O_TRUNC followed by ftruncate leaves a fresh zero-filled page, so the published fault count
    // starts at 0. The mapping stays valid after the descriptor is closed.
    int page = open(faultsPath().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (page >= 0 && ftruncate(page, 4096) == 0) {
        void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, page, 0);
        if (p != MAP_FAILED) mFaultsPage = static_cast<std::atomic<uint32_t>*>(p);
    }
    if (page >= 0) close(page);
    if (mFaultsPage == nullptr) {
        *error = "cannot make the fingerprint sensor's fault page";
        return -1;
    }
    mListen = listenSeqpacket(socketPath());
    if (mListen < 0 || pipe2(mWake, O_CLOEXEC) != 0) {
        *error = "cannot open the fingerprint sensor's socket";
        return -1;
    }
    mThread = std::thread([this] { loop(); });
    return 0;
}

void FingerprintSensor::stop() {
    if (mThread.joinable()) {
        (void)!write(mWake[1], "x", 1);
        mThread.join();
    }
    // Every descriptor is reset to -1 and the page pointer to null, so a second stop() changes
    // nothing.
    for (int* fd : {&mListen, &mWake[0], &mWake[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    if (mFaultsPage != nullptr) munmap(mFaultsPage, 4096);
    mFaultsPage = nullptr;
}

void FingerprintSensor::publishFaultsLocked() {
    if (mFaultsPage != nullptr) {
        // Stores the number of fault entries, not the sum of their remaining counts. The release
        // store pairs with acquire loads by readers of the page.
        mFaultsPage->store(static_cast<uint32_t>(mFaults.size()), std::memory_order_release);
    }
}

void FingerprintSensor::loop() {
    std::vector<int> clients;
    for (;;) {
        // Rebuilt each round from the thread-local client list.
        std::vector<struct pollfd> pfds = {{mWake[0], POLLIN, 0}, {mListen, POLLIN, 0}};
        for (int c : clients) pfds.push_back({c, POLLIN, 0});
        if (poll(pfds.data(), pfds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Checked before any client, so stop() ends the loop even with requests pending.
        if (pfds[0].revents) break;
        std::vector<int> gone;
        // Each ready client gets one request and one reply per round. Failed clients are collected
        // and removed only after this loop, so pfds indices stay valid while it runs.
        for (size_t i = 2; i < pfds.size(); ++i) {
            if (!pfds[i].revents) continue;
            std::string packet;
            if (recvPacket(pfds[i].fd, &packet) <= 0) {
                gone.push_back(pfds[i].fd);
                continue;
            }
            // Never blocks on a peer that does not read: such a peer is dropped.
            if (sendPacket(pfds[i].fd, secureRequest(splitFields(packet)), {}, MSG_DONTWAIT) < 0) {
                gone.push_back(pfds[i].fd);
            }
        }
        for (int fd : gone) {
            close(fd);
            clients.erase(std::find(clients.begin(), clients.end(), fd));
        }
        // Accepted after serving, so a new client is first polled next round.
        if (pfds[1].revents & POLLIN) {
            int c = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0 && clients.size() < kMaxSecureClients) {
                clients.push_back(c);
            } else if (c >= 0) {
                close(c);
            }
        }
    }
    for (int c : clients) close(c);
}

int64_t FingerprintSensor::monotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void FingerprintSensor::updateLevelLocked() {
    // High only while armed with a finger down or a swipe queued. Armed, no finger and one swipe
    // gives 1; popping that swipe via "gesture" drops it to 0.
    const int level = mArmed && (mFinger != 0 || !mSwipes.empty()) ? 1 : 0;
    // The attribute and timestamp change only on a real transition. An Absent sensor still tracks
    // the level but has no attribute to write.
    if (level == mLevel || mPresence == Presence::Absent) {
        mLevel = level;
        return;
    }
    mLevel = level;
    mKernel.setAttribute(std::string(kDevice) + "/irq", level ? "1\n" : "0\n");
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    mLevelChangedNs = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::string FingerprintSensor::secureRequest(const std::vector<std::string>& req) {
    std::lock_guard<std::mutex> guard(mLock);
    const std::string verb = req.empty() ? "" : req[0];
    long a = 0, b = 0;
    if (verb == "arm" && req.size() == 2 && parseInt(req[1], 0, 1, &a)) {
        mArmed = a != 0;
        updateLevelLocked();
        return "ok";
    }
    if (verb == "capture" && req.size() == 1) {
        ++mCaptureCount;
        int status = 0;
        // Read before a lift flag clears it, so the reply names the finger that was down. With
        // finger 5 and a queued "partial-lift", the reply is "status 263 finger 5" and the level
        // then drops.
        const uint32_t finger = mFinger;
        if (!mCaptures.empty()) {
            status = mCaptures.front();
            mCaptures.pop_front();
        } else if (mFinger == 0) {
            status = 261;  // gone before the image was taken
        }
        if (status & kLiftAfter) {
            status &= ~kLiftAfter;
            mFinger = 0;
            updateLevelLocked();
        }
        return "status " + std::to_string(status) + " finger " + std::to_string(finger);
    }
    if (verb == "answer" && req.size() == 3 && parseInt(req[1], 0, 0xffffffffL, &a) &&
        parseInt(req[2], 0, 0xffffffffL, &b)) {
        ++mAnswered;
        // The first matching fault in insertion order wins, and a negative group or command
        // matches anything. After the erase the iterator is never used again, since the function
        // returns.
        for (auto it = mFaults.begin(); it != mFaults.end(); ++it) {
            if ((it->group >= 0 && it->group != a) || (it->command >= 0 && it->command != b)) {
                continue;
            }
            const int code = it->code, size = it->size;
            if (--it->remaining <= 0) mFaults.erase(it);
            publishFaultsLocked();
            // A non-negative size answers with "size"; otherwise the fault's code is returned.
            if (size >= 0) return "size " + std::to_string(size);
            return "code " + std::to_string(code);
        }
        return "none";
    }
    if (verb == "gesture" && req.size() == 1) {
        // Queued swipes win over a resting finger.
        if (mSwipes.empty()) return mFinger != 0 ? "resting" : "none";
        std::string dir = mSwipes.front();
        mSwipes.pop_front();
        updateLevelLocked();
        return "swipe " + dir;
    }
    return "error: unknown request";
}

std::string FingerprintSensor::command(const std::vector<std::string>& a) {
    std::lock_guard<std::mutex> guard(mLock);
    const std::string verb = a.empty() ? "" : a[0];
    long v = 0, n = 1;
    if (verb == "status" && a.size() == 1) {
        std::string s = "sensor " +
                        std::string(mPresence == Presence::Present         ? "present"
                                    : mPresence == Presence::WrongModalias ? "wrong-modalias"
                                                                           : "absent") +
                        "\narmed " + (mArmed ? "1" : "0") + "\nfinger " +
                        std::to_string(mFinger) + "\nirq " + std::to_string(mLevel) + "\nirq_changed_ns " +
                        std::to_string(mLevelChangedNs) +
                        "\nwakeup " + mWakeup + "\nirq_acks " + std::to_string(mIrqAcks) +
                        "\ncaptures " + std::to_string(mCaptureCount) + "\nanswered " +
                        std::to_string(mAnswered) + "\nqueued_captures " +
                        std::to_string(mCaptures.size()) + "\nqueued_swipes " +
                        std::to_string(mSwipes.size()) + "\ntouched_ns " +
                        std::to_string(mTouchedNs) + "\nswiped_ns " + std::to_string(mSwipedNs) +
                        "\n";
        for (const auto& f : mFaults) {
            s += "fault " + std::to_string(f.code) + " x" + std::to_string(f.remaining) + " " +
                 (f.group < 0 ? "*" : std::to_string(f.group)) + ":" +
                 (f.command < 0 ? "*" : std::to_string(f.command)) + "\n";
        }
        return s;
    }
    // A finger id runs from 1 to 2^31-1, because 0 means no finger.
    if (verb == "touch" && a.size() == 2 && parseInt(a[1], 1, 0x7fffffffL, &v)) {
        mFinger = static_cast<uint32_t>(v);
        mTouchedNs = monotonicNs();
        updateLevelLocked();
        return "ok";
    }
    if (verb == "arm" && a.size() == 2 && parseInt(a[1], 0, 1, &v)) {
        // What the trusted application does around a capture; for trying the interrupt alone.
        mArmed = v != 0;
        updateLevelLocked();
        return "ok";
    }
    if (verb == "lift" && a.size() == 1) {
        mFinger = 0;
        updateLevelLocked();
        return "ok";
    }
    if (verb == "swipe" && a.size() == 2) {
        static const char* kDirs[] = {"up", "down", "left", "right"};
        // Only the exact lowercase words are accepted, with no trailing newline allowed.
        if (std::find(std::begin(kDirs), std::end(kDirs), a[1]) == std::end(kDirs)) {
            return "error: a swipe goes up, down, left or right";
        }
        if (mSwipes.size() >= kMaxQueued) return "error: too many swipes queued";
        mSwipes.push_back(a[1]);
        mSwipedNs = monotonicNs();
        updateLevelLocked();
        return "ok";
    }
    if (verb == "capture" && (a.size() == 2 || a.size() == 3)) {
        auto it = captureStatuses().find(a[1]);
        if (it == captureStatuses().end()) {
            return "error: a capture is good, too-fast, insufficient, partial, partial-lift or dirty";
        }
        // Without a count, n stays 1.
        if (a.size() == 3 && !parseInt(a[2], 1, kMaxQueued, &n)) {
            return "error: the count is a number from 1 to " + std::to_string(kMaxQueued);
        }
        // Checked before any push, so a capture request queues either all n copies or none.
        if (mCaptures.size() + n > kMaxQueued) return "error: too many captures queued";
        for (long i = 0; i < n; ++i) mCaptures.push_back(it->second);
        return "ok";
    }
    if (verb == "fail" && a.size() >= 2 && a.size() <= 4 &&
        parseInt(a[1], -0x7fffffffL, 0x7fffffffL, &v)) {
        // Defaults to one use and to matching any group and command. For example "fail -5 2 3:4"
        // fails the next two answers for group 3, command 4, while "3" alone matches any command
        // in group 3.
        Fault f{static_cast<int>(v), 1, -1, -1};
        if (a.size() >= 3) {
            if (!parseInt(a[2], 1, 100000, &n)) return "error: the count is a number from 1";
            f.remaining = static_cast<int>(n);
        }
        if (a.size() == 4) {
            // GROUP or GROUP:COMMAND
            const auto colon = a[3].find(':');
            long g = 0, c = 0;
            // With no colon, substr(0, npos) takes the whole string as the group.
            if (!parseInt(a[3].substr(0, colon), 0, 0xffff, &g) ||
                (colon != std::string::npos && !parseInt(a[3].substr(colon + 1), 0, 0xffff, &c))) {
                return "error: the command is GROUP or GROUP:COMMAND";
            }
            f.group = static_cast<int>(g);
            f.command = colon == std::string::npos ? -1 : static_cast<int>(c);
        }
        if (mFaults.size() >= kMaxQueued) return "error: too many faults set";
        mFaults.push_back(f);
        publishFaultsLocked();
        return "ok";
    }
    if (verb == "kpi-size" && (a.size() == 2 || a.size() == 3) && parseInt(a[1], 0, 4602, &v)) {
        // A fault pinned to group 9, command 0 that answers "size v" instead of a code.
        Fault f{0, 1, 9, 0, static_cast<int>(v)};
        if (a.size() == 3) {
            if (!parseInt(a[2], 1, 100000, &n)) return "error: the count is a number from 1";
            f.remaining = static_cast<int>(n);
        }
        if (mFaults.size() >= kMaxQueued) return "error: too many faults set";
        mFaults.push_back(f);
        publishFaultsLocked();
        return "ok";
    }
    if (verb == "clear" && a.size() == 1) {
        // Finger, armed state and counters are kept. The level is recomputed because removing
        // swipes can lower it.
        mCaptures.clear();
        mFaults.clear();
        publishFaultsLocked();
        mSwipes.clear();
        updateLevelLocked();
        return "ok";
    }
    return "error: unknown or malformed finger request";
}

}  // namespace vdev
