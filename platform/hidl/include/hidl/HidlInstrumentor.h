// Instrumentation hooks and trace sections of generated proxies, stubs and passthrough
// wrappers. Both are observable in-process so a test can see what a call went through.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace android {
namespace hardware {
namespace details {

enum class InstrumentationEvent {
    SERVER_API_ENTRY,
    SERVER_API_EXIT,
    CLIENT_API_ENTRY,
    CLIENT_API_EXIT,
    SYNC_CALLBACK_ENTRY,
    SYNC_CALLBACK_EXIT,
    ASYNC_CALLBACK_ENTRY,
    ASYNC_CALLBACK_EXIT,
    PASSTHROUGH_ENTRY,
    PASSTHROUGH_EXIT,
};

using InstrumentationCallback =
        std::function<void(InstrumentationEvent event, const char* package, const char* version,
                           const char* interface, const char* method, std::vector<void*>* args)>;

// Adds a callback for every object of this process whose instrumentation is enabled. The
// property "hal.instrumentation.enable" enables it, read when an object is made and again by
// setHALInstrumentation().
void registerInstrumentationCallback(const InstrumentationCallback& callback);
void clearInstrumentationCallbacks();

class HidlInstrumentor {
  public:
    HidlInstrumentor(const std::string& package, const std::string& interface);
    virtual ~HidlInstrumentor() = default;

    // Re-reads the property.
    void configureInstrumentation(bool log = true);
    bool instrumentationEnabled() const { return mEnableInstrumentation; }
    void report(InstrumentationEvent event, const char* package, const char* version,
                const char* interface, const char* method, std::vector<void*>* args) const;

  protected:
    bool mEnableInstrumentation = false;
    std::string mInstrumentationPackage;
    std::string mInterfaceName;
};

// Trace sections: begin and end pass through the platform's trace calls and to an observer a
// test may set (null to remove it).
using TraceObserver = std::function<void(bool begin, const std::string& name)>;
void setTraceObserver(TraceObserver observer);

class ScopedTrace {
  public:
    explicit ScopedTrace(const char* name);
    ~ScopedTrace();
    ScopedTrace(const ScopedTrace&) = delete;
    ScopedTrace& operator=(const ScopedTrace&) = delete;

  private:
    std::string mName;
};

}  // namespace details
}  // namespace hardware
}  // namespace android
