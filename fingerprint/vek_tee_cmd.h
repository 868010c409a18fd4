// The commands of the fingerprint trusted application: the sensor and its capture procedure,
// enrolment, identification and templates, the authentication-support commands, navigation,
// and the template database file.
//
// Return convention: the transfer result when it is not 0 (VEK_ERROR_COMM), else the result
// word (0, a negative VEK_ERROR_* code or a positive status). Outputs are written only when
// both are 0, except where a function says otherwise.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "vek_tac.h"

struct vek_irq;

struct vek_tee_sensor {
    struct vek_tee* tee;  // not owned
    pthread_mutex_t lock;  // guards the flag and the cancel calls into the interrupt
    uint32_t cancelled;
    struct vek_irq* irq;  // owned
};

// The navigation object's opaque settings, kept and sent back unchanged.
struct vek_nav_config {
    uint8_t bytes[48];
};

struct vek_nav_poll_data {
    uint32_t trigger_event;  // 3 to 6 for a gesture
    uint32_t value1;
    uint32_t value2;
    uint32_t wait_request;  // 0 none, 1 interrupt level 1, 2 level 0
};

// The biometric commands take a "bio" handle, which is the tee itself.
struct vek_tee* vek_tee_bio_init(struct vek_tee* tee);
void vek_tee_bio_release(struct vek_tee* bio);

struct vek_tee_sensor* vek_tee_sensor_init(struct vek_tee* tee);
void vek_tee_sensor_release(struct vek_tee_sensor* sensor);
int vek_tee_set_cancel(struct vek_tee_sensor* sensor);
int vek_tee_clear_cancel(struct vek_tee_sensor* sensor);
uint32_t vek_tee_sensor_cancelled(struct vek_tee_sensor* sensor);
// Group 10; a hardware-class answer is retried once after 10 ms, and a second one is
// VEK_ERROR_HARDWARE.
int sensor_command(struct vek_tee_sensor* sensor, uint32_t command);
// 0 with an image; else a positive status or a negative code (VEK_ERROR_CANCELLED when the
// wait for the finger was cancelled).
int vek_tee_capture_image(struct vek_tee_sensor* sensor);

int vek_tee_begin_enrol(struct vek_tee* bio);
// The remaining count is written whenever the result is not negative.
int vek_tee_enrol(struct vek_tee* bio, uint32_t* remaining);
int vek_tee_end_enrol(struct vek_tee* bio, uint32_t* fid);
int vek_tee_identify(struct vek_tee* bio, uint32_t* fid);
int vek_tee_update_template(struct vek_tee* bio, uint32_t* update);
int vek_tee_load_empty_db(struct vek_tee* bio);
// *count holds the capacity (at most 5, else VEK_ERROR_INPUT without sending) and then the
// number of fids written, never more than the capacity.
int vek_tee_get_finger_ids(struct vek_tee* bio, uint32_t* count, uint32_t* fids);
int vek_tee_delete_template(struct vek_tee* bio, uint32_t fid);
int vek_tee_set_gid(struct vek_tee* bio, uint32_t gid);
int vek_tee_get_template_db_id(struct vek_tee* bio, uint64_t* id);

int vek_tee_set_auth_challenge(struct vek_tee* tee, uint64_t operation_id);
// The challenge is written whenever the transfer succeeded.
int vek_tee_get_enrol_challenge(struct vek_tee* tee, uint64_t* challenge);
int vek_tee_authorize_enrol(struct vek_tee* tee, const uint8_t* token, uint32_t length);
// The token is written whenever the transfer succeeded.
int vek_tee_get_auth_result(struct vek_tee* tee, uint8_t* token, uint32_t length);
// start 1 starts the timer, 0 checks it: the word at offset 20 (VEK_ERROR_TIMEDOUT once the
// time is up), not the result word.
int vek_tee_check_enrol_timeout(struct vek_tee* tee, uint32_t timeout_seconds, uint8_t start);

int vek_tee_nav_init(struct vek_tee* tee);
int vek_tee_nav_exit(struct vek_tee* tee);
// The data is written whenever the transfer succeeded.
int vek_tee_nav_poll_data(struct vek_tee* tee, struct vek_nav_poll_data* data);
int vek_tee_nav_set_config(struct vek_tee* tee, const struct vek_nav_config* config);
// The settings are written whenever the transfer succeeded.
int vek_tee_nav_get_config(struct vek_tee* tee, struct vek_nav_config* config);

// Group 2: 11 loads, 12 stores the database named by PATH.
int db_command(struct vek_tee* bio, uint32_t command, const char* path);
// The application writes PATH".bak", which then replaces PATH by a rename.
int vek_tee_store_template_db(struct vek_tee* bio, const char* path);
// A missing or empty file, or one the application cannot read (VEK_ERROR_IO), loads the empty
// database; any other failure is returned.
int vek_tee_load_template_db(struct vek_tee* bio, const char* path);
