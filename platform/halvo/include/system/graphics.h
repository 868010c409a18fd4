// Pixel format codes of the graphics buffers the camera streams use.
#pragma once

enum {
    HAL_PIXEL_FORMAT_YCRCB_420_SP = 17,   // NV21: luma plane, then interleaved V/U at half height
    HAL_PIXEL_FORMAT_RAW16 = 32,          // 16 bits per Bayer sample
    HAL_PIXEL_FORMAT_YCbCr_420_888 = 35,  // flexible YUV, as the static metadata lists outputs
    HAL_PIXEL_FORMAT_RAW10 = 37,          // four Bayer samples in five bytes
};
