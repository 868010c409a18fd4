// The service manager: which process serves which interface under which name. Services
// register under every interface of their chain; a name held by a live process cannot be
// taken by another; a registration goes when its process dies.
#include <android/hidl/manager/1.0/IHwServiceManager.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <android/log.h>
#include <hidl/HidlTransportSupport.h>
#include <hwbinder/ProcessState.h>

#include <map>
#include <mutex>
#include <vector>

// Every log line from this process carries this tag; LOGI and LOGW differ only in priority.
#define LOG_TAG "hwservicemanager"
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)
#define LOGW(...) __android_log_print(ANDROID_LOG_WARN, LOG_TAG, __VA_ARGS__)

using android::sp;
using android::wp;
using android::hardware::hidl_death_recipient;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IPCThreadState;
using android::hardware::Return;
using android::hardware::Void;
using android::hidl::base::V1_0::IBase;
using android::hidl::manager::V1_0::IServiceManager;
using android::hidl::manager::V1_0::IServiceNotification;
using android::hidl::manager::V1_0::InstanceDebugInfo;
using android::hidl::manager::V1_0::Transport;

namespace {

// One entry per interface/name key: the service object, and the process that added it, which is
// the only process later allowed to replace it.
struct Registration {
    sp<IBase> service;
    pid_t pid;
};

// A standing request from registerForNotifications, kept until its process dies or one of its
// onRegistration calls fails.
struct Listener {
    std::string fqName;
    std::string name;  // empty: every name
    sp<IServiceNotification> callback;
};

// Acts as its own death recipient: services are linked with cookie 0 and listeners with cookie 1,
// and serviceDied handles both alike by matching the dead object.
class ServiceManager : public IServiceManager, public hidl_death_recipient {
  public:
    Return<sp<IBase>> get(const hidl_string& fqName, const hidl_string& name) override {
        std::lock_guard<std::mutex> g(mLock);
        auto it = mServices.find(key(fqName, name));
        // Answers at once: an absent key gives null, never a wait.
        return it == mServices.end() ? nullptr : it->second.service;
    }

    Return<bool> add(const hidl_string& name, const sp<IBase>& service,
                     const hidl_vec<hidl_string>& chain) override {
        // Read before the checks, so the pid compared and stored is the caller of this
        // transaction.
        const pid_t pid = IPCThreadState::getCallingPid();
        if (service == nullptr || name.empty() || chain.size() == 0) return false;
        std::vector<Listener> notify;
        {
            std::lock_guard<std::mutex> g(mLock);
            // Every key of the chain is checked before any is written, so a refusal leaves nothing
            // half registered; the same process registering again passes and replaces its own
            // entries.
            for (const hidl_string& fq : chain) {
                auto it = mServices.find(key(fq, name));
                if (it != mServices.end() && it->second.pid != pid) {
                    LOGW("pid %d may not take %s/%s from pid %d", pid, fq.c_str(), name.c_str(),
                         it->second.pid);
                    return false;
                }
            }
            for (const hidl_string& fq : chain) {
                // The base interface ends every chain and is never stored: a chain of ITestService
                // then IBase writes the single key ITestService/name.
                if (fq == IBase::descriptor) continue;
                mServices[key(fq, name)] = {service, pid};
                // Matching listeners are only collected here and called after mLock is released,
                // so no outgoing call is made while the lock is held; forget() below takes the
                // lock again.
                for (const Listener& l : mListeners) {
                    if (l.fqName == fq.c_str() && (l.name.empty() || l.name == name.c_str())) {
                        notify.push_back({fq, name, l.callback});
                    }
                }
            }
        }
        // Linked on every successful add, with cookie 0; a repeat add by the same process links
        // again.
        service->linkToDeath(this, 0);
        LOGI("%s/%s registered by pid %d", chain[0].c_str(), name.c_str(), pid);
        for (const Listener& n : notify) {
            // A failed report drops that callback altogether, from every listener entry that holds
            // it.
            if (!n.callback->onRegistration(n.fqName, n.name, false).isOk()) forget(n.callback);
        }
        return true;
    }

    Return<Transport> getTransport(const hidl_string& fqName, const hidl_string& name) override {
        std::lock_guard<std::mutex> g(mLock);
        // Any registered key counts as hwbinder; unknown ones report EMPTY.
        return mServices.count(key(fqName, name)) ? Transport::HWBINDER : Transport::EMPTY;
    }

    Return<void> list(list_cb _hidl_cb) override {
        std::vector<hidl_string> names;
        {
            std::lock_guard<std::mutex> g(mLock);
            for (const auto& [k, r] : mServices) names.push_back(k);
        }
        _hidl_cb(names);
        return Void();
    }

    Return<void> listByInterface(const hidl_string& fqName, listByInterface_cb _hidl_cb) override {
        std::vector<hidl_string> names;
        {
            std::lock_guard<std::mutex> g(mLock);
            // The slash is part of the prefix so that IFoo does not match IFooBar/x; for the key
            // IFoo/a the name returned is a.
            const std::string prefix = std::string(fqName.c_str()) + "/";
            for (const auto& [k, r] : mServices) {
                if (k.compare(0, prefix.size(), prefix) == 0) names.push_back(k.substr(prefix.size()));
            }
        }
        _hidl_cb(names);
        return Void();
    }

    Return<bool> registerForNotifications(const hidl_string& fqName, const hidl_string& name,
                                          const sp<IServiceNotification>& callback) override {
        if (callback == nullptr || fqName.empty()) return false;
        std::vector<std::string> present;
        {
            std::lock_guard<std::mutex> g(mLock);
            // The listener is stored under the same lock as the scan, so any add after the unlock
            // notifies it as new and every earlier one is in present: none is missed.
            mListeners.push_back({fqName, name, callback});
            const std::string prefix = std::string(fqName.c_str()) + "/";
            for (const auto& [k, r] : mServices) {
                if (k.compare(0, prefix.size(), prefix) != 0) continue;
                const std::string instance = k.substr(prefix.size());
                if (name.empty() || instance == name.c_str()) present.push_back(instance);
            }
        }
        callback->linkToDeath(this, 1);
        for (const std::string& instance : present) {
            // Existing instances are reported with preexisting true; the first failure drops the
            // listener and skips the rest.
            if (!callback->onRegistration(fqName, instance, true).isOk()) {
                forget(callback);
                break;
            }
        }
        return true;
    }

    Return<void> debugDump(debugDump_cb _hidl_cb) override {
        std::vector<InstanceDebugInfo> out;
        {
            std::lock_guard<std::mutex> g(mLock);
            for (const auto& [k, r] : mServices) {
                // Split at the last slash, the one key() puts between interface and name.
                const size_t slash = k.rfind('/');
                InstanceDebugInfo info;
                info.interfaceName = k.substr(0, slash);
                info.instanceName = k.substr(slash + 1);
                info.pid = r.pid;
                info.transport = Transport::HWBINDER;
                out.push_back(info);
            }
        }
        _hidl_cb(out);
        return Void();
    }

    // A registered service's process, or a listener's, went away.
    void serviceDied(uint64_t, const wp<IBase>& who) override {
        // If the object can no longer be promoted, nothing is removed here.
        sp<IBase> dead = who.promote();
        if (dead == nullptr) return;
        std::lock_guard<std::mutex> g(mLock);
        // A service has one key per stored interface of its chain; all of them go.
        for (auto it = mServices.begin(); it != mServices.end();) {
            if (it->second.service == dead) {
                LOGI("%s: its process %d died", it->first.c_str(), it->second.pid);
                it = mServices.erase(it);
            } else {
                ++it;
            }
        }
        // The dead object may also have been a listener.
        forgetLocked(dead);
    }

  private:
    static std::string key(const hidl_string& fq, const hidl_string& name) {
        return std::string(fq.c_str()) + "/" + name.c_str();
    }
    // forget() takes mLock itself; forgetLocked() expects the caller to hold it, as serviceDied
    // does.
    void forget(const sp<IBase>& callback) {
        std::lock_guard<std::mutex> g(mLock);
        forgetLocked(callback);
    }
    void forgetLocked(const sp<IBase>& callback) {
        for (auto it = mListeners.begin(); it != mListeners.end();) {
            // Compared as IBase pointers, so a stored callback and the object handed to
            // serviceDied match by identity.
            if (sp<IBase>(it->callback) == callback) {
                it = mListeners.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mLock;
    std::map<std::string, Registration> mServices;  // "fqName/name"
    std::vector<Listener> mListeners;
};

}  // namespace

int main() {
    sp<ServiceManager> manager = new ServiceManager;
    sp<android::hardware::IBinder> stub = android::hardware::toBinder<IServiceManager>(manager);
    // Only a local binder can become the context manager; failing that, the process exits with 1.
    if (stub == nullptr || stub->localBinder() == nullptr ||
        android::hardware::ProcessState::self().becomeContextManager(stub->localBinder()) !=
                android::OK) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "Cannot become the service manager");
        return 1;
    }
    // Four threads serve calls; true says the main thread joins the pool below, where it then
    // blocks.
    android::hardware::configureRpcThreadpool(4, true);
    LOGI("hwservicemanager is ready");
    android::hardware::joinRpcThreadpool();
    return 0;
}
