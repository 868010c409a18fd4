// imutool: sensor list, streaming, self-test and six-point IMU calibration through the sensor
// hub's sensor manager.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "lmmin.h"
#include "tesra/tesra.h"

// ---- Sensor manager messages ----

#define SNS_SMGR_SVC 0
#define SNS_REG_SVC 15

// Message IDs: a request and its response share one ID, while indications arrive under their own
// IDs, such as SNS_SMGR_REPORT_IND for sensor samples.
#define SNS_SMGR_CANCEL 0
#define SNS_SMGR_REPORT 2
#define SNS_SMGR_REPORT_IND 3
#define SNS_SMGR_CAL 4
#define SNS_SMGR_ALL_SENSOR_INFO 5
#define SNS_SMGR_SINGLE_SENSOR_INFO 6
#define SNS_SMGR_SINGLE_SENSOR_TEST 13
#define SNS_REG_DATA_WRITE 3

// Sizes in bytes of message bodies and of the entries repeated in them. The sensor list has an
// 8-byte head with the entry count at offset 4, then up to SENSOR_LIST_MAX entries: 8 + 20 * 24 =
// 488, which is SENSOR_LIST_SIZE.
#define SENSOR_LIST_SIZE 488
#define SENSOR_LIST_MAX 20
#define SENSOR_ENTRY_SIZE 24
// A single-sensor record has the same 8-byte head, with its data-type count at offset 4; 8 + 8 *
// 132 = 1064 bytes of entries fit in the 1104 kept.
#define SINGLE_SENSOR_SIZE 1104
#define SINGLE_SENSOR_MAX 20
#define DATA_TYPE_MAX 8
#define DATA_TYPE_ENTRY_SIZE 132
#define REPORT_REQ_SIZE 272
#define REPORT_ITEM_SIZE 20
#define IND_ITEM_SIZE 24
#define SELF_TEST_REQ_SIZE 12
#define CAL_REQ_SIZE 88
#define REG_WRITE_SIZE 16

// Sensor IDs as they appear in the first byte of list entries, data-type entries and report items.
#define SENSOR_ACCEL 0
#define SENSOR_GYRO 10
#define SENSOR_MAG 20
#define SENSOR_PRESSURE 30
#define SENSOR_PROX_LIGHT 40
#define SENSOR_HALL 80

// Fixed transaction IDs; send_req waits until a response carries its request's ID.
#define TXN_ALL_SENSOR_INFO 7
#define TXN_REPORT_ADD 62
#define TXN_CANCEL 28

// Calibration table kept on disk between runs, one 32-byte record per point, 6 * 32 = 192 bytes.
// Each record holds the accel averages at 0..11, the gyro averages at 12..23, the temperature
// average at 24 and a valid flag at 28.
#define NUM_CAL_POINTS 6
#define CAL_RECORD_SIZE 32
#define CAL_TABLE_SIZE (NUM_CAL_POINTS * CAL_RECORD_SIZE)
#define CAL_DATA_PATH "/data/app-ephemeral/cal_imu_data"

// Sample limits in Q16 fixed point (value * 65536). A sample with any axis beyond its limit is
// counted as filtered and left out of the averages.
#define ACCEL_FILTER_Q16 1285377  // 2 g
#define GYRO_FILTER_Q16 411775    // about 2 pi rad/s
// Every fitted accel point must reach this magnitude, within ACCEL_TOLERANCE, before the
// calibration is applied.
#define GRAVITY 9.80665f
#define ACCEL_TOLERANCE 0.001f

// ---- Main-connection state ----

static tesra_handle_s* g_handle = NULL;
// Copy of the last all-sensor-info response, padded with zeros; discover and sensor_list_count
// read it.
static uint8_t g_sensor_list[SENSOR_LIST_SIZE];
// Single-sensor-info responses, stored in arrival order. g_single_sensor_count counts the slots in
// use and never passes SINGLE_SENSOR_MAX.
static uint8_t g_single_sensor[SINGLE_SENSOR_MAX][SINGLE_SENSOR_SIZE];
static uint32_t g_single_sensor_count = 0;
// Indications received since the last report response; the streaming loop waits on this count.
static uint32_t g_ind_count = 0;
// Transaction ID of the last response that ends a wait. send_req compares it with its own ID and
// then resets it to 0.
static uint8_t g_last_txn = 0;
// Self-test outcome: 0 for a pass, the indication's error code, or -(10 + status) for a failing
// response status.
static int32_t g_self_test_result = 0;
// Last write or wait result on the main connection; calibration also leaves its final result here.
int error = 0;
// g_lock and g_cond guard the fields above and the response slot, which are shared between the
// main thread and the library's callbacks on both connections.
static pthread_mutex_t g_lock;
static pthread_cond_t g_cond;
// One deadline serves every timed wait; all waits run on the main thread, one at a time.
static struct timespec g_deadline;
// Response body handed over by the calibration callback. The slot owns it until make_req or the
// next stored response frees it.
static void* g_response_slot = NULL;
static size_t g_response_size = 0;  // bytes of the body in the slot
// Set when the hub went away: nothing will answer a pending request any more.
static int g_hub_gone = 0;

// ---- Command line ----

static int g_sample_time = 0;
static int g_sensor_id = -1;  // -1: all sensors
// Data type to stream or self-test; it is 1 only for the light sensor ('l').
static int g_data_type = 0;
// Self-test type set by select_sensor: 5 by default, 0 for 'i' and for unknown letters. Only its
// low byte is sent.
static int g_test_type = 0;
static int g_calibrate = 0;
// Calibration point 1..6 from argv[4]; it is checked before any sampling.
static int g_cal_point = 0;
// Standard-deviation limits in raw Q16 units; a value of 0 or below turns that check off.
static double g_acc_limit = 0;
static double g_gyro_limit = 0;
// Set only by a sensor argument that begins with "iv"; each calibration sample is then printed.
static int g_verbose = 0;
static char g_letter = 0;

// ---- Calibration ----

typedef struct {
    // Serialises the calibration callback with the start and end of sampling.
    pthread_mutex_t lock;
    // Handle of the second connection, opened only for calibration; the callback frees bodies
    // through it.
    tesra_handle_s* handle;
    // Tells clean-up whether the lock needs destroying when tesra_open never succeeded.
    int lock_initialised;
    // While this is 0, the callback drops every message. It is set once the accumulators are reset
    // and cleared before closing.
    int active;
} cb_data_s;

// Running sums for one three-axis sensor: sum and sum_sq feed stats, count is the number of kept
// samples and filtered the number dropped by the limit.
typedef struct {
    // Sums are 64-bit: 2000 samples at the accel limit add up to 1285377 * 2000 = 2570754000,
    // which is beyond INT32_MAX.
    int64_t sum[3];
    double sum_sq[3];
    int32_t count;
    int32_t filtered;
} axis_acc_s;

// Reset under cb->lock at the start of each calibration run; while sampling, only
// cal_notify_data_cb writes them.
static axis_acc_s g_acc;
static axis_acc_s g_gyro;
// Temperature sum and count, taken from accel items of data type 1.
static int64_t g_temp_sum = 0;
static int32_t g_temp_count = 0;

// ---- Little-endian fields ----

static uint16_t rd16(const uint8_t* p) {
    // memcpy reads at any alignment, and these fields sit at arbitrary offsets in byte buffers.
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
static uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
// Reinterprets the 32 bits as signed, for the Q16 samples.
static int32_t rdi32(const uint8_t* p) { return (int32_t)rd32(p); }
static void wr16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
static void wr32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// Printable name for the six known IDs; any other ID prints as OTHER.
static const char* sensor_name(int id) {
    switch (id) {
        case SENSOR_ACCEL:
            return "ACCEL";
        case SENSOR_GYRO:
            return "GYRO";
        case SENSOR_MAG:
            return "MAG";
        case SENSOR_PRESSURE:
            return "PRESSURE";
        case SENSOR_PROX_LIGHT:
            return "PROX_LIGHT";
        case SENSOR_HALL:
            return "HALL";
    }
    return "OTHER";
}

// The sensor list's entry count, within the room and the bytes kept.
static uint32_t sensor_list_count(void) {
    // Clamping to 20 entries keeps loops inside g_sensor_list. The response handler also trims the
    // stored count to the entries that arrived.
    uint32_t n = rd32(g_sensor_list + 4);
    return n > SENSOR_LIST_MAX ? SENSOR_LIST_MAX : n;
}

// A record's data-type count, within its room.
static uint32_t record_type_count(const uint8_t* record) {
    // Clamped to 8, so a loop over the entries stays inside the 1104-byte record.
    uint32_t n = rd32(record + 4);
    return n > DATA_TYPE_MAX ? DATA_TYPE_MAX : n;
}

// ---- Printouts ----

static void handle_smgr_all_sensor_info_resp(const uint8_t* body, size_t size) {
    // Zeroing first makes bytes past a short response read as 0, not as the previous list.
    memset(g_sensor_list, 0, sizeof(g_sensor_list));
    if (size > 0) memcpy(g_sensor_list, body, size < SENSOR_LIST_SIZE ? size : SENSOR_LIST_SIZE);
    printf("Retrieved all sensor info\n");
    const uint32_t announced = rd32(g_sensor_list + 4);
    uint32_t count = sensor_list_count();
    // The count is also trimmed to the entries the response really carried. A 56-byte body gives
    // (56 - 8) / 24 = 2, so an announced 5 becomes 2 and is written back for later readers.
    const uint32_t fit = size >= 8 ? (uint32_t)((size - 8) / SENSOR_ENTRY_SIZE) : 0;
    if (count > fit) count = fit;
    if (count != announced) {
        printf("Sensor list announces %u sensors; using the %u that fit.\n", announced, count);
        wr32(g_sensor_list + 4, count);
    }
    for (uint32_t k = 0; k < count; ++k) {
        const uint8_t* e = g_sensor_list + 8 + SENSOR_ENTRY_SIZE * k;
        uint32_t len = rd32(e + 4);
        // Names longer than the 16 bytes of an entry are cut, which leaves room for the terminator
        // in name[17].
        if (len > 16) len = 16;
        char name[17];
        memcpy(name, e + 8, len);
        name[len] = '\0';
        printf("\tSensorID %s ShortName: %s\n", sensor_name(e[0]), name);
    }
}

static void handle_process_smgr_report_ind(const uint8_t* body, size_t size) {
    // Byte 1 is the report status; any value other than 0 ends the printout.
    if (size < 2) return;
    if (body[1] != 0) {
        printf("\n!!!! %s: Error Report Status: %u", "handle_process_smgr_report_ind", body[1]);
        return;
    }
    // Item 0 is printed whenever the body holds it, whatever the item count says.
    if (size < 8 + IND_ITEM_SIZE) {
        printf("\nReport indication without a whole item (%zu bytes).", size);
        return;
    }
    // Items start after the 8-byte head. Each is 24 bytes: sensor ID at 0, data type at 1, X, Y
    // and Z at 4, 8 and 12, and a quality byte at 21.
    const uint8_t* item = body + 8;
    const uint8_t quality = item[21];
    // Items with these quality values are not printed.
    if (quality == 10 || quality == 11 || quality == 12) return;
    const int32_t x = rdi32(item + 4), y = rdi32(item + 8), z = rdi32(item + 12);
    const uint8_t sensor = item[0], type = item[1];
    if (sensor == SENSOR_ACCEL && type == 0) {
        // Values are Q16, so a raw 65536 prints as 1.000000. Z is printed negated for accel, gyro
        // and magnetometer, while the RAW line shows it unchanged.
        printf("\nAccel X: %6.6f Y: %6.6f Z: %6.6f", (double)((float)x / 65536),
               (double)((float)y / 65536), (double)(-(float)z / 65536));
        printf("\nRAW Accel X: %d Y: %d Z: %d", x, y, z);
    } else if (sensor == SENSOR_GYRO && type == 0) {
        printf("\nGyro X: %6.6f Y: %6.6f Z: %6.6f", (double)((float)x / 65536),
               (double)((float)y / 65536), (double)(-(float)z / 65536));
        printf("\nRAW Gyro X: %d Y: %d Z: %d", x, y, z);
    } else if (sensor == SENSOR_GYRO && type == 1) {
        // Only X carries the temperature; it is printed both as hex and as Q16.
        printf("\nGyro Secondary Temperature: %x, %6.6f", (unsigned)x, (double)((float)x / 65536));
    } else if (sensor == SENSOR_MAG) {
        // Magnetometer values are multiplied by 100 after the Q16 division, so a raw 65536 prints
        // as 100.000000.
        printf("\nMagnetometer X: %6.6f Y: %6.6f Z: %6.6f", (double)((float)x * 100 / 65536),
               (double)((float)y * 100 / 65536), (double)(-(float)z * 100 / 65536));
        printf("\nRAW Magnetometer X: %d Y: %d Z: %d", x, y, z);
    } else if (sensor == SENSOR_PRESSURE && type == 0) {
        printf("\nPressure data: %x, After Unit Conversion %6.6f", (unsigned)x,
               (double)(float)((double)x / 65536));
    } else if (sensor == SENSOR_PROX_LIGHT && type == 0) {
        printf("\nProx data: x: %x y: %x Distance:%6.6f", (unsigned)x, (unsigned)y,
               (double)((float)x / 65536));
    } else if (sensor == SENSOR_PROX_LIGHT && type == 1) {
        printf("\nLight Data, x: %x,  After Unit Conversion: %6.6f", (unsigned)x,
               (double)((float)x / 65536));
    } else if (sensor == SENSOR_HALL && type == 0) {
        // Hall items carry two readings: N in X and S in Y.
        printf("\nHall data: N: %x S: %x After Unit Conversion: N: %6.6f S: %6.6f", (unsigned)x,
               (unsigned)y, (double)((float)x / 65536), (double)((float)y / 65536));
    }
}

// ---- Main connection ----

static void signal_txn(uint8_t txn) {
    // Publishing the ID under g_lock pairs with send_req's wait, so a signal cannot slip in
    // between its check and its sleep.
    pthread_mutex_lock(&g_lock);
    g_last_txn = txn;
    pthread_cond_signal(&g_cond);
    pthread_mutex_unlock(&g_lock);
}

static void notify_data_cb(intptr_t context, tesra_msg_header_s* hdr, tesra_msg_type_e type,
                           void* body) {
    // The context is the address of g_handle, read at each call, so bodies are freed through the
    // handle that tesra_open stored.
    tesra_handle_s** handle_ptr = (tesra_handle_s**)context;
    const uint8_t* b = (const uint8_t*)body;
    // With no header or no body, the size counts as 0, so the handlers below read nothing.
    const size_t size = hdr != NULL && body != NULL ? hdr->msg_size : 0;
    if (hdr == NULL) printf("\nreceived NULL msg_hdr_ptr!");
    if (type == TESRA_MSG_TYPE_BROKEN_PIPE) {
        printf("\nreceived BROKEN_PIPE!!!");
        // Nothing will answer now: pending waits end instead of waiting for ever.
        pthread_mutex_lock(&g_lock);
        // g_hub_gone lets send_req's loop stop with EPIPE. The broadcast wakes every waiter, not
        // just one.
        g_hub_gone = 1;
        pthread_cond_broadcast(&g_cond);
        pthread_mutex_unlock(&g_lock);
    } else if (hdr == NULL) {
        // dropped
    } else if (type == TESRA_MSG_TYPE_IND) {
        if (hdr->msg_id == SNS_SMGR_SINGLE_SENSOR_TEST) {
            const char* name = "process_single_sensor_test_msg";
            // A result indication needs 14 bytes: sensor at 0, test type at 4, result at 8, an
            // error-present flag at 12 and the error code at 13.
            if (size < 14) {
                printf("\nSelf-test result indication of %zu bytes, too short.", size);
            } else {
                printf("Sensor=%d, Test Type = %d \n", b[0], (int)rd32(b + 4));
                printf("Result(0-Pass,1-failed)=%d \n", (int)rd32(b + 8));
                printf("\n%s: Received msg w/ txn_id=%i msg_type=%d", name, hdr->txn_id, 2);
                // Result 0 is a pass. Otherwise the code at byte 13 is kept only when byte 12 is
                // 1; if not, the previous result stays.
                if (rd32(b + 8) == 0) {
                    g_self_test_result = 0;
                } else if (b[12] == 1) {
                    printf("%s: Received error in IND message: %i", name, b[13]);
                    g_self_test_result = b[13];
                } else {
                    printf("%s: Message indicates error w/o code (%i)", name, g_self_test_result);
                }
            }
        } else if (hdr->msg_id == SNS_SMGR_REPORT_IND) {
            handle_process_smgr_report_ind(b, size);
        }
        fflush(stdout);
        pthread_mutex_lock(&g_lock);
        // Every indication is counted, whatever its ID, and wakes the waiter. The streaming loop
        // counts these, and a pending self-test wait in send_req wakes on them.
        ++g_ind_count;
        pthread_cond_signal(&g_cond);
        pthread_mutex_unlock(&g_lock);
    } else if (type == TESRA_MSG_TYPE_RESP) {
        if (hdr->msg_id == SNS_SMGR_SINGLE_SENSOR_TEST) {
            printf("\n%s: Received msg w/ txn_id=%i msg_type=%d", "process_single_sensor_test_msg",
                   hdr->txn_id, 1);
            // Stored before any check and without a signal. For the pending status 1, the later
            // indication's signal wakes send_req, which then finds its ID here.
            g_last_txn = hdr->txn_id;
            // A response needs 12 bytes to reach the status at offset 8.
            if (size < 12) {
                // No test status: nothing more will come for this request.
                printf("\nSelf-test response of %zu bytes, too short.", size);
                signal_txn(hdr->txn_id);
                // Freed here because the early return skips the shared free at the end.
                if (body != NULL) tesra_free_msg_buf(*handle_ptr, body);
                return;
            }
            const uint32_t status = rd32(b + 8);
            // Status 0 is a pass, and status 1 leaves the result to the indication. Any other
            // status becomes -(10 + status); for example, status 3 gives -13.
            if (status == 0) {
                g_self_test_result = 0;
            } else if (status != 1) {
                // In 64 bits: a status from the hub near INT32_MAX must not overflow.
                const int64_t code = -(10 + (int64_t)status);
                g_self_test_result = code < INT32_MIN ? INT32_MIN : (int32_t)code;
            }
            // A final status brings no indication: wake the waiter now.
            if (status != 1) signal_txn(hdr->txn_id);
        } else {
            if (hdr->service_number == SNS_SMGR_SVC && hdr->msg_id == SNS_SMGR_REPORT) {
                // Indication counting restarts at the report response, so the streaming loop
                // counts only this report's samples.
                g_ind_count = 0;
            } else if (hdr->service_number == SNS_SMGR_SVC &&
                       hdr->msg_id == SNS_SMGR_SINGLE_SENSOR_INFO) {
                // Responses beyond the 20 slots are printed as dropped, so the count never passes
                // SINGLE_SENSOR_MAX.
                if (g_single_sensor_count >= SINGLE_SENSOR_MAX) {
                    printf("\nNo room for sensor record %u; dropped.", g_single_sensor_count + 1);
                } else {
                    uint8_t* record = g_single_sensor[g_single_sensor_count++];
                    memset(record, 0, SINGLE_SENSOR_SIZE);
                    if (size > 0) {
                        memcpy(record, b, size < SINGLE_SENSOR_SIZE ? size : SINGLE_SENSOR_SIZE);
                    }
                    const uint32_t announced = rd32(record + 4);
                    uint32_t n = record_type_count(record);
                    // As with the list, the data-type count is cut to the entries the body holds:
                    // a 272-byte body gives (272 - 8) / 132 = 2.
                    const uint32_t fit =
                            size >= 8 ? (uint32_t)((size - 8) / DATA_TYPE_ENTRY_SIZE) : 0;
                    if (n > fit) n = fit;
                    if (n != announced) {
                        printf("\nSensor record announces %u data types; using the %u that fit.",
                               announced, n);
                        wr32(record + 4, n);
                    }
                }
            } else if (hdr->service_number == SNS_SMGR_SVC &&
                       hdr->msg_id == SNS_SMGR_ALL_SENSOR_INFO) {
                handle_smgr_all_sensor_info_resp(b, size);
            }
            // Every other response ends its wait here, including responses not handled above.
            signal_txn(hdr->txn_id);
        }
    } else {
        printf("\nreceived INVALID MSG type: %i!!!\n", type);
    }
    // Every delivered body is freed through the handle once it has been handled.
    if (body != NULL) tesra_free_msg_buf(*handle_ptr, body);
}

static void send_req(tesra_handle_s* handle, void* body, uint32_t service, int32_t msg_id,
                     uint16_t size, uint8_t txn) {
    // The header is filled in its declared field order from service, msg_id, size and txn.
    tesra_msg_header_s hdr = {service, msg_id, size, txn};
    error = tesra_write(handle, &hdr, body);
    if (error != 0) {
        printf("\ntesra_write returned %d\n", error);
        // A would-block write does not end the program, and the wait below still runs. Any other
        // write error exits with that code.
        if (error != TESRA_EWOULDBLOCK) exit(error);
    }
    error = 0;
    pthread_mutex_lock(&g_lock);
    // The deadline starts at the current time and grows by 100000000 seconds per wake. In practice
    // the wait ends only on the matching ID, on loss of the hub or on a wait error.
    clock_gettime(CLOCK_REALTIME, &g_deadline);
    while (g_last_txn != txn && error == 0) {
        if (g_hub_gone) {
            error = EPIPE;
            break;
        }
        g_deadline.tv_sec += 100000000;
        error = pthread_cond_timedwait(&g_cond, &g_lock, &g_deadline);
    }
    // Reset so that a later request cannot match an ID left over from this one.
    g_last_txn = 0;
    pthread_mutex_unlock(&g_lock);
    if (error != 0) printf("\nError while waiting for response message %d\n", error);
}

// A calibration response's result: 0, the response's error code, or 5 for a response too
// short to hold what it says.
static int response_result(const uint8_t* r, size_t size, int32_t msg_id) {
    // A result needs byte 0, and a nonzero byte 0 also needs the error code in byte 1. For
    // example, a 1-byte body {0} is a success, while {1} on its own gives 5.
    if (size == 0 || (r[0] != 0 && size < 2)) {
        printf("%s: response of %zu bytes has no result.\n", "make_req", size);
        return 5;
    }
    const int result = r[0] == 0 ? 0 : r[1];
    if (result != 0) {
        printf("%s: received response error %d for message ID %d.\n", "make_req", result, msg_id);
    }
    return result;
}

static int make_req(tesra_handle_s* handle, tesra_msg_header_s* hdr, void* body) {
    // g_lock is held from before the write until the wait releases it, so the callback can store
    // the response only once make_req is waiting. Clearing the slot first drops any stale answer.
    pthread_mutex_lock(&g_lock);
    free(g_response_slot);
    g_response_slot = NULL;
    int result = tesra_write(handle, hdr, body);
    if (result != 0) {
        printf("%s: tesra_write returned error %d\n", "make_req", result);
        pthread_mutex_unlock(&g_lock);
        // On a failed write the body is freed here. The slot is then cleared again in case the
        // callback stored a response while g_lock was released.
        if (body != NULL) tesra_free_msg_buf(handle, body);
        pthread_mutex_lock(&g_lock);
        free(g_response_slot);
        g_response_slot = NULL;
        pthread_mutex_unlock(&g_lock);
        return result;
    }
    clock_gettime(CLOCK_REALTIME, &g_deadline);
    // Each request gets one second to be answered.
    g_deadline.tv_sec += 1;
    int wait = 0;
    // Loops over spurious wakes until a response lands or the wait fails, for example with
    // ETIMEDOUT.
    while (g_response_slot == NULL && wait == 0) {
        wait = pthread_cond_timedwait(&g_cond, &g_lock, &g_deadline);
    }
    // Code 5 stands for a request that got no answer, the same code response_result gives for a
    // short response.
    if (g_response_slot != NULL) {
        result = response_result((const uint8_t*)g_response_slot, g_response_size, hdr->msg_id);
    } else {
        printf("%s: request did not complete.\n", "make_req");
        printf("%s: pthread_cond_timedwait returned error %d.\n", "make_req", wait);
        result = 5;
    }
    pthread_mutex_unlock(&g_lock);
    free(g_response_slot);
    g_response_slot = NULL;
    return result;
}

static void open_main_connection(void) {
    // The library, the lock and the condition are set up before tesra_open, so they exist before
    // any callback can arrive.
    tesra_init();
    pthread_mutex_init(&g_lock, NULL);
    pthread_cond_init(&g_cond, NULL);
    // Any failure to open ends the program with the library's code.
    error = tesra_open(&g_handle, notify_data_cb, (intptr_t)&g_handle);
    if (error != 0) {
        printf("\ntesra_open returned %d\n", error);
        exit(error);
    }
}

static void discover(void) {
    printf("/******************* SENSOR LIST *****************************/\n");
    // The list response fills g_sensor_list before send_req returns, so the count read next is the
    // trimmed one.
    send_req(g_handle, NULL, SNS_SMGR_SVC, SNS_SMGR_ALL_SENSOR_INFO, 0, TXN_ALL_SENSOR_INFO);
    const uint32_t count = sensor_list_count();
    for (uint32_t k = 0; k < count; ++k) {
        // The first byte of each entry is its sensor ID, sent as the one-byte body of a
        // single-sensor request.
        const uint8_t id = g_sensor_list[8 + SENSOR_ENTRY_SIZE * k];
        void* body = NULL;
        int rc = tesra_alloc_msg_buf(g_handle, 1, &body);
        if (rc != 0) {
            printf("\ntesra_alloc_msg_buf returned %d\n", rc);
            // If no buffer can be had, the request still goes out, with no body and a size of 1.
            send_req(g_handle, NULL, SNS_SMGR_SVC, SNS_SMGR_SINGLE_SENSOR_INFO, 1,
                     (uint8_t)(id + 12));
        } else {
            *(uint8_t*)body = id;
            // The transaction ID is the sensor ID plus 12: the accelerometer's 0 gives 12 and the
            // gyroscope's 10 gives 22.
            send_req(g_handle, body, SNS_SMGR_SVC, SNS_SMGR_SINGLE_SENSOR_INFO, 1,
                     (uint8_t)(id + 12));
        }
    }
}

// ---- Streaming ----

static void text_of(const uint8_t* len_field, const uint8_t* text, uint32_t max, char* out) {
    // Copies a length-prefixed text into out, cut to max bytes; out must hold max + 1 bytes.
    uint32_t len = rd32(len_field);
    if (len > max) len = max;
    memcpy(out, text, len);
    out[len] = '\0';
}

static void stream_sensors(int argc, char** argv) {
    printf("\n/******************* STREAM DATA FROM SENSOR *****************************/\n");
    // Goes over every data type of every stored record. When g_sensor_id is set, only the matching
    // sensor and data type are streamed.
    for (uint32_t r = 0; r < g_single_sensor_count; ++r) {
        const uint8_t* record = g_single_sensor[r];
        const uint32_t n = record_type_count(record);
        for (uint32_t k = 0; k < n; ++k) {
            const uint8_t* e = record + 8 + DATA_TYPE_ENTRY_SIZE * k;
            if (g_sensor_id >= 0 && (e[0] != g_sensor_id || e[1] != g_data_type)) continue;
            char name[81], vendor[21];
            // Entry layout: name length at 4 and name at 8 (up to 80 bytes), vendor length at 88
            // and vendor at 92 (up to 20 bytes), and the maximum rate at 116.
            text_of(e + 4, e + 8, 80, name);
            text_of(e + 88, e + 92, 20, vendor);
            printf("\n\nTesting %s %s \n", vendor, name);
            // Prints the record's data-type count.
            printf("Len: %d\n", (int)rd32(record + 4));
            printf("DataType: %d\n", e[1]);
            const uint16_t max_rate = rd16(e + 116);
            if (max_rate == 0) break;  // the rest of this record is passed over

            void* buf = NULL;
            int rc = tesra_alloc_msg_buf(g_handle, REPORT_REQ_SIZE, &buf);
            if (rc != 0) printf("\ntesra_alloc_msg_buf returned %d\n", rc);
            printf("Sending request for sensor %s\n", name);
            printf("Request MaxSampleRate %d\n", max_rate);
            if (rc != 0) {
                // Without a buffer no report is set up. A cancel is sent under TXN_REPORT_ADD so
                // the wait still matches, and the indication wait below still follows.
                send_req(g_handle, NULL, SNS_SMGR_SVC, SNS_SMGR_CANCEL, 0, TXN_REPORT_ADD);
            } else {
                uint8_t* b = (uint8_t*)buf;
                // Report request: 1 at byte 1, the rate at 2, an item count of 1 at 8, and one
                // 20-byte item at 12 that names the sensor, the data type and the rate.
                b[0] = 0;
                b[1] = 1;
                wr16(b + 2, max_rate);
                b[4] = 1;
                wr32(b + 8, 1);
                uint8_t* item = b + 12;
                memset(item, 0, REPORT_ITEM_SIZE);
                item[0] = e[0];
                item[1] = e[1];
                item[2] = 0;
                item[3] = 1;
                wr16(item + 4, max_rate);
                send_req(g_handle, b, SNS_SMGR_SVC, SNS_SMGR_REPORT, REPORT_REQ_SIZE,
                         TXN_REPORT_ADD);
            }
            // Here argv[1] is the number of indications to wait for; without it, the loop waits
            // for max_rate indications.
            const uint32_t target = argc > 1 ? (uint32_t)atoi(argv[1]) : max_rate;
            pthread_mutex_lock(&g_lock);
            error = 0;
            // Each indication wakes this loop, and the deadline is renewed on every pass. Ten
            // seconds with no indication, or any wait error, ends the loop early.
            while (g_ind_count < target) {
                clock_gettime(CLOCK_REALTIME, &g_deadline);
                g_deadline.tv_sec += 10;
                error = pthread_cond_timedwait(&g_cond, &g_lock, &g_deadline);
                if (error != 0) break;
            }
            if (error != 0) {
                printf("\nExiting due to error %s(%d). num ind %d. sensor id %d\n", strerror(error),
                       error, (int)g_ind_count, e[0]);
            }
            pthread_mutex_unlock(&g_lock);
            // The report is cancelled after each data type, whatever the outcome of the wait.
            send_req(g_handle, NULL, SNS_SMGR_SVC, SNS_SMGR_CANCEL, 0, TXN_CANCEL);
        }
    }
    // Reached whatever the waits returned, so streaming always ends the program with status 0.
    printf("\nTest Passed\n");
    exit(0);
}

// ---- Self-test ----

static void perform_self_test(tesra_handle_s* handle, uint8_t sensor, uint32_t test_type,
                              uint8_t data_type) {
    void* buf = NULL;
    // The request is 12 bytes: sensor at 0, data type at 1, test type at 4 (low byte only), and
    // bytes 8..11 set to 1.
    int rc = tesra_alloc_msg_buf(handle, SELF_TEST_REQ_SIZE, &buf);
    if (rc != 0) {
        printf("%s: tesra_alloc_msg_buf returned %d", "perform_self_test", rc);
        tesra_close(handle);
        // A failed allocation closes the connection and exits with 0.
        exit(0);
    }
    uint8_t* b = (uint8_t*)buf;
    b[0] = sensor;
    b[1] = data_type;
    wr32(b + 4, test_type & 0xff);
    b[8] = b[9] = b[10] = b[11] = 1;
    // The transaction ID is the sensor ID plus 130: 130 for the accelerometer, 140 for the
    // gyroscope. send_req returns once a final response or the pending test's indication wakes it,
    // as notify_data_cb arranges.
    const uint8_t txn = (uint8_t)(sensor + 130);
    send_req(handle, b, SNS_SMGR_SVC, SNS_SMGR_SINGLE_SENSOR_TEST, SELF_TEST_REQ_SIZE, txn);
    printf("\nwait for TX ID Indication %d \n", txn);
}

static int sensor_present(int id) {
    // True when any data-type entry of any stored record names the sensor, so the answer depends
    // on discover having run.
    for (uint32_t r = 0; r < g_single_sensor_count; ++r) {
        const uint32_t n = record_type_count(g_single_sensor[r]);
        for (uint32_t k = 0; k < n; ++k) {
            if (g_single_sensor[r][8 + DATA_TYPE_ENTRY_SIZE * k] == id) return 1;
        }
    }
    return 0;
}

static void self_test_run(void) {
    // The Hall sensor is labelled OTHER in these headings, unlike in the streaming printout.
    const char* name = g_sensor_id == SENSOR_HALL ? "OTHER" : sensor_name(g_sensor_id);
    printf("\n/*** PERFORM %s SELF TEST AND CALIBRATION ***/\n", name);
    if (!sensor_present(g_sensor_id)) {
        printf("\n/*** %s SENSOR NOT PRESENT ***/\n", name);
        exit(0);
    }
    // notify_data_cb prints the outcome, and the program exits with 0 whatever g_self_test_result
    // holds.
    perform_self_test(g_handle, (uint8_t)g_sensor_id, (uint32_t)g_test_type, (uint8_t)g_data_type);
    exit(0);
}

// ---- IMU calibration ----

static void accumulate(axis_acc_s* acc, int32_t x, int32_t y, int32_t z, int32_t limit,
                       const char* label) {
    // In 64 bits: abs(INT32_MIN) overflows, and that sample must be filtered too.
    if (llabs(x) > limit || llabs(y) > limit || llabs(z) > limit) {
        ++acc->filtered;
        return;
    }
    if (g_verbose) printf("%s data: %d %d %d\n", label, x, y, z);
    // Kept samples add to each axis's sum and sum of squares. sum_sq is a double because a square
    // such as 1285377 * 1285377, about 1.65e12, is beyond 32 bits.
    const int32_t v[3] = {x, y, z};
    for (int i = 0; i < 3; ++i) {
        acc->sum[i] += v[i];
        acc->sum_sq[i] += (double)v[i] * (double)v[i];
    }
    ++acc->count;
}

static void cal_notify_data_cb(intptr_t context, tesra_msg_header_s* hdr, tesra_msg_type_e type,
                               void* body) {
    // The context is the cb_data_s passed to tesra_open. Its lock is held for the whole call, so
    // clean-up's clearing of active waits for any call in progress.
    cb_data_s* cb = (cb_data_s*)context;
    pthread_mutex_lock(&cb->lock);
    if (!cb->active) {
        pthread_mutex_unlock(&cb->lock);
        if (body != NULL) tesra_free_msg_buf(cb->handle, body);  // the body is ours to free
        return;
    }
    const uint8_t* b = (const uint8_t*)body;
    const size_t size = hdr != NULL && body != NULL ? hdr->msg_size : 0;
    // A response body goes to make_req through the slot instead of being freed. body is set to
    // NULL so the free below skips it.
    if (type == TESRA_MSG_TYPE_RESP && body != NULL) {
        pthread_mutex_lock(&g_lock);
        free(g_response_slot);  // an answer nobody took
        g_response_slot = body;
        g_response_size = size;
        pthread_cond_signal(&g_cond);
        pthread_mutex_unlock(&g_lock);
        body = NULL;
    } else if (type == TESRA_MSG_TYPE_IND && hdr != NULL && hdr->msg_id == SNS_SMGR_REPORT_IND &&
               size >= 8) {
        const uint8_t report = b[0];
        uint32_t count = rd32(b + 4);
        // Items count only as far as the body reaches: a 56-byte body holds (56 - 8) / 24 = 2
        // items.
        const uint32_t fit = (uint32_t)((size - 8) / IND_ITEM_SIZE);
        if (count > fit) {
            printf("Report indication announces %u items; using the %u it holds.\n", count, fit);
            count = fit;
        }
        for (uint32_t k = 0; k < count; ++k) {
            const uint8_t* item = b + 8 + IND_ITEM_SIZE * k;
            const int32_t x = rdi32(item + 4), y = rdi32(item + 8), z = rdi32(item + 12);
            // Report 3 also carries accel items of data type 0. They are skipped so that accel
            // samples are summed only from report 1, which cal_report starts for them.
            if (report == 3 && item[1] == 0) continue;
            if (item[0] == SENSOR_GYRO && item[1] == 0) {
                accumulate(&g_gyro, x, y, z, GYRO_FILTER_Q16, "Gyro");
            } else if (item[0] == SENSOR_ACCEL && item[1] == 1) {
                if (g_verbose) printf("Temp data: %d\n", x);
                g_temp_sum += x;
                ++g_temp_count;
            } else if (item[0] == SENSOR_ACCEL && item[1] == 0) {
                accumulate(&g_acc, x, y, z, ACCEL_FILTER_Q16, "Accel");
            }
        }
    }
    if (body != NULL) tesra_free_msg_buf(cb->handle, body);
    pthread_mutex_unlock(&cb->lock);
}

static int cal_report(tesra_handle_s* handle, int start, const char* caller) {
    // Three reports with IDs 1 to 3: accel; gyro; and accel temperature together with accel data.
    // Byte 1 is 1 to start and 2 to stop, and a stop sets only these two bytes.
    for (uint8_t id = 1; id <= 3; ++id) {
        void* buf = NULL;
        int rc = tesra_alloc_msg_buf(handle, REPORT_REQ_SIZE, &buf);
        if (rc != 0) {
            printf("%s: tesra_alloc_msg_buf returned error %d.\n", caller, rc);
            return rc;
        }
        uint8_t* b = (uint8_t*)buf;
        b[0] = id;
        b[1] = start ? 1 : 2;
        if (start) {
            // Report 3 gets 1 at offset 2 and two items; reports 1 and 2 get 0 and one item.
            wr16(b + 2, id == 3 ? 1 : 0);
            wr32(b + 8, id == 3 ? 2 : 1);
            uint8_t* item0 = b + 12;
            uint8_t* item1 = b + 12 + REPORT_ITEM_SIZE;
            if (id == 1) {
                item0[0] = SENSOR_ACCEL, item0[1] = 0, item0[3] = 1;
            } else if (id == 2) {
                item0[0] = SENSOR_GYRO, item0[1] = 0, item0[3] = 1;
            } else {
                item0[0] = SENSOR_ACCEL, item0[1] = 1, item0[3] = 1;
                item1[0] = SENSOR_ACCEL, item1[1] = 0, item1[3] = 1;
            }
            // The same fields after the item list are set for all three start requests.
            b[212] = 1;
            wr32(b + 216, 1);
            b[220] = 2;
            b[232] = 1;
            wr32(b + 236, 1);
            wr16(b + 240, 1);
        }
        // Transaction ID 0: make_req finds the response through the slot, not by its ID.
        tesra_msg_header_s hdr = {SNS_SMGR_SVC, SNS_SMGR_REPORT, REPORT_REQ_SIZE, 0};
        rc = make_req(handle, &hdr, b);
        // The first failure ends the loop and is returned.
        if (rc != 0) return rc;
    }
    return 0;
}

static void stats(const axis_acc_s* acc, int32_t avg[3], double sd[3]) {
    for (int i = 0; i < 3; ++i) {
        // Integer mean, cut toward zero, and population deviation from E[x^2] - mean^2. Samples 1
        // and 3 give mean 2 and sum_sq 10, so 10 / 2 - 4 = 1 and the deviation is 1. count must
        // not be 0, which the caller checks.
        avg[i] = (int32_t)(acc->sum[i] / acc->count);
        sd[i] = sqrt(acc->sum_sq[i] / acc->count - (double)avg[i] * (double)avg[i]);
    }
}

// Residuals for lmmin: for each of the m_dat records, 9.80665 minus the magnitude of scale * raw +
// bias per axis, with par[0..2] as scales, par[3..5] as biases and raw read as Q16. A point
// reading (0, 0, 642689) with scale 1 and bias 0 has magnitude of about 9.8066 and a residual near
// 0.
static void cal_imu_acc_err(const double* par, int m_dat, const void* data, double* fvec,
                            int* userbreak) {
    (void)userbreak;
    const uint8_t* table = (const uint8_t*)data;
    for (int i = 0; i < m_dat; ++i) {
        const uint8_t* rec = table + CAL_RECORD_SIZE * i;
        const double x = par[3] + par[0] * (rdi32(rec) / 65536.0);
        const double y = par[4] + par[1] * (rdi32(rec + 4) / 65536.0);
        const double z = par[5] + par[2] * (rdi32(rec + 8) / 65536.0);
        fvec[i] = 9.806650161743164 - sqrt(x * x + y * y + z * z);
    }
}

static int32_t to_q16(double v) { return (int32_t)(v > 0 ? v * 65536 + 0.5 : v * 65536 - 0.5); }

static int cal_imu_read_sample_data(int fd, uint8_t* table) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        printf("%s: fstat failed with error %d.\n", "cal_imu_read_sample_data", errno);
        return 5;
    }
    // The table is zeroed first, so a new file or one of the wrong size starts with no valid
    // points.
    memset(table, 0, CAL_TABLE_SIZE);
    if (st.st_size != CAL_TABLE_SIZE) return 0;  // any other size counts as empty
    ssize_t n = read(fd, table, CAL_TABLE_SIZE);
    if (n < 0) {
        printf("%s: read failed with error %d.\n", "cal_imu_read_sample_data", errno);
        return 5;
    }
    if (n != CAL_TABLE_SIZE) {
        printf("%s: read only read %d out of %lu bytes.\n", "cal_imu_read_sample_data", (int)n,
               (unsigned long)CAL_TABLE_SIZE);
        // A short read leaves no partial table behind.
        memset(table, 0, CAL_TABLE_SIZE);
        return 5;
    }
    return 0;
}

static int cal_imu_write_sample_data(int fd, const uint8_t* table) {
    const char* name = "cal_imu_write_sample_data";
    // The file is truncated and rewritten whole from offset 0. The earlier read left the offset at
    // 192, which is why the seek is needed.
    if (ftruncate(fd, 0) != 0) {
        printf("%s: ftruncate failed with error %d.\n", name, errno);
        return 5;
    }
    off_t at = lseek(fd, 0, SEEK_SET);
    if (at < 0) {
        printf("%s: lseek failed with error %d.\n", name, errno);
        return 5;
    }
    if (at != 0) {
        printf("%s: lseek failed to seek to offset 0.\n", name);
        return 5;
    }
    ssize_t n = write(fd, table, CAL_TABLE_SIZE);
    if (n < 0) {
        printf("%s: write failed with error %d.\n", name, errno);
        return 5;
    }
    if (n != CAL_TABLE_SIZE) {
        printf("%s: write only wrote %d out of %lu bytes.\n", name, (int)n,
               (unsigned long)CAL_TABLE_SIZE);
        return 5;
    }
    return 0;
}

static int set_calibration(tesra_handle_s* handle, uint8_t sensor, const int32_t bias[3],
                           const int32_t* scale, const char* caller) {
    void* buf = NULL;
    int rc = tesra_alloc_msg_buf(handle, CAL_REQ_SIZE, &buf);
    if (rc != 0) {
        printf("%s: tesra_alloc_msg_buf returned error %d.\n", caller, rc);
        return rc;
    }
    uint8_t* b = (uint8_t*)buf;
    // Calibration request: 2 at byte 0, the sensor at 1 and 0 at 2, then a count of 3 at 4 with
    // the biases at 8..19. When scales are given, a count of 3 follows at 20 with the scales at
    // 24..35.
    b[0] = 2;
    b[1] = sensor;
    b[2] = 0;
    wr32(b + 4, 3);
    for (int i = 0; i < 3; ++i) wr32(b + 8 + 4 * i, (uint32_t)bias[i]);
    if (scale != NULL) {
        wr32(b + 20, 3);
        for (int i = 0; i < 3; ++i) wr32(b + 24 + 4 * i, (uint32_t)scale[i]);
    }
    tesra_msg_header_s hdr = {SNS_SMGR_SVC, SNS_SMGR_CAL, CAL_REQ_SIZE, 0};
    // make_req waits for the response and returns 0 or its error.
    return make_req(handle, &hdr, b);
}

static int write_reg_data(tesra_handle_s* handle, const int32_t acc_bias[3],
                          const int32_t acc_scale[3], const int32_t gyro_bias[3], int32_t temp) {
    // Registry items are written in this order, each with its length and value. The temperature
    // goes to two items, each followed by a one-byte item set to 1.
    const struct {
        uint16_t item;
        uint32_t len;
        int32_t value;
    } writes[13] = {
            {0, 4, acc_bias[0]},    {1, 4, acc_bias[1]},    {2, 4, acc_bias[2]},
            {3, 4, acc_scale[0]},   {4, 4, acc_scale[1]},   {5, 4, acc_scale[2]},
            {300, 4, gyro_bias[0]}, {301, 4, gyro_bias[1]}, {302, 4, gyro_bias[2]},
            {1613, 4, temp},        {1609, 1, 1},           {1637, 4, temp},
            {1633, 1, 1},
    };
    for (int i = 0; i < 13; ++i) {
        void* buf = NULL;
        int rc = tesra_alloc_msg_buf(handle, REG_WRITE_SIZE, &buf);
        if (rc != 0) {
            printf("%s: tesra_alloc_msg_buf returned error %d.\n", "write_reg_data", rc);
            return rc;
        }
        uint8_t* b = (uint8_t*)buf;
        // Write request: item number at 0, length at 4, and the value at 8, either one byte or
        // four.
        wr16(b, writes[i].item);
        wr32(b + 4, writes[i].len);
        if (writes[i].len == 4) {
            wr32(b + 8, (uint32_t)writes[i].value);
        } else {
            b[8] = (uint8_t)writes[i].value;
        }
        tesra_msg_header_s hdr = {SNS_REG_SVC, SNS_REG_DATA_WRITE, REG_WRITE_SIZE, 0};
        rc = make_req(handle, &hdr, b);
        // The first failed write skips the rest.
        if (rc != 0) return rc;
    }
    return 0;
}

static int calibrate_imu_multi_point(void) {
    const char* name = "calibrate_imu_multi_point";
    printf("\n/*** PERFORM IMU CALIBRATION ***/\n");
    // Sensor presence comes from the records that discover stored, and both sensors are required.
    const int have_acc = sensor_present(SENSOR_ACCEL), have_gyro = sensor_present(SENSOR_GYRO);
    if (!have_acc && !have_gyro) {
        printf("No accelerometer or gyroscope found.\n");
        exit(5);
    }
    if (!have_gyro) {
        printf("No gyroscope found.\n");
        exit(5);
    }
    if (!have_acc) {
        printf("No accelerometer found.\n");
        exit(5);
    }
    // Checked before any sampling, so a bad point costs no wait.
    if (g_cal_point < 1 || g_cal_point > NUM_CAL_POINTS) {
        printf("%s: The calibration point %d is out of range.  Please select a number between 1 "
               "and %d.\n",
               name, g_cal_point, NUM_CAL_POINTS);
        exit(7);
    }
    // calloc leaves handle as NULL and both flags as 0, which clean-up relies on when a step below
    // fails.
    cb_data_s* cb = (cb_data_s*)calloc(1, sizeof(cb_data_s));
    if (cb == NULL) {
        printf("%s: Failed to allocate cb_data.\n", name);
        exit(2);
    }
    int result = 0;
    int fd = -1;
    uint8_t table[CAL_TABLE_SIZE];
    // Single-pass loop: each failure sets result and breaks out to the one clean-up block.
    do {
        int rc = pthread_mutex_init(&cb->lock, NULL);
        if (rc != 0) {
            printf("%s: pthread_mutex_init returned error %d.\n", name, rc);
            result = 5;
            break;
        }
        cb->lock_initialised = 1;
        // A second connection, with cal_notify_data_cb as its callback, carries all calibration
        // traffic while the main connection stays open.
        rc = tesra_open(&cb->handle, cal_notify_data_cb, (intptr_t)cb);
        if (rc != 0) {
            printf("%s: tesra_open returned error %d.\n", name, rc);
            cb->handle = NULL;
            result = rc;
            break;
        }
        // The accumulators are reset and the callback enabled under cb->lock, so no sample lands
        // partway through the reset.
        pthread_mutex_lock(&cb->lock);
        cb->active = 1;
        memset(&g_acc, 0, sizeof(g_acc));
        memset(&g_gyro, 0, sizeof(g_gyro));
        g_temp_sum = 0;
        g_temp_count = 0;
        pthread_mutex_unlock(&cb->lock);

        result = cal_report(cb->handle, 1, "cal_start_sampling");
        if (result != 0) break;
        // Samples gather between the start and stop requests for g_sample_time seconds; a zero or
        // negative time leaves no pause.
        sleep((unsigned)(g_sample_time > 0 ? g_sample_time : 0));
        result = cal_report(cb->handle, 0, "cal_stop_sampling");
        if (result != 0) break;

        if (g_acc.filtered > 0) printf("%d samples filtered for accelerometer.\n", g_acc.filtered);
        if (g_gyro.filtered > 0) printf("%d samples filtered for gyroscope.\n", g_gyro.filtered);
        // stats and the temperature mean divide by these counts, so each must be nonzero.
        if (g_acc.count == 0) {
            printf("No accel samples collected for calibration.\n");
            result = 5;
            break;
        }
        if (g_gyro.count == 0) {
            printf("No gyro samples collected for calibration.\n");
            result = 5;
            break;
        }
        if (g_temp_count == 0) {
            printf("No temp samples collected for calibration.\n");
            result = 5;
            break;
        }
        int32_t acc_avg[3], gyro_avg[3];
        double acc_sd[3], gyro_sd[3];
        stats(&g_acc, acc_avg, acc_sd);
        stats(&g_gyro, gyro_avg, gyro_sd);
        // Temperature mean, cut toward zero like the axis means.
        const int32_t temp_avg = (int32_t)(g_temp_sum / g_temp_count);
        // The limits are compared with raw Q16 deviations; for example, a limit of 655.36 allows
        // 0.01 in sensor units.
        if (g_acc_limit > 0 &&
            (acc_sd[0] > g_acc_limit || acc_sd[1] > g_acc_limit || acc_sd[2] > g_acc_limit)) {
            printf("Accel std dev X: %g Y: %g Z: %g above limit of %g\n", acc_sd[0], acc_sd[1],
                   acc_sd[2], g_acc_limit);
            result = 5;
            break;
        }
        if (g_gyro_limit > 0 &&
            (gyro_sd[0] > g_gyro_limit || gyro_sd[1] > g_gyro_limit || gyro_sd[2] > g_gyro_limit)) {
            printf("Gyro std dev X: %g Y: %g Z: %g above limit of %g\n", gyro_sd[0], gyro_sd[1],
                   gyro_sd[2], g_gyro_limit);
            result = 5;
            break;
        }

        // The table persists between runs, holding one point per run, and is created with mode
        // 0600 when missing.
        fd = open(CAL_DATA_PATH, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            printf("%s: open of %s failed with error %d.\n", name, CAL_DATA_PATH, errno);
            result = 5;
            break;
        }
        result = cal_imu_read_sample_data(fd, table);
        if (result != 0) break;
        // Point N fills record N - 1, so running the same point again overwrites it.
        uint8_t* rec = table + CAL_RECORD_SIZE * (g_cal_point - 1);
        for (int i = 0; i < 3; ++i) {
            wr32(rec + 4 * i, (uint32_t)acc_avg[i]);
            wr32(rec + 12 + 4 * i, (uint32_t)gyro_avg[i]);
        }
        wr32(rec + 24, (uint32_t)temp_avg);
        // Marks the record valid; the fit checks all six flags.
        rec[28] = 1;
        result = cal_imu_write_sample_data(fd, table);
        if (result != 0) break;

        printf("Multi-point calibration point: %d.\n", g_cal_point);
        printf("Calibration sample count acc: %d gyro: %d temp: %d.\n", g_acc.count, g_gyro.count,
               g_temp_count);
        printf("Accel avg. X: %d Y: %d Z: %d.\n", acc_avg[0], acc_avg[1], acc_avg[2]);
        printf("Accel std dev. X: %g Y: %g Z: %g.\n", acc_sd[0], acc_sd[1], acc_sd[2]);
        printf("Gyro avg. X: %d Y: %d Z: %d.\n", gyro_avg[0], gyro_avg[1], gyro_avg[2]);
        printf("Gyro std dev. X: %g Y: %g Z: %g.\n", gyro_sd[0], gyro_sd[1], gyro_sd[2]);
        printf("Temp avg.: %d\n", temp_avg);
        // Points 1 to 5 only store their record. The fit and the apply happen only on a run of
        // point 6, which needs the other five already stored.
        if (g_cal_point < NUM_CAL_POINTS) break;

        for (int i = 0; i < NUM_CAL_POINTS; ++i) {
            // Any point never stored, or lost with a table of the wrong size, ends the run with 7.
            if (table[CAL_RECORD_SIZE * i + 28] != 1) {
                printf("Calibration point %d not valid.\n", i + 1);
                result = 7;
                break;
            }
        }
        if (result != 0) break;

        // The starting guess is unit scales and zero biases. lmmin adjusts par in place to fit all
        // six points to gravity.
        double par[6] = {1, 1, 1, 0, 0, 0};
        lm_status_struct status;
        lmmin(6, par, NUM_CAL_POINTS, table, cal_imu_acc_err, &lm_control_double, &status);
        int32_t acc_scale[3], acc_bias[3], gyro_bias[3];
        for (int i = 0; i < 3; ++i) {
            acc_scale[i] = to_q16(par[i]);
            acc_bias[i] = to_q16(par[3 + i]);
        }
        // Each point's corrected magnitude must come within 0.001 of GRAVITY. The first point out
        // of tolerance sets 5 and stops the loop.
        for (int i = 0; i < NUM_CAL_POINTS && result == 0; ++i) {
            const uint8_t* r = table + CAL_RECORD_SIZE * i;
            float sum = 0;
            for (int a = 0; a < 3; ++a) {
                const float raw = (float)(rdi32(r + 4 * a) / 65536.0);
                const float corrected = (float)(par[3 + a] + par[a] * raw);
                sum += corrected * corrected;
            }
            const float deviation = fabsf(GRAVITY - sqrtf(sum));
            if (deviation > ACCEL_TOLERANCE) {
                printf("Accelerometer calibration variance of %f is out of tolerance %f.\n",
                       (double)deviation, (double)ACCEL_TOLERANCE);
                result = 5;
            }
        }
        if (result != 0) break;
        int64_t gyro_sum[3] = {0, 0, 0}, temp_sum = 0;
        for (int i = 0; i < NUM_CAL_POINTS; ++i) {
            const uint8_t* r = table + CAL_RECORD_SIZE * i;
            for (int a = 0; a < 3; ++a) gyro_sum[a] += rdi32(r + 12 + 4 * a);
            temp_sum += rdi32(r + 24);
        }
        // The gyro bias is the negative mean of the six gyro averages: averages summing to 600
        // give -100, with the division cut toward zero.
        for (int a = 0; a < 3; ++a) gyro_bias[a] = (int32_t)(-gyro_sum[a] / NUM_CAL_POINTS);
        const int32_t temperature = (int32_t)(temp_sum / NUM_CAL_POINTS);

        printf("\nSetting IMU calibration values.\n");
        printf("Accel bias X: %d Y: %d Z: %d\n", acc_bias[0], acc_bias[1], acc_bias[2]);
        printf("Accel scale X: %d Y: %d Z: %d\n", acc_scale[0], acc_scale[1], acc_scale[2]);
        printf("Gyro bias X: %d Y: %d Z: %d\n", gyro_bias[0], gyro_bias[1], gyro_bias[2]);
        printf("Temperature: %d\n", temperature);
        // The accelerometer bias and scale go first, then the gyro bias on its own, then the
        // registry copies; any failure skips the rest.
        result = set_calibration(cb->handle, SENSOR_ACCEL, acc_bias, acc_scale,
                                 "set_acc_calibration");
        if (result != 0) break;
        result = set_calibration(cb->handle, SENSOR_GYRO, gyro_bias, NULL, "set_gyro_calibration");
        if (result != 0) break;
        result = write_reg_data(cb->handle, acc_bias, acc_scale, gyro_bias, temperature);
        if (result != 0) break;
        // Removing the table makes the next calibration start with no points.
        if (unlink(CAL_DATA_PATH) != 0) {
            printf("%s: unlink of %s failed with error %d.\n", name, CAL_DATA_PATH, errno);
            result = 5;
        }
    } while (0);

    // Clean-up.
    if (cb->handle != NULL) {
        // Clearing active under the lock makes any later callback only free its body.
        pthread_mutex_lock(&cb->lock);
        cb->active = 0;
        pthread_mutex_unlock(&cb->lock);
        // Once closed, the library calls back no more and the context can go; if the close
        // fails, the context stays, as the library may still hold it.
        if (tesra_close(cb->handle) == 0) {
            pthread_mutex_destroy(&cb->lock);
            free(cb);
        }
    } else {
        if (cb->lock_initialised) pthread_mutex_destroy(&cb->lock);
        free(cb);
    }
    // The file is closed whatever the outcome. A failed close is printed but does not change
    // result.
    if (fd >= 0 && close(fd) != 0) {
        printf("%s: close of %s failed with error %d.\n", name, CAL_DATA_PATH, errno);
    }
    error = result;
    // Any failure ends the program with its code; on success, 0 goes back to main, which returns
    // it.
    if (result != 0) exit(result);
    return 0;
}

// ---- Command line ----

static void select_sensor(char letter) {
    // Sets the sensor, data type and test type for one letter. The data type is 0 except for 'l',
    // and the test type is 5 except for 'i' and unknown letters.
    g_letter = letter;
    g_data_type = 0;
    g_test_type = 5;
    switch (letter) {
        case 'a':
            g_sensor_id = SENSOR_ACCEL;
            break;
        case 'c':
            g_sensor_id = SENSOR_MAG;
            break;
        case 'g':
            g_sensor_id = SENSOR_GYRO;
            break;
        case 'h':
            g_sensor_id = SENSOR_HALL;
            break;
        case 'i':
            // 'i' selects the accelerometer with test type 0, and main sends it to calibration.
            g_sensor_id = SENSOR_ACCEL;
            g_test_type = 0;
            break;
        case 'l':
            g_sensor_id = SENSOR_PROX_LIGHT;
            g_data_type = 1;
            break;
        case 'p':
            g_sensor_id = SENSOR_PRESSURE;
            break;
        case 'r':
            g_sensor_id = SENSOR_PROX_LIGHT;
            break;
        default:
            g_sensor_id = -1;  // all sensors; the self-test then tests sensor 0, test type 0
            g_test_type = 0;
            break;
    }
}

int main(int argc, char** argv) {
    // Unbuffered: lines of the library's thread and of the main thread, and lines that end
    // only later, reach a pipe as they are printed.
    setvbuf(stdout, NULL, _IONBF, 0);
    printf("imutool version 3\n");
    printf("Usage %s [sample_time] [sensor_select [a c g i r l p h] ] [ [optional] calibrate [c] "
           "] [ [optional] [calibration point] ] [ [optional] [accel std dev limit] ] [ "
           "[optional] [gyro std dev limit] ]\n",
           argv[0]);
    printf("Example %s 5 c \n", argv[0]);
    printf("Starting %s\n", argv[0]);

    // The connection is opened and discovery runs before the arguments are read, so every mode
    // works from the stored records.
    open_main_connection();
    discover();

    const int args = argc - 1;
    // argv[1] is both the calibration sampling time and, in stream_sensors, the number of
    // indications to wait for per data type.
    if (args >= 1) g_sample_time = atoi(argv[1]);
    if (args >= 4) g_cal_point = atoi(argv[4]);
    if (args >= 5) g_acc_limit = atof(argv[5]);
    if (args >= 6) g_gyro_limit = atof(argv[6]);
    // With fewer than two arguments every sensor is streamed. stream_sensors exits, so argv[2]
    // below is read only when it exists.
    if (args < 2) {
        g_sensor_id = -1;
        stream_sensors(argc, argv);
    }
    select_sensor(argv[2][0]);
    // argv[2][1] is read only when argv[2][0] is 'i', so at most it reads the terminator.
    g_verbose = argv[2][0] == 'i' && argv[2][1] == 'v';
    // Calibration is chosen by a third argument that begins with 'c'.
    g_calibrate = args >= 3 && argv[3][0] == 'c';
    if (!g_calibrate) {
        if (g_letter == 'i') {
            printf("Only IMU calibration is supported.  Streaming IMU sensor data is not "
                   "supported.\n");
            return 1;
        }
        // Without 'c', the selected sensor is streamed and the program exits there.
        stream_sensors(argc, argv);
    }
    if (g_letter == 'i') return calibrate_imu_multi_point();
    // When no sensor was chosen, the self-test falls back to the accelerometer.
    if (g_sensor_id < 0) g_sensor_id = SENSOR_ACCEL;
    self_test_run();
    return 0;
}
