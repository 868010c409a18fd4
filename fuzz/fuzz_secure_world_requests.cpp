// Requests of libKelvComAPI's peers as the secure world reads them: start (with names that
// try to leave the firmware directory), send and shutdown, on a session whose application may
// already run. No descriptors travel here.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sw::Platform platform = [] {
        sw::Platform p;
        p.hwAuthKey.assign(32, 7);
        p.sensorSocket = "/nonexistent/fpsensor.sock";
        return p;
    }();
    if (size < 1) return 0;
    sw::Session session;
    session.firmwareDir = "/nonexistent/firmware";
    session.platform = &platform;
    if (data[0] & 1) session.app = sw::makeApp({{"app", "keymaster"}}, &platform);
    const std::string request(reinterpret_cast<const char*>(data + 1), size - 1);
    bool end = false;
    const std::string answer = sw::handleRequest(request, {}, &session, &end);
    if (answer.size() < 4) __builtin_trap();
    return 0;
}
