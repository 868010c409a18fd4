// The secure-world client library: loads a trusted application and sends it commands.
//
// Every call returns 0, or a negative errno: -ENOENT (no such application image), -EACCES (the
// image does not verify), -EINVAL (bad arguments), -ECONNREFUSED (no secure world), -EPIPE (the
// secure world went away: every later call on the handle fails the same way), -ETIMEDOUT (no
// answer within the limit).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct KelvComHandle {
    // The application's shared command buffer (as large as asked at start); commands are
    // written here and replies read back.
    unsigned char* ion_sbuffer;
    // Private to the library.
    int sock;
    uint32_t sbuf_len;
    unsigned char* answer;  // room for the largest answer, reused by every call
};

// A descriptor of a shared buffer and the command-area offset where the platform writes the
// buffer's physical address. Entries whose descriptor is 0 or below are unused.
struct KelvCom_ion_fd_data {
    int32_t fd;
    uint32_t cmd_buf_offset;
};

struct KelvCom_ion_fd_info {
    struct KelvCom_ion_fd_data data[4];
};

int KelvCom_start_app(struct KelvComHandle** handle, const char* path, const char* appname,
                      uint32_t sb_size);
// Shuts the application down and frees the handle; *handle is null afterwards.
int KelvCom_shutdown_app(struct KelvComHandle** handle);
int KelvCom_send_cmd(struct KelvComHandle* handle, void* send_buf, uint32_t sbuf_len,
                     void* resp_buf, uint32_t rbuf_len);
// As KelvCom_send_cmd, with shared buffers passed by descriptor: the platform writes each
// buffer's physical address at its offset of the command area before the application sees it.
int KelvCom_send_modified_cmd(struct KelvComHandle* handle, void* send_buf, uint32_t sbuf_len,
                              void* resp_buf, uint32_t rbuf_len,
                              struct KelvCom_ion_fd_info* ifd_data);

#ifdef __cplusplus
}
#endif
