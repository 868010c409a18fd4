/*
 * Supplies the runtime support behind HIDL interfaces over hwbinder: thread-pool setup, Status
 * marshalling, instrumentation callbacks, trace hooks, and the mapping between interface objects
 * and their binder stubs. getOrCreateStub builds a stub for a local implementation from the
 * constructor registered for its descriptor and caches it weakly, and implOfLocalStub maps a local
 * stub back to its implementation. The IBase section holds the base method defaults, the BnHwBase
 * stub that decodes the fixed base transactions into calls on the implementation, and the BpHwBase
 * proxy functions that encode them, so onTransact and the proxy readers must agree on the layout.
 * The instrumentation list, the trace observer and the stub cache each have their own mutex.
 */
#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/log.h>
#include <cutils/properties.h>
#include <cutils/trace.h>
#include <hidl/HidlTransportSupport.h>
#include <hwbinder/ProcessState.h>
#include <unistd.h>

#include <map>

#define LOG_TAG "HidlSupport"

namespace android {
namespace hardware {

status_t configureRpcThreadpool(size_t maxThreads, bool callerWillJoin) {
    return ProcessState::self().setThreadPoolConfiguration(maxThreads, callerWillJoin);
}

void joinRpcThreadpool() { ProcessState::self().joinThreadPool(); }

// Wire form: the exception code, then, only when it is not OK, the transaction error and the
// message. readStatus consumes them in the same order.
status_t writeStatus(Parcel* parcel, const Status& status) {
    parcel->writeInt32(status.exceptionCode());
    if (status.isOk()) return OK;
    parcel->writeInt32(status.transactionError());
    return parcel->writeString(status.exceptionMessage());
}

status_t readStatus(const Parcel& parcel, Status* status) {
    int32_t exception;
    status_t s = parcel.readInt32(&exception);
    if (s != OK) return s;
    // EX_NONE ends the record because writeStatus writes nothing after an OK code.
    if (exception == Status::EX_NONE) {
        *status = Status::ok();
        return OK;
    }
    int32_t error;
    std::string message;
    // Each read runs only if the one before it succeeded, and s carries the failing status out. An
    // EX_TRANSACTION_FAILED with an empty message is rebuilt from the status_t error. Any other
    // exception keeps its code and message.
    if ((s = parcel.readInt32(&error)) != OK || (s = parcel.readString(&message)) != OK) return s;
    *status = exception == Status::EX_TRANSACTION_FAILED && message.empty()
                      ? Status::fromStatusT(error)
                      : Status::fromExceptionCode(exception, message);
    return OK;
}

namespace details {

// --- instrumentation and traces ---

namespace {
std::mutex gInstrumentationLock;
// Allocated once and never deleted, so no exit-time destructor runs for it. gInstrumentationLock
// guards every access.
std::vector<InstrumentationCallback>& instrumentationCallbacks() {
    static auto* callbacks = new std::vector<InstrumentationCallback>;
    return *callbacks;
}
std::mutex gTraceLock;
// Allocated once and never deleted, like the callback list. It is read and replaced only under
// gTraceLock.
TraceObserver& traceObserver() {
    static auto* observer = new TraceObserver;
    return *observer;
}
}  // namespace

void registerInstrumentationCallback(const InstrumentationCallback& callback) {
    std::lock_guard<std::mutex> g(gInstrumentationLock);
    instrumentationCallbacks().push_back(callback);
}

void clearInstrumentationCallbacks() {
    std::lock_guard<std::mutex> g(gInstrumentationLock);
    instrumentationCallbacks().clear();
}

HidlInstrumentor::HidlInstrumentor(const std::string& package, const std::string& interface)
    : mInstrumentationPackage(package), mInterfaceName(interface) {
    // The enable property is read once at construction, and log=false keeps this first read quiet.
    configureInstrumentation(false);
}

// Re-reads the system property on every call. A log line appears only when asked for and when the
// value differs from the current setting.
void HidlInstrumentor::configureInstrumentation(bool log) {
    const bool enable = property_get_bool("hal.instrumentation.enable", false);
    if (log && enable != mEnableInstrumentation) {
        __android_log_print(ANDROID_LOG_INFO, LOG_TAG, "%s instrumentation for %s",
                            enable ? "Enabling" : "Disabling", mInterfaceName.c_str());
    }
    mEnableInstrumentation = enable;
}

void HidlInstrumentor::report(InstrumentationEvent event, const char* package,
                              const char* version, const char* interface, const char* method,
                              std::vector<void*>* args) const {
    // A disabled instrumentor returns before taking the lock.
    if (!mEnableInstrumentation) return;
    // The list is copied under the lock and the callbacks run after the lock is released. A
    // callback can therefore register or clear callbacks without deadlocking, and a concurrent
    // clear cannot invalidate the loop.
    std::vector<InstrumentationCallback> callbacks;
    {
        std::lock_guard<std::mutex> g(gInstrumentationLock);
        callbacks = instrumentationCallbacks();
    }
    for (const auto& cb : callbacks) cb(event, package, version, interface, method, args);
}

void setTraceObserver(TraceObserver observer) {
    // ScopedTrace calls the observer while holding this same non-recursive lock. The observer must
    // therefore not call setTraceObserver or open a ScopedTrace itself.
    std::lock_guard<std::mutex> g(gTraceLock);
    traceObserver() = std::move(observer);
}

ScopedTrace::ScopedTrace(const char* name) : mName(name) {
    // The observer gets true here and false in the destructor, each with the stored name. An empty
    // observer is skipped.
    atrace_begin(ATRACE_TAG_HAL, name);
    std::lock_guard<std::mutex> g(gTraceLock);
    if (traceObserver()) traceObserver()(true, mName);
}

ScopedTrace::~ScopedTrace() {
    atrace_end(ATRACE_TAG_HAL);
    std::lock_guard<std::mutex> g(gTraceLock);
    if (traceObserver()) traceObserver()(false, mName);
}

// --- constructor maps, stubs, casts ---

ConcurrentMap<BnConstructor>& gBnConstructorMap() {
    // Keyed by interface descriptor, as getOrCreateStub looks it up, and never deleted.
    static auto* map = new ConcurrentMap<BnConstructor>;
    return *map;
}

ConcurrentMap<BsConstructor>& gBsConstructorMap() {
    // Keyed by descriptor like the Bn map, and read by wrapPassthroughInternal.
    static auto* map = new ConcurrentMap<BsConstructor>;
    return *map;
}

std::string getDescriptor(hidl::base::V1_0::IBase* iface) {
    std::string descriptor;
    // The descriptor arrives through the callback. A failed call yields an empty string.
    Return<void> r = iface->interfaceDescriptor(
            [&](const hidl_string& d) { descriptor = d.c_str(); });
    return r.isOk() ? descriptor : std::string();
}

namespace {
std::mutex gStubLock;
std::map<const hidl::base::V1_0::IBase*, wp<BHwBinder>>& stubs() {
    // Maps each local implementation, by raw pointer, to its stub. The stub is held weakly so the
    // cache does not keep it alive, and an entry whose stub has died is dropped on the next
    // lookup.
    static auto* map = new std::map<const hidl::base::V1_0::IBase*, wp<BHwBinder>>;
    return *map;
}
}  // namespace

sp<IBinder> getOrCreateStub(const sp<hidl::base::V1_0::IBase>& iface) {
    if (iface == nullptr) return nullptr;
    // A remote object gets back the binder it already wraps instead of a new stub. A remote object
    // that is not a BpHwRefBase yields null.
    if (iface->isRemote()) {
        auto* ref = dynamic_cast<BpHwRefBase*>(iface.get());
        return ref != nullptr ? ref->remoteBinder() : nullptr;
    }
    // The lock covers the lookup, the creation and the insert, so two threads asking for the same
    // object get one stub.
    std::lock_guard<std::mutex> g(gStubLock);
    auto it = stubs().find(iface.get());
    if (it != stubs().end()) {
        sp<BHwBinder> stub = it->second.promote();
        if (stub != nullptr) return stub;
        // The entry is stale because its stub is gone, so a new stub is built below.
        stubs().erase(it);
    }
    const std::string descriptor = getDescriptor(iface.get());
    sp<IBinder> stub;
    BnConstructor constructor;
    // A constructor registered for the exact descriptor takes priority. A plain IBase falls back
    // to BnHwBase, and any other unregistered descriptor is logged and yields null.
    if (gBnConstructorMap().get(descriptor, &constructor)) {
        stub = constructor(iface.get());
    } else if (descriptor == hidl::base::V1_0::IBase::descriptor) {
        stub = new hidl::base::V1_0::BnHwBase(iface);
    } else {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "No stub for %s (is its package loaded?)",
                            descriptor.c_str());
        return nullptr;
    }
    // Only stubs that are local binders are cached, and the local side is stored as the weak
    // reference.
    if (stub != nullptr && stub->localBinder() != nullptr) {
        stubs()[iface.get()] = stub->localBinder();
    }
    return stub;
}

sp<hidl::base::V1_0::IBase> implOfLocalStub(const sp<IBinder>& binder) {
    // Null binders, remote binders, and local binders that do not derive from BnHwBase all yield
    // null.
    if (binder == nullptr || binder->localBinder() == nullptr) return nullptr;
    auto* stub = dynamic_cast<hidl::base::V1_0::BnHwBase*>(binder->localBinder());
    return stub != nullptr ? stub->getImpl() : nullptr;
}

bool canCastInterface(hidl::base::V1_0::IBase* iface, const char* descriptor, bool emitError) {
    if (iface == nullptr) return false;
    // Casting to the base descriptor succeeds without asking the object.
    if (strcmp(descriptor, hidl::base::V1_0::IBase::descriptor) == 0) return true;
    bool found = false;
    // The cast is allowed if any descriptor in the chain the object reports equals the target.
    Return<void> r = iface->interfaceChain([&](const hidl_vec<hidl_string>& chain) {
        for (const hidl_string& d : chain) {
            if (d == descriptor) found = true;
        }
    });
    // A failed call counts as not castable. emitError only decides whether the reason is logged.
    if (!r.isOk()) {
        if (emitError) {
            __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "Cannot cast to %s: %s", descriptor,
                                r.description().c_str());
        }
        return false;
    }
    return found;
}

bool isPassthroughWrapper(hidl::base::V1_0::IBase* iface) {
    return dynamic_cast<PassthroughWrapperTag*>(iface) != nullptr;
}

sp<hidl::base::V1_0::IBase> wrapPassthroughInternal(sp<hidl::base::V1_0::IBase> iface) {
    // Null objects, remote objects and existing wrappers pass through unchanged. An object whose
    // descriptor has no registered Bs constructor yields null.
    if (iface == nullptr || iface->isRemote() || isPassthroughWrapper(iface.get())) return iface;
    BsConstructor constructor;
    if (!gBsConstructorMap().get(getDescriptor(iface.get()), &constructor)) return nullptr;
    return constructor(iface.get());
}

// --- proxies' death recipients ---

bool BpHwRefBase::linkToDeathImpl(const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                                  hidl::base::V1_0::IBase* self) {
    // A null recipient is refused. The wrapper carries the recipient, the cookie and the object
    // pointer, and is kept in mDeathRecipients so it lives as long as the link and
    // unlinkToDeathImpl can find it.
    if (recipient == nullptr) return false;
    sp<hidl_binder_death_recipient> wrapper =
            new hidl_binder_death_recipient(recipient, cookie, self);
    std::lock_guard<std::mutex> g(mDeathLock);
    // mDeathLock is held across the remote link, so the list and the remote's registrations change
    // together. A wrapper whose link failed is never stored.
    if (mRemote->linkToDeath(wrapper) != OK) return false;
    mDeathRecipients.push_back(wrapper);
    return true;
}

bool BpHwRefBase::unlinkToDeathImpl(const sp<hidl_death_recipient>& recipient) {
    std::lock_guard<std::mutex> g(mDeathLock);
    // Removes only the first wrapper around this recipient, so a recipient linked twice needs two
    // unlinks. The remote unlink's result is not checked, and the entry is erased either way.
    for (auto it = mDeathRecipients.begin(); it != mDeathRecipients.end(); ++it) {
        if ((*it)->getRecipient() == recipient) {
            mRemote->unlinkToDeath(*it);
            mDeathRecipients.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace details
}  // namespace hardware

// --- IBase ---

namespace hidl {
namespace base {
namespace V1_0 {

using ::android::hardware::hidl_array;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;

const char* IBase::descriptor = "android.hidl.base@1.0::IBase";

// The hash that getHashChain reports for the base interface.
const uint8_t kIBaseHash[32] = {0xec, 0x7f, 0xd7, 0x9e, 0xd0, 0x2d, 0xfa, 0x85,
                                0xbc, 0x49, 0x94, 0x26, 0xad, 0xae, 0x3e, 0xbe,
                                0x23, 0xef, 0x05, 0x24, 0xf3, 0xcd, 0x69, 0x57,
                                0x13, 0x93, 0x24, 0xb8, 0x3b, 0x18, 0xca, 0x4c};

Return<void> IBase::interfaceChain(interfaceChain_cb _hidl_cb) {
    // The base chain holds only its own descriptor.
    _hidl_cb({descriptor});
    return Void();
}

// A no-op in the base. The proxy version always reports unsupported.
Return<void> IBase::debug(const ::android::hardware::hidl_handle&, const hidl_vec<hidl_string>&) {
    return Void();
}

Return<void> IBase::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    _hidl_cb(descriptor);
    return Void();
}

Return<void> IBase::getHashChain(getHashChain_cb _hidl_cb) {
    hidl_array<uint8_t, 32> hash;
    memcpy(hash.data(), kIBaseHash, 32);
    // A single-entry chain, in step with the single descriptor that interfaceChain reports.
    _hidl_cb({hash});
    return Void();
}

Return<void> IBase::setHALInstrumentation() { return Void(); }

Return<bool> IBase::linkToDeath(const sp<::android::hardware::hidl_death_recipient>&, uint64_t) {
    return true;  // an object of this process dies with it
}

Return<void> IBase::ping() { return Void(); }

Return<void> IBase::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    // ptr stays 0. arch follows this process's pointer width, so a 32-bit process reports
    // IS_32BIT.
    DebugInfo info = {};
    info.pid = getpid();
    info.ptr = 0;
    info.arch = sizeof(void*) == 8 ? DebugInfo::Architecture::IS_64BIT
                                   : DebugInfo::Architecture::IS_32BIT;
    _hidl_cb(info);
    return Void();
}

Return<void> IBase::notifySyspropsChanged() { return Void(); }

Return<bool> IBase::unlinkToDeath(const sp<::android::hardware::hidl_death_recipient>&) {
    return true;
}

// The base cast returns the parent unchanged and ignores the bool.
Return<sp<IBase>> IBase::castFrom(const sp<IBase>& parent, bool) { return parent; }

// --- the stub ---

BnHwBase::BnHwBase(const sp<IBase>& impl) : BnHwBase(impl, "android.hidl.base@1.0", "IBase") {}

BnHwBase::BnHwBase(const sp<IBase>& impl, const std::string& package,
                   const std::string& interface)
    : HidlInstrumentor(package, interface), _hidl_mImpl(impl) {}

BnHwBase::~BnHwBase() = default;

namespace {

// Layout: the vec struct as a top-level buffer, then its embedded element array (whose handle
// lands in child), then each string's characters as a child of that array at
// i*sizeof(hidl_string). readStringVec reads the objects in this same order, and writing stops at
// the first failure.
status_t writeStringVec(Parcel* reply, const hidl_vec<hidl_string>& v) {
    size_t handle, child;
    status_t s = reply->writeBuffer(&v, sizeof(v), &handle);
    if (s == OK) s = ::android::hardware::writeEmbeddedToParcel(v, reply, handle, 0, &child);
    for (size_t i = 0; s == OK && i < v.size(); ++i) {
        s = ::android::hardware::writeEmbeddedToParcel(v[i], reply, child,
                                                       i * sizeof(hidl_string));
    }
    return s;
}

status_t readStringVec(const Parcel& reply, const hidl_vec<hidl_string>** out) {
    size_t handle, child;
    const void* p;
    // On success, *out points into the reply's own storage, so the caller must finish with it
    // while the reply lives.
    status_t s = reply.readBuffer(sizeof(hidl_vec<hidl_string>), &handle, &p);
    if (s != OK) return s;
    const auto* v = static_cast<const hidl_vec<hidl_string>*>(p);
    s = ::android::hardware::readEmbeddedFromParcel(*v, reply, handle, 0, &child);
    for (size_t i = 0; s == OK && i < v->size(); ++i) {
        s = ::android::hardware::readEmbeddedFromParcel((*v)[i], reply, child,
                                                        i * sizeof(hidl_string));
    }
    if (s == OK) *out = v;
    return s;
}

}  // namespace

// The call shape is checked before the data is read. Set-instrumentation and sysprops-changed must
// be oneway, the five query codes must be two-way, and any other code is UNKNOWN_TRANSACTION.
status_t BnHwBase::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    const bool oneway = (flags & ::android::hardware::IBinder::FLAG_ONEWAY) != 0;
    if (code == HIDL_SET_INSTRUMENTATION_TRANSACTION || code == HIDL_SYSPROPS_CHANGED_TRANSACTION) {
        if (!oneway) return UNKNOWN_ERROR;
    } else if (code == HIDL_PING_TRANSACTION || code == HIDL_DESCRIPTOR_CHAIN_TRANSACTION ||
               code == HIDL_GET_DESCRIPTOR_TRANSACTION || code == HIDL_HASH_CHAIN_TRANSACTION ||
               code == HIDL_GET_REF_INFO_TRANSACTION) {
        if (oneway) return UNKNOWN_ERROR;
    } else {
        return UNKNOWN_TRANSACTION;
    }
    // The interface token that baseCall and baseOneway write must come first. A mismatch gives
    // BAD_TYPE before the implementation is called.
    if (!data.enforceInterface(IBase::descriptor)) return BAD_TYPE;
    status_t err = OK;
    switch (code) {
        case HIDL_PING_TRANSACTION: {
            Return<void> r = _hidl_mImpl->ping();
            ::android::hardware::writeStatus(reply, r.status());
            break;
        }
        case HIDL_DESCRIPTOR_CHAIN_TRANSACTION: {
            // called tells whether the implementation delivered a result. If it did not, only its
            // failed status is written, so the proxy reads a non-OK status and reads no further.
            bool called = false;
            Return<void> r = _hidl_mImpl->interfaceChain([&](const hidl_vec<hidl_string>& chain) {
                called = true;
                ::android::hardware::writeStatus(reply, Status::ok());
                // err carries the marshalling result out of the callback and becomes onTransact's
                // return value.
                err = writeStringVec(reply, chain);
            });
            if (!called) ::android::hardware::writeStatus(reply, r.status());
            break;
        }
        case HIDL_GET_DESCRIPTOR_TRANSACTION: {
            bool called = false;
            Return<void> r = _hidl_mImpl->interfaceDescriptor([&](const hidl_string& d) {
                called = true;
                ::android::hardware::writeStatus(reply, Status::ok());
                size_t handle;
                // The string goes out as a top-level buffer, then its characters as a child at
                // offset 0 plus the buffer field's offset. _hidl_interfaceDescriptor reads it back
                // in that order.
                err = reply->writeBuffer(&d, sizeof(d), &handle);
                if (err == OK) err = ::android::hardware::writeEmbeddedToParcel(d, reply, handle, 0);
            });
            if (!called) ::android::hardware::writeStatus(reply, r.status());
            break;
        }
        case HIDL_HASH_CHAIN_TRANSACTION: {
            bool called = false;
            Return<void> r = _hidl_mImpl->getHashChain(
                    [&](const hidl_vec<hidl_array<uint8_t, 32>>& chain) {
                        called = true;
                        ::android::hardware::writeStatus(reply, Status::ok());
                        size_t handle, child;
                        err = reply->writeBuffer(&chain, sizeof(chain), &handle);
                        if (err == OK) {
                            err = ::android::hardware::writeEmbeddedToParcel(chain, reply, handle,
                                                                             0, &child);
                        }
                    });
            if (!called) ::android::hardware::writeStatus(reply, r.status());
            break;
        }
        case HIDL_GET_REF_INFO_TRANSACTION: {
            bool called = false;
            Return<void> r = _hidl_mImpl->getDebugInfo([&](const DebugInfo& info) {
                called = true;
                ::android::hardware::writeStatus(reply, Status::ok());
                size_t handle;
                // DebugInfo goes out as one flat buffer with no children.
                err = reply->writeBuffer(&info, sizeof(info), &handle);
            });
            if (!called) ::android::hardware::writeStatus(reply, r.status());
            break;
        }
        case HIDL_SET_INSTRUMENTATION_TRANSACTION:
            // Re-reads the enable property for this stub before the implementation is told.
            configureInstrumentation();
            _hidl_mImpl->setHALInstrumentation();
            break;
        case HIDL_SYSPROPS_CHANGED_TRANSACTION:
            _hidl_mImpl->notifySyspropsChanged();
            break;
    }
    // The two oneway codes never set err, so they always return OK.
    return err;
}

// --- the proxy ---

BpHwBase::BpHwBase(const sp<::android::hardware::IBinder>& remote)
    : BpHwRefBase(remote), HidlInstrumentor("android.hidl.base@1.0", "IBase") {}

namespace {

// A two-way base call: the token, the transaction, the status; READ takes the results.
Return<void> baseCall(BpHwBase::Ref* self, uint32_t code,
                      const std::function<status_t(const Parcel&)>& read) {
    // Any step can fail on its own: the send, reading the status, a non-OK remote status (returned
    // as is, so READ never runs), or READ itself. Each failure becomes the Return's status.
    Parcel data, reply;
    data.writeInterfaceToken(IBase::descriptor);
    status_t err = self->remote()->transact(code, data, &reply, 0);
    if (err != OK) return Status::fromStatusT(err);
    Status status;
    if ((err = ::android::hardware::readStatus(reply, &status)) != OK) {
        return Status::fromStatusT(err);
    }
    if (!status.isOk()) return status;
    if ((err = read(reply)) != OK) return Status::fromStatusT(err);
    return Void();
}

Return<void> baseOneway(BpHwBase::Ref* self, uint32_t code) {
    Parcel data;
    data.writeInterfaceToken(IBase::descriptor);
    // Without a reply parcel, the remote's own outcome is never seen here, and only a send error
    // is reported.
    status_t err = self->remote()->transact(code, data, nullptr,
                                            ::android::hardware::IBinder::FLAG_ONEWAY);
    if (err != OK) return Status::fromStatusT(err);
    return Void();
}

}  // namespace

Return<void> BpHwBase::_hidl_interfaceChain(Ref* self, interfaceChain_cb cb) {
    return baseCall(self, HIDL_DESCRIPTOR_CHAIN_TRANSACTION, [&](const Parcel& reply) {
        const hidl_vec<hidl_string>* chain;
        status_t s = readStringVec(reply, &chain);
        // cb runs only after the vector and every string have been read. What it sees lives in
        // reply, a local of baseCall, so cb must copy anything it keeps.
        if (s == OK) cb(*chain);
        return s;
    });
}

Return<void> BpHwBase::_hidl_debug(Ref*, const ::android::hardware::hidl_handle&,
                                   const hidl_vec<hidl_string>&) {
    // The proxy never sends debug, so every call fails with EX_UNSUPPORTED_OPERATION.
    return Status::fromExceptionCode(Status::EX_UNSUPPORTED_OPERATION,
                                     "debug is not carried across processes");
}

Return<void> BpHwBase::_hidl_interfaceDescriptor(Ref* self, interfaceDescriptor_cb cb) {
    return baseCall(self, HIDL_GET_DESCRIPTOR_TRANSACTION, [&](const Parcel& reply) {
        size_t handle;
        const void* p;
        status_t s = reply.readBuffer(sizeof(hidl_string), &handle, &p);
        const auto* d = static_cast<const hidl_string*>(p);
        // d is dereferenced only once the buffer read has succeeded.
        if (s == OK) s = ::android::hardware::readEmbeddedFromParcel(*d, reply, handle, 0);
        if (s == OK) cb(*d);
        return s;
    });
}

Return<void> BpHwBase::_hidl_getHashChain(Ref* self, getHashChain_cb cb) {
    return baseCall(self, HIDL_HASH_CHAIN_TRANSACTION, [&](const Parcel& reply) {
        size_t handle, child;
        const void* p;
        status_t s = reply.readBuffer(sizeof(hidl_vec<hidl_array<uint8_t, 32>>), &handle, &p);
        const auto* chain = static_cast<const hidl_vec<hidl_array<uint8_t, 32>>*>(p);
        // The hashes are plain bytes, so one embedded buffer under the vec is enough and no
        // per-element reads follow.
        if (s == OK) s = ::android::hardware::readEmbeddedFromParcel(*chain, reply, handle, 0, &child);
        if (s == OK) cb(*chain);
        return s;
    });
}

Return<void> BpHwBase::_hidl_setHALInstrumentation(Ref* self) {
    return baseOneway(self, HIDL_SET_INSTRUMENTATION_TRANSACTION);
}

Return<bool> BpHwBase::_hidl_linkToDeath(Ref* self, IBase* base,
                                         const sp<::android::hardware::hidl_death_recipient>& r,
                                         uint64_t cookie) {
    // The link is handled by this proxy's BpHwRefBase against the remote binder, with base and the
    // cookie stored in the wrapper.
    return self->linkToDeathImpl(r, cookie, base);
}

Return<void> BpHwBase::_hidl_ping(Ref* self) {
    // Ping has no results, so success only means the remote's status was OK.
    return baseCall(self, HIDL_PING_TRANSACTION, [](const Parcel&) { return OK; });
}

Return<void> BpHwBase::_hidl_getDebugInfo(Ref* self, getDebugInfo_cb cb) {
    return baseCall(self, HIDL_GET_REF_INFO_TRANSACTION, [&](const Parcel& reply) {
        size_t handle;
        const void* p;
        status_t s = reply.readBuffer(sizeof(DebugInfo), &handle, &p);
        // cb sees the bytes inside reply and must copy what it keeps.
        if (s == OK) cb(*static_cast<const DebugInfo*>(p));
        return s;
    });
}

Return<void> BpHwBase::_hidl_notifySyspropsChanged(Ref* self) {
    return baseOneway(self, HIDL_SYSPROPS_CHANGED_TRANSACTION);
}

Return<bool> BpHwBase::_hidl_unlinkToDeath(Ref* self,
                                           const sp<::android::hardware::hidl_death_recipient>& r) {
    return self->unlinkToDeathImpl(r);
}

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
