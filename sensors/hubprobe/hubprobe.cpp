// hubprobe: conformance test of the sensor-hub client library against the sensor manager.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <utils/SystemClock.h>

#include "tesra/tesra.h"

// Bytes of each report request body, which is the size given in g_header and the size allocated by
// test_alloc.
#define REPORT_REQ_SIZE 272
#define WRITE_CB_MARKER 3735928559u  // 0xDEADBEEF
// No tesra_open returns this value, so tesra_write must refuse it with TESRA_EBAD_PARAM when it
// finds it missing from the open handles.
#define BAD_HANDLE_VALUE 0xBADADD

// Callbacks set g_state to one of these under g_lock and signal g_cond; the waiting main thread
// resets it to STATE_NONE once it has seen the value.
enum { STATE_NONE = 0, STATE_RESPONSE = 1, STATE_WRITABLE = 2, STATE_REOPENED = 4 };

static tesra_handle_s* g_handle = NULL;
// The header shared by every tesra_write: a report request from main, then a zero-size one from
// test_cancel on.
static tesra_msg_header_s g_header;
// Body of the next write; a successful tesra_write frees it, so a new one is allocated before each
// later write.
static uint8_t* g_body = NULL;
static int g_state = STATE_NONE;
// Set when the hub went away: no response will come to a pending request.
static int g_hub_gone = 0;
static pthread_mutex_t g_lock;
static pthread_cond_t g_cond;
static struct timespec g_deadline;
int error = 0;
static int dsps_fd = -1;
// Ticks per second, set by -h; a zero rate skips the division in get_dsps_clk_offset.
static int64_t dsps_clk_rate = 32768;
static int64_t dsps_clk_offset_us = 0;

static int g_rate = 30;
static int g_duration = 1;
static int g_sensor = 0;
static int g_data_type = 0;

// Host byte order through memcpy, so a field at an unaligned offset of a body can be read and
// written.
static void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
static void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
static int32_t get32(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The default report request: rate 30, one item (sensor 0, data type 0).
static void fill_default_request(uint8_t* body) {
    memset(body, 0, REPORT_REQ_SIZE);
    body[0] = 0;
    body[1] = 1;
    put16(body + 2, 30);
    body[4] = 1;
    put32(body + 8, 1);
    body[12] = 0;
    body[13] = 0;
    body[14] = 0;
    body[15] = 3;
}

// Runs on a library thread with context pointing at g_handle, which lets RETRY_OPEN reopen into
// the same variable.
static void parent_notify_data_cb(intptr_t context, tesra_msg_header_s* header,
                                  tesra_msg_type_e type, void* body) {
    tesra_handle_s** handle_ptr = (tesra_handle_s**)context;
    if (header != NULL) fflush(stdout);
    if (type == TESRA_MSG_TYPE_RESP) {
        pthread_mutex_lock(&g_lock);
        g_state = STATE_RESPONSE;
        pthread_cond_signal(&g_cond);
        pthread_mutex_unlock(&g_lock);
    } else if (type == TESRA_MSG_TYPE_IND) {
        const uint8_t* b = (const uint8_t*)body;
        const size_t size = header != NULL ? header->msg_size : 0;
        // Only items the body holds are printed.
        const uint32_t count = size >= 8 ? (uint32_t)get32(b + 4) : 0;
        for (uint32_t k = 0; k < 2 && k < count && 8 + 24 * (k + 1) <= size; ++k) {
            // A second item is printed only when the count is exactly 2.
            if (k == 1 && count != 2) break;
            const uint8_t* item = b + 8 + 24 * k;
            printf("ID=%d,Type=%d,Val=%d,%d,%d", item[0], item[1], get32(item + 4), get32(item + 8),
                   get32(item + 12));
            if (item[21] != 5) printf("   Quality=%d,Flag=%d\n", item[21], item[20]);
            printf("\n");
        }
    } else if (type == TESRA_MSG_TYPE_BROKEN_PIPE) {
        printf("\nhubprobe: received BROKEN_PIPE!!!");
        pthread_mutex_lock(&g_lock);
        g_hub_gone = 1;
        pthread_cond_broadcast(&g_cond);
        pthread_mutex_unlock(&g_lock);
    } else if (type == TESRA_MSG_TYPE_RETRY_OPEN) {
        printf("\nhubprobe: received RETRY_OPEN!!!");
        // RETRY_OPEN comes with no header and no body, so nothing is freed at the end of this
        // call.
        error = tesra_open(handle_ptr, parent_notify_data_cb, context);
        if (error != 0) {
            printf("\nhubprobe: retry opened failed with %d\n", error);
        } else {
            pthread_mutex_lock(&g_lock);
            g_state = STATE_REOPENED;
            pthread_cond_signal(&g_cond);
            pthread_mutex_unlock(&g_lock);
        }
    } else {
        printf("\nhubprobe: received INVALID MSG type!!!");
    }
    // tesra_free_msg_buf ignores its handle argument, so freeing still works when *handle_ptr is
    // NULL.
    if (body != NULL) tesra_free_msg_buf(*handle_ptr, body);
}

// Runs once on the reader thread after test_writable queues it; a wrong context is only printed,
// and the state is still set.
static void write_cb(intptr_t context, uint32_t unused) {
    (void)unused;
    if ((uint32_t)context != WRITE_CB_MARKER) {
        printf("\nhubprobe: write_cb with wrong data %x\n", (unsigned)context);
    }
    printf("\nhubprobe: write_cb data");
    pthread_mutex_lock(&g_lock);
    g_state = STATE_WRITABLE;
    pthread_cond_signal(&g_cond);
    pthread_mutex_unlock(&g_lock);
}

// Does nothing when the device could not be opened; otherwise it reads the realtime clock at the
// highest FIFO priority, then drops back to SCHED_OTHER at priority 0.
static void get_dsps_clk_offset(void) {
    if (dsps_fd == -1) return;
    struct sched_param param;
    if (sched_getparam(0, &param) != 0) {
        perror("sched_getparam: ");
    } else {
        param.sched_priority = sched_get_priority_max(SCHED_FIFO);
        if (param.sched_priority < 0) {
            perror("sched_get_priority_max(SCHED_FIFO): ");
        } else if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
            perror("sched_setscheduler(SCHED_FIFO): ");
        }
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    param.sched_priority = 0;
    if (sched_setscheduler(0, SCHED_OTHER, &param) != 0) {
        perror("sched_setscheduler(SCHED_OTHER): ");
    }
    const int64_t ticks = 0;  // no source for the DSP's tick count
    // With ticks fixed at 0, the offset is just the realtime clock in microseconds.
    const int64_t tick_us = dsps_clk_rate != 0 ? ticks * 1000000 / dsps_clk_rate : 0;
    dsps_clk_offset_us = (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000 - tick_us;
    const int64_t o = dsps_clk_offset_us;
    // For example, o = 3723004005 prints 01:02:03.004.005; hours are not taken modulo 24.
    printf("DSPS clock offset hr:min:sec.ms.usec %02ld:%02ld:%02ld.%03ld.%03ld\n",
           (long)(o / 3600000000LL), (long)((o / 60000000) % 60), (long)((o / 1000000) % 60),
           (long)((o / 1000) % 1000), (long)(o % 1000));
}

static void test_open(tesra_handle_s** handle) {
    printf("Testing open\n");
    // The context passed is the handle variable itself, so the callback's reopen fills it.
    error = tesra_open(handle, parent_notify_data_cb, (intptr_t)handle);
    if (error == 0) return;
    if (error != TESRA_EWOULDBLOCK) {
        printf("\nhubprobe: tesra_open returned %d\n", error);
        exit(error);
    }
    printf("\nhubprobe: tesra_open returned EWOULDBLOCK. Waiting 60 sec for sensor availability");
    pthread_mutex_lock(&g_lock);
    error = 0;
    clock_gettime(CLOCK_REALTIME, &g_deadline);
    // A wake for another state extends the deadline by 60 seconds; a timeout ends the loop, which
    // exits unless the reopen came.
    while (g_state != STATE_REOPENED && error == 0) {
        g_deadline.tv_sec += 60;
        error = pthread_cond_timedwait(&g_cond, &g_lock, &g_deadline);
    }
    if (g_state != STATE_REOPENED) {
        g_state = STATE_NONE;
        printf("error waiting for tesra\n");
        exit(1);
    }
    printf("tesra now available\n");
    g_state = STATE_NONE;
    pthread_mutex_unlock(&g_lock);
}

static void test_alloc(tesra_handle_s* handle) {
    printf("Testing alloc\n");
    void* buf = NULL;
    // The buffer comes back zeroed and is then filled with the default request.
    error = tesra_alloc_msg_buf(handle, REPORT_REQ_SIZE, &buf);
    if (error != 0) {
        printf("\nhubprobe: tesra_alloc_msg_buf returned %d\n", error);
        exit(error);
    }
    g_body = (uint8_t*)buf;
    fill_default_request(g_body);
}

// Waits until a callback sets the test state to `state`, each wait step adding the step to
// the deadline; the state goes back to 0. The wait's error, or EPIPE once the hub is gone.
static int wait_for_state(int state, time_t step_sec, long step_nsec) {
    int result = 0;
    pthread_mutex_lock(&g_lock);
    clock_gettime(CLOCK_REALTIME, &g_deadline);
    // A spurious wake, or a signal for another state, returns 0 and adds one more step, so the
    // limit is one step after the last wake.
    while (g_state != state && result == 0) {
        if (g_hub_gone) {
            result = EPIPE;
            break;
        }
        g_deadline.tv_sec += step_sec;
        // Carries nanoseconds into seconds: 950000000 plus a 0.1 s step gives 1050000000, which
        // becomes one more second and 50000000.
        g_deadline.tv_nsec += step_nsec;
        g_deadline.tv_sec += g_deadline.tv_nsec / 1000000000;
        g_deadline.tv_nsec %= 1000000000;
        result = pthread_cond_timedwait(&g_cond, &g_lock, &g_deadline);
    }
    g_state = STATE_NONE;
    pthread_mutex_unlock(&g_lock);
    return result;
}

static void test_writable(tesra_handle_s* handle) {
    printf("Testing writable\n");
    // The marker comes back as write_cb's context and is checked there.
    error = tesra_writable(handle, write_cb, (intptr_t)WRITE_CB_MARKER, 0);
    if (error != 0) {
        printf("\nhubprobe: tesra_writable returned %d\n", error);
        exit(error);
    }
    error = wait_for_state(STATE_WRITABLE, 1, 0);
    if (error != 0) {
        printf("\nError while waiting for writable callback %d\n", error);
        exit(error);
    }
    printf("\nGot writable callback\n");
}

// Writes the shared request and waits for its response; the library code ends the process
// unless it is 11.
static void write_and_wait(tesra_handle_s* handle) {
    // On TESRA_EWOULDBLOCK the body is not freed by the library, and the wait for a response still
    // goes ahead.
    error = tesra_write(handle, &g_header, g_body);
    if (error != 0) {
        printf("\nhubprobe: tesra_write returned %d\n", error);
        if (error != TESRA_EWOULDBLOCK) exit(error);
    }
    // In effect no time limit: 100,000,000 seconds a step.
    error = wait_for_state(STATE_RESPONSE, 100000000, 0);
    if (error != 0) {
        printf("\nError while waiting for response message %d\n", error);
        exit(error);
    }
    printf("\nGot response to message\n");
}

static void test_write(tesra_handle_s* handle) {
    printf("Testing write\n");
    write_and_wait(handle);
}

static void test_delete(tesra_handle_s* handle) {
    test_alloc(handle);
    // The earlier body was freed by the successful write in test_write, so a fresh default request
    // is filled and its second byte changed before it is sent.
    g_body[1] = 2;
    printf("Testing delete\n");
    write_and_wait(handle);
}

static void test_invalid_writes(void) {
    // A stack buffer is used because tesra_write returns on a refused handle before it reaches
    // free.
    uint8_t body[REPORT_REQ_SIZE];
    fill_default_request(body);
    printf("Testing write with NULL sensor handle\n");
    if (tesra_write(NULL, &g_header, body) == 0) {
        printf("\nhubprobe: tesra_write succeeded on NULL handle!");
        exit(2);
    }
    printf("Testing write with BAD sensor handle\n");
    if (tesra_write((tesra_handle_s*)(intptr_t)BAD_HANDLE_VALUE, &g_header, body) == 0) {
        printf("\nhubprobe: tesra_write succeeded on bad handle!");
        exit(2);
    }
}

static void test_cancel(tesra_handle_s* handle) {
    printf("\nTesting cancel\n");
    // Turns the shared header into a bodiless request with txn 5; here failures are only printed
    // and never end the process.
    g_header.service_number = 0;
    g_header.msg_id = 0;
    g_header.msg_size = 0;
    g_header.txn_id = 5;
    error = tesra_write(handle, &g_header, NULL);
    if (error != 0) printf("\nhubprobe: tesra_write returned %d\n", error);
    // Waits at most 0.1 seconds for the response.
    error = wait_for_state(STATE_RESPONSE, 0, 100000000);
    if (error != 0) {
        printf("\nError while waiting for response message %d\n", error);
    } else {
        printf("\nGot response to cancel\n");
    }
}

static void print_clocks(void) {
    struct timespec mono, boot1, boot2, boot, real;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_BOOTTIME, &boot1);
    const int64_t elapsed = android::elapsedRealtimeNano();
    clock_gettime(CLOCK_BOOTTIME, &boot2);
    // Boot time is averaged over the two reads made either side of elapsedRealtimeNano, so the
    // last line printed shows how far the two clocks differ.
    boot.tv_sec = (boot1.tv_sec + boot2.tv_sec) / 2;
    boot.tv_nsec = (boot1.tv_nsec + boot2.tv_nsec) / 2;
    clock_gettime(CLOCK_REALTIME, &real);
    printf("mono: %ld.%ld\nboot: %ld.%ld\nreal: %ld.%ld\n", (long)mono.tv_sec, mono.tv_nsec,
           (long)boot.tv_sec, boot.tv_nsec, (long)real.tv_sec, real.tv_nsec);
    const long long monoNs = (long long)mono.tv_sec * 1000000000 + mono.tv_nsec;
    const long long bootNs = (long long)boot.tv_sec * 1000000000 + boot.tv_nsec;
    const long long realNs = (long long)real.tv_sec * 1000000000 + real.tv_nsec;
    printf("\nmono: %lld\nboot: %lld\nreal: %lld\n", monoNs, bootNs, realNs);
    printf("\nelapsedRealtimeNano: %lld\n", (long long)elapsed);
    printf("Elapsed Realtime - clock_boottime: %lld\n", bootNs - (long long)elapsed);
}

int main(int argc, char** argv) {
    int opt;
    // Options are parsed before any test runs; an unknown option prints the usage line and returns
    // 0.
    while ((opt = getopt(argc, argv, "r:h:d:s:t:")) != -1) {
        switch (opt) {
            case 'r':
                g_rate = atoi(optarg);
                break;
            case 'h':
                dsps_clk_rate = atoll(optarg);
                break;
            case 'd':
                g_duration = atoi(optarg);
                break;
            case 's':
                g_sensor = atoi(optarg);
                break;
            case 't':
                g_data_type = atoi(optarg);
                break;
            default:
                fprintf(stderr,
                        "\nUsage: %s [-r sample_rate] [-d duration_in_seconds] [-s sensor_id] "
                        "[-t data_type] \nDefault setting: -r 30 -d 1 -s 0 -t 0\n",
                        argv[0]);
                return 0;
        }
    }
    // Unbuffered: lines of the library's thread and of the main thread, and lines that end
    // only later, reach a pipe as they are printed.
    setvbuf(stdout, NULL, _IONBF, 0);
    // Prints the clocks before the library is opened.
    print_clocks();

    // The result is ignored; tesra_init always returns TESRA_NO_ERR.
    tesra_init();
    g_header.service_number = 0;
    g_header.msg_id = 2;
    g_header.msg_size = REPORT_REQ_SIZE;
    g_header.txn_id = 123;
    pthread_mutex_init(&g_lock, NULL);
    pthread_cond_init(&g_cond, NULL);

    // On failure dsps_fd stays -1 and no clock offset is computed.
    dsps_fd = open("/dev/kora_dsps", O_RDONLY | O_CLOEXEC);
    get_dsps_clk_offset();

    test_open(&g_handle);
    test_alloc(g_handle);
    test_writable(g_handle);

    printf("Setting report rate to %d\n", g_rate);
    // The rate is cut to 16 bits: -r 70000 is sent as 4464.
    put16(g_body + 2, (uint16_t)g_rate);
    printf("Asking sensor data with id %d\n", g_sensor);
    g_body[12] = (uint8_t)g_sensor;
    // Any value other than 0 or 1, negatives included, asks for two items: this sensor with data
    // type 0, and the same sensor again in a second 20-byte item at offset 32 with data type 1.
    if ((unsigned)g_data_type > 1) {
        put32(g_body + 8, 2);
        g_body[13] = 0;
        uint8_t* second = g_body + 32;
        memset(second, 0, 20);
        second[0] = (uint8_t)g_sensor;
        second[1] = 1;
        second[2] = 0;
        second[3] = 3;
    } else {
        g_body[13] = (uint8_t)g_data_type;
    }

    test_write(g_handle);
    printf("returned from test_write\n");

    // With a duration of 0 the process never goes on to the later tests; indications keep printing
    // until it is killed.
    if (g_duration == 0) {
        for (;;) sleep(1);
    }
    sleep((unsigned)g_duration);

    test_delete(g_handle);
    test_invalid_writes();
    // Pauses before the cancel, and again before close, to give late responses and indications
    // time to arrive.
    sleep(2);
    usleep(100);
    test_cancel(g_handle);
    sleep(5);

    printf("Parent calling close\n");
    printf("Testing close\n");
    // Closing from the main thread joins the reader thread before the handle is freed.
    error = tesra_close(g_handle);
    if (error != 0) {
        printf("\nhubprobe: tesra_close returned %d\n", error);
        return error;
    }
    printf("Parent close returned\n");
    printf("All tests passed\n");
    return 0;
}
