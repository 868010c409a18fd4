// The transport of one process: binder transactions over Unix stream sockets.
//
// Every process that exports an object listens at "/dev/socket/hwbinder/<endpoint>", where
// the endpoint is a 64-bit id (its pid in the high half). A caller keeps connections to each
// endpoint it talks to: a pool for two-way calls and one connection for oneway calls and
// releases, whose end tells it that the other process died. Oneway calls to an endpoint
// therefore arrive in the order they were sent.
//
// The owner of an object keeps it alive while another process holds a reference: the sender
// of a local object counts one for the receiver; a process that receives an object from a
// third process asks its owner for a reference first. References of a process that goes away
// are dropped with it.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include <string>

namespace android {
namespace hardware {

class IBinder;
class BHwBinder;
class Parcel;

constexpr const char* kHwBinderDir = "/dev/socket/hwbinder";
// The service manager's endpoint and its one object.
constexpr uint64_t kContextManagerEndpoint = 1;
constexpr uint64_t kContextManagerNode = 0;

class ProcessState {
  public:
    static ProcessState& self();

    // This process's endpoint id (allocated on first use; nothing listens until an object is
    // exported or the pool is configured).
    uint64_t endpoint();
    // Makes this process the context manager: endpoint 1, with OBJECT as node 0.
    status_t becomeContextManager(const sp<BHwBinder>& object);

    // How many threads serve incoming calls; CALLERWILLJOIN counts the caller among them.
    status_t setThreadPoolConfiguration(size_t maxThreads, bool callerWillJoin);
    // Starts the configured threads (one when nothing was configured).
    void startThreadPool();
    // The calling thread serves incoming calls, for good.
    void joinThreadPool();

    // The node id of a local object, exported (and listening) from now on.
    uint64_t exportObject(const sp<BHwBinder>& object);
    // The object a reference names, as the receiver of a parcel from SENDER sees it: a local
    // object, a proxy, or null for a null reference.
    sp<IBinder> objectFor(uint64_t endpoint, uint64_t node, uint64_t sender);

    status_t transact(uint64_t endpoint, uint64_t node, uint32_t code, const Parcel& data,
                      Parcel* reply, uint32_t flags);
    void releaseProxy(uint64_t endpoint, uint64_t node, uint32_t refs);

  private:
    ProcessState() = default;
};

class IPCThreadState {
  public:
    // The process behind the call this thread is serving (this process when none).
    static pid_t getCallingPid();
    static uid_t getCallingUid();
};

}  // namespace hardware
}  // namespace android
