// The simulated fingerprint sensor of a device: its platform device in the fake kernel and a
// finger driven from outside.
//
// The platform device "/sys/bus/platform/devices/soc:fp_vek7100" of the application processor
// has "modalias" (read), "irq" (the interrupt level "0"/"1": a change wakes poll with
// POLLPRI|POLLERR; the write "1" acknowledges) and "wakeup_enable" ("enable"/"disable",
// recorded). The level is high while the sensor is armed by the trusted application and a
// finger rests on it.
//
// `vdevice finger ...` places, lifts and swipes the finger, sets how the next captures come out
// and makes the next answers of trusted-application commands a chosen code. The secure world
// asks the sensor on a socket of the device's directory (never visible to the processors):
// requests are fields as `vdevice` sends them (see secureRequest()).
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_paths.h"
#include "fake_kernel.h"

namespace vdev {

class FingerprintSensor {
  public:
    enum class Presence { Present, Absent, WrongModalias };

    FingerprintSensor(FakeKernel& kernel, DevicePaths paths, Presence presence);
    ~FingerprintSensor();

    // Adds the platform device (unless absent) and listens for the secure world.
    int start(std::string* error);
    void stop();

    // A vdevice request (arguments after "finger"); the answer, "error: ..." on failure.
    std::string command(const std::vector<std::string>& args);

    // A request of the secure world; its answer.
    //   arm 0|1              the sensor detects a finger (or stops); answers "ok"
    //   capture              "status S finger ID" (ID 0: nothing on the sensor)
    //   answer GROUP CMD     "code C" when a fault is set for this command, else "none"
    //   gesture              "swipe DIR" for the oldest swipe not yet taken, else "none"
    std::string secureRequest(const std::vector<std::string>& req);

    std::string socketPath() const { return mPaths.dir + "/fpsensor.sock"; }
    // A page whose first word counts the faults set: the secure world asks about a command
    // only while it is not 0.
    std::string faultsPath() const { return mPaths.dir + "/fpfaults"; }

  private:
    struct Fault {
        int code;
        int remaining;
        int group;    // -1: any
        int command;  // -1: any
        int size = -1;  // >= 0: not a code but the size a measurement stop reply announces
    };

    void loop();
    void updateLevelLocked();
    static int64_t monotonicNs();
    void publishFaultsLocked();

    FakeKernel& mKernel;
    DevicePaths mPaths;
    Presence mPresence;
    std::thread mThread;
    int mListen = -1;
    int mWake[2] = {-1, -1};
    std::atomic<uint32_t>* mFaultsPage = nullptr;

    std::mutex mLock;  // guards everything below
    bool mArmed = false;
    int64_t mTouchedNs = 0;  // when the last finger was placed, and the last swipe made
    int64_t mSwipedNs = 0;
    uint32_t mFinger = 0;  // identity of the finger on the sensor, 0 when none
    int mLevel = 0;
    int64_t mLevelChangedNs = 0;  // CLOCK_MONOTONIC of the last change of the line
    std::string mWakeup = "disable";
    std::deque<int> mCaptures;  // statuses of the next captures
    std::deque<Fault> mFaults;
    std::deque<std::string> mSwipes;
    uint64_t mIrqAcks = 0;
    uint64_t mCaptureCount = 0;
    uint64_t mAnswered = 0;
};

}  // namespace vdev
