// The pipeline client against the co-processor's simulated pipeline, on a small sensor.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <system/graphics.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "halvo/CorvelManagerClient.h"
#include "halvo/HalvoStreams.h"

namespace android {
namespace {

// The frame size of every stream in these tests.
constexpr uint32_t kW = 64, kH = 48;
// feed's buffer times of timestamp plus this exposure are what the merge test expects the pipeline
// to match.
constexpr int64_t kExposure = 1000;

// Records every callback; tests wait for what they expect with a time limit.
class Recorder : public HalvoClientListener, public CorvelManagerClientListener {
  public:
    void onOpened(std::unique_ptr<HalvoClient>) override {}
    void onOpenFailed(int) override {}
    void onFatalError() override { add("fatal"); }
    void onCaptureResult(qocamera::CaptureResult* r, const camera_metadata& m) override {
        camera_metadata_ro_entry_t e;
        // A result is recorded with "crop" only if its metadata holds a crop region, the tag
        // submit puts in each request.
        const bool hasCrop = find_camera_metadata_ro_entry(&m, ANDROID_SCALER_CROP_REGION, &e) == 0;
        add("result " + std::to_string(r->requestId) + (hasCrop ? " crop" : ""));
    }
    void onFailedCaptureResult(qocamera::CaptureResult* r) override {
        add("failed " + std::to_string(r->requestId));
    }
    void onShutter(uint32_t id, int64_t ts) override {
        add("shutter " + std::to_string(id) + " " + std::to_string(ts));
    }
    void onNextCaptureReady(uint32_t id) override { add("ready " + std::to_string(id)); }
    void onPostview(uint32_t, std::unique_ptr<std::vector<uint8_t>>, uint32_t, uint32_t, uint32_t,
                    int32_t) override {}
    void onCorvelFatalError(std::string message) override { add("corvel " + message); }
    void onThermalThrottle() override {}

    // Waits until `event` was recorded; false after 60 s.
    bool waitFor(const std::string& event) {
        std::unique_lock<std::mutex> lock(mLock);
        // The predicate is checked under the lock before waiting, so an event recorded earlier is
        // found too.
        return mChanged.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::find(mEvents.begin(), mEvents.end(), event) != mEvents.end();
        });
    }
    // Returns a copy, so callers can read it while callbacks keep adding.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mLock);
        return mEvents;
    }

  private:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mLock);
        mEvents.push_back(e);
        mChanged.notify_all();
    }
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;
};

qocamera::StreamConfiguration stream(int id, uint32_t format) {
    return halvo_streams::tightStream(id, kW, kH, format);
}

CameraMetadata sensorMetadata() {
    CameraMetadata m;
    m.update(ANDROID_SENSOR_INFO_PIXEL_ARRAY_SIZE, std::vector<int32_t>{kW, kH});
    m.update(ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE, std::vector<int32_t>{0, 0, kW, kH});
    m.update(ANDROID_SENSOR_INFO_WHITE_LEVEL, std::vector<int32_t>{1023});
    m.update(ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS,
             std::vector<int32_t>{35, kW, kH, 0, 32, kW, kH, 0, 37, kW, kH, 1});
    return m;
}

// A RAW10 frame of one value everywhere.
std::vector<uint8_t> flatFrame(uint16_t v) {
    // Five bytes per four pixels: 64 * 48 * 5 / 4 = 3840, exactly the buffer size of the tight
    // RAW10 input stream.
    std::vector<uint8_t> f(kW * kH * 5 / 4);
    for (size_t g = 0; g < f.size(); g += 5) {
        for (int j = 0; j < 4; ++j) f[g + j] = static_cast<uint8_t>(v >> 2);
        // The high eight bits go in four bytes and v & 3 into every two-bit field of the fifth:
        // 102 gives 25 and 0xAA, and 100 gives 25 and 0.
        f[g + 4] = static_cast<uint8_t>((v & 3) * 0x55);
    }
    return f;
}

class HalvoClientLibTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mManager = CorvelManagerClient::create();
        // An ASSERT that fails in SetUp ends the test before its body runs.
        ASSERT_EQ(0, mManager->powerOn());
        ASSERT_EQ(0, mManager->resume(&mEvents));
        ASSERT_EQ(0, mManager->openHalvoClient(&mEvents, &mClient));
    }
    void TearDown() override {
        mManager->closeHalvoClient(std::move(mClient));
        // suspend stops the watcher first, so ending the test is not reported as a shutdown.
        mManager->suspend();
    }
    int setUpStreams() {
        CameraMetadata m = sensorMetadata();
        // The raw pointer is borrowed from m and returned with unlock.
        const camera_metadata_t* raw = m.getAndLock();
        int res = mClient->setStaticMetadata(*raw);
        m.unlock(raw);
        if (res != 0) return res;
        qocamera::InputConfiguration input;
        input.streamConfig = stream(0, HAL_PIXEL_FORMAT_RAW10);
        // Stream 0 is the input and streams 1 and 2 the outputs that submit's buffers target.
        return mClient->configureStreams(input, {stream(1, HAL_PIXEL_FORMAT_YCRCB_420_SP),
                                                 stream(2, HAL_PIXEL_FORMAT_RAW16)});
    }
    void feed(uint16_t value, int64_t timestamp, int64_t bufferTime) {
        std::vector<uint8_t> frame = flatFrame(value);
        qocamera::StreamBuffer b{0, -1, frame.data(), static_cast<uint32_t>(frame.size())};
        ASSERT_EQ(0, mClient->notifyInputBuffer(b, bufferTime));
        CameraMetadata m;
        m.update(ANDROID_SENSOR_TIMESTAMP, &timestamp, 1);
        m.update(ANDROID_SENSOR_EXPOSURE_TIME, &kExposure, 1);
        const camera_metadata_t* raw = m.getAndLock();
        // Every frame is sent as frame number 0, marked as its last metadata.
        ASSERT_EQ(0, mClient->notifyFrameMetadata(0, *raw, true));
        m.unlock(raw);
    }
    int submit(uint32_t id) {
        mRequest.id = id;
        // The buffers point into mYuv and mRaw, members of the fixture, so they stay valid until
        // the pipeline has written them.
        mRequest.outputBuffers = {
                {1, -1, mYuv.data(), static_cast<uint32_t>(mYuv.size())},
                {2, -1, mRaw.data(), static_cast<uint32_t>(mRaw.size())},
        };
        CameraMetadata m;
        m.update(ANDROID_SCALER_CROP_REGION, std::vector<int32_t>{0, 0, kW, kH});
        return mClient->submitCaptureRequest(&mRequest, m);
    }

    Recorder mEvents;
    std::unique_ptr<CorvelManagerClient> mManager;
    std::unique_ptr<HalvoClient> mClient;
    qocamera::CaptureRequest mRequest;
    // Both buffers are exactly the tight stream sizes, 4608 and 6144 bytes, filled with 0xEE so
    // bytes that were never written keep that value.
    std::vector<uint8_t> mYuv = std::vector<uint8_t>(kW * kH * 3 / 2, 0xEE);
    std::vector<uint8_t> mRaw = std::vector<uint8_t>(kW * kH * 2, 0xEE);
};

TEST_F(HalvoClientLibTest, ConfigurationRefusals) {
    qocamera::InputConfiguration input;
    input.streamConfig = stream(0, HAL_PIXEL_FORMAT_RAW10);
    // Streams cannot be configured before static metadata is set.
    EXPECT_EQ(-ENODEV, mClient->configureStreams(input, {stream(1, HAL_PIXEL_FORMAT_RAW16)}));
    CameraMetadata noSize;
    noSize.update(ANDROID_SENSOR_INFO_WHITE_LEVEL, std::vector<int32_t>{1023});
    const camera_metadata_t* raw = noSize.getAndLock();
    // setStaticMetadata checks nothing itself, so this -EINVAL is the pipeline's reply code.
    EXPECT_EQ(-EINVAL, mClient->setStaticMetadata(*raw));
    noSize.unlock(raw);
    ASSERT_EQ(0, setUpStreams());
    qocamera::StreamConfiguration big = stream(1, HAL_PIXEL_FORMAT_RAW16);
    big.image.width = 2 * kW;
    // The stride still fits the wider frame, so the refusal comes from 128x48 not being offered.
    big.image.planes[0].stride = 4 * kW;
    EXPECT_EQ(-EINVAL, mClient->configureStreams(input, {big}));

    // Buffers that do not fit their streams.
    ASSERT_EQ(0, setUpStreams());
    qocamera::CaptureRequest r;
    r.id = 5;
    // Stream 7 is not a configured output.
    r.outputBuffers = {{7, -1, mYuv.data(), static_cast<uint32_t>(mYuv.size())}};
    EXPECT_EQ(-EINVAL, mClient->submitCaptureRequest(&r, CameraMetadata()));
    // One byte short of a full RAW16 frame.
    r.outputBuffers = {{2, -1, mRaw.data(), static_cast<uint32_t>(mRaw.size() - 1)}};
    EXPECT_EQ(-EINVAL, mClient->submitCaptureRequest(&r, CameraMetadata()));
    std::vector<uint8_t> small(10);
    qocamera::StreamBuffer b{0, -1, small.data(), 10};
    // Ten bytes cannot hold a 3840-byte RAW10 frame.
    EXPECT_EQ(-EINVAL, mClient->notifyInputBuffer(b, 0));
}

TEST_F(HalvoClientLibTest, MergesTheFramesMatchedByTime) {
    ASSERT_EQ(0, setUpStreams());
    feed(100, 5000, 5000 + kExposure);
    feed(104, 6000, 6000 + kExposure);
    // 7500 differs from 7000 + kExposure.
    feed(900, 7000, 7500);  // no metadata has this buffer time: not merged
    ASSERT_EQ(0, submit(3));
    ASSERT_TRUE(mEvents.waitFor("result 3 crop"));
    // The list must match exactly, order included, and the shutter carries 6000, the timestamp of
    // the second frame.
    const std::vector<std::string> expected = {"shutter 3 6000", "ready 3", "result 3 crop"};
    EXPECT_EQ(expected, mEvents.events());
    // RAW16: the mean of 100 and 104.
    uint16_t v;
    // Pixel (7, 10) of RAW16, whose rows are kW samples long.
    memcpy(&v, mRaw.data() + 2 * (kW * 10 + 7), 2);
    EXPECT_EQ(102, v);
    // NV21: a flat grey, neutral chroma; 102 / 1023 through the sRGB curve is 89.
    EXPECT_EQ(89, mYuv[kW * 20 + 30]);
    // In the tight NV21 layout the chroma plane starts at kW * kH, and bytes 10 and 11 form one V,
    // U pair.
    EXPECT_EQ(128, mYuv[kW * kH + 10]);
    EXPECT_EQ(128, mYuv[kW * kH + 11]);
}

TEST_F(HalvoClientLibTest, RequestWithoutFramesFails) {
    ASSERT_EQ(0, setUpStreams());
    // No frame was fed, so the pipeline can only fail the request.
    ASSERT_EQ(0, submit(1));
    EXPECT_TRUE(mEvents.waitFor("failed 1"));
}

TEST_F(HalvoClientLibTest, PipelineDeathIsFatal) {
    ASSERT_EQ(0, setUpStreams());
    // Killing the pipeline process ends the client's receiving, so onFatalError arrives and
    // mBroken makes the next submit return -EPIPE.
    ASSERT_EQ(0, system("corsh shell pkill -x halvod"));
    EXPECT_TRUE(mEvents.waitFor("fatal"));
    EXPECT_EQ(-EPIPE, submit(2));
}

TEST_F(HalvoClientLibTest, CoprocessorShutDownIsFatal) {
    ASSERT_EQ(0, setUpStreams());
    CorvelControlClient other;
    ASSERT_EQ(0, other.open(CORVEL_SERVICE_CONTROL));
    // A second control client suspends the co-processor under the test, and the test expects both
    // the watcher's shutdown message and the client's fatal error.
    ASSERT_EQ(0, other.suspend());
    EXPECT_TRUE(mEvents.waitFor("corvel Corvel was shut down while in use."));
    EXPECT_TRUE(mEvents.waitFor("fatal"));
}

}  // namespace
}  // namespace android
