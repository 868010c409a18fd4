// Talks to the co-processor's image pipeline over a message channel and turns its messages into
// listener callbacks. open starts a receiving thread and sends a hello; then setStaticMetadata
// must succeed before configureStreams, and only after both are input buffers and capture requests
// accepted. Each submitted request is copied into mPending, keyed by its id and guarded by mLock,
// until a kResult message removes it; kResultBuffer messages DMA image data straight into that
// request's output buffers. If receiving fails, mBroken makes every later send return -EPIPE, the
// listener gets onFatalError and every pending request is failed.
#define LOG_TAG "HalvoClient"

#include "halvo/HalvoClient.h"

#include <errno.h>
#include <log/log.h>
#include <stdlib.h>
#include <string.h>
#include <system/graphics.h>

#include <algorithm>

#include "halvo/HalvoProtocol.h"
#include "halvo/HalvoStreams.h"

namespace android {

using halvo_protocol::Reader;
using halvo_protocol::Writer;

namespace {

std::vector<uint8_t> flatten(const camera_metadata& metadata) {
    return camera_metadata_serialize(&metadata);
}

}  // namespace

HalvoClient::HalvoClient(HalvoClientListener* listener) : mListener(listener) {}

HalvoClient::~HalvoClient() {
    // mClosing is set before the channel is closed so that the receive error this causes ends the
    // loop quietly instead of being reported as fatal.
    mClosing = true;
    mComm.close();
    if (mReceiver.joinable()) {
        // A listener may drop its client from a callback, on the receiving thread itself.
        if (mReceiver.get_id() == std::this_thread::get_id()) {
            // A thread cannot join itself (std::thread::join throws), so when this runs inside a
            // callback the receiver is detached and finishes on its own.
            mReceiver.detach();
        } else {
            mReceiver.join();
        }
    }
}

int HalvoClient::open(long timeoutMs) {
    int res = mComm.open(CORVEL_SERVICE_HALVO, timeoutMs);
    if (res != 0) {
        ALOGE("%s: Opening the pipeline channel failed: %s (%d)", __FUNCTION__, strerror(-res),
              res);
        return res;
    }
    // If the hello fails the receiving thread keeps running; the destructor stops it.
    mReceiver = std::thread([this] { receiveLoop(); });
    res = sendSync(Writer(halvo_protocol::kHello).bytes);
    if (res != 0)
        ALOGE("%s: The pipeline did not answer: %s (%d)", __FUNCTION__, strerror(-res), res);
    return res;
}

// The result is the pipeline's reply code when the round trip works; a reset or shut-down
// connection is reported as -EPIPE, so callers see one code for a lost pipeline.
int HalvoClient::sendSync(const std::vector<uint8_t>& bytes, const void* dma, uint32_t dmaSize) {
    if (mBroken) return -EPIPE;
    CorvelCommMessage m = halvo_protocol::outgoing(bytes, dma, dmaSize);
    int replyCode = 0;
    int res = mComm.sendAndWaitForReply(&m, &replyCode, nullptr);
    if (res != 0) return res == -ECONNRESET || res == -ESHUTDOWN ? -EPIPE : res;
    return replyCode;
}

// Like sendSync, but no reply is awaited, so a 0 only means the message was sent.
int HalvoClient::sendOneWay(const std::vector<uint8_t>& bytes, const void* dma, uint32_t dmaSize) {
    if (mBroken) return -EPIPE;
    CorvelCommMessage m = halvo_protocol::outgoing(bytes, dma, dmaSize);
    int res = mComm.sendOneWay(&m);
    return res == -ECONNRESET || res == -ESHUTDOWN ? -EPIPE : res;
}

int HalvoClient::setStaticMetadata(const camera_metadata& staticMetadata) {
    Writer w(halvo_protocol::kSetStaticMetadata);
    w.blob(flatten(staticMetadata));
    int res = sendSync(w.bytes);
    // On a refusal the stream configurations and the set flag are left as they were.
    if (res != 0) {
        ALOGE("%s: The pipeline refused the static metadata: %s (%d)", __FUNCTION__, strerror(-res),
              res);
        return res;
    }
    camera_metadata_ro_entry_t e;
    std::lock_guard<std::mutex> guard(mLock);
    mStreamConfigurations.clear();
    // Without this tag the list stays empty and the flag is still set, so checkStreams later
    // refuses every input as not offered.
    if (find_camera_metadata_ro_entry(&staticMetadata,
                                      ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS, &e) == 0) {
        // The int32 array is kept flat; halvo_streams reads it in groups of four.
        mStreamConfigurations.assign(e.data.i32, e.data.i32 + e.count);
    }
    mStaticMetadataSet = true;
    return 0;
}

int HalvoClient::configureStreams(const qocamera::InputConfiguration& inputConfig,
                                  const std::vector<qocamera::StreamConfiguration>& outputs) {
    {
        // The checks run under the lock, but the lock is released before the round trip so the
        // receiving thread can take it meanwhile.
        std::lock_guard<std::mutex> guard(mLock);
        if (!mStaticMetadataSet) {
            ALOGE("%s: Static metadata is not set.", __FUNCTION__);
            return -ENODEV;
        }
        std::string why;
        if (!halvo_streams::checkStreams(inputConfig.streamConfig, outputs, mStreamConfigurations,
                                         &why)) {
            ALOGE("%s: %s", __FUNCTION__, why.c_str());
            return -EINVAL;
        }
    }
    Writer w(halvo_protocol::kConfigureStreams);
    w.stream(inputConfig.streamConfig);
    w.u32(static_cast<uint32_t>(outputs.size()));
    for (const auto& s : outputs) w.stream(s);
    int res = sendSync(w.bytes);
    if (res != 0) {
        ALOGE("%s: The pipeline refused the streams: %s (%d)", __FUNCTION__, strerror(-res), res);
        return res;
    }
    std::lock_guard<std::mutex> guard(mLock);
    // The configured streams change only after the pipeline accepted them, replacing the whole
    // previous set.
    mInputStream = inputConfig.streamConfig;
    mOutputStreams.clear();
    for (const auto& s : outputs) mOutputStreams[s.id] = s;
    return 0;
}

int HalvoClient::setHalvoMode(bool enable) {
    Writer w(halvo_protocol::kSetHalvoMode);
    w.u8(enable ? 1 : 0);
    return sendSync(w.bytes);
}

int HalvoClient::notifyInputBuffer(const qocamera::StreamBuffer& buffer, int64_t timestampNs) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        // Empty planes mean no input stream has been configured yet.
        if (mInputStream.image.planes.empty() || buffer.streamId != mInputStream.id) {
            ALOGE("%s: Stream %d is not the configured input stream.", __FUNCTION__,
                  buffer.streamId);
            return -EINVAL;
        }
        // The buffer must hold streamBufferSize bytes; for a 64x48 RAW10 stream with stride 80 and
        // 48 scanlines that is 3840.
        if (buffer.data == nullptr || buffer.dataSize < qocamera::streamBufferSize(mInputStream)) {
            ALOGE("%s: The input buffer (%u bytes) does not hold a frame.", __FUNCTION__,
                  buffer.dataSize);
            return -EINVAL;
        }
    }
    Writer w(halvo_protocol::kInputBuffer);
    w.i64(timestampNs);
    w.i32(buffer.streamId);
    // The frame itself travels as the DMA payload next to the short header.
    return sendOneWay(w.bytes, buffer.data, buffer.dataSize);
}

int HalvoClient::notifyFrameMetadata(uint32_t frameNumber, const camera_metadata& metadata,
                                     bool lastFrameMetadata) {
    Writer w(halvo_protocol::kFrameMetadata);
    w.u32(frameNumber);
    w.u8(lastFrameMetadata ? 1 : 0);
    w.blob(flatten(metadata));
    return sendOneWay(w.bytes);
}

int HalvoClient::submitCaptureRequest(qocamera::CaptureRequest* request,
                                      const CameraMetadata& requestMetadata) {
    if (request == nullptr || request->outputBuffers.empty()) return -EINVAL;
    {
        std::lock_guard<std::mutex> guard(mLock);
        // mPending is keyed by id, so an id still in flight cannot be reused.
        if (mPending.count(request->id)) {
            ALOGE("%s: Request %u is already in flight.", __FUNCTION__, request->id);
            return -EINVAL;
        }
        // Each buffer must belong to a configured output stream, hold a full frame and name a
        // stream no other buffer names; kResultBuffer fills the first buffer that matches a
        // stream.
        std::vector<int> seen;
        for (const auto& b : request->outputBuffers) {
            auto it = mOutputStreams.find(b.streamId);
            if (it == mOutputStreams.end() || b.data == nullptr ||
                b.dataSize < qocamera::streamBufferSize(it->second) ||
                std::find(seen.begin(), seen.end(), b.streamId) != seen.end()) {
                ALOGE("%s: Buffer of stream %d does not fit a configured output stream.",
                      __FUNCTION__, b.streamId);
                return -EINVAL;
            }
            seen.push_back(b.streamId);
        }
        // The request is recorded before it is sent, with one false received flag per buffer, so
        // messages about it that arrive while sendSync waits can find it.
        mPending[request->id] = {*request, std::vector<bool>(request->outputBuffers.size())};
    }
    CameraMetadata copy(requestMetadata);
    // The copy hands out its raw buffer for serialising, which is freed right after.
    camera_metadata_t* raw = copy.release();
    Writer w(halvo_protocol::kCaptureRequest);
    w.u32(request->id);
    w.u32(static_cast<uint32_t>(request->outputBuffers.size()));
    // Only stream ids and sizes are sent; the buffers stay here and are filled later by DMA.
    for (const auto& b : request->outputBuffers) {
        w.i32(b.streamId);
        w.u32(b.dataSize);
    }
    w.blob(camera_metadata_serialize(raw));
    free_camera_metadata(raw);
    int res = sendSync(w.bytes);
    if (res != 0) {
        ALOGE("%s: Submitting request %u failed: %s (%d)", __FUNCTION__, request->id,
              strerror(-res), res);
        std::lock_guard<std::mutex> guard(mLock);
        // A request the pipeline did not take is forgotten without any callback, and its id can be
        // used again.
        mPending.erase(request->id);
    }
    return res;
}

void HalvoClient::receiveLoop() {
    while (true) {
        CorvelCommMessage m;
        int res = mComm.receiveMessage(&m);
        if (res != 0) {
            // A receive error after the destructor started is expected and ends the loop quietly.
            if (mClosing) return;
            ALOGE("%s: The pipeline went away: %s (%d)", __FUNCTION__, strerror(-res), res);
            // mBroken is set before the callbacks so that anything the listener sends from them
            // gets -EPIPE.
            mBroken = true;
            mListener->onFatalError();
            failAllPending();
            return;
        }
        handleMessage(&m);
        // A DMA payload that handleMessage did not take is dropped before the message is freed.
        mComm.discardDMA(&m);  // a DMA buffer nobody took
        free(m.message);
    }
}

void HalvoClient::failAllPending() {
    std::map<uint32_t, Pending> pending;
    {
        std::lock_guard<std::mutex> guard(mLock);
        // The map is swapped out under the lock and the listener is called without it, so
        // callbacks can call back into this client.
        pending.swap(mPending);
    }
    for (auto& [id, p] : pending) {
        qocamera::CaptureResult failed;
        failed.requestId = id;
        failed.outputBuffers = p.request.outputBuffers;
        mListener->onFailedCaptureResult(&failed);
    }
}

void HalvoClient::handleMessage(CorvelCommMessage* m) {
    // Each case acts only if r.atEnd() holds after its fields are read; otherwise the message is
    // dropped without a callback.
    Reader r(m->message, m->messageSize);
    const uint32_t type = r.u32();
    switch (type) {
        case halvo_protocol::kShutter: {
            uint32_t id = r.u32();
            int64_t ts = r.i64();
            if (r.atEnd()) mListener->onShutter(id, ts);
            break;
        }
        case halvo_protocol::kNextCaptureReady: {
            uint32_t id = r.u32();
            if (r.atEnd()) mListener->onNextCaptureReady(id);
            break;
        }
        case halvo_protocol::kResultBuffer: {
            uint32_t id = r.u32();
            int32_t streamId = r.i32();
            void* destination = nullptr;
            // The lock stays held while the DMA goes into the request's buffer, so the pending
            // entry cannot be removed under it.
            std::lock_guard<std::mutex> guard(mLock);
            auto it = mPending.find(id);
            if (r.atEnd() && it != mPending.end()) {
                auto& buffers = it->second.request.outputBuffers;
                for (size_t i = 0; i < buffers.size(); ++i) {
                    // The first buffer of that stream large enough for the payload gets it, and
                    // its flag is set only if receiveDMA succeeds.
                    if (buffers[i].streamId == streamId && m->dmaSize <= buffers[i].dataSize) {
                        destination = buffers[i].data;
                        m->dmaBuffer = destination;
                        if (mComm.receiveDMA(m) == 0) it->second.received[i] = true;
                        break;
                    }
                }
            }
            // An unknown request or stream, a payload larger than the buffer, or a malformed
            // message leaves destination null, and the payload is dropped.
            if (destination == nullptr) {
                ALOGE("%s: Dropping an image for request %u stream %d.", __FUNCTION__, id,
                      streamId);
                mComm.discardDMA(m);
            }
            break;
        }
        case halvo_protocol::kResult: {
            uint32_t id = r.u32();
            int32_t status = r.i32();
            std::vector<uint8_t> flat = r.blob();
            // A malformed result is ignored and its request stays pending.
            if (!r.atEnd()) break;
            Pending p;
            {
                std::lock_guard<std::mutex> guard(mLock);
                auto it = mPending.find(id);
                // A result for an unknown id is dropped; the break ends the switch and the guard
                // releases the lock.
                if (it == mPending.end()) break;
                p = std::move(it->second);
                mPending.erase(it);
            }
            qocamera::CaptureResult result;
            result.requestId = id;
            result.outputBuffers = p.request.outputBuffers;
            // A result is complete only if the status is 0 and every output buffer got its image;
            // with two buffers and only one received it is reported as failed even when the status
            // is 0.
            bool complete = status == 0;
            for (bool got : p.received) complete = complete && got;
            CameraMetadata metadata(camera_metadata_deserialize(flat.data(), flat.size()));
            const camera_metadata_t* raw = metadata.getAndLock();
            // Metadata that does not deserialise also turns the result into a failure.
            if (complete && raw != nullptr) {
                mListener->onCaptureResult(&result, *raw);
            } else {
                // The status comes from the wire: INT32_MIN has no negation.
                ALOGE("%s: Request %u failed: %s (%d)", __FUNCTION__, id,
                      strerror(status > INT32_MIN ? -status : EINVAL), status);
                mListener->onFailedCaptureResult(&result);
            }
            // The raw metadata is borrowed from metadata, so it is unlocked only after the
            // callback has used it.
            metadata.unlock(raw);
            break;
        }
        default:
            ALOGE("%s: Unknown message %u from the pipeline.", __FUNCTION__, type);
            break;
    }
}

}  // namespace android
