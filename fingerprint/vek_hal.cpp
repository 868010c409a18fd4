#define LOG_TAG "vek_fingerprint_hal"

#include "vek_hal.h"

#include <cutils/trace.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vek_error.h"
#include "vek_kpi.h"
#include "vek_log.h"
#include "vek_nav.h"
#include "vek_tac.h"
#include "vek_tac_diag.h"
#include "vek_worker.h"

namespace {

constexpr int kTooFast = 261;
constexpr int kRetry = 262;
constexpr int kPartial = 263;
constexpr int kPartialLift = 264;

// A trace section for the length of a scope.
struct Trace {
    explicit Trace(const char* name) { atrace_begin(ATRACE_TAG_HAL, name); }
    ~Trace() { atrace_end(ATRACE_TAG_HAL); }
};

void acquired(vek_hal_context* c, int32_t code, const char* trace) {
    Trace t(trace);
    c->callbacks->on_acquired(c->callback_context, code);
}

void stopCurrentTask(vek_hal_context* c) {
    if (c->sensor != nullptr) vek_tee_set_cancel(c->sensor);
    if (c->worker != nullptr) vek_worker_join_task(c->worker);
    if (c->sensor != nullptr) vek_tee_clear_cancel(c->sensor);
    if (c->navigation != nullptr) vek_navigation_pause(c->navigation);
}

void workFunc(void* argument) {
    auto* c = static_cast<vek_hal_context*>(argument);
    c->task(c->task_argument);
    vek_navigation_resume(c->navigation);
}

void startTask(vek_hal_context* c, vek_hal_task task, uint32_t notCancellable) {
    vek_worker_join_task(c->worker);
    vek_navigation_pause(c->navigation);
    c->task = task;
    c->task_argument = c;
    c->not_cancellable = notCancellable;
    vek_worker_run_task(c->worker, workFunc, c);
}

// After an entry point's own commands: the worker is idle, navigation goes on.
void finishCommand(vek_hal_context* c) {
    vek_worker_join_task(c->worker);
    vek_navigation_resume(c->navigation);
}

int captureImage(vek_hal_context* c) {
    int r;
    while ((r = vek_tee_capture_image(c->sensor)) == kTooFast) {
        acquired(c, 5, "on_acquired_cb");
    }
    return r;
}

// The on_error code of a failing trusted-application code; 0: no report.
int32_t errorFor(int r, bool enrolling) {
    switch (r) {
        case -215: return 1004;
        case -214: return 1003;
        case VEK_ERROR_HARDWARE: return 1002;
        case VEK_ERROR_CANCELLED: return 0;
        case VEK_ERROR_NOSPACE: return enrolling ? 4 : 1;
        case VEK_ERROR_TIMEDOUT: return enrolling ? 3 : 1;
        default: return 1;
    }
}

void reportFailure(vek_hal_context* c, const char* task, int r, bool enrolling) {
    VEK_LOGE("%s failed %s\n", task, vek_error_str(r));
    const int32_t code = errorFor(r, enrolling);
    if (code != 0) c->callbacks->on_error(c->callback_context, code);
}

void doAuthenticate(vek_hal_context* c) {
    uint32_t fid = 0, update = 0, rejections = 0;
    uint8_t token[VEK_HAT_SIZE];
    int r = vek_tee_set_auth_challenge(c->tee, c->operation_id);
    while (r == 0) {
        vek_tee_kpi_start(c->tee);
        r = captureImage(c);
        while (r == kPartial || r == kPartialLift) {
            acquired(c, 2, "on_acquired_cb");
            vek_tee_kpi_start(c->tee);
            r = captureImage(c);
        }
        if (r != 0) {
            vek_tee_kpi_stop(c->tee);
            break;
        }
        r = vek_tee_identify(c->bio, &fid);
        if (r < 0) {
            vek_tee_kpi_stop(c->tee);
            break;
        }
        if (r == kRetry) {
            acquired(c, 2, "on_acquired_cb");
            r = 0;
            continue;  // no measurement stop: the next capture starts a new one
        }
        acquired(c, 0, "on_acquired_cb_good");
        if (fid != 0) {
            if ((r = vek_tee_get_auth_result(c->tee, token, VEK_HAT_SIZE)) != 0) {
                vek_tee_kpi_stop(c->tee);
                break;
            }
            {
                Trace t("on_authenticated");
                c->callbacks->on_authenticated(c->callback_context, fid, c->gid, token,
                                               VEK_HAT_SIZE);
            }
            if ((r = vek_tee_update_template(c->bio, &update)) != 0) {
                vek_tee_kpi_stop(c->tee);
                break;
            }
            if (update) vek_tee_store_template_db(c->bio, c->db_path);
            vek_tee_kpi_stop(c->tee);
            return;
        }
        {
            Trace t("on_authenticated_not_identified");
            c->callbacks->on_authenticated(c->callback_context, 0, c->gid, nullptr, 0);
        }
        if ((r = vek_tee_update_template(c->bio, &update)) != 0) {
            vek_tee_kpi_stop(c->tee);
            break;
        }
        if (update) vek_tee_store_template_db(c->bio, c->db_path);
        if (rejections <= 3) {
            ++rejections;
            vek_tee_kpi_stop(c->tee);
            continue;
        }
        r = VEK_ERROR_CANCELLED;  // the fifth rejection ends the request silently
        vek_tee_kpi_stop(c->tee);
    }
    reportFailure(c, "do_authenticate", r, false);
}

void doEnroll(vek_hal_context* c) {
    uint32_t remaining = 0, fid = 0;
    bool traced = false;
    int r = vek_tee_authorize_enrol(c->tee, c->hat, VEK_HAT_SIZE);
    if (r == 0) r = vek_tee_check_enrol_timeout(c->tee, c->enrol_timeout, 1);
    if (r == 0) {
        vek_tee_kpi_start(c->tee);
        r = vek_tee_begin_enrol(c->bio);
    }
    if (r == 0) {
        atrace_begin(ATRACE_TAG_HAL, "do_enroll");
        traced = true;
    }
    // Until the enrolment is complete, or ends with its own report.
    bool done = r != 0, complete = false;
    while (!done) {
        do {
            r = captureImage(c);
        } while (r == kPartialLift);
        if (r == kPartial) {
            c->callbacks->on_acquired(c->callback_context, 2);
            continue;
        }
        if (r != 0) break;
        r = vek_tee_enrol(c->bio, &remaining);
        if (r < 0) break;
        if (vek_tee_check_enrol_timeout(c->tee, c->enrol_timeout, 0) == VEK_ERROR_TIMEDOUT) {
            r = VEK_ERROR_TIMEDOUT;
            break;
        }
        switch (r) {
            case 0:
                done = complete = true;
                break;
            case 271:
                c->callbacks->on_acquired(c->callback_context, 0);
                c->callbacks->on_enroll_result(c->callback_context, 0, c->gid, remaining);
                break;
            case 272:
                c->callbacks->on_error(c->callback_context, 2);
                r = 0;  // reported: nothing more
                done = true;
                break;
            case 273:
                c->callbacks->on_error(c->callback_context, 1000);
                r = 0;
                done = true;
                break;
            case 274:
                c->callbacks->on_acquired(c->callback_context, 1);
                break;
            case 275:
                c->callbacks->on_enroll_result(c->callback_context, 0, c->gid, remaining);
                c->callbacks->on_acquired(c->callback_context, 1000);
                break;
            case 276:
                c->callbacks->on_acquired(c->callback_context, 3);
                break;
            default:
                break;
        }
        if (complete) {
            if ((r = vek_tee_end_enrol(c->bio, &fid)) != 0) break;
            if ((r = vek_tee_store_template_db(c->bio, c->db_path)) != 0) {
                vek_tee_load_template_db(c->bio, c->db_path);
                break;
            }
            if (vek_tee_sensor_cancelled(c->sensor)) {
                vek_tee_delete_template(c->bio, fid);
                vek_tee_store_template_db(c->bio, c->db_path);
                r = VEK_ERROR_CANCELLED;
                break;
            }
            c->callbacks->on_enroll_result(c->callback_context, fid, c->gid, 0);
            int id = vek_tee_get_template_db_id(c->bio, &c->authenticator_id);
            if (id != 0) {
                VEK_LOGE("%s failed to get auth id %i\n", "do_enroll", id);
                c->authenticator_id = 0;
            }
        }
    }
    if (traced) atrace_end(ATRACE_TAG_HAL);
    if (r != 0) reportFailure(c, "do_enroll", r, true);
    vek_tee_kpi_stop(c->tee);
}

void doRemove(vek_hal_context* c) {
    uint32_t list[VEK_MAX_FINGERS];
    uint32_t count = 0;
    bool failed = false;
    if (c->remove_fid == 0) {
        count = VEK_MAX_FINGERS;
        if (vek_tee_get_finger_ids(c->bio, &count, list) != 0) {
            failed = true;
        } else if (count == 0) {
            c->callbacks->on_removed(c->callback_context, 0, c->gid, 0);
            return;
        }
    } else {
        list[0] = c->remove_fid;
        count = 1;
    }
    for (uint32_t i = 0; !failed && i < count; ++i) {
        const int r = vek_tee_delete_template(c->bio, list[i]);
        if (r == 0) {
            const int s = vek_tee_store_template_db(c->bio, c->db_path);
            if (s != 0) {
                VEK_LOGE("%s store_template_db failed %i", "do_remove", s);
                failed = true;
                break;
            }
        } else if (r != VEK_ERROR_NOENTITY) {
            VEK_LOGE("%s delete_tempalte failed %i", "do_remove", r);
            failed = true;
            break;
        }
        c->callbacks->on_removed(c->callback_context, list[i], c->gid, count - 1 - i);
    }
    if (!failed) return;
    c->callbacks->on_error(c->callback_context, 6);
    VEK_LOGE("%s failed %i, reloading db\n", "do_remove", -5);
    const int r = vek_tee_load_template_db(c->bio, c->db_path);
    if (r != 0) {
        VEK_LOGE("%s: vek_tac_load_user_db failed with error %s", "do_remove", vek_error_str(r));
    }
}

void doEnumerate(vek_hal_context* c) {
    uint32_t list[VEK_MAX_FINGERS];
    uint32_t count = VEK_MAX_FINGERS;
    const int r = vek_tee_get_finger_ids(c->bio, &count, list);
    if (r != 0) {
        c->callbacks->on_error(c->callback_context, 2);
        VEK_LOGE("%s failed %s", "do_enumerate", vek_error_str(r));
        return;
    }
    if (count == 0) {
        c->callbacks->on_enumerate(c->callback_context, 0, c->gid, 0);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        c->callbacks->on_enumerate(c->callback_context, list[i], c->gid, count - 1 - i);
    }
}

void doDumpstate(vek_hal_context* c) {
    VEK_LOGE("Dumping state");
    vek_tee_print_build_info(c->tee);
    vek_tee_print_diagnostic_info(c->tee);
    vek_tee_log_ta_log(c->tee);
    VEK_LOGE("Dumping state completed");
}

}  // namespace

int vek_hal_open(struct vek_hal_context** out, const struct vek_hal_callbacks* callbacks,
                 void* callback_context) {
    *out = nullptr;
    auto* c = static_cast<vek_hal_context*>(calloc(1, sizeof(vek_hal_context)));
    if (c == nullptr) return -12;
    c->callbacks = callbacks;
    c->callback_context = callback_context;
    pthread_mutex_init(&c->lock, nullptr);
    bool ok = (c->tee = vek_tee_init()) != nullptr;
    if (ok && create_input_device() != 0) {
        VEK_LOGE("%s Failed to create input device.", "vek_hal_open");
        ok = false;
    }
    if (ok) {
        vek_tee_print_build_info(c->tee);
        ok = vek_tee_check_build_version(c->tee, VEK_TAC_EXPECTED_BUILD_ID) == 0;
    }
    if (ok && (c->sensor = vek_tee_sensor_init(c->tee)) == nullptr) {
        callbacks->on_error(callback_context, 1002);
        ok = false;
    }
    if (ok) {
        c->bio = vek_tee_bio_init(c->tee);
        ok = vek_tee_init_hw_auth(c->tee) == 0;
    }
    if (ok) ok = (c->worker = vek_worker_new()) != nullptr;
    if (ok) ok = (c->navigation = vek_navigation_new(c->tee)) != nullptr;
    if (!ok) {
        VEK_LOGE("%s failed\n", "vek_hal_open");
        vek_hal_close(c);
        return -1;
    }
    *out = c;
    vek_worker_join_task(c->worker);
    vek_navigation_resume(c->navigation);
    return 0;
}

void vek_hal_close(struct vek_hal_context* c) {
    if (c == nullptr) return;
    pthread_mutex_lock(&c->lock);
    if (c->tee != nullptr) stopCurrentTask(c);
    destroy_input_device();
    vek_worker_destroy(c->worker);
    vek_navigation_destroy(c->navigation);
    vek_tee_sensor_release(c->sensor);
    vek_tee_bio_release(c->bio);
    vek_tee_release(c->tee);
    pthread_mutex_unlock(&c->lock);
    pthread_mutex_destroy(&c->lock);
    free(c);
}

uint64_t vek_pre_enroll(struct vek_hal_context* c) {
    pthread_mutex_lock(&c->lock);
    stopCurrentTask(c);
    uint64_t challenge = 0;
    const int r = vek_tee_get_enrol_challenge(c->tee, &challenge);
    if (r != 0) {
        VEK_LOGE("%s failed %i\n", "vek_pre_enroll", r);
        challenge = 0;
    }
    finishCommand(c);
    pthread_mutex_unlock(&c->lock);
    return challenge;
}

int vek_post_enroll(struct vek_hal_context* c) {
    pthread_mutex_lock(&c->lock);
    stopCurrentTask(c);
    uint64_t discarded = 0;  // a fresh challenge replaces the one handed out
    const int r = vek_tee_get_enrol_challenge(c->tee, &discarded);
    if (r != 0) VEK_LOGE("%s failed %i\n", "vek_post_enroll", r);
    finishCommand(c);
    pthread_mutex_unlock(&c->lock);
    return r != 0 ? -5 : 0;
}

uint64_t vek_get_authenticator_id(struct vek_hal_context* c) {
    pthread_mutex_lock(&c->lock);
    const uint64_t id = c->authenticator_id;
    pthread_mutex_unlock(&c->lock);
    return id;
}

int vek_set_active_group(struct vek_hal_context* c, uint32_t gid, const char* store_path) {
    pthread_mutex_lock(&c->lock);
    stopCurrentTask(c);
    int status = 0;
    char path[VEK_DB_PATH_MAX];
    const int n = snprintf(path, sizeof(path), "%s/user.db", store_path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) {
        status = -22;
    } else {
        memcpy(c->db_path, path, static_cast<size_t>(n) + 1);
        int r = vek_tee_load_template_db(c->bio, c->db_path);
        if (r != 0) {
            VEK_LOGE("%s: vek_tac_load_user_db failed with error %s", "vek_set_active_group",
                     vek_error_str(r));
            status = -1;
        } else if ((r = vek_tee_set_gid(c->bio, gid)) != 0) {
            status = r;
        } else {
            c->gid = gid;
            if ((r = vek_tee_get_template_db_id(c->bio, &c->authenticator_id)) != 0) {
                VEK_LOGE("%s failed to get auth id %i\n", "vek_set_active_group", r);
                c->authenticator_id = 0;
                status = r;
            }
        }
    }
    if (status != 0) VEK_LOGE("%s failed %s\n", "vek_set_active_group", vek_error_str(status));
    finishCommand(c);
    pthread_mutex_unlock(&c->lock);
    return status != 0 ? -1 : 0;
}

int vek_authenticate(struct vek_hal_context* c, uint64_t operation_id, uint32_t gid) {
    pthread_mutex_lock(&c->lock);
    if (gid != c->gid) {
        pthread_mutex_unlock(&c->lock);
        return -1;
    }
    stopCurrentTask(c);
    c->operation_id = operation_id;
    startTask(c, doAuthenticate, 0);
    pthread_mutex_unlock(&c->lock);
    return 0;
}

int vek_enroll(struct vek_hal_context* c, const uint8_t* token, uint32_t length, uint32_t gid,
               uint32_t timeout_seconds) {
    c->enrol_timeout = timeout_seconds;  // kept even when the request is refused
    pthread_mutex_lock(&c->lock);
    if (length != VEK_HAT_SIZE || gid != c->gid) {
        pthread_mutex_unlock(&c->lock);
        return -1;
    }
    stopCurrentTask(c);
    memcpy(c->hat, token, VEK_HAT_SIZE);
    startTask(c, doEnroll, 0);
    pthread_mutex_unlock(&c->lock);
    return 0;
}

int vek_cancel(struct vek_hal_context* c) {
    pthread_mutex_lock(&c->lock);
    if (c->not_cancellable == 0) {
        stopCurrentTask(c);
        finishCommand(c);
    }
    c->callbacks->on_error(c->callback_context, 5);
    pthread_mutex_unlock(&c->lock);
    return 0;
}

int vek_remove(struct vek_hal_context* c, uint32_t gid, uint32_t fid) {
    pthread_mutex_lock(&c->lock);
    if (gid != c->gid) {
        pthread_mutex_unlock(&c->lock);
        return -2;
    }
    stopCurrentTask(c);
    c->remove_fid = fid;
    startTask(c, doRemove, 0);
    pthread_mutex_unlock(&c->lock);
    return 0;
}

int vek_enumerate(struct vek_hal_context* c) {
    pthread_mutex_lock(&c->lock);
    stopCurrentTask(c);
    startTask(c, doEnumerate, 0);
    pthread_mutex_unlock(&c->lock);
    return 0;
}

void vek_dumpstate(struct vek_hal_context* c) {
    pthread_mutex_lock(&c->lock);
    stopCurrentTask(c);
    startTask(c, doDumpstate, 1);
    pthread_mutex_unlock(&c->lock);
}
