// Reading the stage-1 raw image of a DNG file: what the burst loader needs of a DNG SDK.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vp {

// Pixel types as DNG readers number them.
constexpr int kDngPixelTypeByte = 1;
constexpr int kDngPixelTypeShort = 3;

struct DngStage1 {
    uint32_t width = 0;
    uint32_t height = 0;
    int pixelType = 0;    // kDngPixelType*
    uint32_t planes = 0;  // samples per pixel
    uint32_t whiteLevel = 0;  // of plane 0
    std::vector<uint16_t> samples;  // width * height, row by row; filled for 1-plane images
};

// 0, or -EINVAL with *error saying why: a missing, truncated or unreadable file, or one that
// is not a DNG. Never throws.
int readDngStage1(const std::string& path, DngStage1* out, std::string* error);

// Writes a single-IFD DNG with a 2x2 RGGB colour filter (1 plane) or a linear raw (3 planes).
// `samples` holds width * height * planes values of `bitsPerSample` (8 or 16) bits. For tests
// and fixtures. 0 or -EIO.
int writeDng(const std::string& path, uint32_t width, uint32_t height, int bitsPerSample,
             int planes, const std::vector<uint16_t>& samples, uint32_t whiteLevel);

}  // namespace vp
