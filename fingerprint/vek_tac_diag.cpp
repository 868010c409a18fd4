// Asks the fingerprint trusted application for its build text, its diagnostic values and its log,
// and writes each to the Android log. Every request allocates its own shared buffer, sends it with
// vek_tac_transfer_platform and frees it before returning. The vek_tee variants forward to the
// context's application.
#define LOG_TAG "vek_tac"

#include "vek_tac_diag.h"

#include <stdlib.h>
#include <string.h>

#include "vek_error.h"
#include "vek_log.h"
#include "vek_tac.h"

int vek_tac_print_build_info(struct vek_tac* tac) {
    static const char kName[] = "vek_tac_print_build_info";
    // 1040 bytes: the 16-byte header and a 1024-byte text area, whose capacity goes in word 3.
    struct vek_tac_shared_mem* m = vek_tac_alloc_shared(tac, 1040);
    if (m == nullptr) return -1;
    memset(m->addr, 0, 1040);
    vek_tac_set_command(m, 9, 2);
    vek_tac_words(m)[3] = 1024;
    int rc = vek_tac_transfer_platform(tac, m);
    if (rc != 0) {
        VEK_LOGE("%s, vek_tac_transfer failed %s(%d).", kName, vek_error_str(rc), rc);
    } else if ((rc = vek_tac_result(m)) != 0) {
        VEK_LOGE("%s, get_build_info ta cmd failed %s(%d).", kName, vek_error_str(rc), rc);
    } else {
        char* text = reinterpret_cast<char*>(vek_tac_bytes(m) + 16);
        text[1023] = '\0';  // the application's text ends inside its capacity
        // Splits the text at its first newline: the part before it is logged as build info, the
        // rest as build type.
        char* newline = strchr(text, '\n');
        if (newline != nullptr) {
            *newline = '\0';
            VEK_LOGE("vekbuildinfo : %s", text);
            VEK_LOGE("vekbuildtype : %s", newline + 1);
        } else {
            VEK_LOGE("vekbuildinfo : %s", text);
        }
    }
    vek_tac_free_shared(m);
    return rc;
}

int vek_tee_print_build_info(struct vek_tee* tee) { return vek_tac_print_build_info(tee->tac); }

int vek_tac_print_diagnostic_info(struct vek_tac* tac) {
    static const char kName[] = "vek_tac_print_diagnostic_info";
    // Group 12 command 2. The reply holds the dead-pixel count in word 3 and six one-byte values
    // at offsets 16 to 21, all within the 24 bytes asked.
    struct vek_tac_shared_mem* m = vek_tac_alloc_shared(tac, 24);
    if (m == nullptr) return -1;
    memset(m->addr, 0, 24);
    vek_tac_set_command(m, 12, 2);
    int rc = vek_tac_transfer_platform(tac, m);
    if (rc != 0) {
        VEK_LOGE("%s, vek_tac_transfer failed %s(%d).", kName, vek_error_str(rc), rc);
    } else if ((rc = vek_tac_result(m)) != 0) {
        VEK_LOGE("%s, failed getting diagnostics info %s(%d).", kName, vek_error_str(rc), rc);
    } else {
        const uint8_t* b = vek_tac_bytes(m);
        VEK_LOGE("dead_pixels: %d", static_cast<int>(vek_tac_words(m)[3]));
        VEK_LOGE("use_afd: %s", b[16] ? "TRUE" : "FALSE");
        VEK_LOGE("afd_broken: %s", b[17] ? "TRUE" : "FALSE");
        VEK_LOGE("afd_zone0: %d", b[18]);
        VEK_LOGE("afd_zone1: %d", b[19]);
        VEK_LOGE("afd_zone2: %d", b[20]);
        VEK_LOGE("afd_zone3: %d", b[21]);
    }
    vek_tac_free_shared(m);
    return rc;
}

int vek_tee_print_diagnostic_info(struct vek_tee* tee) {
    return vek_tac_print_diagnostic_info(tee->tac);
}

int vek_tac_fetch_ta_log(struct vek_tac* tac, char* out, uint32_t* length) {
    static const char kName[] = "vek_tac_fetch_ta_log";
    // 4112 bytes: 16 of header and a 4096-byte log area, whose size goes in word 3.
    struct vek_tac_shared_mem* m = vek_tac_alloc_shared(tac, 4112);
    if (m == nullptr) {
        VEK_LOGE("%s: failed to allocate error buffer ret: %d", kName, VEK_ERROR_ALLOC);
        return VEK_ERROR_ALLOC;
    }
    memset(m->addr, 0, 4112);
    vek_tac_set_command(m, 12, 0);
    vek_tac_words(m)[3] = 4096;
    int rc = vek_tac_transfer_platform(tac, m);
    if (rc != 0) {
        VEK_LOGE("%s, vek_tac_transfer failed %s(%d).", kName, vek_error_str(rc), rc);
    } else if ((rc = vek_tac_result(m)) != 0) {
        VEK_LOGE("%s, get_error_log ta cmd failed %i.", kName, rc);
    } else {
        // Word 3 now holds the length of the text the application wrote.
        const uint32_t textLength = vek_tac_words(m)[3];
        // Checked against the caller's room and against the buffer it came in.
        if (textLength > *length || textLength > 4096) {
            VEK_LOGE("Not enough room in log buffer");
            rc = VEK_ERROR_INPUT;
        } else {
            // *length changes only on success; on any error it keeps the caller's value.
            memcpy(out, vek_tac_bytes(m) + 16, textLength);
            *length = textLength;
        }
    }
    vek_tac_free_shared(m);
    return rc;
}

void vek_tac_log_ta_log(struct vek_tac* tac) {
    // One byte more than the 4096 requested, so the terminator at text[length] fits even when the
    // log is full.
    char* text = static_cast<char*>(calloc(4097, 1));
    if (text == nullptr) {
        VEK_LOGE("calloc(%d) failed", 4096);
        return;
    }
    uint32_t length = 4096;
    if (vek_tac_fetch_ta_log(tac, text, &length) == 0) {
        text[length] = '\0';
        char* save = nullptr;
        // strtok_r skips empty lines, so a run of newlines logs nothing extra.
        for (char* piece = strtok_r(text, "\n", &save); piece != nullptr;
             piece = strtok_r(nullptr, "\n", &save)) {
            VEK_LOGE("ta:%s", piece);
        }
    }
    free(text);
}

void vek_tee_log_ta_log(struct vek_tee* tee) { vek_tac_log_ta_log(tee->tac); }
