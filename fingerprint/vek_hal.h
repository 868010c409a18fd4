// The HAL core: it owns the trusted-application context, the sensor, navigation, the input
// device and one worker thread, and turns every request that does biometric work into a task
// on that worker. Results go back through the callback table given to vek_hal_open.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "vek_tee_cmd.h"

struct vek_worker;
struct vek_navigation;

#define VEK_HAT_SIZE 69
#define VEK_MAX_FINGERS 5
#define VEK_DB_PATH_MAX 4096

// Every entry takes an opaque pointer as its first parameter, the same type that vek_hal_open
// accepts alongside the table, so results can be routed back to the caller's own state.
struct vek_hal_callbacks {
    void (*on_enroll_result)(void* context, uint32_t fid, uint32_t gid, uint32_t remaining);
    void (*on_acquired)(void* context, int32_t code);
    void (*on_authenticated)(void* context, uint32_t fid, uint32_t gid, const uint8_t* token,
                             uint32_t length);
    void (*on_error)(void* context, int32_t code);
    void (*on_removed)(void* context, uint32_t fid, uint32_t gid, uint32_t remaining);
    void (*on_enumerate)(void* context, uint32_t fid, uint32_t gid, uint32_t remaining);
};

struct vek_hal_context;
// A task receives the whole HAL context and nothing else, so any input it needs must be stored in
// the context before the task is handed to the worker.
typedef void (*vek_hal_task)(struct vek_hal_context* context);

struct vek_hal_context {
    struct vek_worker* worker;
    vek_hal_task task;
    struct vek_hal_context* task_argument;
    uint32_t not_cancellable;
    // The mutex is embedded by value, so a context must stay at one address and must not be copied
    // once the mutex is initialised.
    pthread_mutex_t lock;
    struct vek_navigation* navigation;
    struct vek_tee* tee;
    struct vek_tee_sensor* sensor;
    struct vek_tee* bio;
    uint32_t gid;
    uint64_t operation_id;
    uint64_t authenticator_id;
    uint32_t remove_fid;
    uint32_t enrol_timeout;
    uint8_t hat[VEK_HAT_SIZE];
    char db_path[VEK_DB_PATH_MAX];
    const struct vek_hal_callbacks* callbacks;
    void* callback_context;
};

// On success the new context is written through out; the callbacks and callback_context parameters
// have the same types as the context's last two fields.
int vek_hal_open(struct vek_hal_context** out, const struct vek_hal_callbacks* callbacks,
                 void* callback_context);
void vek_hal_close(struct vek_hal_context* context);
uint64_t vek_pre_enroll(struct vek_hal_context* context);
int vek_post_enroll(struct vek_hal_context* context);
uint64_t vek_get_authenticator_id(struct vek_hal_context* context);
int vek_set_active_group(struct vek_hal_context* context, uint32_t gid, const char* store_path);
int vek_authenticate(struct vek_hal_context* context, uint64_t operation_id, uint32_t gid);
int vek_enroll(struct vek_hal_context* context, const uint8_t* token, uint32_t length,
               uint32_t gid, uint32_t timeout_seconds);
int vek_cancel(struct vek_hal_context* context);
int vek_remove(struct vek_hal_context* context, uint32_t gid, uint32_t fid);
int vek_enumerate(struct vek_hal_context* context);
void vek_dumpstate(struct vek_hal_context* context);
