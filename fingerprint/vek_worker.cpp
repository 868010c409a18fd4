// Runs handed-over tasks one at a time on a single background thread. vek_worker_run_task fills
// the pending slot and waits until the thread empties it. The thread marks itself busy in the same
// hold of the lock, runs the task unlocked, and clears busy when it loops back.
// vek_worker_join_task waits on busy, and vek_worker_destroy raises stop and joins the thread. One
// condition variable carries every change, so each waiter rechecks its own predicate.
#define LOG_TAG "vek_fingerprint_hal"

#include "vek_worker.h"

#include <stdlib.h>

#include "vek_log.h"

namespace {

void* worker_function(void* arg) {
    auto* w = static_cast<struct vek_worker*>(arg);
    pthread_mutex_lock(&w->mutex);
    for (;;) {
        w->busy = 0;
        pthread_cond_broadcast(&w->cond);
        while (!w->stop && w->pending_function == nullptr) pthread_cond_wait(&w->cond, &w->mutex);
        if (w->stop) break;
        vek_worker_function function = w->pending_function;
        void* argument = w->pending_argument;
        // Busy is raised in the same lock hold that empties the slot, so a join made after
        // run_task returns cannot miss the task it handed over.
        w->busy = 1;
        w->pending_function = nullptr;
        w->pending_argument = nullptr;
        pthread_cond_broadcast(&w->cond);
        pthread_mutex_unlock(&w->mutex);
        function(argument);
        pthread_mutex_lock(&w->mutex);
    }
    pthread_mutex_unlock(&w->mutex);
    return nullptr;
}

}  // namespace

struct vek_worker* vek_worker_new(void) {
    auto* w = static_cast<struct vek_worker*>(calloc(1, sizeof(struct vek_worker)));
    if (w == nullptr) return nullptr;
    pthread_mutex_init(&w->mutex, nullptr);
    pthread_cond_init(&w->cond, nullptr);
    w->busy = 0;
    int err = pthread_create(&w->thread, nullptr, worker_function, w);
    if (err != 0) {
        VEK_LOGE("%s pthread_create failed %i\n", "vek_worker_new", err);
        vek_worker_destroy(w);
        return nullptr;
    }
    w->thread_started = 1;
    return w;
}

void vek_worker_run_task(struct vek_worker* w, vek_worker_function function, void* argument) {
    pthread_mutex_lock(&w->mutex);
    w->pending_function = function;
    w->pending_argument = argument;
    pthread_cond_broadcast(&w->cond);
    while (w->pending_function != nullptr && !w->stop) pthread_cond_wait(&w->cond, &w->mutex);
    pthread_mutex_unlock(&w->mutex);
}

void vek_worker_join_task(struct vek_worker* w) {
    pthread_mutex_lock(&w->mutex);
    while (w->busy == 1) pthread_cond_wait(&w->cond, &w->mutex);
    pthread_mutex_unlock(&w->mutex);
}

void vek_worker_destroy(struct vek_worker* w) {
    if (w == nullptr) return;
    pthread_mutex_lock(&w->mutex);
    w->stop = 1;
    pthread_cond_broadcast(&w->cond);
    pthread_mutex_unlock(&w->mutex);
    if (w->thread_started) pthread_join(w->thread, nullptr);
    pthread_mutex_destroy(&w->mutex);
    pthread_cond_destroy(&w->cond);
    free(w);
}
