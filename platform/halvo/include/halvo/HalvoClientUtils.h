// Image files of pipeline buffers: binary PPM (P6, 8 bits per sample).
//
// NV21 buffers become RGB (BT.601, full range); RAW16 and RAW10 buffers become grey from the
// sample's top 8 of 10 bits.
#pragma once

#include <string>

#include "halvo/HalvoTypes.h"

namespace halvo_client_utils {

// 0, -EINVAL for an unsupported format or a buffer smaller than the stream's layout, or the
// negated errno of a failed write.
int writePpm(const std::string& path, const qocamera::StreamConfiguration& config,
             const qocamera::StreamBuffer& buffer);

// Mean absolute difference of all samples between the buffer (as writePpm renders it) and
// the golden image, divided by 255: 0 for identical images. Fails (-ENOENT, -EINVAL) on a
// missing or malformed golden file, a size mismatch or a buffer that cannot be rendered.
int comparePpm(const std::string& goldenPath, const qocamera::StreamConfiguration& config,
               const qocamera::StreamBuffer& buffer, float* diffRatio);

// RGB rendering used by both (exposed for tools and tests): 3 * width * height bytes.
int renderRgb(const qocamera::StreamConfiguration& config, const qocamera::StreamBuffer& buffer,
              std::vector<uint8_t>* rgb);

// Reads a P6 file with maximum value 255. 0, -ENOENT or -EINVAL; -EINVAL also when the file
// is shorter than its declared size or, for an expected width or height other than 0, when
// the declared size differs (both checked before the pixels are allocated).
int readPpm(const std::string& path, uint32_t* width, uint32_t* height, std::vector<uint8_t>* rgb,
            uint32_t expectWidth = 0, uint32_t expectHeight = 0);
// Writes a P6 file. 0 or a negated errno.
int writePpmFile(const std::string& path, uint32_t width, uint32_t height,
                 const std::vector<uint8_t>& rgb);

}  // namespace halvo_client_utils
