// The DNG reader: file structure, main image, unpacking and lossless JPEG decoding.
#include <stddef.h>
#include <stdint.h>

#include "dng_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vp::DngFile file;
    std::string error;
    if (file.open(std::vector<uint8_t>(data, data + size), &error) != 0) return 0;
    std::vector<uint16_t> samples;
    if (file.readStage1(&samples, &error) == 0 &&
        samples.size() != size_t{file.info().width} * file.info().height) {
        __builtin_trap();  // a success must deliver the whole image
    }
    return 0;
}
