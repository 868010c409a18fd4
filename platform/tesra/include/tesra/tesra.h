// Client library of the sensor hub.
//
// A connection (tesra_open) delivers every response, indication and notification of its
// services to the notify callback, on a thread of the library. Bodies handed to the callback
// belong to it (free them with tesra_free_msg_buf); a body given to a successful tesra_write
// belongs to the library. Handles are checked against the open ones: a NULL or made-up handle
// is refused with TESRA_EBAD_PARAM and never dereferenced.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tesra_handle_s tesra_handle_s;

typedef struct tesra_msg_header_s {
    uint32_t service_number;  // 0: sensor manager; 15: register data
    int32_t msg_id;
    uint16_t msg_size;  // body bytes; 0 without a body
    uint8_t txn_id;
} tesra_msg_header_s;

typedef enum tesra_msg_type_e {
    TESRA_MSG_TYPE_REQ = 0,
    TESRA_MSG_TYPE_RESP = 1,
    TESRA_MSG_TYPE_IND = 2,
    TESRA_MSG_TYPE_BROKEN_PIPE = 250,  // the hub went away
    TESRA_MSG_TYPE_RETRY_OPEN = 251,   // the service an open waited for is there now
} tesra_msg_type_e;

enum {
    TESRA_NO_ERR = 0,
    TESRA_EFAILED = 5,
    TESRA_EWOULDBLOCK = 11,
    TESRA_ENOMEM = 12,
    TESRA_EBAD_PARAM = 22,
    TESRA_EBROKEN_PIPE = 32,
};

// Where the hub's service listens inside the device.
#define TESRA_SOCKET_PATH "/dev/socket/tesra"

typedef void (*tesra_notify_data_cb)(intptr_t cb_data, tesra_msg_header_s* msg_hdr,
                                     tesra_msg_type_e msg_type, void* msg_ptr);
typedef void (*tesra_write_cb)(intptr_t cb_data, uint32_t service_number);

int tesra_init(void);
// 0 and *handle; TESRA_EWOULDBLOCK while the hub's service is not up (the callback later gets
// TESRA_MSG_TYPE_RETRY_OPEN, after which the caller opens again); another code on failure.
int tesra_open(tesra_handle_s** handle, tesra_notify_data_cb notify_cb, intptr_t cb_data);
int tesra_close(tesra_handle_s* handle);
int tesra_write(tesra_handle_s* handle, tesra_msg_header_s* msg_hdr, void* msg_ptr);
// Calls `write_cb` once, on the library's thread, when a write can be made.
int tesra_writable(tesra_handle_s* handle, tesra_write_cb write_cb, intptr_t cb_data,
                   uint32_t service_number);
int tesra_alloc_msg_buf(tesra_handle_s* handle, uint16_t size, void** buf);
void tesra_free_msg_buf(tesra_handle_s* handle, void* buf);

#ifdef __cplusplus
}
#endif
