/*
 * Routes all liblog output of the process to the one live LogCapture while it exists. The
 * constructor lowers the minimum priority to verbose and installs the static logger. logger finds
 * the instance through gActive and appends under mLock, so lines from any thread are kept. The
 * destructor undoes both steps.
 */
#include "vp/log_capture.h"

#include <atomic>

namespace vp {

namespace {
std::atomic<LogCapture*> gActive{nullptr};
}

LogCapture::LogCapture(bool echo) : mEcho(echo) {
    // Keeps the old minimum so that the destructor can restore it.
    mOldPriority = __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    gActive.store(this);
    // Installed after gActive is set, so the first line already finds this instance.
    __android_log_set_logger(&LogCapture::logger);
}

LogCapture::~LogCapture() {
    __android_log_set_logger(__android_log_stderr_logger);
    gActive.store(nullptr);
    __android_log_set_minimum_priority(mOldPriority);
}

void LogCapture::logger(const struct __android_logger_data* data, const char* message) {
    LogCapture* self = gActive.load();
    if (self == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(self->mLock);
        // A null tag is stored as an empty string.
        self->mLines.push_back({data->priority, data->tag ? data->tag : "", message});
    }
    // Echo happens after the lock is released.
    if (self->mEcho) __android_log_stderr_logger(data, message);
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mLines;
}

bool LogCapture::contains(int priority, const std::string& tag, const std::string& text) const {
    std::lock_guard<std::mutex> guard(mLock);
    for (const auto& line : mLines) {
        if (line.priority == priority && line.tag == tag &&
            line.text.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> guard(mLock);
    mLines.clear();
}

}  // namespace vp
