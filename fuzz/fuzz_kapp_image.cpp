// Trusted-application images as the secure world verifies and reads them.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "trusted_app.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sw::AppConfig config;
    sw::parseImage(std::string(reinterpret_cast<const char*>(data), size), &config);
    return 0;
}
