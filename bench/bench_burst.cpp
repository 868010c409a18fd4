// One burst capture of 8 frames of 4048 x 3036 on the simulated co-processor, end to end
// (frames in, NV21 out), and its two stages in this process; a memcpy of the 8 RAW10 frames
// is the baseline.
#include <benchmark/benchmark.h>
#include <string.h>
#include <system/graphics.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "HalvoImaging.h"
#include "halvo/CorvelManagerClient.h"
#include "halvo/HalvoStreams.h"

namespace {

// These sizes are shared by every benchmark in this file. One frame is 4048 x 3036 and one burst
// is eight frames. kExposure is 20 ms in nanoseconds; it is both added to each input buffer's
// timestamp and written as the frame's exposure metadata.
constexpr uint32_t kW = 4048, kH = 3036, kFrames = 8;
constexpr int64_t kExposure = 20000000;

// Streams are always full-frame and tightly packed. Id 0 serves as the RAW10 input and id 1 as the
// NV21 output.
qocamera::StreamConfiguration stream(int id, uint32_t format) {
    return halvo_streams::tightStream(id, kW, kH, format);
}

std::vector<std::vector<uint8_t>> frames() {
    // Each frame holds kW * kH * 5 / 4 bytes, which is RAW10's packing of four 10-bit samples into
    // five bytes: 4048 * 3036 * 5 / 4 = 15,362,160 bytes.
    std::vector<std::vector<uint8_t>> out(kFrames, std::vector<uint8_t>(kW * kH * 5 / 4));
    uint32_t x = 1;
    for (auto& f : out) {
        // A linear congruential generator seeded with 1 fills every frame, keeping the top eight
        // bits of each state. The state carries on from frame to frame, so the frames differ,
        // while every call of frames() returns the same content.
        for (auto& b : f) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    }
    return out;
}

void BM_MemcpyEightRaw10Frames(benchmark::State& state) {
    auto src = frames();
    std::vector<uint8_t> dst(src[0].size());
    for (auto _ : state) {
        // All eight frames land in the same destination, so each iteration copies eight frames'
        // worth of bytes. ClobberMemory keeps the copies from being dropped as dead stores.
        for (const auto& f : src) memcpy(dst.data(), f.data(), f.size());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyEightRaw10Frames)->Unit(benchmark::kMillisecond);

void BM_MergeEightFrames(benchmark::State& state) {
    auto src = frames();
    std::vector<const uint8_t*> ptrs;
    for (const auto& f : src) ptrs.push_back(f.data());
    std::vector<float> merged;
    for (auto _ : state) {
        // The row stride kW * 5 / 4 = 5060 bytes matches the tight RAW10 packing that frames()
        // produces.
        halvo_sim::mergeRaw10(ptrs, kW, kH, kW * 5 / 4, &merged);
        benchmark::DoNotOptimize(merged.data());
    }
}
BENCHMARK(BM_MergeEightFrames)->Unit(benchmark::kMillisecond);

void BM_RenderNv21(benchmark::State& state) {
    // A constant merged image feeds the renderer, so this stage is timed apart from the merge.
    std::vector<float> merged(size_t{kW} * kH, 300.0f);
    halvo_sim::SensorInfo sensor;
    sensor.width = kW;
    sensor.height = kH;
    sensor.whiteLevel = 4095;
    sensor.active[2] = kW;
    sensor.active[3] = kH;
    // The crop spans the whole frame.
    const int32_t crop[4] = {0, 0, static_cast<int32_t>(kW), static_cast<int32_t>(kH)};
    const auto out = stream(1, HAL_PIXEL_FORMAT_YCRCB_420_SP);
    std::vector<uint8_t> nv21(qocamera::streamBufferSize(out));
    for (auto _ : state) {
        halvo_sim::renderNv21(merged, sensor, halvo_sim::FrameParams(), crop, out, nv21.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RenderNv21)->Unit(benchmark::kMillisecond);

// One object serves both listener interfaces. Only a capture result, a failed result or a fatal
// error calls done(); every other callback is ignored.
class Waiter : public android::HalvoClientListener, public android::CorvelManagerClientListener {
  public:
    void onOpened(std::unique_ptr<android::HalvoClient>) override {}
    void onOpenFailed(int) override {}
    void onFatalError() override { done(false); }
    void onCaptureResult(qocamera::CaptureResult*, const camera_metadata&) override { done(true); }
    void onFailedCaptureResult(qocamera::CaptureResult*) override { done(false); }
    void onShutter(uint32_t, int64_t) override {}
    void onNextCaptureReady(uint32_t) override {}
    void onPostview(uint32_t, std::unique_ptr<std::vector<uint8_t>>, uint32_t, uint32_t, uint32_t,
                    int32_t) override {}
    void onCorvelFatalError(std::string) override { done(false); }
    void onThermalThrottle() override {}
    // After waking, wait() clears mDone so the next capture waits for its own done(), then returns
    // the ok flag that done() set.
    bool wait() {
        std::unique_lock<std::mutex> lock(mLock);
        mChanged.wait_for(lock, std::chrono::seconds(120), [this] { return mDone; });
        mDone = false;
        return mOk;
    }

  private:
    // The flags are set under the lock before notifying, so a wait() that is checking its
    // predicate cannot miss the change.
    void done(bool ok) {
        std::lock_guard<std::mutex> lock(mLock);
        mDone = true;
        mOk = ok;
        mChanged.notify_all();
    }
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mDone = false, mOk = false;
};

void BM_BurstCaptureOnCoprocessor(benchmark::State& state) {
    Waiter waiter;
    auto manager = android::CorvelManagerClient::create();
    std::unique_ptr<android::HalvoClient> client;
    // Each step must return 0, or the benchmark is skipped rather than run without a pipeline.
    if (manager->powerOn() != 0 || manager->resume(&waiter) != 0 ||
        manager->openHalvoClient(&waiter, &client) != 0) {
        state.SkipWithError("no co-processor pipeline");
        return;
    }
    // This static metadata describes a kW x kH sensor with white level 4095, with two full-size
    // stream configurations.
    android::CameraMetadata st;
    st.update(ANDROID_SENSOR_INFO_PIXEL_ARRAY_SIZE, std::vector<int32_t>{kW, kH});
    st.update(ANDROID_SENSOR_INFO_WHITE_LEVEL, std::vector<int32_t>{4095});
    st.update(ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS,
              std::vector<int32_t>{35, kW, kH, 0, 37, kW, kH, 1});
    // The raw buffer stays locked until st.unlock.
    const camera_metadata_t* raw = st.getAndLock();
    qocamera::InputConfiguration input;
    input.streamConfig = stream(0, HAL_PIXEL_FORMAT_RAW10);
    if (client->setStaticMetadata(*raw) != 0 ||
        client->configureStreams(input, {stream(1, HAL_PIXEL_FORMAT_YCRCB_420_SP)}) != 0) {
        state.SkipWithError("configuration refused");
        return;
    }
    st.unlock(raw);
    auto src = frames();
    std::vector<uint8_t> out(qocamera::streamBufferSize(stream(1, HAL_PIXEL_FORMAT_YCRCB_420_SP)));
    uint32_t id = 0;
    // Timestamps start at 1 s and advance 33 ms per frame across all iterations, so no two frames
    // share a timestamp.
    int64_t ts = 1000000000;
    for (auto _ : state) {
        for (auto& f : src) {
            ts += 33000000;
            qocamera::StreamBuffer b{0, -1, f.data(), static_cast<uint32_t>(f.size())};
            // The buffer is given ts plus kExposure, while the frame metadata below carries ts
            // itself.
            client->notifyInputBuffer(b, ts + kExposure);
            android::CameraMetadata m;
            m.update(ANDROID_SENSOR_TIMESTAMP, &ts, 1);
            m.update(ANDROID_SENSOR_EXPOSURE_TIME, &kExposure, 1);
            const camera_metadata_t* r = m.getAndLock();
            client->notifyFrameMetadata(0, *r, true);
            m.unlock(r);
        }
        // One capture request goes out per eight frames, each with a new id.
        qocamera::CaptureRequest request;
        request.id = id++;
        request.outputBuffers = {{1, -1, out.data(), static_cast<uint32_t>(out.size())}};
        // Waiting for the Waiter keeps each iteration to one complete capture. A refused submit or
        // a failed or fatal result ends the loop with an error.
        if (client->submitCaptureRequest(&request, android::CameraMetadata()) != 0 ||
            !waiter.wait()) {
            state.SkipWithError("capture failed");
            break;
        }
    }
    // This teardown also runs after the loop breaks on an error.
    manager->closeHalvoClient(std::move(client));
    manager->suspend();
}
// Most of each iteration is spent blocked on the Waiter, so wall time is measured instead of this
// thread's CPU time.
BENCHMARK(BM_BurstCaptureOnCoprocessor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
