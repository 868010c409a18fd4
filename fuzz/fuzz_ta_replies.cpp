// Replies of the fingerprint trusted application as the service reads them: every length,
// count and text that comes back is checked against the buffer it came in. The secure world
// and the ion allocator are stand-ins here that hand the fuzzer's bytes back as the reply.
#include <KelvComAPI.h>
#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <ion/ion.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>

#include "vek_tac.h"
#include "vek_tac_diag.h"
#include "vek_tee_cmd.h"

namespace {

const uint8_t* gData;
size_t gSize;
size_t gAt;

// The next reply bytes of the input (zeros once it is used up).
void take(void* out, size_t n) {
    memset(out, 0, n);
    const size_t k = gAt < gSize ? std::min(n, gSize - gAt) : 0;
    if (k) memcpy(out, gData + gAt, k);
    gAt += n;
}

std::map<int, int> gMemfds;  // handle -> memfd
int gNextHandle = 1;

}  // namespace

extern "C" {

// "/dev/ion" is the stand-in's; every other path is opened as it is.
int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (strcmp(path, "/dev/ion") == 0) path = "/dev/null";
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

int ion_alloc(int, size_t len, size_t, unsigned int, unsigned int, ion_user_handle_t* handle) {
    int fd = memfd_create("ion", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(len)) != 0) return -ENOMEM;
    *handle = gNextHandle++;
    gMemfds[*handle] = fd;
    return 0;
}

int ion_share(int, ion_user_handle_t handle, int* share_fd) {
    *share_fd = dup(gMemfds[handle]);
    return *share_fd >= 0 ? 0 : -errno;
}

int ion_free(int, ion_user_handle_t handle) {
    close(gMemfds[handle]);
    gMemfds.erase(handle);
    return 0;
}

int KelvCom_start_app(struct KelvComHandle** handle, const char*, const char*, uint32_t size) {
    auto* h = static_cast<struct KelvComHandle*>(calloc(1, sizeof(struct KelvComHandle)));
    h->ion_sbuffer = static_cast<unsigned char*>(calloc(1, size));
    h->sbuf_len = size;
    *handle = h;
    return 0;
}

int KelvCom_shutdown_app(struct KelvComHandle** handle) {
    free((*handle)->ion_sbuffer);
    free(*handle);
    *handle = nullptr;
    return 0;
}

int KelvCom_send_cmd(struct KelvComHandle*, void*, uint32_t, void* resp, uint32_t rlen) {
    take(resp, rlen);
    return 0;
}

int KelvCom_send_modified_cmd(struct KelvComHandle*, void* cmd, uint32_t, void* resp, uint32_t,
                              struct KelvCom_ion_fd_info* info) {
    // The application's reply: the result word and the payload of the shared buffer.
    uint32_t length;
    memcpy(&length, cmd, 4);
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, info->data[0].fd, 0);
    if (p == MAP_FAILED) return -EIO;
    uint16_t replyLength;
    take(&replyLength, 2);
    replyLength = static_cast<uint16_t>(std::min<uint32_t>(replyLength, length - 8));
    take(static_cast<uint8_t*>(p) + 8, replyLength);
    munmap(p, length);
    memset(resp, 0, 4);
    return 0;
}

static void quiet(const struct __android_logger_data*, const char*) {}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool silenced = (__android_log_set_logger(quiet), true);
    (void)silenced;
    gData = data;
    gSize = size;
    gAt = 0;
    struct vek_tac tac = {nullptr, 128, -1};
    KelvCom_start_app(&tac.handle, "", "", 128);
    struct vek_tee tee = {&tac, vek_tac_alloc_shared(&tac, 88)};
    if (tee.common == nullptr) __builtin_trap();
    vek_tee_check_build_version(&tee, VEK_TAC_EXPECTED_BUILD_ID);
    vek_tee_init_hw_auth(&tee);
    uint32_t count = 5, fids[5];
    vek_tee_get_finger_ids(&tee, &count, fids);
    if (count > 5) __builtin_trap();
    char log[64];
    uint32_t logLength = sizeof(log);
    vek_tac_fetch_ta_log(&tac, log, &logLength);
    if (logLength > sizeof(log)) __builtin_trap();
    vek_tee_print_build_info(&tee);
    struct vek_nav_poll_data poll;
    vek_tee_nav_poll_data(&tee, &poll);
    vek_tac_free_shared(tee.common);
    KelvCom_shutdown_app(&tac.handle);
    return 0;
}

}  // extern "C"
