// Connects the HAL to the fingerprint trusted application and carries its commands. vek_tac_open
// finds the sensor's device directory and starts the application. vek_tac_alloc_shared maps an ion
// buffer whose descriptor travels with each command, and vek_tac_transfer_platform sends it,
// leaving the application's result in the buffer's third word. vek_tee_init pairs a started
// application with one common buffer. The two start-up steps, the build check and the key
// hand-over, each use a buffer of their own, which they free before returning.
#define LOG_TAG "vek_tac"
#define ATRACE_TAG ATRACE_TAG_HAL

#include "vek_tac.h"

#include <KelvComAPI.h>
#include <cutils/properties.h>
#include <cutils/trace.h>
#include <errno.h>
#include <fcntl.h>
#include <ion/ion.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "vek_error.h"
#include "vek_irq.h"
#include "vek_log.h"
#include "vek_tac_diag.h"

namespace {

// Heap mask passed to ion_alloc, so only the secure communication heap is asked for.
constexpr unsigned int kSecureCommHeapMask = 1u << ION_SECURE_COMM_HEAP_ID;  // 0x8000000
// Request and reply layout of the keymaster command used by vek_tee_init_hw_auth. The request
// takes the first 64 bytes of its 1024-byte buffer, so the reply can take the other 960 (64 + 960
// = 1024).
constexpr uint32_t kKeymasterGetAuthTokenKey = 0x205;
constexpr uint32_t kAuthenticatorFingerprint = 2;
constexpr uint32_t kKeymasterReplySize = 960;

}  // namespace

// Reads the third 32-bit word of the envelope as signed, so negative codes from the application
// compare below zero.
int32_t vek_tac_result(struct vek_tac_shared_mem* m) {
    return static_cast<int32_t>(vek_tac_words(m)[2]);
}

// Writes only the first two words. The result word and the payload keep their contents, so callers
// may fill the payload before or after this call.
void vek_tac_set_command(struct vek_tac_shared_mem* m, uint32_t group, uint32_t command) {
    vek_tac_words(m)[0] = group;
    vek_tac_words(m)[1] = command;
}

struct vek_tac* vek_tac_open(void) {
    auto* tac = static_cast<struct vek_tac*>(calloc(1, sizeof(struct vek_tac)));
    if (tac == nullptr) return nullptr;
    // Both fields start at their closed values, so every failure path below knows what it still
    // has to undo.
    tac->handle = nullptr;
    tac->dev_dir = -1;
    char path[4096];
    // Finds the sensor's platform-device directory by its modalias attribute; without it no
    // application is started.
    if (!vek_sysfs_path_by_attr("modalias", "vek7100", VEK_SENSOR_DEVICE_DIR, path,
                                sizeof(path))) {
        free(tac);
        return nullptr;
    }
    // Stays open for the life of the context and is closed by vek_tac_release.
    tac->dev_dir = open(path, O_RDONLY | O_CLOEXEC);
    if (tac->dev_dir < 0) {
        VEK_LOGE("%s open %s failed %i", "vek_tac_open", path, errno);
        free(tac);
        return nullptr;
    }
    tac->cmd_buf_size = VEK_TAC_CMD_BUF_SIZE;
    // The application gets a VEK_TAC_CMD_BUF_SIZE-byte command buffer. vek_tac_transfer_platform
    // uses its first 64 bytes for the request and the next 64 for the reply.
    int rc = KelvCom_start_app(&tac->handle, VEK_TAC_APP_DIR, VEK_TAC_APP_NAME,
                               VEK_TAC_CMD_BUF_SIZE);
    if (rc != 0) {
        VEK_LOGE("%s start_app failed: %d, app path: %s, app name: %s", "vek_tac_open", rc,
                 VEK_TAC_APP_DIR, VEK_TAC_APP_NAME);
        // Unwinds in reverse order: the directory opened above is closed before the context is
        // freed.
        close(tac->dev_dir);
        free(tac);
        return nullptr;
    }
    return tac;
}

void vek_tac_release(struct vek_tac* tac) {
    // Accepts null and a partly built context: a null handle skips the shutdown and a dev_dir of
    // -1 skips the close.
    if (tac == nullptr) return;
    if (tac->handle != nullptr) {
        int rc = KelvCom_shutdown_app(&tac->handle);
        if (rc != 0) VEK_LOGE("%s shutdown_app failed: %i", "vek_tac_release", rc);
    }
    if (tac->dev_dir >= 0) close(tac->dev_dir);
    free(tac);
}

struct vek_tac_shared_mem* vek_tac_alloc_shared(struct vek_tac*, uint32_t size) {
    auto* m = static_cast<struct vek_tac_shared_mem*>(malloc(sizeof(struct vek_tac_shared_mem)));
    if (m == nullptr) return nullptr;
    // Sentinels are set before anything can fail. Each error path below can then pass the
    // half-built buffer to vek_tac_free_shared, which releases only what was acquired.
    m->addr = MAP_FAILED;
    m->len = 0;
    m->buf_fd = -1;
    m->ion_handle = -1;
    m->ion_fd = open("/dev/ion", O_RDONLY | O_CLOEXEC);
    if (m->ion_fd < 0) {
        VEK_LOGE("%s open failed with error %i", "vek_tac_alloc_shared", -errno);
        vek_tac_free_shared(m);
        return nullptr;
    }
    // Rounds up to whole 4096-byte pages: the common buffer's 88 bytes become 4096, and the log
    // request's 4112 become 8192.
    m->len = (size + 4095u) & ~4095u;
    ion_user_handle_t handle;
    // Page-aligned allocation. The handle is stored only on success, so a failed allocation leaves
    // ion_handle at -1.
    int rc = ion_alloc(m->ion_fd, m->len, 4096, kSecureCommHeapMask, 0, &handle);
    if (rc != 0) {
        VEK_LOGE("%s IOC_ALLOC failed with error %i, len=%zu", "vek_tac_alloc_shared", rc,
                 static_cast<size_t>(m->len));
        vek_tac_free_shared(m);
        return nullptr;
    }
    m->ion_handle = handle;
    // The shared descriptor is what travels with each command. It is reset to -1 on failure so
    // free_shared does not close whatever ion_share left there.
    rc = ion_share(m->ion_fd, handle, &m->buf_fd);
    if (rc != 0) {
        m->buf_fd = -1;
        VEK_LOGE("%s IOC_MAP failed with error %i", "vek_tac_alloc_shared", rc);
        vek_tac_free_shared(m);
        return nullptr;
    }
    // Mapped read-write: the HAL writes the envelope and reads the application's reply through
    // addr.
    m->addr = mmap(nullptr, m->len, PROT_READ | PROT_WRITE, MAP_SHARED, m->buf_fd, 0);
    if (m->addr == MAP_FAILED) {
        VEK_LOGE("%s mmap failed with error %i", "vek_tac_alloc_shared", -errno);
        vek_tac_free_shared(m);
        return nullptr;
    }
    return m;
}

void vek_tac_free_shared(struct vek_tac_shared_mem* m) {
    if (m == nullptr) return;
    // Undoes alloc_shared in reverse: unmap, close the shared descriptor, free the ion handle
    // through the still-open ion descriptor, then close that descriptor. Each step is skipped
    // while its field holds the sentinel.
    if (m->addr != MAP_FAILED && munmap(m->addr, m->len) != 0) {
        VEK_LOGE("%s munmap failed with error %i", "vek_tac_free_shared", -errno);
    }
    if (m->buf_fd >= 0) close(m->buf_fd);
    if (m->ion_handle >= 0) {
        int rc = ion_free(m->ion_fd, m->ion_handle);
        if (rc != 0) VEK_LOGE("%s IOC_FREE failed with error %i", "vek_tac_free_shared", rc);
    }
    if (m->ion_fd >= 0) close(m->ion_fd);
    free(m);
}

int vek_tac_transfer_platform(struct vek_tac* tac, struct vek_tac_shared_mem* m) {
    // Cleared before any check, so a transfer that returns early still leaves 0 here and
    // vek_tac_transfer sees no application error.
    vek_tac_words(m)[2] = 0;
    if (tac == nullptr || tac->handle == nullptr) return VEK_ERROR_COMM;
    // The request is built in the start-up command buffer: the 4-byte length at offset 0, with the
    // buffer's descriptor registered for offset 4.
    unsigned char* area = tac->handle->ion_sbuffer;
    memcpy(area, &m->len, 4);
    struct KelvCom_ion_fd_info list;
    memset(&list, 0, sizeof(list));
    list.data[0].fd = m->buf_fd;
    list.data[0].cmd_buf_offset = 4;
    ATRACE_BEGIN("vek_tac_transfer_platform");
    // Sends 64 bytes of request; the reply lands in the 64 bytes after it.
    int rc = KelvCom_send_modified_cmd(tac->handle, area, 64, area + 64, 64, &list);
    ATRACE_END();
    if (rc != 0) {
        VEK_LOGE("%s send_cmd failed Kelv status:%s(%i)", "vek_tac_transfer_platform",
                 vek_error_str(rc), rc);
        return VEK_ERROR_COMM;
    }
    int32_t status;
    // The reply's first word is the communication layer's status. It is separate from the
    // application's own result word in the shared buffer.
    memcpy(&status, area + 64, 4);
    if (status != 0) {
        VEK_LOGE("%s send_cmd failed response:%s(%i)", "vek_tac_transfer_platform",
                 vek_error_str(status), status);
        return VEK_ERROR_COMM;
    }
    // A negative result is logged, yet 0 is still returned: delivery succeeded, and the caller
    // decides what the result means.
    const int32_t result = vek_tac_result(m);
    if (result < 0) {
        VEK_LOGE("TA returned error response 0x%08x %s", static_cast<uint32_t>(result),
                 vek_error_str(result));
    }
    return 0;
}

int vek_tac_transfer(struct vek_tac* tac, struct vek_tac_shared_mem* m) {
    int rc = vek_tac_transfer_platform(tac, m);
    // Dumps diagnostics when the application reports a negative result; the return value remains
    // the delivery status. The dump functions use the platform transfer, so a failing dump does
    // not start another.
    if (vek_tac_result(m) < 0) {
        vek_tac_print_build_info(tac);
        vek_tac_print_diagnostic_info(tac);
        vek_tac_log_ta_log(tac);
    }
    return rc;
}

struct vek_tee* vek_tee_init(void) {
    auto* tee = static_cast<struct vek_tee*>(calloc(1, sizeof(struct vek_tee)));
    if (tee == nullptr) return nullptr;
    tee->tac = vek_tac_open();
    if (tee->tac == nullptr) {
        free(tee);
        return nullptr;
    }
    // Commands in vek_tee_cmd.cpp that have no buffer of their own all go through this one.
    tee->common = vek_tac_alloc_shared(tee->tac, 88);
    if (tee->common == nullptr) {
        vek_tac_release(tee->tac);
        free(tee);
        return nullptr;
    }
    return tee;
}

void vek_tee_release(struct vek_tee* tee) {
    if (tee == nullptr) return;
    // The buffer is freed before the application it was shared with is shut down.
    if (tee->common != nullptr) vek_tac_free_shared(tee->common);
    if (tee->tac != nullptr) vek_tac_release(tee->tac);
    free(tee);
}

int vek_tee_check_build_version(struct vek_tee* tee, const char* expected) {
    // 204 bytes: the 12-byte envelope, a 40-byte id at offset 12 and a 152-byte type at offset 52,
    // since 12 + 40 = 52 and 52 + 152 = 204.
    struct vek_tac_shared_mem* m = vek_tac_alloc_shared(tee->tac, 204);
    if (m == nullptr) return -1;
    memset(m->addr, 0, 204);
    vek_tac_set_command(m, 12, 1);
    int status = vek_tac_transfer(tee->tac, m);
    if (status != 0) {
        VEK_LOGE("%s, vek_tac_transfer failed %s(%d).", "vek_tee_check_build_version",
                 vek_error_str(status), status);
        vek_tac_free_shared(m);
        return status;
    }
    status = vek_tac_result(m);
    if (status != 0) {
        VEK_LOGE("%s, failed getting build info %s(%d).", "vek_tee_check_build_version",
                 vek_error_str(status), status);
        vek_tac_free_shared(m);
        return status;
    }
    // Texts the application wrote: terminated here whatever it sent.
    char id[40], type[152];
    memcpy(id, vek_tac_bytes(m) + 12, sizeof(id));
    memcpy(type, vek_tac_bytes(m) + 52, sizeof(type));
    id[sizeof(id) - 1] = '\0';
    type[sizeof(type) - 1] = '\0';
    // A mismatch sets VEK_ERROR_CONFIG without returning, so the build-type checks below still log
    // what they find.
    if (strcmp(id, expected) != 0) {
        VEK_LOGE("TA Version mismatch, expected %s, got %s", expected, id);
        status = VEK_ERROR_CONFIG;
    }
    char buildType[PROPERTY_VALUE_MAX];
    // An unset property reads as "user", so the release rules apply unless the build says
    // otherwise.
    property_get("ro.build.type", buildType, "user");
    // On a user build the type must contain "RELEASE" and must not contain "DEBUG". "ENGINEERING"
    // is checked on its own, so a type naming both RELEASE and ENGINEERING still fails.
    if (strcmp(buildType, "user") == 0) {
        if (strstr(type, "DEBUG") != nullptr) {
            VEK_LOGE("You must not use fingerprint TA debug build in a release phone");
            status = VEK_ERROR_CONFIG;
        } else if (strstr(type, "RELEASE") == nullptr) {
            VEK_LOGE("You must use fingerprint TA release build in a release phone");
            status = VEK_ERROR_CONFIG;
        }
        if (strstr(type, "ENGINEERING") != nullptr) {
            VEK_LOGE("You must not use fingerprint ENGINEERING in a release phone");
            status = VEK_ERROR_CONFIG;
        }
    }
    vek_tac_free_shared(m);
    return status;
}

int vek_tee_init_hw_auth(struct vek_tee* tee) {
    static const char kLabel[] = "kelv_km_get_encapsulated_key";
    struct KelvComHandle* km = nullptr;
    uint8_t* key = nullptr;
    uint32_t keyLength = 0;
    // Starts the keymaster application on its own handle with a 1024-byte buffer and shuts it down
    // before the key is passed on.
    int result = KelvCom_start_app(&km, VEK_TAC_APP_DIR, "keymaster64", 1024);
    if (result != 0) {
        VEK_LOGE("%s start_app failed %i", kLabel, result);
        return result;
    }
    unsigned char* buffer = km->ion_sbuffer;
    memset(buffer, 0, 1024);
    const uint32_t request[2] = {kKeymasterGetAuthTokenKey, kAuthenticatorFingerprint};
    memcpy(buffer, request, sizeof(request));
    result = KelvCom_send_cmd(km, buffer, 64, buffer + 64, kKeymasterReplySize);
    if (result != 0) {
        VEK_LOGE("%s failed to send key auth token key command: %d", kLabel, result);
    } else {
        int32_t status;
        uint32_t offset, length;
        // Reply layout: status, then the key's offset and length, the offset counted from the
        // start of the reply at byte 64.
        memcpy(&status, buffer + 64, 4);
        memcpy(&offset, buffer + 68, 4);
        memcpy(&length, buffer + 72, 4);
        if (status != 0) {
            VEK_LOGE("%s KEYMASTER_GET_AUTH_TOKEN_KEY returned status=%d", kLabel, status);
            result = VEK_ERROR_CONFIG;
        } else if (length == 0 || offset > kKeymasterReplySize ||
                   length > kKeymasterReplySize - offset) {
            // Never read past the reply, whatever it says.
            VEK_LOGE("%s KEYMASTER_GET_AUTH_TOKEN_KEY returned a key outside its reply", kLabel);
            // With offset 12, a length of 948 ends exactly at 960 and is accepted, while 949 is
            // rejected. Comparing length with the remainder keeps offset + length from wrapping.
            result = VEK_ERROR_CONFIG;
        } else if ((key = static_cast<uint8_t*>(malloc(length))) == nullptr) {
            result = VEK_ERROR_ALLOC;
        } else {
            memcpy(key, buffer + 64 + offset, length);
            keyLength = length;
        }
    }
    // The keymaster buffer, which may hold the key, is wiped on every path before the application
    // shuts down.
    explicit_bzero(buffer, 1024);
    KelvCom_shutdown_app(&km);
    if (result == 0) {
        struct vek_tac_shared_mem* m = vek_tac_alloc_shared(tee->tac, keyLength + 16);
        if (m == nullptr) {
            result = VEK_ERROR_ALLOC;
        } else {
            // Group 3 command 5: word 3 carries the key length and the key follows at offset 16,
            // hence keyLength + 16 bytes asked.
            vek_tac_set_command(m, 3, 5);
            vek_tac_words(m)[3] = keyLength;
            memcpy(vek_tac_bytes(m) + 16, key, keyLength);
            result = vek_tac_transfer(tee->tac, m);
            // A delivered command yields the application's result; a failed delivery keeps its own
            // code.
            if (result == 0) result = vek_tac_result(m);
            // Both the key copy in the shared buffer and the heap copy below are wiped before they
            // are released.
            explicit_bzero(vek_tac_bytes(m) + 16, keyLength);
            vek_tac_free_shared(m);
        }
    }
    if (key != nullptr) {
        explicit_bzero(key, keyLength);
        free(key);
    }
    return result;
}
