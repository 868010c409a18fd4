// Host-side helpers for tests that drive virtual devices as a user would: through the
// vdevice command and real processes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vp {
namespace testing {

struct RunResult {
    int status = -1;  // exit status; 128 + N when killed by signal N
    std::string out;
    std::string err;
};

// Runs a host command to completion, capturing its output.
RunResult runHost(const std::vector<std::string>& argv, const std::string& input = "");
// `vdevice ARGS...`
RunResult vdevice(const std::vector<std::string>& args);
// The value of a "NAME VALUE" line of a status text ("" when there is none).
std::string fieldOf(const std::string& text, const std::string& name);

// A process started in the background with its stdout on a pipe.
class Background {
  public:
    explicit Background(const std::vector<std::string>& argv);
    ~Background();  // kills and reaps it
    // Next line of stdout, or "" at end or when nothing comes within `timeoutMs`.
    std::string readLine(int timeoutMs = 20000);
    // Waits for the process to end; its status.
    int wait();
    pid_t pid() const { return mPid; }

  private:
    pid_t mPid = -1;
    int mOut = -1;
    std::string mBuffer;
    int mStatus = -1;
};

// A device of the test's own, brought up with a unique name and owned by the test process so
// that it goes down even when the test dies.
class Device {
  public:
    explicit Device(const std::vector<std::string>& upArgs = {});
    ~Device();

    bool up() const { return mUp; }
    const std::string& name() const { return mName; }
    const RunResult& upResult() const { return mUpResult; }

    // `sh -c COMMAND` inside the device.
    RunResult shell(const std::string& command, bool coprocessor = false);
    // `vdevice VERB -d NAME ARGS...`
    RunResult ctl(const std::string& verb, const std::vector<std::string>& args = {});
    // Host path of a path inside a processor's root (/data/..., /vendor/...).
    std::string hostPath(const std::string& devicePath, bool coprocessor = false) const;
    std::string dir() const;
    int down();
    // Stops init's service NAME and waits until its process is gone (false when it stays).
    bool stopService(const std::string& name);

  private:
    std::string mName;
    bool mUp = false;
    RunResult mUpResult;
};

}  // namespace testing
}  // namespace vp
