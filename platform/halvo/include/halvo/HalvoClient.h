// Client of the burst pipeline on the camera co-processor.
//
// A client is opened by CorvelManagerClient::openHalvoClient. Input frames go in with
// notifyInputBuffer and notifyFrameMetadata (both copy what they are given before returning);
// the frames whose buffer time equals their metadata's timestamp plus exposure time are
// matched. Each capture request merges the frames that arrived since the previous request
// and fills the request's output buffers; results, shutters and next-capture-ready notices
// arrive on the client's own thread. When the pipeline goes away the listener hears
// onFatalError(), then onFailedCaptureResult() for every request still in flight.
//
// Calls return 0 or a negated errno: -ENODEV (-19) for configureStreams before static
// metadata is set, -EINVAL for streams the static metadata does not offer and for requests
// whose buffers do not fit their streams, -EPIPE once the pipeline is gone.
#pragma once

#include <camera/CameraMetadata.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CorvelComm.h"
#include "halvo/HalvoTypes.h"

namespace android {

class HalvoClient;

class HalvoClientListener {
  public:
    virtual ~HalvoClientListener() = default;
    virtual void onOpened(std::unique_ptr<HalvoClient> client) = 0;
    virtual void onOpenFailed(int error) = 0;
    virtual void onFatalError() = 0;
    virtual void onCaptureResult(qocamera::CaptureResult* result,
                                 const camera_metadata& resultMetadata) = 0;
    virtual void onFailedCaptureResult(qocamera::CaptureResult* failedResult) = 0;
    virtual void onShutter(uint32_t requestId, int64_t timestampNs) = 0;
    virtual void onNextCaptureReady(uint32_t requestId) = 0;
    virtual void onPostview(uint32_t requestId, std::unique_ptr<std::vector<uint8_t>> postview,
                            uint32_t width, uint32_t height, uint32_t stride, int32_t format) = 0;
};

class HalvoClient {
  public:
    ~HalvoClient();
    HalvoClient(const HalvoClient&) = delete;
    HalvoClient& operator=(const HalvoClient&) = delete;

    int setStaticMetadata(const camera_metadata& staticMetadata);
    int configureStreams(const qocamera::InputConfiguration& inputConfig,
                         const std::vector<qocamera::StreamConfiguration>& outputConfigs);
    int setHalvoMode(bool enable);
    int notifyInputBuffer(const qocamera::StreamBuffer& buffer, int64_t timestampNs);
    int notifyFrameMetadata(uint32_t frameNumber, const camera_metadata& metadata,
                            bool lastFrameMetadata);
    // The request's output buffers must stay valid until its result (or failed result) came.
    int submitCaptureRequest(qocamera::CaptureRequest* request,
                             const CameraMetadata& requestMetadata);

  private:
    friend class CorvelManagerClient;
    friend class HalvoClientPeer;
    explicit HalvoClient(HalvoClientListener* listener);
    int open(long timeoutMs);
    int sendSync(const std::vector<uint8_t>& message, const void* dma = nullptr,
                 uint32_t dmaSize = 0);
    int sendOneWay(const std::vector<uint8_t>& message, const void* dma = nullptr,
                   uint32_t dmaSize = 0);
    void receiveLoop();
    void handleMessage(CorvelCommMessage* message);
    void failAllPending();

    struct Pending {
        qocamera::CaptureRequest request;
        std::vector<bool> received;  // per output buffer
    };

    HalvoClientListener* mListener;
    CorvelCommClient mComm;
    std::thread mReceiver;
    std::atomic<bool> mClosing{false};
    std::atomic<bool> mBroken{false};

    std::mutex mLock;  // guards what follows
    bool mStaticMetadataSet = false;
    std::vector<int32_t> mStreamConfigurations;  // 4-tuples of the static metadata
    qocamera::StreamConfiguration mInputStream;
    std::map<int, qocamera::StreamConfiguration> mOutputStreams;
    std::map<uint32_t, Pending> mPending;
};

}  // namespace android
