// Turns the trusted application's navigation triggers into arrow-key presses on a uinput device,
// one per process, held in gInputFd. A navigation object runs navLoop as a task on its own worker.
// The loop first sends any stored configuration and initialises. It then repeatedly polls the
// trusted application, reports each trigger as a press and release, and sleeps or waits on the
// interrupt line as the poll result asks. The loop runs only while the object is enabled and not
// paused; both flags change under lock, and every stop goes through stopLoop. A new object starts
// enabled but paused, so nothing runs before vek_navigation_resume.
#define LOG_TAG "vek_fingerprint_hal"

#include "vek_nav.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <initializer_list>

#include "vek_irq.h"
#include "vek_log.h"
#include "vek_worker.h"

namespace {

int gInputFd = -1;

// This is the target spacing of polls, 12.5 ms, used when the trusted application asks for no
// wait.
constexpr uint64_t kPollIntervalUs = 12500;

int sendEvent(uint16_t type, uint16_t code, int32_t value) {
    struct input_event ev;
    memset(&ev, 0, sizeof(ev));  // the kernel stamps the time
    ev.type = type;
    ev.code = code;
    ev.value = value;
    return write(gInputFd, &ev, sizeof(ev)) == static_cast<ssize_t>(sizeof(ev)) ? 0 : -1;
}

uint64_t nowUs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// The cancel comes first so that a loop blocked in vek_irq_wait returns. The flag stops a loop
// that is polling or sleeping at its next check, and the join waits for it to end. Both are then
// reset so the next run starts clean. Callers hold n->lock, so navLoop must never take it or the
// join would not return.
void stopLoop(vek_navigation* n) {
    vek_irq_set_cancel(n->irq);
    pthread_mutex_lock(&n->stop_lock);
    n->stop = 1;
    pthread_mutex_unlock(&n->stop_lock);
    vek_worker_join_task(n->worker);
    pthread_mutex_lock(&n->stop_lock);
    n->stop = 0;
    pthread_mutex_unlock(&n->stop_lock);
    vek_irq_clear_cancel(n->irq);
}

// The flag has its own mutex because stopLoop holds n->lock throughout the join.
bool stopRequested(vek_navigation* n) {
    pthread_mutex_lock(&n->stop_lock);
    const bool stop = n->stop != 0;
    pthread_mutex_unlock(&n->stop_lock);
    return stop;
}

void navLoop(void* argument) {
    auto* n = static_cast<vek_navigation*>(argument);
    // The configuration is read under the lock by whoever started the loop; the loop only
    // runs while the flag and the copy are no longer changed by a pause.
    if (n->config_set && vek_tee_nav_set_config(n->tee, &n->config) != 0) return;
    if (vek_tee_nav_init(n->tee) != 0) return;
    // A stop requested before the first poll skips the loop but still reaches vek_tee_nav_exit.
    if (!stopRequested(n)) {
        uint64_t last = 0;
        for (;;) {
            struct vek_nav_poll_data result;
            memset(&result, 0, sizeof(result));
            if (vek_tee_nav_poll_data(n->tee, &result) != 0) break;
            if (result.trigger_event != 0) {
                // Press, then release; only the release carries the SYN_REPORT that delivers both.
                report_input_event(VEK_NAV_EVENT_TYPE, result.trigger_event, 1);
                report_input_event(VEK_NAV_EVENT_TYPE, result.trigger_event, 0);
            }
            if (result.wait_request == 0) {
                const uint64_t elapsed = nowUs() - last;
                // This sleeps for the rest of the interval since the last wake, and for at least
                // 10 us. After 4000 us it sleeps 8500 us; on the first round, with last at 0,
                // elapsed is huge and it sleeps 10 us.
                usleep(elapsed + 10 <= kPollIntervalUs
                               ? static_cast<useconds_t>(kPollIntervalUs - elapsed)
                               : 10);
                last = nowUs();
            } else if (result.wait_request == 1) {
                // Request 1 waits for the line to go high and request 2 for it to go low; any
                // other value polls again at once. A cancelled or failed wait ends the loop.
                if (vek_irq_wait(n->irq, 1) != 0) break;
            } else if (result.wait_request == 2) {
                if (vek_irq_wait(n->irq, 0) != 0) break;
            }
            if (stopRequested(n)) break;
        }
    }
    // This is reached only after a successful init; a failed configuration or init returns without
    // it.
    vek_tee_nav_exit(n->tee);
}

void setConfig(vek_navigation* n, const vek_nav_config* config) {
    pthread_mutex_lock(&n->lock);
    // The copy is only stored; a running loop sends it to the trusted application only when the
    // loop next starts.
    n->config = *config;
    n->config_set = 1;
    pthread_mutex_unlock(&n->lock);
}

void getConfig(vek_navigation* n, vek_nav_config* config) {
    pthread_mutex_lock(&n->lock);
    *config = n->config;
    pthread_mutex_unlock(&n->lock);
}

void setEnabled(vek_navigation* n, uint8_t enable) {
    pthread_mutex_lock(&n->lock);
    // Enabling while disabled and not paused starts the loop, and disabling a running loop stops
    // it. While paused only the flag changes, and resume does the start.
    const bool running = n->enabled && !n->paused;
    if (enable && !n->paused && !n->enabled) vek_worker_run_task(n->worker, navLoop, n);
    if (!enable && running) stopLoop(n);
    n->enabled = enable;
    pthread_mutex_unlock(&n->lock);
}

uint8_t getEnabled(vek_navigation* n) {
    pthread_mutex_lock(&n->lock);
    const uint8_t enabled = n->enabled;
    pthread_mutex_unlock(&n->lock);
    return enabled;
}

}  // namespace

int create_input_device(void) {
    if (gInputFd >= 0) {
        VEK_LOGE("%s - Input device already created please revise API usage.",
                 "create_input_device");
        return VEK_INPUT_EXISTS;
    }
    gInputFd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (gInputFd < 0) {
        VEK_LOGE("%s - Error during open when trying to setup interface to the linux kernel "
                 "input subsystem, code: %d",
                 "create_input_device", errno);
        return VEK_INPUT_FAILURE;
    }
    bool ok = true;
    if (ioctl(gInputFd, UI_SET_EVBIT, EV_KEY) != 0) {
        VEK_LOGE("%s - Error during ioctl when setting up key events, code: %d",
                 "create_input_device", errno);
        ok = false;
    }
    // Only the four arrow keys are registered, matching the codes that report_input_event can
    // send.
    for (unsigned key : {KEY_LEFT, KEY_RIGHT, KEY_UP, KEY_DOWN}) {
        if (!ok) break;
        if (ioctl(gInputFd, UI_SET_KEYBIT, key) != 0) {
            VEK_LOGE("%s - Error during ioctl when registering key event: %u, code: %d",
                     "create_input_device", key, errno);
            ok = false;
        }
    }
    if (ok) {
        struct uinput_user_dev setup;
        memset(&setup, 0, sizeof(setup));
        strncpy(setup.name, "uinput-vek", sizeof(setup.name) - 1);
        setup.id.bustype = BUS_VIRTUAL;
        // The device description is written before UI_DEV_CREATE, which builds the device from it.
        if (write(gInputFd, &setup, sizeof(setup)) != static_cast<ssize_t>(sizeof(setup))) {
            VEK_LOGE("%s - Error during write when setting up device conf, code: %d",
                     "create_input_device", errno);
            ok = false;
        }
    }
    if (ok && ioctl(gInputFd, UI_DEV_CREATE) != 0) {
        VEK_LOGE("%s - Error during ioctl when trying to create device, code: %d",
                 "create_input_device", errno);
        ok = false;
    }
    if (!ok) {
        // Any failed step releases the descriptor and resets gInputFd, so a later call can try
        // again from scratch.
        destroy_input_device();
        return VEK_INPUT_FAILURE;
    }
    return VEK_INPUT_OK;
}

int destroy_input_device(void) {
    if (gInputFd >= 0) {
        ioctl(gInputFd, UI_DEV_DESTROY);
        if (close(gInputFd) != 0) {
            VEK_LOGE("%s - Error when closing file_handle for input device, code: %d",
                     "destroy_input_device", errno);
        }
        gInputFd = -1;
    }
    return 0;
}

int report_input_event(uint32_t type, uint32_t trigger, int32_t value) {
    uint16_t code;
    // Type and trigger are combined by OR; for example, type 0x10000 with trigger 5 gives 0x10005,
    // which maps to KEY_LEFT. Other combinations write nothing.
    switch (type | trigger) {
        case 0x10003: code = KEY_UP; break;
        case 0x10004: code = KEY_DOWN; break;
        case 0x10005: code = KEY_LEFT; break;
        case 0x10006: code = KEY_RIGHT; break;
        default:
            VEK_LOGE("%s - Unrecognized trigger_event: %u, trigger_event_type: %u",
                     "report_input_event", trigger, type);
            return VEK_INPUT_EXISTS;
    }
    if (sendEvent(EV_KEY, code, value) != 0) {
        VEK_LOGE("%s - Error: %d during write. Failed to report event type: %u, code: %u, "
                 "value:%d",
                 "send_event", errno, static_cast<unsigned>(EV_KEY), code, value);
        return VEK_INPUT_FAILURE;
    }
    if (value == 0 && sendEvent(EV_SYN, SYN_REPORT, 0) != 0) {
        VEK_LOGE("%s - Error: %d during write. Failed to report event buffer.", "send_event",
                 errno);
        return VEK_INPUT_FAILURE;
    }
    return VEK_INPUT_OK;
}

struct vek_navigation* vek_navigation_new(struct vek_tee* tee) {
    // calloc zeroes the object, so stop, config_set and the worker pointer start clear.
    auto* n = static_cast<vek_navigation*>(calloc(1, sizeof(vek_navigation)));
    if (n == nullptr) return nullptr;
    pthread_mutex_init(&n->lock, nullptr);
    pthread_mutex_init(&n->stop_lock, nullptr);
    bool ok = (n->irq = vek_irq_init()) != nullptr;
    if (ok) {
        n->tee = tee;
        ok = (n->worker = vek_worker_new()) != nullptr;
    }
    if (ok) {
        n->enabled = 1;
        n->paused = 1;
        n->ops = {setConfig, getConfig, setEnabled, getEnabled};
        // The trusted application's current configuration fills n->config, but config_set stays 0,
        // so navLoop sends a configuration back only after setConfig.
        if (vek_tee_nav_get_config(tee, &n->config) != 0) {
            VEK_LOGE("%s vek_tee_nav_get_config failed", "vek_navigation_new");
            ok = false;
        }
    }
    if (!ok) {
        vek_irq_release(n->irq);
        vek_worker_destroy(n->worker);
        pthread_mutex_destroy(&n->lock);
        pthread_mutex_destroy(&n->stop_lock);
        free(n);
        return nullptr;
    }
    return n;
}

void vek_navigation_destroy(struct vek_navigation* n) {
    if (n == nullptr) return;
    vek_irq_release(n->irq);
    vek_worker_destroy(n->worker);
    pthread_mutex_destroy(&n->lock);
    pthread_mutex_destroy(&n->stop_lock);
    free(n);
}

void vek_navigation_pause(struct vek_navigation* n) {
    pthread_mutex_lock(&n->lock);
    // Only a running loop is stopped; paused is set either way, so a later resume decides whether
    // to start.
    if (n->enabled && !n->paused) stopLoop(n);
    n->paused = 1;
    pthread_mutex_unlock(&n->lock);
}

void vek_navigation_resume(struct vek_navigation* n) {
    pthread_mutex_lock(&n->lock);
    // Clearing paused means a second resume does not start a second loop.
    if (n->enabled && n->paused) vek_worker_run_task(n->worker, navLoop, n);
    n->paused = 0;
    pthread_mutex_unlock(&n->lock);
}
