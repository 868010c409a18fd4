// Captures the Android log lines of the current process, for tests.
//
// While a LogCapture lives, every line written through liblog (at any priority) is kept and,
// unless told otherwise, still printed to stderr. Only one capture may live at a time.
#pragma once

#include <android/log.h>

#include <mutex>
#include <string>
#include <vector>

namespace vp {

struct LogLine {
    int priority;
    std::string tag;
    std::string text;
};

class LogCapture {
  public:
    explicit LogCapture(bool echo = true);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // True when a line of `priority` and `tag` contains `text`.
    bool contains(int priority, const std::string& tag, const std::string& text) const;
    void clear();

  private:
    static void logger(const struct __android_logger_data* data, const char* message);

    bool mEcho;
    int mOldPriority;
    mutable std::mutex mLock;
    std::vector<LogLine> mLines;
};

}  // namespace vp
