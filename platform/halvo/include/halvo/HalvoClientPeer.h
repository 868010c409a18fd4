// Access to HalvoClient's handling of pipeline messages without a pipeline, for unit tests
// and the fuzz target: a client that was never opened, fed the bytes a pipeline could send.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "halvo/HalvoClient.h"

namespace android {

// A listener that keeps one line per callback.
class HalvoEventLog : public HalvoClientListener {
  public:
    void onOpened(std::unique_ptr<HalvoClient>) override { events.push_back("opened"); }
    void onOpenFailed(int) override { events.push_back("open failed"); }
    void onFatalError() override { events.push_back("fatal"); }
    void onCaptureResult(qocamera::CaptureResult* r, const camera_metadata&) override {
        events.push_back("result " + std::to_string(r->requestId));
    }
    void onFailedCaptureResult(qocamera::CaptureResult* r) override {
        events.push_back("failed " + std::to_string(r->requestId));
    }
    void onShutter(uint32_t id, int64_t) override {
        events.push_back("shutter " + std::to_string(id));
    }
    void onNextCaptureReady(uint32_t id) override {
        events.push_back("ready " + std::to_string(id));
    }
    void onPostview(uint32_t id, std::unique_ptr<std::vector<uint8_t>>, uint32_t, uint32_t,
                    uint32_t, int32_t) override {
        events.push_back("postview " + std::to_string(id));
    }
    std::vector<std::string> events;
};

class HalvoClientPeer {
  public:
    explicit HalvoClientPeer(HalvoClientListener* listener) : mClient(new HalvoClient(listener)) {}

    // A request in flight, as submitCaptureRequest leaves it.
    void addPending(const qocamera::CaptureRequest& request) {
        std::lock_guard<std::mutex> guard(mClient->mLock);
        HalvoClient::Pending& p = mClient->mPending[request.id];
        p.request = request;
        p.received.assign(request.outputBuffers.size(), false);
    }

    // One message from the pipeline, with no DMA buffer attached.
    void receive(const uint8_t* data, size_t size) {
        std::vector<uint8_t> copy(data, data + size);
        CorvelCommMessage m;
        m.message = copy.data();
        m.messageSize = static_cast<uint32_t>(copy.size());
        mClient->handleMessage(&m);
    }

  private:
    std::unique_ptr<HalvoClient> mClient;
};

}  // namespace android
