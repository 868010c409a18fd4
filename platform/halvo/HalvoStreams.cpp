/*
 * Decides which stream configurations the pipeline can take and builds tightly packed ones.
 * checkLayout accepts only RAW10, RAW16 and NV21 (YCRCB_420_SP) with even sizes up to 16384 and
 * strides and scanlines that hold the frame. checkStreams adds that the input must be RAW10 and
 * offered as an input, and every output must have its own id, a supported layout and be offered as
 * an output; an NV21 output is also accepted when YCbCr_420_888 is offered at that size. On
 * failure *why tells which stream was refused and why.
 */
#include "halvo/HalvoStreams.h"

#include <system/camera_metadata_tags.h>
#include <system/graphics.h>

#include <set>

namespace halvo_streams {

namespace {

bool offered(const std::vector<int32_t>& configs, uint32_t format, uint32_t width, uint32_t height,
             int32_t direction) {
    // The list is read in groups of four, as format, width, height and direction; a trailing
    // partial group is ignored.
    for (size_t i = 0; i + 3 < configs.size(); i += 4) {
        if (static_cast<uint32_t>(configs[i]) == format &&
            static_cast<uint32_t>(configs[i + 1]) == width &&
            static_cast<uint32_t>(configs[i + 2]) == height && configs[i + 3] == direction) {
            return true;
        }
    }
    return false;
}

std::string describe(const qocamera::StreamConfiguration& s) {
    return "stream " + std::to_string(s.id) + " (" + std::to_string(s.image.width) + "x" +
           std::to_string(s.image.height) + " format " + std::to_string(s.image.format) + ")";
}

}  // namespace

// Strides are exactly the bytes of one row, with no padding: 64x48 gives 64 for NV21, 128 for
// RAW16 and 80 for RAW10. An unsupported format gets no planes, which checkLayout refuses.
qocamera::StreamConfiguration tightStream(int id, uint32_t width, uint32_t height,
                                          uint32_t format) {
    qocamera::StreamConfiguration s;
    s.id = id;
    s.image.width = width;
    s.image.height = height;
    s.image.format = format;
    if (format == HAL_PIXEL_FORMAT_YCRCB_420_SP) {
        s.image.planes = {{width, height}, {width, height / 2}};
    } else if (format == HAL_PIXEL_FORMAT_RAW16) {
        s.image.planes = {{2 * width, height}};
    } else if (format == HAL_PIXEL_FORMAT_RAW10) {
        s.image.planes = {{width * 5 / 4, height}};
    }
    return s;
}

bool checkLayout(const qocamera::StreamConfiguration& s, std::string* why) {
    const auto& im = s.image;
    const uint64_t w = im.width, h = im.height;
    // Width and height are held in 64 bits so the stride products below cannot overflow.
    bool ok = w >= 2 && h >= 2 && w % 2 == 0 && h % 2 == 0 && w <= 16384 && h <= 16384;
    switch (im.format) {
        case HAL_PIXEL_FORMAT_RAW10:
            // RAW10 packs four pixels in five bytes, so the width must be a multiple of four.
            ok = ok && w % 4 == 0 && im.planes.size() == 1 && im.planes[0].stride >= w * 5 / 4 &&
                 im.planes[0].scanline >= h;
            break;
        case HAL_PIXEL_FORMAT_RAW16:
            ok = ok && im.planes.size() == 1 && im.planes[0].stride >= 2 * w &&
                 im.planes[0].scanline >= h;
            break;
        case HAL_PIXEL_FORMAT_YCRCB_420_SP:
            ok = ok && im.planes.size() == 2 && im.planes[0].stride >= w &&
                 im.planes[0].scanline >= h && im.planes[1].stride >= w &&
                 im.planes[1].scanline >= h / 2;
            break;
        default:
            ok = false;
    }
    if (!ok) *why = "the layout of " + describe(s) + " is not supported";
    return ok;
}

bool checkStreams(const qocamera::StreamConfiguration& input,
                  const std::vector<qocamera::StreamConfiguration>& outputs,
                  const std::vector<int32_t>& configs, std::string* why) {
    const int32_t kIn = ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS_INPUT;
    const int32_t kOut = ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS_OUTPUT;
    if (input.image.format != HAL_PIXEL_FORMAT_RAW10 || !checkLayout(input, why)) {
        // A layout failure has already filled *why; a non-RAW10 input skips checkLayout, so this
        // message is written only if *why was empty on entry.
        if (why->empty()) *why = "the input " + describe(input) + " is not RAW10";
        return false;
    }
    if (!offered(configs, HAL_PIXEL_FORMAT_RAW10, input.image.width, input.image.height, kIn)) {
        *why = "the input " + describe(input) + " is not offered by the static metadata";
        return false;
    }
    if (outputs.empty()) {
        *why = "no output stream";
        return false;
    }
    // The input's id is in the set from the start, so no output can reuse it.
    std::set<int> ids = {input.id};
    for (const auto& s : outputs) {
        if (!ids.insert(s.id).second) {
            *why = "stream id " + std::to_string(s.id) + " is used twice";
            return false;
        }
        if (!checkLayout(s, why)) return false;
        const auto& im = s.image;
        bool isOffered = im.format == HAL_PIXEL_FORMAT_YCRCB_420_SP
                                 ? offered(configs, HAL_PIXEL_FORMAT_YCbCr_420_888, im.width,
                                           im.height, kOut) ||
                                           offered(configs, HAL_PIXEL_FORMAT_YCRCB_420_SP, im.width,
                                                   im.height, kOut)
                                 : offered(configs, im.format, im.width, im.height, kOut);
        if (!isOffered) {
            *why = "the output " + describe(s) + " is not offered by the static metadata";
            return false;
        }
    }
    return true;
}

}  // namespace halvo_streams
