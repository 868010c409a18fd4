// Controls the trusted application's measurement collection and writes out what it returns.
// vek_tee_kpi_start reads the "vek_kpi" property; when that is non-zero it fetches the manifest
// tag once, picks the output file name once and sends group 9 command 1. vek_tee_kpi_stop acts
// only after such a start and asks with command 0 for up to 4602 bytes: a 16-bit hardware id
// followed by 92-byte records. Each record becomes one tab-separated row, led by the hardware id
// and three build properties, and is appended to the file, which gets the header line when it is
// empty.
#define LOG_TAG "vek_tac"

#include "vek_kpi.h"

#include <cutils/properties.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "vek_log.h"
#include "vek_tac.h"

namespace {

// Touched only on the HAL worker thread.
int gLevel = 0;
// The name is kept across sessions and cleared only when a start finds collection off, so later
// start and stop pairs append to the same file.
char gFileName[4096];
// This is fetched on the first start with collection on and reused in later file names.
char gManifestTag[64];
// This is refreshed from the first two bytes of every successful stop reply, in host byte order.
uint16_t gHardwareId = 0;

// The header has twenty-five columns: the four that printAllResults fills, then the twenty-one
// from vek_kpi_record_columns, in the same order.
const char kHeader[] =
        "hwid\tplatform\thardware\tbuildtype\tusecase\tselected\tcoverage\tquality\tdecision\t"
        "templates\ttemplate\timgid\tcac-fsd\tcac-sub\tfallback\tfsd_total\tcac_total\tcapture\t"
        "enrol_identify\tidentify_at_enrol\ttotal\tfq\tfasttap_search\tfasttap_capture\t"
        "progress\n";
static_assert(sizeof(kHeader) - 1 == 236, "the header line is 236 bytes");

int16_t i16(const uint8_t* r, size_t at) {
    int16_t v;
    memcpy(&v, r + at, 2);
    return v;
}

uint32_t u32(const uint8_t* r, size_t at) {
    uint32_t v;
    memcpy(&v, r + at, 4);
    return v;
}

bool tagChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// A property's value as one file-name component: nothing in it may leave the directory.
std::string nameComponent(const char* name, const char* fallback) {
    char value[PROPERTY_VALUE_MAX];
    property_get(name, value, fallback);
    std::string out(value);
    for (char& c : out) {
        if (!tagChar(c)) c = 'X';
    }
    return out;
}

// "-" or the entries up to the first -1 joined by ";", and their sum.
std::string entryList(const uint8_t* r, size_t at, long* sum) {
    std::string out;
    *sum = 0;
    // Ten 16-bit entries span 20 bytes, so the lists at offsets 4 and 24 sit back to back and end
    // before offset 44. For example, entries 5, 7, -1 give "5;7" with sum 12, while ten entries
    // with no -1 are all taken.
    for (size_t i = 0; i < 10; ++i) {
        const int16_t v = i16(r, at + 2 * i);
        if (v == -1) break;
        if (!out.empty()) out += ";";
        out += std::to_string(v);
        *sum += v;
    }
    return out.empty() ? "-" : out;
}

// First difference, then the later ones only while each phase happened.
std::string phases(uint32_t first, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t b1,
                   uint32_t b2) {
    if (a1 == 0) return "-";
    // Differences are taken in unsigned 32-bit arithmetic, so a later value below its base wraps
    // instead of going negative. For example, first 100, a1 150, b1 200, a2 300 and a3 0 give
    // "50;100".
    std::string out = std::to_string(static_cast<uint32_t>(a1 - first));
    if (a2 != 0) {
        out += ";" + std::to_string(static_cast<uint32_t>(a2 - b1));
        if (a3 != 0) out += ";" + std::to_string(static_cast<uint32_t>(a3 - b2));
    }
    return out;
}

void fetchManifestTag(vek_tee* tee) {
    static const char kLabel[] = "get_manifest_tag";
    vek_tac_shared_mem* m = vek_tac_alloc_shared(tee->tac, 1040);
    if (m == nullptr) {
        snprintf(gManifestTag, sizeof(gManifestTag), "unknown");
        return;
    }
    memset(m->addr, 0, 1040);
    // The 1040-byte buffer is the 16-byte envelope plus 1024 bytes of reply text, and word 3 tells
    // the trusted application that capacity.
    vek_tac_set_command(m, 9, 2);
    vek_tac_words(m)[3] = 1024;
    int rc = vek_tac_transfer(tee->tac, m);
    if (rc != 0) {
        VEK_LOGE("%s, vek_tac_transfer failed %d.", kLabel, rc);
    } else if ((rc = vek_tac_result(m)) != 0) {
        VEK_LOGE("%s, get_build_info ta cmd failed %d.", kLabel, rc);
    } else {
        char* text = reinterpret_cast<char*>(vek_tac_bytes(m) + 16);
        // The last text byte is forced to the terminator, so the search for the marker cannot run
        // past the buffer.
        text[1023] = '\0';
        snprintf(gManifestTag, sizeof(gManifestTag), "%s", vek_kpi_manifest_tag(text).c_str());
    }
    // Only a negative code stores "unknown"; a positive result code leaves the tag empty, so the
    // next start asks again.
    if (rc < 0) snprintf(gManifestTag, sizeof(gManifestTag), "unknown");
    vek_tac_free_shared(m);
}

bool writeAll(int fd, const std::string& s) {
    return write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

void printAllResults(const uint8_t* records, size_t count) {
    static const char kLabel[] = "kpi_print_all_results";
    // Never through a link planted in the directory; readable by collectors, not executable.
    int fd = open(gFileName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        VEK_LOGE("%s: open error '%s'", kLabel, gFileName);
        return;
    }
    struct stat st;
    // The header goes in only when the file is empty or cannot be examined, so appending to an
    // existing file adds rows alone.
    if (fstat(fd, &st) != 0 || st.st_size <= 0) writeAll(fd, kHeader);
    char hwid[16];
    snprintf(hwid, sizeof(hwid), "0x%04x\t", gHardwareId);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* r = records + i * VEK_KPI_RECORD_SIZE;
        char value[PROPERTY_VALUE_MAX];
        // The four leading columns: once one fails, the rest of them are skipped.
        bool ok = writeAll(fd, hwid);
        property_get("ro.board.platform", value, "n/a");
        ok = ok && writeAll(fd, std::string(value) + "\t");
        property_get("ro.boot.hardware", value, "n/a");
        ok = ok && writeAll(fd, std::string(value) + "\t");
        property_get("ro.build.type", value, "n/a");
        ok = ok && writeAll(fd, std::string(value) + "\t");
        // A failed record write ends the loop and leaves the remaining records out of the file.
        if (!writeAll(fd, vek_kpi_record_columns(r))) {
            VEK_LOGE("%s: write error", kLabel);
            break;
        }
    }
    // The mode given to open applies only when the file is created and is reduced by the umask;
    // fchmod sets 0644 on an existing file as well.
    fchmod(fd, 0644);
    close(fd);
}

}  // namespace

std::string vek_kpi_manifest_tag(const char* text) {
    const char* marker = strstr(text, "Manifesttag=");
    if (marker == nullptr) return "";
    const char* start = marker + strlen("Manifesttag=");
    const char* colon = strchr(start, ':');
    if (colon == nullptr) return "";
    std::string tag(start, std::min<size_t>(colon - start, 63));
    for (char& c : tag) {
        if (!tagChar(c)) c = 'X';
    }
    return tag;
}

std::string vek_kpi_record_columns(const uint8_t* r) {
    long fsdTotal, cacTotal;
    const std::string fsd = entryList(r, 4, &fsdTotal);
    const std::string sub = entryList(r, 24, &cacTotal);
    char buf[1024];  // far more than the longest row
    // After the two characters at bytes 52 and 53 come the signed bytes 56, 57, 55, 58 and 59,
    // then the literal img.id and the lists at offsets 4 and 24. Next are the 16-bit value at 2,
    // the two sums and the 16-bit values at 44, 46, 48, 50 and 0. Last come two phase lists over
    // the 32-bit words at offsets 64 to 88, then signed byte 54.
    const int n = snprintf(buf, sizeof(buf),
             "%c\t%c\t%d\t%d\t%d\t%d\t%d\timg.id\t%s\t%s\t%d\t%ld\t%ld\t%d\t%d\t%d\t%d\t%d\t%s\t%s\t"
             "%d\n",
             static_cast<char>(r[52]), static_cast<char>(r[53]), static_cast<int8_t>(r[56]),
             static_cast<int8_t>(r[57]), static_cast<int8_t>(r[55]), static_cast<int8_t>(r[58]),
             static_cast<int8_t>(r[59]), fsd.c_str(), sub.c_str(), i16(r, 2), fsdTotal, cacTotal,
             i16(r, 44), i16(r, 46), i16(r, 48), i16(r, 50), i16(r, 0),
             phases(u32(r, 64), u32(r, 68), u32(r, 72), u32(r, 76), u32(r, 80), u32(r, 84)).c_str(),
             phases(u32(r, 68), u32(r, 80), u32(r, 84), u32(r, 88), u32(r, 72), u32(r, 76)).c_str(),
             static_cast<int8_t>(r[54]));
    // By length: the two characters may be NUL.
    return std::string(buf, std::min<size_t>(n < 0 ? 0 : n, sizeof(buf) - 1));
}

const char* vek_kpi_header(void) { return kHeader; }

std::string vek_kpi_file_name(void) { return gFileName; }

int vek_tee_kpi_ctrl(struct vek_tee* tee, uint32_t command, uint32_t* size, void* data) {
    static const char kName[] = "vek_tee_kpi_ctrl";
    // The shared buffer is the 16-byte envelope plus the payload; with no size it is the envelope
    // alone.
    const uint32_t length = size != nullptr ? *size + 16 : 16;
    vek_tac_shared_mem* m = vek_tac_alloc_shared(tee->tac, length);
    if (m == nullptr) {
        VEK_LOGE("%s: could not allocate shared buffer", kName);
        return -1;
    }
    memset(m->addr, 0, length);
    vek_tac_set_command(m, 9, command);
    vek_tac_words(m)[3] = size != nullptr ? *size : 0;
    if (data != nullptr && size != nullptr && *size != 0) memcpy(vek_tac_bytes(m) + 16, data, *size);
    int rc = vek_tac_transfer(tee->tac, m);
    // A failed transfer returns before *size or data are touched.
    if (rc != 0) {
        VEK_LOGE("%s: vek_tac_transfer() -> %d", kName, rc);
        vek_tac_free_shared(m);
        return rc;
    }
    rc = vek_tac_result(m);
    if (size != nullptr && data != nullptr) {
        *size = std::min(*size, vek_tac_words(m)[3]);
        memcpy(data, vek_tac_bytes(m) + 16, *size);
    }
    vek_tac_free_shared(m);
    return rc;
}

void vek_tee_kpi_start(struct vek_tee* tee) {
    char value[PROPERTY_VALUE_MAX];
    property_get("vek_kpi", value, "0");
    // A missing or non-numeric value reads as 0, which turns collection off and clears the file
    // name.
    gLevel = atoi(value);
    if (gLevel == 0) {
        gFileName[0] = '\0';
        return;
    }
    if (gManifestTag[0] == '\0') fetchManifestTag(tee);
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    if (gFileName[0] == '\0') {
        // The name is built from the directory, "oddc_", the serial number, the UTC start time as
        // year, month, day, hour, minute and second, the platform, and the tag between hashes.
        // Property values pass through nameComponent, so a serial "ab/1" becomes "abX1".
        snprintf(gFileName, sizeof(gFileName), "%s/oddc_%s%s_%04d%02d%02d%02d%02d%02d_%s_#%s#.csv",
                 VEK_KPI_DIR, "", nameComponent("ro.boot.serialno", "NA").c_str(),
                 utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                 utc.tm_sec, nameComponent("ro.board.platform", "na").c_str(), gManifestTag);
    }
    int rc = vek_tee_kpi_ctrl(tee, 1, nullptr, nullptr);
    if (rc != 0) VEK_LOGE("%s: vek_tee_kpi_ctrl failed with error: %d", "vek_tee_kpi_start", rc);
}

void vek_tee_kpi_stop(struct vek_tee* tee) {
    static const char kName[] = "vek_tee_kpi_stop";
    if (gLevel == 0) return;
    auto* buffer = static_cast<uint8_t*>(malloc(VEK_KPI_REPLY_SIZE));
    if (buffer == nullptr) {
        VEK_LOGE("%s: failed to allocate kpi_results", kName);
        return;
    }
    // The buffer size goes in, and the reply's length comes back in the same variable.
    uint32_t size = VEK_KPI_REPLY_SIZE;
    int rc = vek_tee_kpi_ctrl(tee, 0, &size, buffer);
    if (rc != 0) {
        VEK_LOGE("%s: vek_tee_kpi_ctrl failed with error: %d", kName, rc);
        free(buffer);
        return;
    }
    memcpy(&gHardwareId, buffer, 2);
    size -= 2;  // as an unsigned 32-bit value: a reply under 2 bytes is no multiple of 92
    // For example, a 186-byte reply leaves 184 bytes, exactly two records.
    if (size % VEK_KPI_RECORD_SIZE != 0) {
        VEK_LOGE("%s: size mismatch, expected multiple of %zu, got %u", kName,
                 static_cast<size_t>(VEK_KPI_RECORD_SIZE), size);
        free(buffer);
        return;
    }
    if (size >= VEK_KPI_RECORD_SIZE) {
        if (size >= VEK_KPI_REPLY_SIZE + 90) {  // 4692: more than the reply can hold
            VEK_LOGE("%s: count too high ", "kpi_print_all_results");
        } else {
            printAllResults(buffer + 2, size / VEK_KPI_RECORD_SIZE);
        }
    }
    // Collection now counts as off until the next start; the failure returns above leave it on.
    gLevel = 0;
    free(buffer);
}
