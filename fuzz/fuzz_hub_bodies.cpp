// Hub message bodies as imutool's callbacks read them (main connection and calibration
// connection), from the tool's one source file.
#define main imutool_main
#include "imutool.cpp"
#undef main

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The tools print as they go; the fuzzer's output stays readable without it.
    if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

// Input: the message type and message id selectors, then the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size - 3 > UINT16_MAX) return 0;
    static const tesra_msg_type_e kTypes[] = {TESRA_MSG_TYPE_RESP, TESRA_MSG_TYPE_IND};
    static const int32_t kIds[] = {SNS_SMGR_SINGLE_SENSOR_TEST, SNS_SMGR_REPORT_IND,
                                   SNS_SMGR_REPORT, SNS_SMGR_SINGLE_SENSOR_INFO,
                                   SNS_SMGR_ALL_SENSOR_INFO};
    const tesra_msg_type_e type = kTypes[data[0] % 2];
    tesra_msg_header_s hdr = {SNS_SMGR_SVC, kIds[data[1] % 5], static_cast<uint16_t>(size - 3),
                              data[2]};
    // Bodies of exactly their size, as the library allocates them.
    auto body = [&]() -> void* {
        if (hdr.msg_size == 0) return nullptr;
        void* b = malloc(hdr.msg_size);
        memcpy(b, data + 3, hdr.msg_size);
        return b;
    };
    tesra_handle_s* none = nullptr;
    if (g_single_sensor_count >= SINGLE_SENSOR_MAX) g_single_sensor_count = 0;
    notify_data_cb((intptr_t)&none, &hdr, type, body());

    static cb_data_s cb = [] {
        cb_data_s c = {};
        pthread_mutex_init(&c.lock, NULL);
        c.active = 1;
        return c;
    }();
    cal_notify_data_cb((intptr_t)&cb, &hdr, type, body());
    free(g_response_slot);
    g_response_slot = NULL;
    if (hdr.msg_size > 0) {
        (void)response_result(data + 3, hdr.msg_size, 2);
        handle_process_smgr_report_ind(data + 3, hdr.msg_size);
    }
    return 0;
}
