// Control library of the camera co-processor: power and boot state.
//
// States: off -> resume() -> booted -> activate() -> active -> deactivate() -> booted, and
// suspend() from any state back to off. Calls return 0 when the change is done, or -1 with
// errno set: EBADF before open(), ENODEV when the change makes no sense in the current state
// (activate while off), EPIPE when the device's control service went away.
#pragma once

#include "CorvelService.h"

namespace android {

// True when the device has a co-processor.
bool isCorvelPresent();

class CorvelControlClient {
  public:
    CorvelControlClient() = default;
    ~CorvelControlClient();
    CorvelControlClient(const CorvelControlClient&) = delete;
    CorvelControlClient& operator=(const CorvelControlClient&) = delete;

    int open(CorvelService service);
    int activate();
    int deactivate();
    int suspend();
    int resume();
    void close();

  private:
    int request(const char* verb);
    int mFd = -1;
};

// Tells when the co-processor goes off, whoever turned it off (a suspend, a crash of its
// system). Poll fd() for reading, then call readEvent().
class CorvelPowerWatch {
  public:
    CorvelPowerWatch() = default;
    ~CorvelPowerWatch();
    CorvelPowerWatch(const CorvelPowerWatch&) = delete;
    CorvelPowerWatch& operator=(const CorvelPowerWatch&) = delete;

    // 0, or -1 with errno set.
    int open();
    int fd() const { return mFd; }
    // 1 when the co-processor went off; -1 with errno EPIPE when the device's control
    // service went away.
    int readEvent();
    void close();

  private:
    int mFd = -1;
};

// The co-processor side of the control connection, held by the services that run there.
class CorvelControlServer {
  public:
    CorvelControlServer() = default;
    ~CorvelControlServer();
    CorvelControlServer(const CorvelControlServer&) = delete;
    CorvelControlServer& operator=(const CorvelControlServer&) = delete;

    int open(CorvelService service);
    void close();

  private:
    int mFd = -1;
};

}  // namespace android
