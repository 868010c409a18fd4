// The image processing of the simulated burst pipeline, and the colour conventions that the
// burst fixtures share with it.
#pragma once

#include <camera/CameraMetadata.h>
#include <stdint.h>

#include <vector>

#include "halvo/HalvoTypes.h"

namespace halvo_sim {

using android::CameraMetadata;

// What the static metadata says of the sensor.
struct SensorInfo {
    uint32_t width = 0;  // pixel array
    uint32_t height = 0;
    uint8_t cfa = 0;  // ANDROID_SENSOR_INFO_COLOR_FILTER_ARRANGEMENT_*
    int32_t whiteLevel = 1023;
    int32_t active[4] = {0, 0, 0, 0};  // left, top, width, height
};

// What the frame metadata says of one capture.
struct FrameParams {
    float black[4] = {0, 0, 0, 0};  // per position of the 2x2 pattern, sensor scale
    float gains[4] = {1, 1, 1, 1};  // R, G even, G odd, B
    float transform[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // camera RGB to output RGB, row-major
};

// 0, or -EINVAL when the static metadata lacks the pixel array size or names an unknown
// colour filter arrangement.
int sensorInfoFrom(const CameraMetadata& staticMetadata, SensorInfo* info);
// Missing entries keep their defaults (no black, unit gains, identity).
FrameParams frameParamsFrom(const CameraMetadata& frameMetadata);

// The tone curve (sRGB) of a linear value in [0, 1]: 0..255 unrounded, and rounded.
float srgbCurve(float linear);
uint8_t encodeSrgb(float linear);
// BT.601 full-range YUV of an 8-bit RGB pixel.
void rgbToYuv(float r, float g, float b, float* y, float* u, float* v);

// Mean of the frames' RAW10 samples (10-bit scale), width*height floats.
void mergeRaw10(const std::vector<const uint8_t*>& frames, uint32_t width, uint32_t height,
                uint32_t stride, std::vector<float>* merged);

// Black level, white balance, demosaic, colour transform and tone curve of the merged frame,
// cropped to `crop` (active array coordinates) and scaled to the stream, written as NV21.
void renderNv21(const std::vector<float>& merged, const SensorInfo& sensor,
                const FrameParams& params, const int32_t crop[4],
                const qocamera::StreamConfiguration& stream, uint8_t* out);

// The merged Bayer samples (rounded, 10-bit scale) of the stream's size from the top left.
void writeRaw16(const std::vector<float>& merged, const SensorInfo& sensor,
                const qocamera::StreamConfiguration& stream, uint8_t* out);

}  // namespace halvo_sim
