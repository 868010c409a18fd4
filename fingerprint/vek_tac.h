// The connection to the fingerprint trusted application: starting it through libKelvComAPI,
// shared buffers from the ion allocator, the transfer of one command, and the trusted-
// application context with its common buffer. Also the two start-up steps of the HAL: the
// build-version check and the hand-over of the hardware-authentication-token key.
//
// Command envelope at the start of a shared buffer: u32 group, u32 command, i32 result (set
// to 0 before each send, written by the application), payload from offset 12.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct KelvComHandle;

#define VEK_TAC_APP_DIR "/vendor/firmware"
#define VEK_TAC_APP_NAME "vektzappfingerprint"
#define VEK_TAC_CMD_BUF_SIZE 128
#define VEK_TAC_EXPECTED_BUILD_ID "76f394489a299606a9475d04a36743e3"

struct vek_tac {
    struct KelvComHandle* handle;  // null until started
    uint32_t cmd_buf_size;
    int dev_dir;  // the sensor's platform-device directory, -1 when closed
};

struct vek_tac_shared_mem {
    void* addr;             // all-ones when not mapped
    uint32_t len;           // requested size raised to a multiple of 4096
    int ion_fd;             // "/dev/ion", -1 when not open
    int buf_fd;             // the buffer's descriptor, passed with every command; -1 when none
    int ion_handle;         // -1 when none
};

struct vek_tee {
    struct vek_tac* tac;                 // owned
    struct vek_tac_shared_mem* common;   // owned; 88 bytes asked
};

// Envelope accessors of a shared buffer.
static inline uint32_t* vek_tac_words(struct vek_tac_shared_mem* m) {
    return static_cast<uint32_t*>(m->addr);
}
static inline uint8_t* vek_tac_bytes(struct vek_tac_shared_mem* m) {
    return static_cast<uint8_t*>(m->addr);
}
int32_t vek_tac_result(struct vek_tac_shared_mem* m);
void vek_tac_set_command(struct vek_tac_shared_mem* m, uint32_t group, uint32_t command);

struct vek_tac* vek_tac_open(void);
void vek_tac_release(struct vek_tac* tac);
struct vek_tac_shared_mem* vek_tac_alloc_shared(struct vek_tac* tac, uint32_t size);
void vek_tac_free_shared(struct vek_tac_shared_mem* mem);
// 0 when delivered (the caller reads the result word), else VEK_ERROR_COMM.
int vek_tac_transfer_platform(struct vek_tac* tac, struct vek_tac_shared_mem* mem);
// As above; a negative result word also writes the diagnostics dump.
int vek_tac_transfer(struct vek_tac* tac, struct vek_tac_shared_mem* mem);

struct vek_tee* vek_tee_init(void);
void vek_tee_release(struct vek_tee* tee);
// 0, -1 (no buffer), a transfer or result code, or VEK_ERROR_CONFIG.
int vek_tee_check_build_version(struct vek_tee* tee, const char* expected);
// Gives the application the key that authenticates its tokens. 0 or a code.
int vek_tee_init_hw_auth(struct vek_tee* tee);
