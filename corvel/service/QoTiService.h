// The test service on the co-processor: runs each submitted command under the shell with a
// time limit, appends a verdict line to the request's log file and reports completion to the
// application processor with the log path.
#pragma once

#include <CorvelControl.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "MessengerListenerFromQoTiClient.h"
#include "MessengerToQoTiClient.h"
#include "QoTiTypes.h"

namespace qoti {

// Appends `text` to the file at `path`, creating it; nothing happens when it cannot be opened.
void appendMessegeToLog(const std::string& path, const std::string& text);

// The shell command line run for a request: with a log path, the log is created afresh in its
// directory and receives the command's output. The path is quoted for the shell, so whatever
// it holds it stays one path.
std::string buildCommandLine(const QoTiTestRequest& request);

class QoTiService : public MessengerListenerFromQoTiClient {
  public:
    QoTiService();
    // Waits for a running test, then stops as stopLocked() does.
    ~QoTiService() override;

    // Opens the control server and connects the messenger: 0, or -ENODEV (wait() then returns).
    int start();
    // Stops the service (as stopLocked(), once any running test has ended); 0.
    int stop();
    void stopLocked();
    // Blocks until the service stops.
    void wait();

    int connect() override;
    void disconnect() override;
    // Runs the test on the listener thread; 0 once the result was reported, -1 when no process
    // could be created.
    int submitQoTiTestRequest(const QoTiTestRequest& request) override;

  private:
    std::mutex lock;
    std::condition_variable stopCondition;
    bool stopped = false;
    bool stopping = false;  // stop() has begun: no new test starts
    android::CorvelControlServer control;
    MessengerToQoTiClient messenger;
};

}  // namespace qoti
