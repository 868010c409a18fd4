// halvo_client_test: drives the burst pipeline of the camera co-processor with a recorded
// burst and checks what comes back.
#define LOG_TAG "HalvoClientTest"

#include <cutils/properties.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <system/graphics.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HalvoTestBurstInput.h"
#include "HalvoTestUtils.h"
#include "halvo/CorvelManagerClient.h"
#include "halvo/HalvoClient.h"
#include "halvo/HalvoClientUtils.h"

namespace android {

using halvo_test_utils::fileExist;
using halvo_test_utils::runCommand;

namespace {

// Recorded burst that the capture tests read: its sorted DNG files, the two metadata text files
// the burst reader opens, and golden.ppm for the YUV comparison. The trailing slash lets
// "golden.ppm" be appended directly.
const std::string kBurstDirectory =
        "/data/nativetest/halvo_client_tests/bursts/0080_20170616_120819_772/";
// Created with mode 0700 by dumpOutput the first time a dump is needed. It is also where
// pullCompiledGraph copies the compiled graph.
const std::string kDumpDirectory = "/data/nativetest/halvo_client_tests/dump/";
// Source path handed to "corsh pull" by pullCompiledGraph.
const std::string kCompiledGraphDirectory = "/data/vindle/compiled_graph/";
// pullCompiledGraph does nothing on a device where this file does not exist.
const char kCorshPath[] = "/vendor/bin/corsh";
// Default text of the compare_threshold property, parsed with strtod in verifyOutput. A YUV output
// whose diff ratio exceeds it fails the test.
const char kDefaultCompareThreshold[] = "0.01";

// Used only by the argument-free createAllStreams. testCaptureRequests keeps this format but takes
// its sizes from the burst's static metadata.
constexpr uint32_t kDefaultInputFormat = HAL_PIXEL_FORMAT_RAW10;
// With the height below, this gives a RAW10 input buffer of 4048 * 3036 * 5 / 4 = 15362160 bytes.
constexpr uint32_t kDefaultRawWidth = 4048;
constexpr uint32_t kDefaultRawHeight = 3036;
// Every burst frame is loaded into this single buffer, one after another, before it is notified to
// the client.
constexpr uint32_t kNumInputBuffers = 1;
// Each request takes one buffer from every output stream, and they come back only when its results
// are reaped. Three buffers therefore allow three requests in flight, which is exactly what the
// CaptureRequest test submits without waiting.
constexpr uint32_t kNumOutputBuffers = 3;
// 300000 ms is five minutes, and waitForResults applies it to each wait on the condition variable.
constexpr uint64_t kResultTimeoutMs = 300000;
// Request i adds i * 1 s to every frame timestamp, so request 2 moves a frame stamped T to T +
// 2000000000 ns.
constexpr int64_t kRequestTimestampShiftNs = 1000000000;

}  // namespace

// The fixture is both the pipeline listener and the co-processor listener. Its callbacks hand
// results, returned buffers and fatal errors to the waiting test body through mResultLock and
// mResultCondition.
class HalvoClientTest : public HalvoClientListener,
                        public CorvelManagerClientListener,
                        public ::testing::Test {
  public:
    // Listener of the pipeline.
    void onOpened(std::unique_ptr<HalvoClient>) override {}
    // Ignored because connectClient checks the return value of openHalvoClient instead.
    void onOpenFailed(int) override {}
    void onFatalError() override;
    void onCaptureResult(qocamera::CaptureResult* result,
                         const camera_metadata& resultMetadata) override;
    void onFailedCaptureResult(qocamera::CaptureResult* failedResult) override;
    void onShutter(uint32_t requestId, int64_t timestampNs) override;
    void onNextCaptureReady(uint32_t requestId) override;
    void onPostview(uint32_t requestId, std::unique_ptr<std::vector<uint8_t>> postview,
                    uint32_t width, uint32_t height, uint32_t stride, int32_t format) override;

    // Listener of the co-processor.
    void onCorvelFatalError(std::string errorMessage) override;
    void onThermalThrottle() override {}

    void SetUp() override;
    void TearDown() override;

  protected:
    // One stream's configuration plus the memory behind it. buffers owns the bytes, and
    // availableBuffers points into buffers for the ones not held by a pending request. Those
    // pointers stay valid because no inner vector is resized after createStream, and moving a
    // std::vector keeps its heap block.
    struct HalvoClientTestStream {
        qocamera::StreamConfiguration config;
        std::vector<std::vector<uint8_t>> buffers;
        std::vector<void*> availableBuffers;
        // Set per format by createStream; every buffer of the stream has this size.
        uint32_t bufferSizeBytes = 0;
    };

    int configureCameraServer(bool enable);
    int connectClient();
    void disconnectClient();
    int createStream(std::unique_ptr<HalvoClientTestStream>* stream, int id, uint32_t width,
                     uint32_t height, uint32_t format, uint32_t numBuffers);
    int createAllStreams(uint32_t rawWidth, uint32_t rawHeight, uint32_t inputFormat,
                         uint32_t yuvWidth, uint32_t yuvHeight,
                         const std::vector<uint32_t>& outputFormats);
    int createAllStreams();
    void destroyAllStreams();
    int configureStreams();

    void testCaptureRequests(const std::vector<uint32_t>& outputFormats, uint32_t numRequests,
                             bool waitEachRequest);
    int waitForResults(qocamera::CaptureRequest request, uint64_t timeoutMs);
    bool isRequestBufferReceivedLocked(uint32_t requestId, const qocamera::StreamBuffer& buffer);
    void returnStreamBuffer(qocamera::StreamBuffer* buffer);
    void returnAllBuffersInReceivedRequests();

    void dumpOutput(qocamera::CaptureResult* result);
    void pullCompiledGraph();
    void verifyOutput(qocamera::CaptureResult* result);

    HalvoClientTestStream* findOutputStream(int streamId);

    // The YUV and RAW16 outputs used when a test does not name its own. Order decides the stream
    // ids, so the YUV stream is 1 and the RAW16 stream is 2.
    const uint32_t kDefaultOutputFormats[2] = {HAL_PIXEL_FORMAT_YCRCB_420_SP,
                                               HAL_PIXEL_FORMAT_RAW16};
    // Has stream id 0. Output streams are numbered from 1 in the order of their formats.
    std::unique_ptr<HalvoClientTestStream> mInputStream;
    std::vector<std::unique_ptr<HalvoClientTestStream>> mOutputStreams;
    std::unique_ptr<CorvelManagerClient> mCorvelManagerClient;
    std::unique_ptr<HalvoClient> mClient;
    // Guards mReceivedResults, mFatalError and the availableBuffers lists, because callbacks
    // return buffers while the test body takes them.
    std::mutex mResultLock;
    std::condition_variable mResultCondition;  // waits use the monotonic clock
    // Full copies of received results. waitForResults removes them per request, and
    // returnAllBuffersInReceivedRequests drops them all.
    std::vector<qocamera::CaptureResult> mReceivedResults;
    // Tests set this before testCaptureRequests. onCaptureResult then compares each YUV output
    // with mGoldenImagePath.
    bool mVerifyOutput = false;
    std::string mGoldenImagePath;
    // Set by a fatal error of the pipeline or the co-processor: no result will come.
    bool mFatalError = false;
};

// The manager client must exist first, since connectClient and disconnectClient dereference it.
// The camera server is reconfigured and restarted before every test, and stream state and
// verification settings start empty.
void HalvoClientTest::SetUp() {
    mCorvelManagerClient = CorvelManagerClient::create();
    configureCameraServer(true);
    destroyAllStreams();
    mVerifyOutput = false;
    mGoldenImagePath.clear();
}

// The client is closed before the streams are freed because submitted requests carry raw pointers
// into stream buffers. The camera server setting is reverted last.
void HalvoClientTest::TearDown() {
    disconnectClient();
    destroyAllStreams();
    configureCameraServer(false);
}

// Sets the property to "1" when enabling and "0" otherwise, then kills every process whose command
// line matches "camera" and sleeps a second. Returns the property_set error or the runCommand
// result. Setting persist.halvo_client_test.skip_configure_server leaves the device untouched.
int HalvoClientTest::configureCameraServer(bool enable) {
    if (property_get_bool("persist.halvo_client_test.skip_configure_server", false)) return 0;
    const char* kProperty = "camera.halvo.donotpoweroncorvel";
    int res = property_set(kProperty, enable ? "1" : "0");
    if (res != 0) {
        ALOGE("Could not set %s to 1", kProperty);
        return res;
    }
    return runCommand("pkill -f camera; sleep 1;");
}

// Order is power on, resume with this object as listener, then open the client into mClient. A
// failure after power-on calls disconnectClient to suspend again; a power-on failure returns
// straight away.
int HalvoClientTest::connectClient() {
    int res = mCorvelManagerClient->powerOn();
    if (res != 0) {
        ALOGE("%s: Powering on Corvel failed: %s (%d).", __FUNCTION__, strerror(-res), res);
        return res;
    }
    res = mCorvelManagerClient->resume(this);
    if (res != 0) {
        ALOGE("%s: Resuming Corvel failed: %s (%d).", __FUNCTION__, strerror(-res), res);
        disconnectClient();
        return res;
    }
    res = mCorvelManagerClient->openHalvoClient(this, &mClient);
    if (res != 0) {
        ALOGE("%s: Opening Halvo client failed: %s (%d).", __FUNCTION__, strerror(-res), res);
        disconnectClient();
        return res;
    }
    return 0;
}

// Moving mClient out leaves it empty. A second call, such as TearDown after a test body that
// already disconnected, therefore passes an empty pointer to closeHalvoClient before suspending
// again.
void HalvoClientTest::disconnectClient() {
    std::unique_ptr<HalvoClient> client = std::move(mClient);
    mCorvelManagerClient->closeHalvoClient(std::move(client));
    client.reset();
    mCorvelManagerClient->suspend();
}

// Fills *stream only on success; an unsupported format returns -EINVAL and leaves it unchanged.
// Sizes for 4048x3036 are: YCrCb 4:2:0 with a full-height luma plane and a half-height interleaved
// chroma plane, 18434592 bytes; RAW16 at two bytes a pixel, 24579456 bytes; RAW10 at five bytes
// per four pixels, 15362160 bytes.
int HalvoClientTest::createStream(std::unique_ptr<HalvoClientTestStream>* stream, int id,
                                  uint32_t width, uint32_t height, uint32_t format,
                                  uint32_t numBuffers) {
    if (stream == nullptr) return -EINVAL;
    auto s = std::make_unique<HalvoClientTestStream>();
    s->config.id = id;
    s->config.image.width = width;
    s->config.image.height = height;
    s->config.image.format = format;
    s->config.image.padding = 0;
    switch (format) {
        case HAL_PIXEL_FORMAT_YCRCB_420_SP:
            s->bufferSizeBytes = width * height * 3 / 2;
            s->config.image.planes = {{width, height}, {width, height / 2}};
            break;
        case HAL_PIXEL_FORMAT_RAW16:
            s->bufferSizeBytes = width * height * 2;
            s->config.image.planes = {{width * 2, height}};
            break;
        case HAL_PIXEL_FORMAT_RAW10:
            s->bufferSizeBytes = width * height * 5 / 4;
            s->config.image.planes = {{width * 5 / 4, height}};
            break;
        default:
            ALOGE("%s: Stream format %u not supported.", __FUNCTION__, format);
            return -EINVAL;
    }
    for (uint32_t i = 0; i < numBuffers; ++i) {
        // Each buffer is zero-filled to the stream size, and its data pointer joins the free list.
        s->buffers.emplace_back(s->bufferSizeBytes, 0);
        s->availableBuffers.push_back(s->buffers.back().data());
    }
    *stream = std::move(s);
    return 0;
}

// All output streams share the YUV size. Any failure destroys every stream created so far,
// including the input, so the members end up empty.
int HalvoClientTest::createAllStreams(uint32_t rawWidth, uint32_t rawHeight, uint32_t inputFormat,
                                      uint32_t yuvWidth, uint32_t yuvHeight,
                                      const std::vector<uint32_t>& outputFormats) {
    int res = createStream(&mInputStream, 0, rawWidth, rawHeight, inputFormat, kNumInputBuffers);
    if (res != 0) {
        ALOGE("%s: Creating input stream failed: res %ux%u format %u numBuffers %d", __FUNCTION__,
              rawWidth, rawHeight, inputFormat, kNumInputBuffers);
        destroyAllStreams();
        return res;
    }
    int id = 1;
    for (uint32_t format : outputFormats) {
        std::unique_ptr<HalvoClientTestStream> stream;
        res = createStream(&stream, id++, yuvWidth, yuvHeight, format, kNumOutputBuffers);
        if (res != 0) {
            ALOGE("%s: Creating output stream failed: res %ux%u format %u numBuffers %d",
                  __FUNCTION__, yuvWidth, yuvHeight, format, kNumOutputBuffers);
            destroyAllStreams();
            return res;
        }
        mOutputStreams.push_back(std::move(stream));
    }
    return 0;
}

// A RAW10 input and both default outputs, all at the 4048x3036 default size.
int HalvoClientTest::createAllStreams() {
    return createAllStreams(kDefaultRawWidth, kDefaultRawHeight, kDefaultInputFormat,
                            kDefaultRawWidth, kDefaultRawHeight,
                            std::vector<uint32_t>(std::begin(kDefaultOutputFormats),
                                                  std::end(kDefaultOutputFormats)));
}

// Buffers must go back before the streams are released, because returnStreamBuffer finds their
// stream by id.
void HalvoClientTest::destroyAllStreams() {
    returnAllBuffersInReceivedRequests();
    mInputStream.reset();
    while (!mOutputStreams.empty()) mOutputStreams.pop_back();
}

// Sends every output configuration and the input stream as a non-sensor input, then enables Halvo
// mode. The StreamConfiguration test expects -ENODEV here until setStaticMetadata has been called.
int HalvoClientTest::configureStreams() {
    std::vector<qocamera::StreamConfiguration> outputConfigs;
    for (const auto& stream : mOutputStreams) outputConfigs.push_back(stream->config);
    qocamera::InputConfiguration inputConfig;
    inputConfig.isSensorInput = false;
    if (mInputStream) inputConfig.streamConfig = mInputStream->config;
    int res = mClient->configureStreams(inputConfig, outputConfigs);
    if (res != 0) {
        ALOGE("%s: Configuring stream failed: %s (%d)", __FUNCTION__, strerror(-res), res);
        return res;
    }
    res = mClient->setHalvoMode(true);
    if (res != 0) {
        ALOGE("%s: Enable Halvo mode failed: %s (%d).", __FUNCTION__, strerror(-res), res);
        return res;
    }
    return 0;
}

// Linear search by id. Returns null for the input stream's id 0 and for unknown ids.
HalvoClientTest::HalvoClientTestStream* HalvoClientTest::findOutputStream(int streamId) {
    for (auto& stream : mOutputStreams) {
        if (stream->config.id == streamId) return stream.get();
    }
    return nullptr;
}

// ---- Capture requests and results ----

void HalvoClientTest::testCaptureRequests(const std::vector<uint32_t>& outputFormats,
                                          uint32_t numRequests, bool waitEachRequest) {
    // Everything below runs on a connected client; disconnectClient at the end undoes it.
    ASSERT_EQ(connectClient(), 0);

    HalvoTestBurstInput burstInput(kBurstDirectory);
    const uint32_t numBurstInputs = burstInput.getNumberOfBurstInputs();
    ASSERT_NE(numBurstInputs, 0u) << "Cannot find DNG files in " << kBurstDirectory;

    // getAndLock hands out the raw buffer for setStaticMetadata, and unlock follows before the
    // metadata is searched again.
    CameraMetadata staticMetadata;
    ASSERT_EQ(burstInput.loadStaticMetadataFromFile(&staticMetadata), 0);
    const camera_metadata_t* metadata = staticMetadata.getAndLock();
    ASSERT_EQ(mClient->setStaticMetadata(*metadata), 0);
    staticMetadata.unlock(metadata);

    // The raw size must match each DNG's size, or loadRaw10BufferFromFile rejects the buffer.
    camera_metadata_entry_t entry = staticMetadata.find(ANDROID_SENSOR_INFO_PIXEL_ARRAY_SIZE);
    ASSERT_EQ(entry.count, 2u);
    const uint32_t rawWidth = static_cast<uint32_t>(entry.data.i32[0]);
    const uint32_t rawHeight = static_cast<uint32_t>(entry.data.i32[1]);

    // Every output is YUV or RAW16; they share the largest YUV size the sensor offers.
    ASSERT_FALSE(outputFormats.empty());
    for (uint32_t format : outputFormats) {
        ASSERT_TRUE(format == HAL_PIXEL_FORMAT_YCRCB_420_SP || format == HAL_PIXEL_FORMAT_RAW16)
                << "Output format " << format << " is not supported";
    }

    // Entries come in groups of four: format, width, height and direction. The first output config
    // of the flexible YUV format sets the size, and later ones replace it only when at least as
    // large in both dimensions. For (4032,3024) followed by (1920,1080), the size stays 4032x3024.
    // If no config matches, the streams are created with a 0x0 size.
    int32_t yuvWidth = 0, yuvHeight = 0;
    entry = staticMetadata.find(ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS);
    for (size_t i = 0; i + 3 < entry.count; i += 4) {
        const int32_t* c = entry.data.i32 + i;
        if (c[0] == HAL_PIXEL_FORMAT_YCbCr_420_888 &&
            c[3] == ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS_OUTPUT && c[1] >= yuvWidth &&
            c[2] >= yuvHeight) {
            yuvWidth = c[1];
            yuvHeight = c[2];
        }
    }

    ASSERT_EQ(createAllStreams(rawWidth, rawHeight, kDefaultInputFormat,
                               static_cast<uint32_t>(yuvWidth), static_cast<uint32_t>(yuvHeight),
                               outputFormats),
              0);
    ASSERT_EQ(configureStreams(), 0);

    std::vector<qocamera::CaptureRequest> pendingRequests;
    // Each request replays the whole burst. Files are fed last first: with 8 files, k = 0 loads
    // file 7 and k = 7 loads file 0.
    for (uint32_t i = 0; i < numRequests; ++i) {
        for (uint32_t k = 0; k < numBurstInputs; ++k) {
            const uint32_t j = numBurstInputs - 1 - k;
            CameraMetadata frameMetadata;
            // Overwrites the single input buffer with frame j and fills frameMetadata from the
            // payload file section for frame j.
            ASSERT_EQ(burstInput.loadRaw10BufferAndMetadataFromFile(
                              mInputStream->availableBuffers[0], mInputStream->bufferSizeBytes,
                              &frameMetadata, j),
                      0);

            entry = frameMetadata.find(ANDROID_SENSOR_TIMESTAMP);
            ASSERT_EQ(entry.count, 1u) << "Cannot find timestamp in metadata for frame " << j;
            const int64_t timestampNs =
                    entry.data.i64[0] + static_cast<int64_t>(i) * kRequestTimestampShiftNs;
            ASSERT_EQ(frameMetadata.update(ANDROID_SENSOR_TIMESTAMP, &timestampNs, 1), 0);

            entry = frameMetadata.find(ANDROID_SENSOR_EXPOSURE_TIME);
            ASSERT_EQ(entry.count, 1u) << "Cannot find exposure time in metadata for frame " << j;

            qocamera::StreamBuffer inputBuffer;
            inputBuffer.streamId = mInputStream->config.id;
            inputBuffer.dmaBufFd = -1;
            inputBuffer.data = mInputStream->availableBuffers[0];
            inputBuffer.dataSize = mInputStream->bufferSizeBytes;
            // The second argument is the shifted timestamp plus the frame's exposure time in
            // nanoseconds.
            mClient->notifyInputBuffer(inputBuffer, timestampNs + entry.data.i64[0]);

            const camera_metadata_t* frame = frameMetadata.getAndLock();
            // Frame metadata is indexed by k, the position in notification order, not by the file
            // index j.
            mClient->notifyFrameMetadata(k, *frame, true);
            frameMetadata.unlock(frame);
        }

        CameraMetadata requestMetadata;
        entry = staticMetadata.find(ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE);
        ASSERT_EQ(entry.count, 4u)
                << "Active array size has " << entry.count << " entries. (Expecting 4)";
        // The crop region starts at (0, 0) and uses the active array's width and height, i.e.
        // entries 2 and 3.
        const int32_t cropRegion[4] = {0, 0, entry.data.i32[2], entry.data.i32[3]};
        requestMetadata.update(ANDROID_SCALER_CROP_REGION, cropRegion, 4);
        const int32_t exposureCompensation = 0;
        requestMetadata.update(ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, &exposureCompensation, 1);

        qocamera::CaptureRequest request;
        // Request ids are the loop index, which is what waitForResults and
        // isRequestBufferReceivedLocked match on.
        request.id = i;
        // Takes one free buffer per output stream under the lock, because result callbacks push
        // buffers back onto the same lists.
        for (auto& stream : mOutputStreams) {
            ASSERT_FALSE(stream->availableBuffers.empty())
                    << "No output buffer available for stream " << stream->config.id;
            qocamera::StreamBuffer buffer;
            buffer.streamId = stream->config.id;
            buffer.dmaBufFd = -1;
            {
                std::lock_guard<std::mutex> lock(mResultLock);
                buffer.data = stream->availableBuffers.back();
                stream->availableBuffers.pop_back();
            }
            buffer.dataSize = stream->bufferSizeBytes;
            request.outputBuffers.push_back(buffer);
        }

        ASSERT_EQ(mClient->submitCaptureRequest(&request, requestMetadata), 0);

        // Waiting after each request keeps at most one request's buffers out, so any request count
        // works. Otherwise copies are kept and waited on at the end, which needs no more requests
        // than kNumOutputBuffers.
        if (waitEachRequest) {
            fprintf(stderr, "Submit request %d/%d\n", static_cast<int>(i),
                    static_cast<int>(numRequests));
            ASSERT_EQ(waitForResults(request, kResultTimeoutMs), 0);
            fprintf(stderr, "Request %d done!\n", static_cast<int>(i));
        } else {
            pendingRequests.push_back(request);
        }
    }

    if (!waitEachRequest) {
        for (const auto& request : pendingRequests) {
            ASSERT_EQ(waitForResults(request, kResultTimeoutMs), 0);
        }
    }
    disconnectClient();
}

// The request is taken by value because its buffer list is consumed. A buffer is removed once a
// result for this request id from its stream has arrived, so partial results add up. Returns
// -EPIPE after a fatal error and -ETIMEDOUT when a single wait lasts timeoutMs. Each wakeup,
// spurious or not, restarts that limit, so the total wait can be longer. Once every stream has
// answered, the buffers of all results with this id return to their pools and those results are
// erased.
int HalvoClientTest::waitForResults(qocamera::CaptureRequest request, uint64_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mResultLock);
    while (true) {
        auto& buffers = request.outputBuffers;
        buffers.erase(std::remove_if(buffers.begin(), buffers.end(),
                                     [&](const qocamera::StreamBuffer& b) {
                                         return isRequestBufferReceivedLocked(request.id, b);
                                     }),
                      buffers.end());
        if (buffers.empty()) break;
        if (mFatalError) {
            // The pipeline is gone: no result will come, however long we wait.
            ALOGE("%s: Waiting for a result failed. %s (%d).", __FUNCTION__, strerror(EPIPE),
                  -EPIPE);
            return -EPIPE;
        }
        // A fresh limit for every wait, saturating at the clock's end.
        using Clock = std::chrono::steady_clock;
        const auto now = Clock::now();
        // Remaining span of the clock. Adding a timeout larger than this to now would overflow the
        // time_point, so the deadline saturates at max instead.
        const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
                Clock::time_point::max() - now);
        const auto deadline =
                timeoutMs >= static_cast<uint64_t>(room.count())
                        ? Clock::time_point::max()
                        : now + std::chrono::milliseconds(static_cast<int64_t>(timeoutMs));
        if (mResultCondition.wait_until(lock, deadline) == std::cv_status::timeout) {
            const int err = ETIMEDOUT;
            ALOGE("%s: Waiting for a result failed. %s (%d).", __FUNCTION__, strerror(err), -err);
            return -err;
        }
    }
    for (auto it = mReceivedResults.begin(); it != mReceivedResults.end();) {
        if (it->requestId == request.id) {
            for (auto& buffer : it->outputBuffers) returnStreamBuffer(&buffer);
            it = mReceivedResults.erase(it);
        } else {
            ++it;
        }
    }
    return 0;
}

// The caller must hold mResultLock. Matching is by request id and stream id only, not by buffer
// pointer.
bool HalvoClientTest::isRequestBufferReceivedLocked(uint32_t requestId,
                                                    const qocamera::StreamBuffer& buffer) {
    for (const auto& result : mReceivedResults) {
        if (result.requestId != requestId) continue;
        for (const auto& b : result.outputBuffers) {
            if (b.streamId == buffer.streamId) return true;
        }
    }
    return false;
}

// Both callers hold mResultLock. Input buffers go back to the input stream, and a buffer whose
// stream id matches no stream is dropped.
void HalvoClientTest::returnStreamBuffer(qocamera::StreamBuffer* buffer) {
    if (buffer == nullptr) return;
    if (mInputStream && buffer->streamId == mInputStream->config.id) {
        mInputStream->availableBuffers.push_back(buffer->data);
        return;
    }
    if (HalvoClientTestStream* stream = findOutputStream(buffer->streamId)) {
        stream->availableBuffers.push_back(buffer->data);
    }
}

// Clears every received result, including ones no waiter has reaped yet.
void HalvoClientTest::returnAllBuffersInReceivedRequests() {
    std::lock_guard<std::mutex> lock(mResultLock);
    for (auto& result : mReceivedResults) {
        for (auto& buffer : result.outputBuffers) returnStreamBuffer(&buffer);
    }
    mReceivedResults.clear();
}

// Dumping, pulling and verifying run before the lock is taken. A gtest assertion failing inside
// verifyOutput returns only from that helper, so the result is still recorded and wakes the
// waiter.
void HalvoClientTest::onCaptureResult(qocamera::CaptureResult* result,
                                      const camera_metadata& /*resultMetadata*/) {
    if (result == nullptr) return;
    dumpOutput(result);
    pullCompiledGraph();
    verifyOutput(result);
    std::lock_guard<std::mutex> lock(mResultLock);
    mReceivedResults.push_back(*result);
    mResultCondition.notify_all();
}

// The buffers go back to their pools, but nothing is added to mReceivedResults. A waiter on this
// request then ends only by timeout or by a fatal error.
void HalvoClientTest::onFailedCaptureResult(qocamera::CaptureResult* failedResult) {
    if (failedResult == nullptr) return;
    ALOGE("%s: Got a failed capture result for request %d.", __FUNCTION__,
          static_cast<int>(failedResult->requestId));
    for (auto& buffer : failedResult->outputBuffers) {
        ADD_FAILURE() << "Recieved a failed capture result for stream " << buffer.streamId;
        std::lock_guard<std::mutex> lock(mResultLock);
        returnStreamBuffer(&buffer);
    }
}

void HalvoClientTest::onShutter(uint32_t requestId, int64_t timestampNs) {
    ALOGI("%s: Got a shutter callback for request %u timestamp %lld", __FUNCTION__, requestId,
          static_cast<long long>(timestampNs));
}

void HalvoClientTest::onNextCaptureReady(uint32_t requestId) {
    ALOGI("%s: Got a next capture ready callback for request %u", __FUNCTION__, requestId);
}

void HalvoClientTest::onPostview(uint32_t requestId, std::unique_ptr<std::vector<uint8_t>>,
                                 uint32_t width, uint32_t height, uint32_t, int32_t format) {
    ALOGI("%s: Got a postview %ux%u format %d for request %u.", __FUNCTION__, width, height, format,
          requestId);
}

// The flag is set and the waiter notified under the lock, so waitForResults sees it and returns
// -EPIPE. FAIL returns only from this callback.
void HalvoClientTest::onFatalError() {
    {
        std::lock_guard<std::mutex> lock(mResultLock);
        mFatalError = true;
        mResultCondition.notify_all();
    }
    FAIL() << "Halvo client has a fatal error.";
}

// Same hand-off as onFatalError, for errors reported by the co-processor manager.
void HalvoClientTest::onCorvelFatalError(std::string errorMessage) {
    {
        std::lock_guard<std::mutex> lock(mResultLock);
        mFatalError = true;
        mResultCondition.notify_all();
    }
    FAIL() << "Corvel has encountered a fatal error: " << errorMessage;
}

// ---- Output dump and verification ----

void HalvoClientTest::dumpOutput(qocamera::CaptureResult* result) {
    // Off unless persist.halvo_client_test.dump_output is set. The directory is created only when
    // stat fails, and a failing mkdir skips the dump.
    if (result == nullptr) return;
    if (!property_get_bool("persist.halvo_client_test.dump_output", false)) return;
    struct stat st;
    if (stat(kDumpDirectory.c_str(), &st) != 0 && mkdir(kDumpDirectory.c_str(), 0700) != 0) {
        const int err = errno;
        ALOGE("%s: Creating the output directory (%s) failed: %s (%d)", __FUNCTION__,
              kDumpDirectory.c_str(), strerror(err), -err);
        return;
    }
    for (const auto& buffer : result->outputBuffers) {
        HalvoClientTestStream* stream = findOutputStream(buffer.streamId);
        if (stream == nullptr) {
            ALOGE("%s: Could not find the stream for this buffer (stream %d)", __FUNCTION__,
                  buffer.streamId);
            continue;
        }
        char path[4096];
        // Named by request, stream and size: request 2, stream 1 at 4032x3024 gives
        // s_2_1_4032x3024.ppm. snprintf truncates anything longer than the 4096-byte buffer.
        snprintf(path, sizeof(path), "%ss_%d_%d_%dx%d.ppm", kDumpDirectory.c_str(),
                 static_cast<int>(result->requestId), buffer.streamId,
                 static_cast<int>(stream->config.image.width),
                 static_cast<int>(stream->config.image.height));
        halvo_client_utils::writePpm(path, stream->config, buffer);
    }
}

// Runs for every received result while the corsh binary exists and
// persist.halvo_client_test.dump_pcg is set. Each run copies the compiled graph directory into
// kDumpDirectory.
void HalvoClientTest::pullCompiledGraph() {
    if (!fileExist(kCorshPath)) return;
    if (!property_get_bool("persist.halvo_client_test.dump_pcg", false)) return;
    ALOGI("Pull compiled graph to %s", kCompiledGraphDirectory.c_str());
    const std::string command = "corsh pull " + kCompiledGraphDirectory + " " + kDumpDirectory;
    ASSERT_EQ(runCommand(command), 0) << command << " failed";
}

// The threshold is read again for each result. Only YUV buffers are compared, and comparePpm must
// succeed before the ratio is checked; with the default "0.01", a ratio of 0.02 fails.
void HalvoClientTest::verifyOutput(qocamera::CaptureResult* result) {
    if (result == nullptr || !mVerifyOutput) return;
    char text[PROPERTY_VALUE_MAX];
    property_get("persist.halvo_client_test.compare_threshold", text, kDefaultCompareThreshold);
    const float diffThreshold = static_cast<float>(strtod(text, nullptr));
    for (const auto& buffer : result->outputBuffers) {
        HalvoClientTestStream* stream = findOutputStream(buffer.streamId);
        if (stream == nullptr) {
            ALOGE("%s: Could not find the stream for this buffer (stream %d)", __FUNCTION__,
                  buffer.streamId);
            continue;
        }
        // The golden image is the scene as the YUV output shows it; raw outputs are not
        // compared with it.
        if (stream->config.image.format != HAL_PIXEL_FORMAT_YCRCB_420_SP) continue;
        // Starts at 1.0 so that a ratio comparePpm does not set cannot pass a threshold below 1.
        float diffRatio = 1.0f;
        ASSERT_EQ(halvo_client_utils::comparePpm(mGoldenImagePath, stream->config, buffer,
                                                 &diffRatio),
                  0);
        ASSERT_LE(diffRatio, diffThreshold);
        fprintf(stderr, "diffRatio %f (threshold %f)\n", diffRatio, diffThreshold);
    }
}

// ---- The tests ----

TEST_F(HalvoClientTest, Connect) {
    // Only power-on, resume, open and close; no streams.
    ASSERT_EQ(connectClient(), 0);
    disconnectClient();
}

// Default streams fail to configure with -ENODEV before static metadata is set and succeed
// afterwards on the same connection.
TEST_F(HalvoClientTest, StreamConfiguration) {
    ASSERT_EQ(connectClient(), 0);
    ASSERT_EQ(createAllStreams(), 0);
    ASSERT_EQ(configureStreams(), -ENODEV);

    CameraMetadata staticMetadata;
    HalvoTestBurstInput burstInput(kBurstDirectory);
    ASSERT_EQ(burstInput.loadStaticMetadataFromFile(&staticMetadata), 0);
    const camera_metadata_t* metadata = staticMetadata.getAndLock();
    ASSERT_EQ(mClient->setStaticMetadata(*metadata), 0);
    staticMetadata.unlock(metadata);
    ASSERT_EQ(configureStreams(), 0);
    disconnectClient();
}

// Three requests, each with YUV and RAW16 outputs, submitted back to back; three is the per-stream
// buffer count.
TEST_F(HalvoClientTest, CaptureRequest) {
    testCaptureRequests(std::vector<uint32_t>(std::begin(kDefaultOutputFormats),
                                              std::end(kDefaultOutputFormats)),
                        3, false);
}

// One YUV request whose output is compared with golden.ppm from the burst directory.
TEST_F(HalvoClientTest, CaptureSingleYuv) {
    mVerifyOutput = true;
    mGoldenImagePath.append(kBurstDirectory);
    mGoldenImagePath.append("golden.ppm");
    testCaptureRequests({HAL_PIXEL_FORMAT_YCRCB_420_SP}, 1, false);
}

TEST_F(HalvoClientTest, CaptureSingleRaw16) {
    testCaptureRequests({HAL_PIXEL_FORMAT_RAW16}, 1, false);
}

// persist.halvo_client_test.num_requests sets the count: "5" gives 5, and text strtol cannot read
// gives 0, which runs only connection, configuration and disconnection. Verification is on unless
// persist.halvo_client_test.verify_output is false. Each request is awaited before the next, so
// the buffer pools never run out.
TEST_F(HalvoClientTest, CaptureMultiYuv) {
    char text[PROPERTY_VALUE_MAX];
    property_get("persist.halvo_client_test.num_requests", text, "1");
    // Text that is no number counts as 0 requests, and so does a negative number.
    const long numRequests = std::max(0L, strtol(text, nullptr, 10));
    mVerifyOutput = property_get_bool("persist.halvo_client_test.verify_output", true);
    if (mVerifyOutput) {
        mGoldenImagePath.append(kBurstDirectory);
        mGoldenImagePath.append("golden.ppm");
    }
    testCaptureRequests({HAL_PIXEL_FORMAT_YCRCB_420_SP}, static_cast<uint32_t>(numRequests), true);
}

}  // namespace android

// Standard gtest entry point; InitGoogleTest strips the gtest flags from argv.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
