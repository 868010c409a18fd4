// Messages between the pipeline client and the pipeline service on the co-processor.
//
// Every message starts with its type (uint32); fields follow in host byte order. Frames and
// output images travel as the message's DMA buffer.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "CorvelComm.h"
#include "halvo/HalvoTypes.h"

namespace halvo_protocol {

enum MessageType : uint32_t {
    // Client to service. Synchronous ones are answered with a status.
    kHello = 1,              // sync: a new client; the service forgets the previous one
    kSetStaticMetadata = 2,  // sync: metadata
    kConfigureStreams = 3,   // sync: input stream, count, output streams
    kSetHalvoMode = 4,       // sync: u8 enable
    kInputBuffer = 5,        // one-way: i64 time, i32 stream id; DMA: the frame
    kFrameMetadata = 6,      // one-way: u32 frame number, u8 last, metadata
    kCaptureRequest = 7,     // sync: u32 id, count, (i32 stream id, u32 size)..., metadata
    // Service to client, one-way.
    kShutter = 101,           // u32 request id, i64 timestamp
    kNextCaptureReady = 102,  // u32 request id
    kResultBuffer = 103,      // u32 request id, i32 stream id; DMA: the image
    kResult = 104,            // u32 request id, i32 status, metadata
};

class Writer {
  public:
    explicit Writer(uint32_t type) { u32(type); }
    void u8(uint8_t v) { raw(&v, 1); }
    void u32(uint32_t v) { raw(&v, 4); }
    void i32(int32_t v) { raw(&v, 4); }
    void i64(int64_t v) { raw(&v, 8); }
    void blob(const std::vector<uint8_t>& b) {
        u32(static_cast<uint32_t>(b.size()));
        raw(b.data(), b.size());
    }
    void stream(const qocamera::StreamConfiguration& s) {
        i32(s.id);
        u32(s.image.width);
        u32(s.image.height);
        u32(s.image.format);
        u32(static_cast<uint32_t>(s.image.planes.size()));
        for (const auto& p : s.image.planes) {
            u32(p.stride);
            u32(p.scanline);
        }
        u32(s.image.padding);
    }
    std::vector<uint8_t> bytes;

  private:
    void raw(const void* p, size_t n) {
        if (n == 0) return;
        const size_t at = bytes.size();
        bytes.resize(at + n);
        memcpy(bytes.data() + at, p, n);
    }
};

// Reads fields; a read past the end sets ok to false and yields zeros.
class Reader {
  public:
    Reader(const void* data, size_t size)
        : mP(static_cast<const uint8_t*>(data)), mEnd(mP + (data ? size : 0)) {}
    uint8_t u8() { return get<uint8_t>(); }
    uint32_t u32() { return get<uint32_t>(); }
    int32_t i32() { return get<int32_t>(); }
    int64_t i64() { return get<int64_t>(); }
    std::vector<uint8_t> blob() {
        uint32_t n = u32();
        if (!ok || n > static_cast<size_t>(mEnd - mP)) {
            ok = false;
            return {};
        }
        std::vector<uint8_t> out(mP, mP + n);
        mP += n;
        return out;
    }
    bool stream(qocamera::StreamConfiguration* s) {
        s->id = i32();
        s->image.width = u32();
        s->image.height = u32();
        s->image.format = u32();
        uint32_t planes = u32();
        if (!ok || planes > 4) return ok = false;
        s->image.planes.resize(planes);
        for (auto& p : s->image.planes) {
            p.stride = u32();
            p.scanline = u32();
        }
        s->image.padding = u32();
        return ok;
    }
    bool atEnd() const { return ok && mP == mEnd; }
    bool ok = true;

  private:
    template <typename T>
    T get() {
        T v{};
        if (!ok || static_cast<size_t>(mEnd - mP) < sizeof(T)) {
            ok = false;
            return v;
        }
        memcpy(&v, mP, sizeof(T));
        mP += sizeof(T);
        return v;
    }
    const uint8_t* mP;
    const uint8_t* mEnd;
};

// A channel message of the bytes, with `dma` as its DMA buffer when size > 0. The message
// points into `bytes`, which must outlive it.
inline android::CorvelCommMessage outgoing(const std::vector<uint8_t>& bytes,
                                           const void* dma = nullptr, uint32_t dmaSize = 0) {
    android::CorvelCommMessage m;
    m.message = const_cast<uint8_t*>(bytes.data());
    m.messageSize = static_cast<uint32_t>(bytes.size());
    m.dmaBuffer = const_cast<void*>(dma);
    m.dmaSize = dmaSize;
    return m;
}

}  // namespace halvo_protocol
