// Wraps each command the HAL sends to the fingerprint trusted application. Most commands write
// their arguments into the context's common buffer, send it and read the reply from the same
// bytes. Each reply must therefore be read before the next command overwrites it. Token and
// database commands use a buffer of their own. Sensor commands (group 10) go through
// sensor_command, which resends once on a hardware-class result, and vek_tee_capture_image chains
// them with interrupt waits into one capture.
#define LOG_TAG "vek_tac"
#define ATRACE_TAG ATRACE_TAG_HAL

#include "vek_tee_cmd.h"

#include <cutils/trace.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "vek_error.h"
#include "vek_irq.h"
#include "vek_log.h"

namespace {

// The four results on which sensor_command retries the command.
bool hardwareClass(int32_t r) {
    return r == VEK_ERROR_RESET_HARDWARE || r == VEK_ERROR_HARDWARE || r == VEK_ERROR_IO ||
           r == VEK_ERROR_COMM;
}

void sleepMs(int ms) {
    // nanosleep writes the remaining time back into ts and the loop calls it again, so the full
    // time is slept even when signals interrupt.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// One command of the common buffer: the transfer result, else the result word.
int common(struct vek_tee* tee, uint32_t group, uint32_t command) {
    vek_tac_set_command(tee->common, group, command);
    int rc = vek_tac_transfer(tee->tac, tee->common);
    // A delivery failure takes precedence over the result word.
    return rc != 0 ? rc : vek_tac_result(tee->common);
}

// A command of the common buffer whose output (SIZE bytes at OFFSET) is copied whenever the
// transfer succeeded; then the result word.
int commonWithOutput(struct vek_tee* tee, uint32_t group, uint32_t command, size_t offset,
                     void* out, size_t size) {
    vek_tac_set_command(tee->common, group, command);
    int rc = vek_tac_transfer(tee->tac, tee->common);
    if (rc != 0) return rc;
    // The output is copied even when the application's result is nonzero.
    memcpy(out, vek_tac_bytes(tee->common) + offset, size);
    return vek_tac_result(tee->common);
}

// Group 11, inside "bio_command".
int bio(struct vek_tee* tee, uint32_t command) {
    ATRACE_BEGIN("bio_command");
    int r = common(tee, 11, command);
    ATRACE_END();
    return r;
}

uint32_t* words(struct vek_tee* tee) { return vek_tac_words(tee->common); }

}  // namespace

// The bio handle is the context itself, so release has nothing to free.
struct vek_tee* vek_tee_bio_init(struct vek_tee* tee) { return tee; }

void vek_tee_bio_release(struct vek_tee*) {}

struct vek_tee_sensor* vek_tee_sensor_init(struct vek_tee* tee) {
    if (tee == nullptr) return nullptr;
    auto* s = static_cast<struct vek_tee_sensor*>(calloc(1, sizeof(struct vek_tee_sensor)));
    if (s == nullptr) return nullptr;
    s->tee = tee;
    pthread_mutex_init(&s->lock, nullptr);
    s->irq = vek_irq_init();
    // Commands 0 and 5 must both succeed before the sensor is handed out. Command 5 is sent again
    // on release and at the end of a failed capture.
    if (s->irq == nullptr || sensor_command(s, 0) != 0 || sensor_command(s, 5) != 0) {
        vek_irq_release(s->irq);
        pthread_mutex_destroy(&s->lock);
        free(s);
        return nullptr;
    }
    return s;
}

void vek_tee_sensor_release(struct vek_tee_sensor* s) {
    if (s == nullptr) return;
    // Sent before the lock and interrupt are released; its result is not checked.
    sensor_command(s, 5);
    pthread_mutex_destroy(&s->lock);
    vek_irq_release(s->irq);
    free(s);
}

int vek_tee_set_cancel(struct vek_tee_sensor* s) {
    if (s == nullptr) return VEK_ERROR_INPUT;
    // The flag and the interrupt's cancel state change under the same lock that
    // vek_tee_sensor_cancelled holds while reading the flag.
    pthread_mutex_lock(&s->lock);
    s->cancelled = 1;
    int r = vek_irq_set_cancel(s->irq);
    pthread_mutex_unlock(&s->lock);
    return r;
}

int vek_tee_clear_cancel(struct vek_tee_sensor* s) {
    if (s == nullptr) return VEK_ERROR_INPUT;
    pthread_mutex_lock(&s->lock);
    s->cancelled = 0;
    int r = vek_irq_clear_cancel(s->irq);
    pthread_mutex_unlock(&s->lock);
    return r;
}

uint32_t vek_tee_sensor_cancelled(struct vek_tee_sensor* s) {
    pthread_mutex_lock(&s->lock);
    uint32_t c = s->cancelled;
    pthread_mutex_unlock(&s->lock);
    return c;
}

int sensor_command(struct vek_tee_sensor* s, uint32_t command) {
    // Rejects a missing sensor, context or common buffer before touching the envelope.
    if (s == nullptr || s->tee == nullptr || s->tee->common == nullptr) return VEK_ERROR_INPUT;
    struct vek_tee* tee = s->tee;
    ATRACE_BEGIN("sensor_command");
    vek_tac_set_command(tee->common, 10, command);
    ATRACE_BEGIN("sensor_transfer");
    ATRACE_BEGIN("sensor_transfer_attempt");
    int rc = vek_tac_transfer(tee->tac, tee->common);
    ATRACE_END();
    // Only a delivered command with a hardware-class result is retried; a delivery failure goes
    // straight to the log below.
    if (rc == 0 && hardwareClass(vek_tac_result(tee->common))) {
        VEK_LOGE("%s, HW error while executing command in TA, response: %d. Resetting HW...",
                 "sensor_transfer", vek_tac_result(tee->common));
        sleepMs(10);
        // Rewrites the envelope before the resend, so it carries group 10 and the same command
        // whatever the application left there.
        vek_tac_set_command(tee->common, 10, command);
        ATRACE_BEGIN("sensor_transfer_attempt");
        rc = vek_tac_transfer(tee->tac, tee->common);
        ATRACE_END();
        if (rc == 0 && hardwareClass(vek_tac_result(tee->common))) {
            VEK_LOGE("%s, HW error while executing command in TA, response: %d. Resetting HW...",
                     "sensor_transfer", vek_tac_result(tee->common));
            // A second hardware-class result ends in VEK_ERROR_HARDWARE after a 20 ms pause. The
            // two open trace sections are closed before returning.
            sleepMs(20);
            ATRACE_END();
            ATRACE_END();
            return VEK_ERROR_HARDWARE;
        }
    }
    ATRACE_END();
    ATRACE_END();
    // A delivered command returns the result word, which may be nonzero.
    if (rc == 0) return vek_tac_result(tee->common);
    VEK_LOGE("%s, Failed to send command: %d to TA, status code: %s(%d)", "sensor_command",
             command, vek_error_str(rc), rc);
    return rc;
}

int vek_tee_capture_image(struct vek_tee_sensor* s) {
    // On every failure path this disables the wake-up interrupt and sends command 5 before
    // returning the code. Success only disables the wake-up.
    auto end = [s](int r) {
        vek_irq_wakeup_disable(s->irq);
        sensor_command(s, 5);
        return r;
    };
    int r = vek_irq_wakeup_enable(s->irq);
    if (r != 0) return end(r);
    // Command 2, then a wait for one interrupt, then command 1, which is sent whatever the wait
    // returned.
    r = sensor_command(s, 2);
    if (r != 0) return end(r);
    const int w = vek_irq_wait(s->irq, 1);
    sensor_command(s, 1);
    if (w != 0) return end(w);
    int n = 0;
    for (;;) {
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC_RAW, &t0);
        ATRACE_BEGIN("wait_finger_down_setup");
        r = sensor_command(s, 3);
        ATRACE_END();
        if (r == 0) r = vek_irq_wait(s->irq, 1);
        clock_gettime(CLOCK_MONOTONIC_RAW, &t1);
        const long seconds = t1.tv_sec - t0.tv_sec;
        // Milliseconds spent on the setup command and its wait. With t0 at 1.9 s and t1 at 2.1 s,
        // seconds is 1 and the result is 1000 - 800 = 200.
        const long elapsedMs =
                (seconds >= 1 ? seconds * 1000 : 0) + (t1.tv_nsec - t0.tv_nsec) / 1000000;
        if (r != 0) return end(r);
        ATRACE_BEGIN("vek_capture_image");
        r = sensor_command(s, 4);
        ATRACE_END();
        if (r == 0) {
            vek_irq_wakeup_disable(s->irq);
            return 0;
        }
        // Result 263 starts another round; any other nonzero code ends the capture.
        if (r != 263) return end(r);
        // n counts consecutive 263 rounds that took at most 500 ms, and a slower round restarts it
        // at 1. Four quick rounds in a row take n through 1, 2, 3, 4 and give up with 263.
        n = elapsedMs <= 500 ? n + 1 : 1;
        if (n >= 4) return end(263);
    }
}

// Biometric commands are group 11: 0 begins enrolment, 1 enrols, 2 ends it, 3 identifies, 4
// updates, 6 to 10 manage the database.
int vek_tee_begin_enrol(struct vek_tee* b) { return bio(b, 0); }

int vek_tee_enrol(struct vek_tee* b, uint32_t* remaining) {
    ATRACE_BEGIN("vek_tee_enrol");
    int r = bio(b, 1);
    // Any nonnegative result, not only 0, fills *remaining from word 3.
    if (r >= 0) *remaining = words(b)[3];
    ATRACE_END();
    return r;
}

int vek_tee_end_enrol(struct vek_tee* b, uint32_t* fid) {
    ATRACE_BEGIN("vek_tee_end_enrol");
    int r = bio(b, 2);
    // Word 3 is taken as the finger id only when the result is 0; identify and update_template
    // follow the same rule.
    if (r == 0) *fid = words(b)[3];
    ATRACE_END();
    return r;
}

int vek_tee_identify(struct vek_tee* b, uint32_t* fid) {
    ATRACE_BEGIN("vek_tee_identify");
    int r = bio(b, 3);
    if (r == 0) *fid = words(b)[3];
    ATRACE_END();
    return r;
}

int vek_tee_update_template(struct vek_tee* b, uint32_t* update) {
    ATRACE_BEGIN("vek_tee_update_template");
    int r = bio(b, 4);
    if (r == 0) *update = words(b)[3];
    ATRACE_END();
    return r;
}

int vek_tee_load_empty_db(struct vek_tee* b) { return bio(b, 6); }

int vek_tee_get_finger_ids(struct vek_tee* b, uint32_t* count, uint32_t* fids) {
    const uint32_t capacity = *count;
    // Word 3 carries the capacity in and the count out, and at most five ids are accepted.
    if (capacity > 5) return VEK_ERROR_INPUT;
    words(b)[3] = capacity;
    int r = bio(b, 7);
    if (r == 0) {
        // Never more than offered, whatever the reply says.
        const uint32_t n = words(b)[3] < capacity ? words(b)[3] : capacity;
        // With room for 5 and a reply claiming 7, five ids are copied from offset 16 and *count
        // becomes 5.
        memcpy(fids, vek_tac_bytes(b->common) + 16, n * sizeof(uint32_t));
        *count = n;
    }
    return r;
}

int vek_tee_delete_template(struct vek_tee* b, uint32_t fid) {
    // The argument goes in word 3 of the common buffer.
    words(b)[3] = fid;
    return bio(b, 8);
}

int vek_tee_set_gid(struct vek_tee* b, uint32_t gid) {
    words(b)[3] = gid;
    return bio(b, 9);
}

int vek_tee_get_template_db_id(struct vek_tee* b, uint64_t* id) {
    int r = bio(b, 10);
    // The 64-bit id is read from offset 16 only on success.
    if (r == 0) memcpy(id, vek_tac_bytes(b->common) + 16, 8);
    return r;
}

int vek_tee_set_auth_challenge(struct vek_tee* tee, uint64_t operation_id) {
    // Group 3 command 1, with the operation id at offset 16.
    memcpy(vek_tac_bytes(tee->common) + 16, &operation_id, 8);
    return common(tee, 3, 1);
}

int vek_tee_get_enrol_challenge(struct vek_tee* tee, uint64_t* challenge) {
    return commonWithOutput(tee, 3, 2, 16, challenge, sizeof(*challenge));
}

int vek_tee_authorize_enrol(struct vek_tee* tee, const uint8_t* token, uint32_t length) {
    // Uses a buffer of length + 16 bytes: the length in word 3 and the token from offset 16.
    struct vek_tac_shared_mem* m = vek_tac_alloc_shared(tee->tac, length + 16);
    if (m == nullptr) return VEK_ERROR_ALLOC;
    vek_tac_set_command(m, 3, 3);
    vek_tac_words(m)[3] = length;
    memcpy(vek_tac_bytes(m) + 16, token, length);
    int rc = vek_tac_transfer(tee->tac, m);
    if (rc == 0) rc = vek_tac_result(m);
    vek_tac_free_shared(m);
    return rc;
}

int vek_tee_get_auth_result(struct vek_tee* tee, uint8_t* token, uint32_t length) {
    ATRACE_BEGIN("vek_tee_get_auth_result");
    struct vek_tac_shared_mem* m = vek_tac_alloc_shared(tee->tac, length + 16);
    if (m == nullptr) {
        ATRACE_END();
        return VEK_ERROR_ALLOC;
    }
    vek_tac_set_command(m, 3, 4);
    vek_tac_words(m)[3] = length;
    int rc = vek_tac_transfer(tee->tac, m);
    if (rc == 0) {
        // Copied whenever delivery succeeded, before the result word is checked.
        memcpy(token, vek_tac_bytes(m) + 16, length);
        rc = vek_tac_result(m);
    }
    vek_tac_free_shared(m);
    ATRACE_END();
    return rc;
}

int vek_tee_check_enrol_timeout(struct vek_tee* tee, uint32_t timeout_seconds, uint8_t start) {
    // The timeout goes in word 3 and the start flag in byte 16. Once delivery succeeds, the return
    // value is word 5, not the result word.
    words(tee)[3] = timeout_seconds;
    vek_tac_bytes(tee->common)[16] = start;
    vek_tac_set_command(tee->common, 3, 6);
    int rc = vek_tac_transfer(tee->tac, tee->common);
    if (rc != 0) return rc;
    return static_cast<int32_t>(words(tee)[5]);
}

// Navigation is group 8: 1 starts it, 2 ends it, 3 polls, and 4 and 5 set and get the
// configuration; the data sits at offset 12.
int vek_tee_nav_init(struct vek_tee* tee) { return common(tee, 8, 1); }

int vek_tee_nav_exit(struct vek_tee* tee) { return common(tee, 8, 2); }

int vek_tee_nav_poll_data(struct vek_tee* tee, struct vek_nav_poll_data* data) {
    return commonWithOutput(tee, 8, 3, 12, data, sizeof(*data));
}

int vek_tee_nav_set_config(struct vek_tee* tee, const struct vek_nav_config* config) {
    memcpy(vek_tac_bytes(tee->common) + 12, config, sizeof(*config));
    return common(tee, 8, 4);
}

int vek_tee_nav_get_config(struct vek_tee* tee, struct vek_nav_config* config) {
    return commonWithOutput(tee, 8, 5, 12, config, sizeof(*config));
}

int db_command(struct vek_tee* b, uint32_t command, const char* path) {
    // Path commands use group 2, with the length including its terminator in word 3 and the string
    // from offset 16. A 7-character path puts 8 in word 3 and asks for 24 bytes.
    const size_t length = strlen(path);
    struct vek_tac_shared_mem* m = vek_tac_alloc_shared(b->tac, static_cast<uint32_t>(length + 17));
    if (m == nullptr) return VEK_ERROR_ALLOC;
    vek_tac_set_command(m, 2, command);
    vek_tac_words(m)[3] = static_cast<uint32_t>(length + 1);
    memcpy(vek_tac_bytes(m) + 16, path, length + 1);
    int rc = vek_tac_transfer(b->tac, m);
    if (rc == 0) rc = vek_tac_result(m);
    vek_tac_free_shared(m);
    return rc;
}

int vek_tee_store_template_db(struct vek_tee* b, const char* path) {
    char temporary[4096];
    const int n = snprintf(temporary, sizeof(temporary), "%s.bak", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(temporary)) {
        VEK_LOGE("%s input:path too long", "vek_tee_store_template_db");
        return VEK_ERROR_INPUT;
    }
    // Command 12 writes the database to "<path>.bak", which is then renamed over path, so path is
    // replaced only after the write succeeded.
    int r = db_command(b, 12, temporary);
    if (r == 0 && rename(temporary, path) != 0) {
        VEK_LOGE("%s stat failed with error %s", "vek_tee_store_template_db", strerror(errno));
        r = VEK_ERROR_IO;
    }
    // After a successful rename the temporary name no longer exists; after a failure this removes
    // whatever command 12 left.
    unlink(temporary);
    return r;
}

int vek_tee_load_template_db(struct vek_tee* b, const char* path) {
    struct stat st;
    // A missing file (ENOENT) and an empty file both lead to an empty database; any other stat
    // error returns VEK_ERROR_IO.
    if (stat(path, &st) != 0) {
        if (errno != ENOENT) {
            VEK_LOGE("%s stat failed with error %s", "get_file_size", strerror(errno));
            return VEK_ERROR_IO;
        }
    } else if (st.st_size != 0) {
        int r = db_command(b, 11, path);
        // Only VEK_ERROR_IO falls back to the empty database; every other result, success
        // included, is returned as is.
        if (r != VEK_ERROR_IO) return r;
        VEK_LOGE("%s, failed to load db, corrupt?, load empty db.", "vek_tee_load_template_db");
    }
    return vek_tee_load_empty_db(b);
}
