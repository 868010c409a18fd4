// Power and pipeline clients of the camera co-processor, for the application processor.
//
// powerOn() checks the co-processor is there; resume() boots it (its pipeline service starts
// with it) and watches it: should it go off while resumed, other than through suspend(), the
// listener hears onCorvelFatalError() on the manager's thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "CorvelControl.h"
#include "halvo/HalvoClient.h"

namespace android {

class CorvelManagerClientListener {
  public:
    virtual ~CorvelManagerClientListener() = default;
    virtual void onCorvelFatalError(std::string errorMessage) = 0;
    virtual void onThermalThrottle() = 0;
};

class CorvelManagerClient {
  public:
    static std::unique_ptr<CorvelManagerClient> create();
    ~CorvelManagerClient();
    CorvelManagerClient(const CorvelManagerClient&) = delete;
    CorvelManagerClient& operator=(const CorvelManagerClient&) = delete;

    // 0, or -ENODEV without a co-processor.
    int powerOn();
    // 0 once the co-processor runs; a negated errno otherwise.
    int resume(CorvelManagerClientListener* listener);
    // 0 once the co-processor is off.
    int suspend();
    // Connects to the pipeline (waiting up to 10 s for its service): 0 and the client.
    int openHalvoClient(HalvoClientListener* listener, std::unique_ptr<HalvoClient>* client);
    // Closes the client; an empty one is accepted.
    void closeHalvoClient(std::unique_ptr<HalvoClient> client);

  private:
    CorvelManagerClient() = default;
    void stopWatching();

    CorvelControlClient mControl;
    CorvelPowerWatch mWatch;
    std::thread mWatcher;
    int mWakeFds[2] = {-1, -1};
};

}  // namespace android
