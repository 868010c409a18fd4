// A thread that runs one task at a time on request. Handing a task over returns once the
// thread has taken it; joining waits until it has finished. There is no queue: the owner
// serialises its callers so that at most one waits to hand over.
#pragma once

#include <pthread.h>
#include <stdint.h>

typedef void (*vek_worker_function)(void* argument);

struct vek_worker {
    pthread_mutex_t mutex;  // guards every other field
    pthread_t thread;
    uint8_t thread_started;  // only then is it joined
    pthread_cond_t cond;     // signalled at every state change, in either direction
    vek_worker_function pending_function;
    void* pending_argument;
    uint8_t stop;
    uint32_t busy;  // 1 while a task runs
};

// A running worker, or null.
struct vek_worker* vek_worker_new(void);
// Hands FUNCTION over and returns as soon as the thread has taken it.
void vek_worker_run_task(struct vek_worker* worker, vek_worker_function function, void* argument);
// Waits while a task runs; at once when none does.
void vek_worker_join_task(struct vek_worker* worker);
// Ends the thread after a running task returns (a task handed over but not taken is not run).
// Null allowed.
void vek_worker_destroy(struct vek_worker* worker);
