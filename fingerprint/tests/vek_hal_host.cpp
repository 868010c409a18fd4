// Drives the HAL core through its entry points, as the service will, and prints every
// callback as it comes: a test host without the HIDL layer.
//
//   vek_hal_host FIFO     commands come one per line from FIFO; each prints "ret NAME VALUE"
//
// Commands: open, close, preenroll, postenroll, authid, group GID PATH, auth OPID GID,
// enroll GID TIMEOUT [LENGTH] (a password token for the last challenge, from the keymaster),
// cancel, remove GID FID, enumerate, dump, quit.
// Callbacks: "cb enroll_result FID GID REM", "cb acquired CODE", "cb authenticated FID GID LEN
// [verified ...]", "cb error CODE", "cb removed FID GID REM", "cb enumerate FID GID REM"; each
// line ends with " @NS", the monotonic time of the call. Log lines come on the same stream as
// "log TAG: TEXT", one line each.
#include <android/log.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>
#include <sstream>
#include <string>

#include "tools/vek_gatekeeper.h"
#include "vek_hal.h"

namespace {

std::mutex gOut;
uint64_t gChallenge = 0;

int64_t nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// A line with the time its event happened (now when not given).
void emit(const std::string& line, int64_t at = 0) {
    if (at == 0) at = nowNs();
    std::lock_guard<std::mutex> g(gOut);
    printf("%s @%" PRId64 "\n", line.c_str(), at);
    fflush(stdout);
}

std::string triple(const char* name, uint32_t a, uint32_t b, uint32_t c) {
    return "cb " + std::string(name) + " " + std::to_string(a) + " " + std::to_string(b) + " " +
           std::to_string(c);
}

void onEnrollResult(void*, uint32_t fid, uint32_t gid, uint32_t rem) {
    emit(triple("enroll_result", fid, gid, rem));
}
void onAcquired(void*, int32_t code) { emit("cb acquired " + std::to_string(code)); }
void onAuthenticated(void*, uint32_t fid, uint32_t gid, const uint8_t* token, uint32_t length) {
    const int64_t at = nowNs();  // before the token's check, which takes a while
    std::string line = "cb authenticated " + std::to_string(fid) + " " + std::to_string(gid) +
                       " " + std::to_string(length);
    if (token != nullptr && length == vek_gatekeeper::kTokenSize) {
        line += " " + vek_gatekeeper::verify(token);
    }
    emit(line, at);
}
void onError(void*, int32_t code) { emit("cb error " + std::to_string(code)); }
void onRemoved(void*, uint32_t fid, uint32_t gid, uint32_t rem) {
    emit(triple("removed", fid, gid, rem));
}
void onEnumerate(void*, uint32_t fid, uint32_t gid, uint32_t rem) {
    emit(triple("enumerate", fid, gid, rem));
}

void logLine(const struct __android_logger_data* data, const char* message) {
    std::string text(message);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    for (char& ch : text) {
        if (ch == '\n') ch = ' ';
    }
    std::lock_guard<std::mutex> g(gOut);
    printf("log %s: %s\n", data->tag ? data->tag : "", text.c_str());
    fflush(stdout);
}

const vek_hal_callbacks kCallbacks = {onEnrollResult, onAcquired, onAuthenticated,
                                      onError,        onRemoved,  onEnumerate};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: vek_hal_host FIFO\n");
        return 2;
    }
    __android_log_set_logger(logLine);
    FILE* in = fopen(argv[1], "r");
    if (in == nullptr) {
        perror(argv[1]);
        return 1;
    }
    vek_hal_context* hal = nullptr;
    char buf[8192];
    while (fgets(buf, sizeof(buf), in) != nullptr) {
        std::istringstream words(buf);
        std::string cmd;
        words >> cmd;
        if (cmd.empty()) continue;
        if (cmd == "quit") break;
        if (cmd == "open") {
            emit("ret open " + std::to_string(vek_hal_open(&hal, &kCallbacks, nullptr)));
            continue;
        }
        if (hal == nullptr && cmd != "close") {
            emit("ret " + cmd + " not-open");
            continue;
        }
        if (cmd == "close") {
            vek_hal_close(hal);
            hal = nullptr;
            emit("ret close 0");
        } else if (cmd == "preenroll") {
            gChallenge = vek_pre_enroll(hal);
            emit("ret preenroll " + std::to_string(gChallenge));
        } else if (cmd == "postenroll") {
            emit("ret postenroll " + std::to_string(vek_post_enroll(hal)));
        } else if (cmd == "authid") {
            emit("ret authid " + std::to_string(vek_get_authenticator_id(hal)));
        } else if (cmd == "group") {
            uint32_t gid = 0;
            std::string path;
            words >> gid >> path;
            if (path.size() > 0 && path[0] == 'L') {  // "L<n>": a directory path of n characters
                const size_t n = strtoul(path.c_str() + 1, nullptr, 10);
                path = "/data/vendor";
                while (path.size() < n) path += "/" + std::string(std::min<size_t>(200, n - path.size() - 1), 'd');
                path.resize(n);
            }
            emit("ret group " + std::to_string(vek_set_active_group(hal, gid, path.c_str())));
        } else if (cmd == "auth") {
            uint64_t op = 0;
            uint32_t gid = 0;
            words >> op >> gid;
            emit("ret auth " + std::to_string(vek_authenticate(hal, op, gid)));
        } else if (cmd == "enroll") {
            uint32_t gid = 0, timeout = 0, length = vek_gatekeeper::kTokenSize;
            words >> gid >> timeout;
            words >> length;
            uint8_t token[vek_gatekeeper::kTokenSize] = {};
            vek_gatekeeper::passwordToken(gChallenge, 1, token);
            emit("ret enroll " + std::to_string(vek_enroll(hal, token, length, gid, timeout)));
        } else if (cmd == "cancel") {
            emit("ret cancel " + std::to_string(vek_cancel(hal)));
        } else if (cmd == "remove") {
            uint32_t gid = 0, fid = 0;
            words >> gid >> fid;
            emit("ret remove " + std::to_string(vek_remove(hal, gid, fid)));
        } else if (cmd == "enumerate") {
            emit("ret enumerate " + std::to_string(vek_enumerate(hal)));
        } else if (cmd == "dump") {
            vek_dumpstate(hal);
            emit("ret dump 0");
        } else {
            emit("ret " + cmd + " unknown");
        }
    }
    vek_hal_close(hal);
    return 0;
}
