// Messages from the burst pipeline as the client library handles them, with requests in
// flight, and the stream layouts the pipeline reads from its client.
#include <android/log.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>

#include "halvo/HalvoClientPeer.h"
#include "halvo/HalvoProtocol.h"
#include "halvo/HalvoStreams.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __android_log_set_minimum_priority(ANDROID_LOG_FATAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    android::HalvoEventLog listener;
    {
        android::HalvoClientPeer client(&listener);
        std::vector<uint8_t> image(64);
        for (uint32_t id = 0; id < 3; ++id) {
            qocamera::CaptureRequest request;
            request.id = id;
            request.outputBuffers.push_back({1, -1, image.data(), 64});
            client.addPending(request);
        }
        // Several messages: each starts with its length byte.
        size_t at = 0;
        while (at < size) {
            const size_t n = std::min<size_t>(data[at], size - at - 1);
            client.receive(data + at + 1, n);
            at += 1 + n;
        }
    }
    halvo_protocol::Reader r(data, size);
    qocamera::StreamConfiguration input;
    if (r.stream(&input)) {
        std::string why;
        (void)halvo_streams::checkLayout(input, &why);
        (void)qocamera::streamBufferSize(input);
    }
    return 0;
}
