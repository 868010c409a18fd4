// The fingerprint sensor's platform device: finding it through sysfs, waiting for its
// interrupt line to reach a level, cancelling such a wait from another thread, and the
// interrupt's ability to wake the system.
#pragma once

#include <stddef.h>

#define VEK_SENSOR_DEVICE_DIR "/sys/bus/platform/devices/soc:fp_vek7100"

struct vek_irq {
    int dev_dir;       // the device directory; every attribute is opened relative to it
    int cancel_read;   // a byte in the pipe is a pending cancel
    int cancel_write;
};

// 1 when BASE/ATTRIBUTE holds TEXT in its first 31 bytes; OUT then holds BASE followed by "/".
// 0 otherwise (also when the path does not fit in SIZE bytes).
int vek_sysfs_path_by_attr(const char* attribute, const char* text, const char* base, char* out,
                           size_t size);
// Writes VALUE (without a terminator) to ATTRIBUTE of DIR. 0, or VEK_ERROR_IO.
int vek_sysfs_node_write(int dir, const char* attribute, const char* value);

// The interrupt of the fixed sensor device, or null when the device is not confirmed.
struct vek_irq* vek_irq_init(void);
void vek_irq_release(struct vek_irq* irq);
// 0 once the line is at LEVEL (at once when it already is); VEK_ERROR_CANCELLED while a cancel
// is pending; VEK_ERROR_IO when the attribute cannot be read or polled.
int vek_irq_wait(struct vek_irq* irq, int level);
// A pending cancel until the matching clear; set and clear come in pairs from one owner.
int vek_irq_set_cancel(struct vek_irq* irq);
int vek_irq_clear_cancel(struct vek_irq* irq);
int vek_irq_wakeup_enable(struct vek_irq* irq);
int vek_irq_wakeup_disable(struct vek_irq* irq);
