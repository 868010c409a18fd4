// Which stream configurations the pipeline takes, checked on both sides of the channel.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "halvo/HalvoTypes.h"

namespace halvo_streams {

// A stream of the format and size with rows of no padding: RAW10 one plane of width*5/4 bytes
// a row, RAW16 one of 2*width, NV21 a luma plane and a chroma plane of half the rows.
qocamera::StreamConfiguration tightStream(int id, uint32_t width, uint32_t height, uint32_t format);

// True when the layout holds an image of the stream's format and size: RAW10 one plane of at
// least width*5/4 bytes a row, RAW16 one plane of 2*width, NV21 a luma plane and a chroma
// plane of half the rows. Sizes are even and at least 2 x 2 (4 wide for RAW10).
bool checkLayout(const qocamera::StreamConfiguration& stream, std::string* why);

// The input must be RAW10 and offered as an input in `configurations` (the static metadata's
// 4-tuples of format, width, height, direction); each output NV21 (offered as flexible or
// NV21 YUV) or RAW16, at a size offered as an output. Stream ids must differ.
bool checkStreams(const qocamera::StreamConfiguration& input,
                  const std::vector<qocamera::StreamConfiguration>& outputs,
                  const std::vector<int32_t>& configurations, std::string* why);

}  // namespace halvo_streams
