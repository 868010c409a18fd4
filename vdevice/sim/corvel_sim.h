// The simulated camera co-processor of a device.
//
// Power states: off (no sandbox), booted (its sandbox and init run, started by resume()),
// active (activate() on a booted chip). suspend() takes it back to off from any state; its
// /data stays. Reading the PMIC's toggle_pon node power-cycles it (off, then booted). The state
// manager's freeze_state node takes "0" and "1".
//
// Every power change runs on the simulator's own thread: the sandbox it starts dies with the
// thread that forked it, so that thread must live as long as the device.
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_paths.h"
#include "fake_kernel.h"

namespace vdev {

class CorvelSimulator {
  public:
    struct Hooks {
        // Starts the co-processor's sandbox; its bubblewrap pid, or -1 with *error set.
        std::function<pid_t(std::string* error)> boot;
        // Kills the sandbox and reaps it.
        std::function<void()> shutDown;
    };

    CorvelSimulator(FakeKernel& kernel, DevicePaths paths, Hooks hooks);
    ~CorvelSimulator();

    // Creates the control sockets and kernel nodes and starts the thread. `hardware` is the
    // application processor's "ro.hardware", which decides where the PMIC node is.
    int start(const std::string& hardware, std::string* error);
    // Powers the chip off and ends the thread.
    void stop();

    // A vdevice request ("status", "resume", "suspend", "activate", "deactivate",
    // "powercycle"); the answer, "error: ..." on failure. Any thread.
    std::string command(const std::string& verb);

    // The PMIC node for a hardware codename, or "" when it has none.
    static std::string pmicNode(const std::string& hardware);

  private:
    enum class Power { Off, Booted, Active };

    // Runs `job` on the simulator's thread and waits for it.
    void runOnThread(const std::function<void()>& job);
    // Queues `job` for the simulator's thread and returns at once; false once stopped.
    bool post(std::function<void()> job);
    void threadLoop();
    void serveSession(int fd);
    void endSession(int fd);
    // Sends without blocking; false (and the session ended) when the client is not reading.
    bool answer(int fd, const std::string& packet);
    // Runs a power change by name; false for an unknown name.
    bool applyPowerVerb(const std::string& verb, int* rc);
    int resume();
    int suspend();
    int activate();
    int deactivate();
    int powerCycle();
    int setFrozen(const std::string& value);
    std::string status();

    FakeKernel& mKernel;
    DevicePaths mPaths;
    Hooks mHooks;
    std::thread mThread;
    std::mutex mLock;  // guards the job queue and the state read by status()
    std::deque<std::function<void()>> mJobs;
    int mWakeFd = -1;
    int mListen[2] = {-1, -1};
    std::vector<int> mSessions;
    std::vector<int> mWatchers;  // sessions told when the chip goes off
    bool mStopping = false;
    // Owned by the simulator thread.
    Power mPower = Power::Off;
    pid_t mSandbox = 0;
    int mSandboxFd = -1;  // pidfd: the sandbox ending on its own turns the chip off
    bool mFrozen = false;
    int mPowerCycles = 0;
    int mBoots = 0;
};

}  // namespace vdev
