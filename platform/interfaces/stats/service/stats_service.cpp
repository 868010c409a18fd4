// A stand-in for the platform's statistics service: it registers IStats as "default" and
// writes every report it receives to the log, where logcat shows it.
#include <android/frameworks/stats/1.0/IStats.h>
#include <android/log.h>
#include <hidl/HidlTransportSupport.h>
#include <hwbinder/ProcessState.h>

#define LOG_TAG "vp_stats"

using android::frameworks::stats::V1_0::HardwareFailed;
using android::frameworks::stats::V1_0::IStats;
using android::hardware::Return;
using android::hardware::Void;

namespace {

class StatsService : public IStats {
  public:
    Return<void> reportHardwareFailed(const HardwareFailed& failed) override {
        __android_log_print(ANDROID_LOG_INFO, LOG_TAG,
                            "reportHardwareFailed(hardwareType=%d, hardwareLocation=%d, "
                            "errorCode=%d) from pid %d",
                            static_cast<int>(failed.hardwareType), failed.hardwareLocation,
                            failed.errorCode, android::hardware::IPCThreadState::getCallingPid());
        return Void();
    }
};

}  // namespace

int main() {
    android::hardware::configureRpcThreadpool(1, true);
    android::sp<IStats> service = new StatsService;
    if (service->registerAsService("default") != android::OK) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "Could not register the stats service");
        return 1;
    }
    android::hardware::joinRpcThreadpool();
    return 0;
}
