// The burst pipeline of the simulated camera co-processor: a service of the co-processor's
// init that serves the pipeline client over the channel.
//
// Input frames and frame metadata are kept as they arrive; a capture request takes the frames
// that arrived since the previous request whose buffer time equals their metadata's timestamp
// plus exposure time, and a worker thread merges and renders them into the request's outputs.
#define LOG_TAG "halvod"

#include <cutils/properties.h>
#include <errno.h>
#include <log/log.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <system/graphics.h>
#include <time.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "CorvelComm.h"
#include "HalvoImaging.h"
#include "halvo/HalvoProtocol.h"
#include "halvo/HalvoStreams.h"

using namespace android;
using halvo_protocol::Reader;
using halvo_protocol::Writer;

namespace {

// Frames and metadata kept while no request takes them.
constexpr size_t kMaxFrames = 16;
// Older entries are dropped once these limits are passed, so a frame is lost to matching after 16
// newer frames, and metadata after 64 newer packets.
constexpr size_t kMaxMetadata = 64;

// time is the buffer time the client sends with the frame. takeRequest compares it with a
// metadata's timestamp plus its exposure time.
struct InputFrame {
    int64_t time;
    // Holds the input stream's full buffer bytes, sized by streamBufferSize. The frame queue and a
    // job share it by pointer.
    std::vector<uint8_t> raw10;
};

// Frame metadata is kept in arrival order, and takeRequest searches it newest first.
struct FrameMetadata {
    uint32_t frameNumber;
    CameraMetadata metadata;
};

// One capture request, built on the receiving thread and consumed by the worker. Its generation
// ties it to the client session in which it was taken.
struct Job {
    uint64_t generation;
    uint32_t requestId;
    // What the render reads, copied when the request is taken: a new client's reset or
    // configuration must not change it under the worker.
    std::vector<qocamera::StreamConfiguration> buffers;  // one per output buffer
    halvo_sim::SensorInfo sensor;
    uint32_t inputStride = 0;
    CameraMetadata requestMetadata;
    std::vector<std::shared_ptr<InputFrame>> frames;
    std::vector<CameraMetadata> frameMetadata;  // matching frames
};

// The receiving thread in run() owns the session state and builds jobs, and the worker thread
// processes them. The two threads share only mJobs and mGeneration, under mLock.
class Pipeline {
  public:
    int run();

  private:
    void handle(CorvelCommMessage* m);
    int reset();
    int configure(Reader* r);
    int takeRequest(Reader* r);
    void writeCompiledGraph();
    void workerLoop();
    void process(Job& job);
    void send(const std::vector<uint8_t>& bytes, const void* dma = nullptr, uint32_t size = 0);
    bool stale(uint64_t generation);

    CorvelCommServer mComm;
    std::mutex mLock;  // guards the job queue and the generation
    std::condition_variable mWake;
    std::deque<std::unique_ptr<Job>> mJobs;
    // Each hello increases it, and a job carrying an older value is dropped by process().
    uint64_t mGeneration = 0;

    // Owned by the receiving thread; jobs get copies.
    bool mHaveStatic = false;
    CameraMetadata mStatic;
    halvo_sim::SensorInfo mSensor;
    std::vector<int32_t> mConfigurations;
    qocamera::StreamConfiguration mInput;
    // Configured outputs by stream id. While it is empty, input buffers are dropped.
    std::map<int, qocamera::StreamConfiguration> mOutputs;
    std::deque<std::shared_ptr<InputFrame>> mFrames;
    std::deque<FrameMetadata> mMetadata;
};

int Pipeline::run() {
    int res = mComm.open(CORVEL_SERVICE_HALVO, -1);
    if (res != 0) {
        ALOGE("Opening the pipeline channel failed: %s (%d)", strerror(-res), res);
        return 1;
    }
    ALOGI("Burst pipeline ready.");
    // The worker is detached. The receive loop returns only on a receive error, and main then ends
    // the process with it.
    std::thread worker([this] { workerLoop(); });
    worker.detach();
    while (true) {
        CorvelCommMessage m;
        res = mComm.receiveMessage(&m);
        if (res != 0) {
            ALOGE("Receiving failed: %s (%d)", strerror(-res), res);
            return 1;
        }
        handle(&m);
        // After handling, whatever the message type, its DMA is discarded and its buffer freed.
        mComm.discardDMA(&m);
        free(m.message);
    }
}

void Pipeline::handle(CorvelCommMessage* m) {
    Reader r(m->message, m->messageSize);
    const uint32_t type = r.u32();
    // Cases that break reach the reply at the end with status. Input buffers and frame metadata
    // return early and are never replied to.
    int status = -EINVAL;
    switch (type) {
        case halvo_protocol::kHello:
            // A hello must carry nothing else; it starts a new session through reset().
            status = r.atEnd() ? reset() : -EINVAL;
            break;
        case halvo_protocol::kSetStaticMetadata: {
            std::vector<uint8_t> flat = r.blob();
            camera_metadata_t* raw = camera_metadata_deserialize(flat.data(), flat.size());
            // Trailing bytes, or a blob that does not deserialize, leave status at -EINVAL and
            // keep the previous static metadata.
            if (!r.atEnd() || raw == nullptr) {
                free_camera_metadata(raw);
                break;
            }
            CameraMetadata metadata(raw);
            halvo_sim::SensorInfo sensor;
            status = halvo_sim::sensorInfoFrom(metadata, &sensor);
            if (status != 0) {
                ALOGE("The static metadata does not describe a supported sensor.");
                break;
            }
            auto configs = metadata.find(ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS);
            // Stream configurations are taken only as int32 entries. Otherwise the list is
            // emptied, and checkStreams then gets an empty list.
            if (configs.type == TYPE_INT32) {
                mConfigurations.assign(configs.data.i32, configs.data.i32 + configs.count);
            } else {
                mConfigurations.clear();
            }
            mStatic = metadata;
            mSensor = sensor;
            mHaveStatic = true;
            // New static metadata drops the stream configuration, so configureStreams must follow
            // before input buffers or requests are accepted.
            mOutputs.clear();
            break;
        }
        case halvo_protocol::kConfigureStreams:
            status = configure(&r);
            break;
        case halvo_protocol::kSetHalvoMode:
            // The mode byte is read and ignored; only the message length is checked.
            r.u8();
            status = r.atEnd() ? 0 : -EINVAL;
            break;
        case halvo_protocol::kInputBuffer: {
            const int64_t time = r.i64();
            const int32_t streamId = r.i32();
            const uint64_t size = qocamera::streamBufferSize(mInput);
            // An input buffer needs an existing configuration, the configured input stream id, and
            // DMA of at least one full buffer. For example, a frame sent before configureStreams
            // is dropped because mOutputs is empty.
            if (!r.atEnd() || mOutputs.empty() || streamId != mInput.id || m->dmaSize < size) {
                ALOGE("Dropping an input buffer that does not fit the input stream.");
                return;
            }
            auto frame = std::make_shared<InputFrame>();
            frame->time = time;
            frame->raw10.resize(size);
            // The DMA lands directly in the frame's own storage, trimmed to the stream buffer
            // size.
            m->dmaBuffer = frame->raw10.data();
            m->dmaSize = static_cast<uint32_t>(size);
            if (mComm.receiveDMA(m) != 0) {
                ALOGE("Receiving an input buffer failed: %s", strerror(errno));
                return;
            }
            mFrames.push_back(std::move(frame));
            // At most kMaxFrames are kept, and the oldest goes first.
            if (mFrames.size() > kMaxFrames) mFrames.pop_front();
            return;
        }
        case halvo_protocol::kFrameMetadata: {
            const uint32_t number = r.u32();
            // The byte after the frame number is skipped.
            r.u8();
            std::vector<uint8_t> flat = r.blob();
            camera_metadata_t* raw = camera_metadata_deserialize(flat.data(), flat.size());
            if (!r.atEnd() || raw == nullptr) {
                free_camera_metadata(raw);
                ALOGE("Dropping malformed frame metadata.");
                return;
            }
            mMetadata.push_back({number, CameraMetadata(raw)});
            if (mMetadata.size() > kMaxMetadata) mMetadata.pop_front();
            return;
        }
        case halvo_protocol::kCaptureRequest:
            status = takeRequest(&r);
            break;
        default:
            ALOGE("Unknown message %u.", type);
            break;
    }
    // A reply is sent only when the client asked for one.
    if (m->needsReply) mComm.replyToMessage(m, status, nullptr);
}

int Pipeline::reset() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        ++mGeneration;  // results of the previous client's jobs are not sent
        mJobs.clear();
    }
    // Session state is cleared without the lock, because it belongs to the receiving thread and
    // queued jobs hold their own copies.
    mHaveStatic = false;
    mStatic.clear();
    mConfigurations.clear();
    mInput = {};
    mOutputs.clear();
    mFrames.clear();
    mMetadata.clear();
    return 0;
}

int Pipeline::configure(Reader* r) {
    // Static metadata must come first, since the sensor size and the allowed configurations come
    // from it.
    if (!mHaveStatic) return -ENODEV;
    qocamera::StreamConfiguration input;
    r->stream(&input);
    const uint32_t count = r->u32();
    // At most eight outputs are allowed, and the count is checked before the vector is sized from
    // it.
    if (!r->ok || count > 8) return -EINVAL;
    std::vector<qocamera::StreamConfiguration> outputs(count);
    for (auto& s : outputs) r->stream(&s);
    if (!r->atEnd()) return -EINVAL;
    std::string why;
    if (!halvo_streams::checkStreams(input, outputs, mConfigurations, &why)) {
        ALOGE("configureStreams: %s", why.c_str());
        return -EINVAL;
    }
    // The input must be the whole pixel array, because mergeRaw10 reads sensor.width by
    // sensor.height samples from each frame.
    if (input.image.width != mSensor.width || input.image.height != mSensor.height) {
        ALOGE("configureStreams: the input is not the sensor's %ux%u.", mSensor.width,
              mSensor.height);
        return -EINVAL;
    }
    mInput = input;
    mOutputs.clear();
    for (const auto& s : outputs) mOutputs[s.id] = s;
    // Frames from the previous configuration are discarded, since they were received for the old
    // input stream.
    mFrames.clear();
    writeCompiledGraph();
    return 0;
}

// The processing graph of the configured streams, where tools can pull it from.
void Pipeline::writeCompiledGraph() {
    // The results of the two mkdir calls are not checked; only a failure to open the file is
    // reported.
    const std::string dir = "/data/vindle/compiled_graph";
    mkdir("/data/vindle", 0755);
    mkdir(dir.c_str(), 0755);
    std::string text = "input " + std::to_string(mInput.id) + " raw10 " +
                       std::to_string(mInput.image.width) + "x" +
                       std::to_string(mInput.image.height) + "\n";
    text += "merge -> black_level -> white_balance -> demosaic -> color_transform -> tone_curve\n";
    for (const auto& [id, s] : mOutputs) {
        text += "output " + std::to_string(id) + " format " + std::to_string(s.image.format) + " " +
                std::to_string(s.image.width) + "x" + std::to_string(s.image.height) + "\n";
    }
    // "we" opens for writing with close-on-exec and replaces any earlier graph.
    FILE* f = fopen((dir + "/halvo_graph.pcg").c_str(), "we");
    if (f == nullptr) {
        ALOGE("Writing the compiled graph failed: %s", strerror(errno));
        return;
    }
    fputs(text.c_str(), f);
    fclose(f);
}

int Pipeline::takeRequest(Reader* r) {
    auto job = std::make_unique<Job>();
    job->requestId = r->u32();
    const uint32_t count = r->u32();
    // A request needs between one output and the number configured. Each id must be configured,
    // with a buffer at least the stream's size. Otherwise it returns -EINVAL and leaves the frames
    // queued for the next request.
    if (!r->ok || count == 0 || count > mOutputs.size()) return -EINVAL;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t id = r->i32();
        const uint32_t size = r->u32();
        auto it = mOutputs.find(id);
        if (!r->ok || it == mOutputs.end() || size < qocamera::streamBufferSize(it->second)) {
            return -EINVAL;
        }
        job->buffers.push_back(it->second);
    }
    std::vector<uint8_t> flat = r->blob();
    camera_metadata_t* raw = camera_metadata_deserialize(flat.data(), flat.size());
    if (!r->atEnd() || raw == nullptr) {
        free_camera_metadata(raw);
        return -EINVAL;
    }
    job->requestMetadata.acquire(raw);

    job->sensor = mSensor;
    // The stride is copied along with the sensor, so the worker never reads mInput, which a later
    // configureStreams may replace.
    job->inputStride = mInput.image.planes[0].stride;
    // The frames since the previous request, each with the metadata it matches.
    for (auto& frame : mFrames) {
        // Metadata is searched newest first, and the first entry whose timestamp plus exposure
        // equals the frame time wins. For example, timestamp 1000000 with exposure 33000 matches a
        // frame of time 1033000. Frames with no match are left out of the job.
        for (auto it = mMetadata.rbegin(); it != mMetadata.rend(); ++it) {
            auto ts = it->metadata.find(ANDROID_SENSOR_TIMESTAMP);
            auto exposure = it->metadata.find(ANDROID_SENSOR_EXPOSURE_TIME);
            if (ts.count == 1 && exposure.count == 1 &&
                ts.data.i64[0] + exposure.data.i64[0] == frame->time) {
                job->frames.push_back(frame);
                job->frameMetadata.push_back(it->metadata);
                break;
            }
        }
    }
    if (job->frames.size() < mFrames.size()) {
        ALOGW("Request %u: %zu of %zu frames have no matching metadata.", job->requestId,
              mFrames.size() - job->frames.size(), mFrames.size());
    }
    // Every frame is consumed, matched or not, so the next request only sees frames that arrive
    // after this one.
    mFrames.clear();
    std::lock_guard<std::mutex> guard(mLock);
    // The job is stamped and queued under mLock, the same lock the worker holds while taking jobs.
    job->generation = mGeneration;
    mJobs.push_back(std::move(job));
    mWake.notify_one();
    return 0;
}

// Checked before each send, so a hello received mid-render stops any further sends for the old
// session.
bool Pipeline::stale(uint64_t generation) {
    std::lock_guard<std::mutex> guard(mLock);
    return generation != mGeneration;
}

void Pipeline::send(const std::vector<uint8_t>& bytes, const void* dma, uint32_t size) {
    // Messages are sent one-way, and a failure is only logged.
    CorvelCommMessage m = halvo_protocol::outgoing(bytes, dma, size);
    int res = mComm.sendOneWay(&m);
    if (res != 0) ALOGE("Sending to the client failed: %s (%d)", strerror(-res), res);
}

void Pipeline::workerLoop() {
    while (true) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(mLock);
            // Waits until a job is queued; jobs are taken in the order they were requested.
            mWake.wait(lock, [this] { return !mJobs.empty(); });
            job = std::move(mJobs.front());
            mJobs.pop_front();
        }
        // A debugging hold: requests wait while the property is set.
        while (property_get_bool("vendor.halvod.hold_requests", false)) {
            // The property is checked every 50 ms.
            struct timespec pause = {0, 50 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        process(*job);
    }
}

void Pipeline::process(Job& job) {
    if (stale(job.generation)) return;
    const halvo_sim::SensorInfo& sensor = job.sensor;
    int64_t shutter = 0;
    if (!job.frameMetadata.empty()) {
        // The shutter time is the timestamp in the last matched frame's metadata. Matching
        // required exactly one timestamp, so the entry exists. With no frames the shutter stays 0.
        shutter = job.frameMetadata.back().find(ANDROID_SENSOR_TIMESTAMP).data.i64[0];
    }
    Writer sh(halvo_protocol::kShutter);
    sh.u32(job.requestId);
    sh.i64(shutter);
    // Shutter and next-capture-ready are sent even when there is nothing to merge. The client sees
    // them in the order shutter, ready, result buffers, result.
    send(sh.bytes);

    int status = 0;
    std::vector<float> merged;
    if (job.frames.empty()) {
        ALOGE("Request %u: no input frames to merge.", job.requestId);
        status = -ENODATA;
    } else {
        std::vector<const uint8_t*> frames;
        for (const auto& f : job.frames) frames.push_back(f->raw10.data());
        halvo_sim::mergeRaw10(frames, sensor.width, sensor.height, job.inputStride, &merged);
        ALOGI("Request %u: merged %zu frames.", job.requestId, frames.size());
    }
    // The frames are released once merged, before rendering starts.
    job.frames.clear();
    Writer ready(halvo_protocol::kNextCaptureReady);
    ready.u32(job.requestId);
    send(ready.bytes);

    if (status == 0) {
        // Black levels, gains and the colour transform come from the last frame's metadata.
        const halvo_sim::FrameParams params = halvo_sim::frameParamsFrom(job.frameMetadata.back());
        int32_t crop[4] = {0, 0, 0, 0};
        auto c = job.requestMetadata.find(ANDROID_SCALER_CROP_REGION);
        // Without a four-entry crop region, the zero crop makes renderNv21 use the whole active
        // array.
        if (c.count == 4) std::copy(c.data.i32, c.data.i32 + 4, crop);
        for (const qocamera::StreamConfiguration& stream : job.buffers) {
            if (stale(job.generation)) return;
            const int32_t streamId = stream.id;
            std::vector<uint8_t> image(qocamera::streamBufferSize(stream));
            // NV21 outputs are fully rendered; any other format gets the raw merged samples
            // through writeRaw16.
            if (stream.image.format == HAL_PIXEL_FORMAT_YCRCB_420_SP) {
                halvo_sim::renderNv21(merged, sensor, params, crop, stream, image.data());
            } else {
                halvo_sim::writeRaw16(merged, sensor, stream, image.data());
            }
            Writer w(halvo_protocol::kResultBuffer);
            w.u32(job.requestId);
            w.i32(streamId);
            send(w.bytes, image.data(), static_cast<uint32_t>(image.size()));
        }
    }
    if (stale(job.generation)) return;
    CameraMetadata result = job.requestMetadata;
    // The result echoes the request's metadata with the shutter as its sensor timestamp. With no
    // frames, any timestamp from the request is kept.
    if (shutter != 0) result.update(ANDROID_SENSOR_TIMESTAMP, &shutter, 1);
    camera_metadata_t* raw = result.release();
    Writer done(halvo_protocol::kResult);
    done.u32(job.requestId);
    done.i32(status);
    // The final result carries the status: 0, or -ENODATA with no result buffers sent when the job
    // had no frames.
    done.blob(camera_metadata_serialize(raw));
    free_camera_metadata(raw);
    send(done.bytes);
}

}  // namespace

int main() {
    // With SIGPIPE ignored, a write to a peer that has gone away reports an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    Pipeline pipeline;
    return pipeline.run();
}
