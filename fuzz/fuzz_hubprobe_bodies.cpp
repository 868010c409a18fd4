// Hub message bodies as hubprobe's callback reads them, from the tool's one source file.
#define main hubprobe_main
#include "hubprobe.cpp"
#undef main

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > UINT16_MAX) return 0;
    // Responses and indications only: a retry would open a connection.
    const tesra_msg_type_e type = data[0] & 1 ? TESRA_MSG_TYPE_IND : TESRA_MSG_TYPE_RESP;
    tesra_msg_header_s hdr = {0, 5, static_cast<uint16_t>(size - 1), 0};
    void* body = nullptr;
    if (hdr.msg_size > 0) {
        body = malloc(hdr.msg_size);
        memcpy(body, data + 1, hdr.msg_size);
    }
    tesra_handle_s* none = nullptr;
    parent_notify_data_cb((intptr_t)&none, &hdr, type, body);
    return 0;
}
