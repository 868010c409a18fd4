// Commands of the application processor as the fingerprint trusted application reads them
// from a shared buffer. One application lives across inputs, so that its state moves on.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "trusted_app.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sw::Platform platform = [] {
        sw::Platform p;
        p.hwAuthKey.assign(32, 7);
        p.sensorSocket = "/nonexistent/fpsensor.sock";  // the sensor answers nothing
        return p;
    }();
    static std::unique_ptr<sw::TrustedApp> app =
            sw::makeApp({{"app", "fingerprint"}, {"build_id", "x"}}, &platform);
    if (size < 12) return 0;
    uint32_t group;
    memcpy(&group, data, 4);
    if (group == 2) return 0;  // database files: their contents have a target of their own
    // The buffer as the caller shares it, a little larger than what the command area says.
    std::vector<uint8_t> buffer(data, data + size);
    buffer.resize(size + (data[size - 1] & 15));
    const uint32_t length = static_cast<uint32_t>(size);
    const uint32_t phys = 0x80001000;
    std::vector<uint8_t> area(64, 0);
    memcpy(area.data(), &length, 4);
    memcpy(area.data() + 4, &phys, 4);
    std::vector<uint8_t> response(64, 0);
    app->command(area, {{phys, buffer.data(), buffer.size()}}, &response);
    // A command area naming a length beyond the buffer is refused.
    const uint32_t tooLong = static_cast<uint32_t>(buffer.size() + 1);
    memcpy(area.data(), &tooLong, 4);
    if (app->command(area, {{phys, buffer.data(), buffer.size()}}, &response) == 0) {
        __builtin_trap();
    }
    return 0;
}
