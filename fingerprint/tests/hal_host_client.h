// A HAL test host (vek_hal_host) in a device, for tests and benchmarks on the host: commands
// in through a FIFO, callback and result lines out, the host's log kept apart.
#pragma once

#include <stdio.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device_fixture.h"

namespace vp {
namespace testing {

// One HAL host in a device: commands in through a FIFO, lines out (without their times).
class Hal {
  public:
    // The device's own fingerprint service is stopped first: one HAL owns the sensor.
    Hal(Device& d, const std::string& host) {
        if (!d.stopService("vek_fingerprint_service")) {
            fprintf(stderr, "hal host: the fingerprint service does not stop\n");
        }
        const std::string fifo = "/data/local/tmp/hal_cmds";
        if (d.shell("mkdir -p /data/local/tmp /data/vendor/fp && mkfifo " + fifo).status != 0) {
            fprintf(stderr, "hal host: cannot make %s\n", fifo.c_str());
        }
        mHost = std::make_unique<Background>(std::vector<std::string>{
                VDEVICE_BIN, "run", "-d", d.name(), "--", host, fifo});
        mIn.open(d.hostPath(fifo));  // meets the host's open
    }
    ~Hal() {
        send("quit");
        mIn.close();
        mHost->wait();
        if (mPrintLog) printf("--- the host's log:\n%s---\n", mLog.c_str());
    }
    void send(const std::string& command) { mIn << command << "\n" << std::flush; }
    // The next callback or result line, without " @TIME"; "" when nothing comes within 20 s.
    std::string next(int timeoutMs = 20000) {
        std::string line;
        for (;;) {
            line = mHost->readLine(timeoutMs);
            if (line.rfind("log ", 0) != 0) break;
            mLog += line.substr(4) + "\n";  // its log lines come on the same stream
        }
        const size_t at = line.rfind(" @");
        if (at != std::string::npos) {
            mLastTime = strtoll(line.c_str() + at + 2, nullptr, 10);
            line.resize(at);
        }
        return line;
    }
    // Sends COMMAND and returns its "ret" value; callbacks seen meanwhile are kept.
    std::string call(const std::string& command) {
        send(command);
        const std::string name = command.substr(0, command.find(' '));
        for (;;) {
            std::string line = next();
            if (line.empty()) return "(no answer)";
            if (line.rfind("ret " + name + " ", 0) == 0) return line.substr(5 + name.size());
            mPending.push_back(line);
        }
    }
    // The next callback line, kept ones first.
    std::string callback(int timeoutMs = 20000) {
        if (!mPending.empty()) {
            std::string line = mPending.front();
            mPending.erase(mPending.begin());
            return line;
        }
        return next(timeoutMs);
    }
    // Callbacks up to and including the first that starts with PREFIX.
    std::vector<std::string> until(const std::string& prefix) {
        std::vector<std::string> seen;
        for (;;) {
            std::string line = callback();
            if (line.empty()) {
                seen.push_back("(timeout)");
                return seen;
            }
            seen.push_back(line);
            if (line.rfind(prefix, 0) == 0) return seen;
        }
    }
    int64_t lastTime() const { return mLastTime; }
    // Print the host's log when done (tests set it when they failed).
    void printLogAtEnd(bool print) { mPrintLog = print; }
    // The host's log lines so far.
    const std::string& log() const { return mLog; }

  private:
    std::unique_ptr<Background> mHost;
    std::ofstream mIn;
    std::vector<std::string> mPending;
    std::string mLog;
    int64_t mLastTime = 0;
    bool mPrintLog = false;
};

}  // namespace testing
}  // namespace vp
