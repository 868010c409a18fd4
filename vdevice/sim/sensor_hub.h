// The simulated sensor hub of a device, behind libtesra's socket.
//
// Services: the sensor manager (0: sensor info, reports at their rate, cancel, self-test,
// calibration) and register data (15). Values come from a physical model: the phone's pose
// (gravity direction), per-axis accelerometer scale and bias errors, a gyroscope bias, noise
// and a temperature. Calibrations the hub receives (accelerometer 0 and gyroscope 10 only)
// correct the reports of later streams; the calibration streams (report ids 1 to 3) carry the
// uncorrected samples, so that a new calibration is fitted to what the sensor measures.
//
// Frames: the pose is the direction of gravity in the phone's frame (X to the right, Y up
// along the screen, Z out of the screen): `pose 0 0 -1` is the phone flat, screen up. The
// accelerometer reports the specific force (what a resting phone feels: the reaction to
// gravity) in its own frame, which is the phone's with Z pointing into the screen, as the
// part is mounted. Tools that negate Z (imutool) print the phone's frame: flat, screen up,
// Z +9.81. `vdevice hub ...`
// changes the model and injects faults; its status lists what the hub received. Report
// indications end with 8 bytes past their items: the hub's monotonic time of sending, in ns.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device_paths.h"

namespace vdev {

class SensorHub {
  public:
    explicit SensorHub(DevicePaths paths);
    ~SensorHub();

    // Listens at the application processor's /dev/socket/tesra and starts the thread.
    int start(std::string* error);
    void stop();

    // A vdevice request (arguments after "hub"); the answer, "error: ..." on failure.
    std::string command(const std::vector<std::string>& args);

  private:
    struct DataType {
        uint8_t type;
        std::string name;
        uint16_t maxRate;
    };
    struct Sensor {
        uint8_t id;
        std::string shortName;
        std::vector<DataType> types;
        std::string selfTest = "pass";  // "pass", "fail" or a final response status
    };
    struct Report {
        uint16_t rate;
        std::vector<std::pair<uint8_t, uint8_t>> items;  // sensor id, data type
        int64_t periodNs;
        int64_t nextNs;
    };
    struct Client {
        int fd;
        std::map<uint8_t, Report> reports;
    };

    void loop();
    void serve(Client& c);
    void record(const std::string& line);

    static constexpr size_t kMaxClients = 64;
    static constexpr size_t kMaxRecorded = 512;
    void respond(Client& c, uint32_t service, int32_t msgId, uint8_t txn,
                 const std::vector<uint8_t>& body);
    void indicate(Client& c, int32_t msgId, const std::vector<uint8_t>& body);
    std::vector<uint8_t> handle(Client& c, uint32_t service, int32_t msgId, const std::string& body,
                                bool* selfTestFollows);
    // One sample of a sensor's data type: X, Y, Z in Q16.
    // One reading; `corrected` applies the calibrations received.
    std::array<int32_t, 3> sample(uint8_t sensor, uint8_t type, bool corrected);
    const Sensor* find(uint8_t id) const;
    void emitDueReports(int64_t now);
    void dropClients();

    DevicePaths mPaths;
    std::thread mThread;
    int mListen = -1;
    int mWake[2] = {-1, -1};
    bool mStopping = false;

    std::mutex mLock;  // guards everything below
    std::vector<Client> mClients;
    std::vector<Sensor> mSensors;
    bool mHeld = false;
    int mRefused = 0;          // connections turned away while held
    uint64_t mTurnedAway = 0;  // connections beyond kMaxClients
    bool mDrop = false;
    double mGravity[3] = {0, 0, -1};  // flat, screen up
    double mAccScale[3] = {1, 1, 1};
    double mAccBias[3] = {0, 0, 0};
    double mGyroBias[3] = {0, 0, 0};
    double mAccNoise = 0.0, mGyroNoise = 0.0;
    double mTemperature = 25.0;
    double mCalScale[3] = {1, 1, 1};
    double mCalBias[3] = {0, 0, 0};
    double mCalGyroBias[3] = {0, 0, 0};
    std::deque<std::string> mReceived;  // the newest calibrations and register writes, in order
    uint64_t mForgotten = 0;            // older ones no longer kept
    std::mt19937 mRandom{1234};
};

}  // namespace vdev
