// qoti::Message as the messenger's listeners read it: a request from the application
// processor, or a result from the co-processor.
#include <stddef.h>
#include <stdint.h>

#include "Message.h"
#include "MessengerListenerFromQoTiClient.h"
#include "MessengerListenerFromQoTiService.h"

namespace {

// A service-side listener whose submit handler returns a value built from the command, the log
// path and the timeout, so every field onMessage decodes from a request is used.
class Service : public qoti::MessengerListenerFromQoTiClient {
  public:
    int connect() override { return 0; }
    void disconnect() override {}
    int submitQoTiTestRequest(const qoti::QoTiTestRequest& r) override {
        return static_cast<int>(r.command.size() + r.logPath.size() + r.timeoutSeconds);
    }
};

// A client-side listener that copies the result path onMessage decodes into last.
class Client : public qoti::MessengerListenerFromQoTiService {
  public:
    void notifyQoTiTestResult(const std::string& path) override { last = path; }
    void notifyQoTiTestResultFailed() override {}
    std::string last;
};

}  // namespace

// Each of the three passes builds its own Message from the same bytes, so each starts reading at
// the front; input that setData refuses is skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        qoti::Message m;
        if (m.setData(const_cast<uint8_t*>(data), static_cast<unsigned>(size)) == 0) {
            Service service;
            service.onMessage(&m);
        }
    }
    {
        qoti::Message m;
        if (m.setData(const_cast<uint8_t*>(data), static_cast<unsigned>(size)) == 0) {
            Client client;
            client.onMessage(&m);
        }
    }
    // Every reader in turn, as far as the bytes go.
    qoti::Message m;
    if (m.setData(const_cast<uint8_t*>(data), static_cast<unsigned>(size)) != 0) return 0;
    // Up to 64 reads, cycling through char, int32, uint32, int64, float, double and string by step
    // % 7 (step 9 gives readUint32), ending at the first non-zero return.
    for (int step = 0; step < 64; ++step) {
        char c;
        int i;
        unsigned u;
        long long ll;
        float f;
        double d;
        // Declared inside the loop, so each read gets a fresh target.
        std::string s;
        int rc = 0;
        switch (step % 7) {
            case 0:
                rc = m.readChar(&c);
                break;
            case 1:
                rc = m.readInt32(&i);
                break;
            case 2:
                rc = m.readUint32(&u);
                break;
            case 3:
                rc = m.readInt64(&ll);
                break;
            case 4:
                rc = m.readFloat(&f);
                break;
            case 5:
                rc = m.readDouble(&d);
                break;
            default:
                rc = m.readString(&s);
                break;
        }
        if (rc != 0) break;
    }
    return 0;
}
