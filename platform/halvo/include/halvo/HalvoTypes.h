// Types of the burst pipeline's client interface.
#pragma once

#include <stdint.h>

#include <vector>

namespace qocamera {

struct PlaneConfiguration {
    uint32_t stride = 0;    // bytes per row
    uint32_t scanline = 0;  // rows
};

struct ImageConfiguration {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t format = 0;  // HAL_PIXEL_FORMAT_*
    std::vector<PlaneConfiguration> planes;
    uint32_t padding = 0;  // always 0
};

struct StreamConfiguration {
    int id = 0;
    ImageConfiguration image;
};

struct SensorMode {
    uint32_t cameraId = 0;
    uint32_t pixelArrayWidth = 0;
    uint32_t pixelArrayHeight = 0;
    uint32_t activeArrayWidth = 0;
    uint32_t activeArrayHeight = 0;
    uint32_t outputPixelClkHz = 0;
    uint64_t timestampOffsetNs = 0;
    uint32_t format = 0;
};

struct InputConfiguration {
    bool isSensorInput = false;  // false: the client feeds the input buffers itself
    SensorMode sensorMode;
    StreamConfiguration streamConfig;
};

struct StreamBuffer {
    int streamId = 0;
    int dmaBufFd = -1;  // -1: plain memory at data
    void* data = nullptr;
    uint32_t dataSize = 0;
};

struct CaptureRequest {
    uint32_t id = 0;
    std::vector<StreamBuffer> outputBuffers;
};

struct CaptureResult {
    uint32_t requestId = 0;
    std::vector<StreamBuffer> outputBuffers;
    uint32_t partialResult = 1;
};

// Bytes a buffer of the stream needs: the sum of its planes' stride * scanline.
uint64_t streamBufferSize(const StreamConfiguration& config);

}  // namespace qocamera
