// Lossless JPEG (the predictive, Huffman-coded process with SOF3), as DNG files use it for
// their raw tiles and strips.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vp {

struct LjpegFrame {
    uint32_t width = 0;   // samples per line of each component
    uint32_t height = 0;  // lines
    int components = 0;   // interleaved in the one scan
    int precision = 0;    // bits, 2..16
};

// Reads the frame header of a lossless JPEG stream without decoding it. False, with *error
// saying why, for anything that is not a lossless (SOF3) stream.
bool ljpegReadFrame(const uint8_t* data, size_t size, LjpegFrame* frame, std::string* error);

// Decodes a whole stream into width * components * height samples, row by row with the
// components interleaved. `expectedSamples` must equal that count: it is checked against the
// frame header before anything is allocated. False, with *error saying why, for a lossy or
// damaged stream or one whose entropy-coded data ends before the last sample.
bool ljpegDecode(const uint8_t* data, size_t size, size_t expectedSamples,
                 std::vector<uint16_t>* out, std::string* error);

struct LjpegEncodeOptions {
    int predictor = 1;             // 1..7
    uint32_t restartInterval = 0;  // in lines; 0: none
    uint8_t sofMarker = 0xC3;      // another value writes a frame of that kind (for tests)
};

// Encodes width * components * height samples (row by row, components interleaved) of
// `precision` bits with a Huffman table fitted to the data.
std::vector<uint8_t> ljpegEncode(const uint16_t* samples, uint32_t width, uint32_t height,
                                 int components, int precision,
                                 const LjpegEncodeOptions& options = {});

}  // namespace vp
