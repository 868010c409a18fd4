/*
 * Finds and registers HIDL services: a lookup first tries an in-process passthrough implementation
 * (a registered factory, then a fetch function in a shared library) and otherwise asks the
 * binderized service manager, retrying if asked to until the service appears. The service manager
 * proxy is cached and rebuilt once its remote binder is no longer alive. gLock guards both the
 * cached proxy and the factory map. While retrying, a Waiter registered with the manager wakes the
 * lookup when a matching service registers, so it need not poll at a fixed rate.
 */
#include <hidl/ServiceManagement.h>

#include <android/hidl/manager/1.0/IHwServiceManager.h>
#include <android/hidl/manager/1.0/IHwServiceNotification.h>
#include <android/log.h>
#include <dlfcn.h>
#include <hwbinder/ProcessState.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#define LOG_TAG "HidlServiceManagement"

namespace android {
namespace hardware {

using hidl::base::V1_0::IBase;
using hidl::manager::V1_0::BpHwServiceManager;
using hidl::manager::V1_0::IServiceManager;
using hidl::manager::V1_0::IServiceNotification;

namespace {

// Held while the factory map is searched, while a factory runs and while the cached proxy is
// checked or rebuilt. It is not recursive, so a factory that calls defaultServiceManager or
// registerPassthroughServiceImplementation would deadlock.
std::mutex gLock;
sp<IServiceManager>& cachedManager() {
    // Allocated once and never destroyed, so calls made while other statics are being destroyed at
    // exit still find a valid object.
    static auto* manager = new sp<IServiceManager>;
    return *manager;
}
std::map<std::string, PassthroughFactory>& passthroughFactories() {
    static auto* map = new std::map<std::string, PassthroughFactory>;
    return *map;
}

// "a.b@1.0::IFoo" -> ("a.b@1.0", "IFoo")
bool splitDescriptor(const std::string& descriptor, std::string* package, std::string* iface) {
    const size_t sep = descriptor.find("::");
    if (sep == std::string::npos || sep == 0 || sep + 2 >= descriptor.size()) return false;
    *package = descriptor.substr(0, sep);
    *iface = descriptor.substr(sep + 2);
    for (char c : *package + *iface) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '@' && c != '_') {
            return false;  // names only: nothing that could make a path of it
        }
    }
    return true;
}

sp<IBase> loadPassthrough(const std::string& descriptor, const std::string& name) {
    {
        std::lock_guard<std::mutex> g(gLock);
        auto it = passthroughFactories().find(descriptor + "/" + name);
        // A registered factory takes precedence over any library and is called with gLock still
        // held.
        if (it != passthroughFactories().end()) return it->second();
    }
    std::string package, iface;
    if (!splitDescriptor(descriptor, &package, &iface)) return nullptr;
    for (const char* dir : {"/vendor/lib64/hw/", "/system/lib64/hw/"}) {
        const std::string path = dir + package + "-impl.so";
        // RTLD_NOW resolves every symbol at open, so a library with unresolved symbols fails here
        // and is skipped, instead of failing partway through a call.
        void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) continue;
        using Fetch = IBase* (*)(const char*);
        auto fetch = reinterpret_cast<Fetch>(dlsym(lib, ("HIDL_FETCH_" + iface).c_str()));
        if (fetch == nullptr) {
            __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s has no HIDL_FETCH_%s",
                                path.c_str(), iface.c_str());
            continue;
        }
        // The instance name is passed on; a null result means this library does not serve that
        // instance.
        sp<IBase> impl = fetch(name.c_str());
        if (impl != nullptr) return impl;
    }
    return nullptr;
}

// Wakes a waiting getService when its service is registered.
class Waiter : public IServiceNotification {
  public:
    // The arguments are ignored: the watch is already limited to one descriptor and name, so any
    // call only sets the flag.
    Return<void> onRegistration(const hidl_string&, const hidl_string&, bool) override {
        std::lock_guard<std::mutex> g(mLock);
        mRegistered = true;
        mChanged.notify_all();
        return Void();
    }
    // True when a registration was heard of within TIMEOUT.
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> g(mLock);
        // The predicate absorbs spurious wakeups and also catches a registration that arrived
        // before wait was entered, because the flag stays set until it is consumed.
        const bool heard = mChanged.wait_for(g, timeout, [this] { return mRegistered; });
        // Consumed whether or not it was set, so the next wait blocks again rather than returning
        // at once.
        mRegistered = false;
        return heard;
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mRegistered = false;
};

}  // namespace

sp<IServiceManager> defaultServiceManager() {
    std::lock_guard<std::mutex> g(gLock);
    sp<IServiceManager>& manager = cachedManager();
    if (manager != nullptr) {
        // The static_cast relies on the cache holding only objects built below as
        // BpHwServiceManager.
        auto* remote = static_cast<BpHwServiceManager*>(manager.get())->remote()->remoteBinder();
        if (remote != nullptr && remote->isAlive()) return manager;
        manager.clear();  // it went away; a new one may be there
    }
    // Asks the binder driver for the context manager's node. A null or dead result is returned as
    // null and not cached, so the next call tries again.
    sp<IBinder> binder = ProcessState::self().objectFor(kContextManagerEndpoint,
                                                        kContextManagerNode,
                                                        kContextManagerEndpoint);
    if (binder == nullptr || binder->remoteBinder() == nullptr ||
        !binder->remoteBinder()->isAlive()) {
        return nullptr;
    }
    manager = new BpHwServiceManager(binder);
    return manager;
}

void registerPassthroughServiceImplementation(const std::string& descriptor,
                                              const std::string& name,
                                              PassthroughFactory factory) {
    std::lock_guard<std::mutex> g(gLock);
    // A second registration for the same key replaces the first factory.
    passthroughFactories()[descriptor + "/" + name] = std::move(factory);
}

namespace details {

// Sets *passthrough only when an in-process implementation is found. With getStub set, only that
// path is tried. Without retry the manager is asked once. With retry the loop returns only once
// the service is found and has no overall time limit; a transport error counts as not found.
sp<IBase> getRawServiceInternal(const std::string& descriptor, const std::string& name,
                                bool retry, bool getStub, bool* passthrough) {
    *passthrough = false;
    if (sp<IBase> local = loadPassthrough(descriptor, name)) {
        *passthrough = true;
        return local;
    }
    if (getStub) return nullptr;
    sp<Waiter> waiter;
    const auto start = std::chrono::steady_clock::now();
    int seconds = 0;
    for (;;) {
        sp<IServiceManager> sm = defaultServiceManager();
        if (sm != nullptr) {
            Return<sp<IBase>> found = sm->get(descriptor, name);
            if (found.isOk() && static_cast<sp<IBase>>(found) != nullptr) return found;
            // At most one waiter per lookup. If registering it fails, the waiter is dropped and
            // the loop falls back to 100 ms sleeps, trying again to register on a later pass.
            if (retry && waiter == nullptr) {
                waiter = new Waiter;
                Return<bool> ok = sm->registerForNotifications(descriptor, name, waiter);
                if (!ok.isOk() || !ok) waiter.clear();
            }
        }
        if (!retry) return nullptr;
        // Woken by the registration; the timeout covers a manager that is not up yet.
        if (waiter != nullptr) {
            // The result is ignored because the loop queries again either way. The one-second
            // timeout also re-asks a manager that restarted or was not reachable when the waiter
            // was made.
            waiter->wait(std::chrono::milliseconds(1000));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::steady_clock::now() - start);
        // Logs only once the elapsed time passes a new whole second. After 1.3 s it logs 1 and
        // records it; nothing more is logged until 2 s have passed.
        if (waited.count() > seconds) {
            seconds = static_cast<int>(waited.count());
            __android_log_print(ANDROID_LOG_WARN, LOG_TAG, "Waited %d second(s) for %s/%s",
                                seconds, descriptor.c_str(), name.c_str());
        }
    }
}

status_t registerAsServiceInternal(const sp<IBase>& service, const std::string& name) {
    // An empty instance name or a null service is refused before contacting the manager.
    if (service == nullptr || name.empty()) return BAD_VALUE;
    sp<IServiceManager> sm = defaultServiceManager();
    if (sm == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "The service manager cannot be reached");
        return NO_INIT;
    }
    hidl_vec<hidl_string> chain;
    // The manager needs the full descriptor chain; chain[0] is the object's own descriptor, which
    // the refusal log names.
    Return<void> r = service->interfaceChain([&](const hidl_vec<hidl_string>& c) { chain = c; });
    if (!r.isOk() || chain.size() == 0) return UNKNOWN_ERROR;
    Return<bool> added = sm->add(name, service, chain);
    // A transport failure returns its transaction error, or UNKNOWN_ERROR when that is zero, so
    // the result is never OK on failure.
    if (!added.isOk()) return added.status().transactionError() ? added.status().transactionError()
                                                                : UNKNOWN_ERROR;
    if (!added) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "The service manager refused %s/%s",
                            chain[0].c_str(), name.c_str());
        // Every refusal by the manager is reported as ALREADY_EXISTS, whatever its cause.
        return ALREADY_EXISTS;
    }
    return OK;
}

bool registerForNotificationsInternal(const std::string& descriptor, const std::string& name,
                                      const sp<IServiceNotification>& notification) {
    sp<IServiceManager> sm = defaultServiceManager();
    if (sm == nullptr || notification == nullptr) return false;
    Return<bool> ok = sm->registerForNotifications(descriptor, name, notification);
    return ok.isOk() && ok;
}

}  // namespace details
}  // namespace hardware
}  // namespace android
