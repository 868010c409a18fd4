// Navigation: while no fingerprint task runs, the sensor is a small pad whose swipes the
// trusted application recognises; the service reports each one as an arrow key on the
// virtual input device "uinput-vek".
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "vek_tee_cmd.h"

struct vek_irq;
struct vek_worker;
struct vek_navigation;

// Results of the input-device functions.
#define VEK_INPUT_OK 0
#define VEK_INPUT_EXISTS 201         // also: an unrecognised gesture
#define VEK_INPUT_FAILURE 206

#define VEK_NAV_EVENT_TYPE 0x10000u  // the loop's event type; OR-ed with the trigger event

// The input device, one per process.
int create_input_device(void);
int destroy_input_device(void);
// A key event for (TYPE | TRIGGER); a release (VALUE 0) is followed by a synchronisation.
int report_input_event(uint32_t type, uint32_t trigger, int32_t value);

struct vek_navigation_ops {
    void (*set_config)(struct vek_navigation* navigation, const struct vek_nav_config* config);
    void (*get_config)(struct vek_navigation* navigation, struct vek_nav_config* config);
    void (*set_enabled)(struct vek_navigation* navigation, uint8_t enable);
    uint8_t (*get_enabled)(struct vek_navigation* navigation);
};

struct vek_navigation {
    struct vek_navigation_ops ops;
    pthread_mutex_t lock;       // enabled, paused, config, config_set
    pthread_mutex_t stop_lock;  // stop
    struct vek_tee* tee;        // not owned
    struct vek_irq* irq;        // owned; not the sensor's
    struct vek_worker* worker;  // owned: the navigation thread
    uint8_t enabled;
    uint8_t paused;
    uint8_t stop;
    struct vek_nav_config config;
    uint8_t config_set;
};

struct vek_navigation* vek_navigation_new(struct vek_tee* tee);
void vek_navigation_destroy(struct vek_navigation* navigation);
void vek_navigation_pause(struct vek_navigation* navigation);
void vek_navigation_resume(struct vek_navigation* navigation);
