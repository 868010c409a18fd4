// Runs the trusted-application modules step by step in a device, for tests that drive the finger
// and the secure world from outside. Each argument is a step; each step prints one line:
// its name, its result and its outputs. "await PATH" prints "awaiting" and waits until the test
// has created PATH.
//
//   open                       the tee (vek_tee_init), "open 0" or "open null"; implied first
//   version [ID]  hwauth  sensor  cmd N  capture  capture-cancel  alloc N
//   challenge  authorize USER|forged|replay  begin  enrol  end  identify  update
//   ids CAP  delete FID  gid G  dbid  store PATH  load PATH  empty
//   authchal OPID  token  timer-start S  timer-check  buildinfo  diag  talog  nav-poll
//   close                      releases everything (the rest then fails)
#include <KelvComAPI.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tools/vek_gatekeeper.h"
#include "vek_tac.h"
#include "vek_tac_diag.h"
#include "vek_tee_cmd.h"

namespace {

struct vek_tee* gTee = nullptr;
struct vek_tee_sensor* gSensor = nullptr;
uint64_t gChallenge = 0;
uint8_t gLastToken[69];
uint8_t gAuthToken[69];

using vek_gatekeeper::passwordToken;
using vek_gatekeeper::verify;

int step(const std::vector<std::string>& a, size_t* i) {
    const std::string s = a[(*i)++];
    auto arg = [&]() -> std::string { return *i < a.size() ? a[(*i)++] : ""; };
    auto num = [&]() { return strtoull(arg().c_str(), nullptr, 0); };
    if (s == "open") {
        gTee = vek_tee_init();
        printf("open %s\n", gTee ? "0" : "null");
        return gTee ? 0 : 1;
    }
    if (s == "close") {
        vek_tee_sensor_release(gSensor);
        vek_tee_release(gTee);
        gSensor = nullptr;
        gTee = nullptr;
        printf("close 0\n");
        return 0;
    }
    if (s == "await") {
        // Until the test has done its part outside: it creates the file.
        const std::string path = arg();
        printf("awaiting\n");
        for (int k = 0; k < 6000 && access(path.c_str(), F_OK) != 0; ++k) usleep(10000);
        return 0;
    }
    if (gTee == nullptr) {
        printf("%s no-tee\n", s.c_str());
        return 1;
    }
    int r = 0;
    if (s == "version") {
        const std::string id = *i < a.size() && a[*i].size() == 32 ? arg() : VEK_TAC_EXPECTED_BUILD_ID;
        r = vek_tee_check_build_version(gTee, id.c_str());
        printf("version %d\n", r);
    } else if (s == "hwauth") {
        printf("hwauth %d\n", r = vek_tee_init_hw_auth(gTee));
    } else if (s == "sensor") {
        gSensor = vek_tee_sensor_init(gTee);
        printf("sensor %s\n", gSensor ? "0" : "null");
        r = gSensor ? 0 : 1;
    } else if (s == "cmd") {
        printf("cmd %d\n", r = sensor_command(gSensor, static_cast<uint32_t>(num())));
    } else if (s == "capture") {
        printf("capture %d\n", r = vek_tee_capture_image(gSensor));
    } else if (s == "capture-cancel") {
        // A capture on another thread, cancelled from this one as the HAL's cancel does.
        int result = 0;
        std::thread t([&result] { result = vek_tee_capture_image(gSensor); });
        const int set = vek_tee_set_cancel(gSensor);
        t.join();
        const uint32_t flagged = vek_tee_sensor_cancelled(gSensor);
        const int cleared = vek_tee_clear_cancel(gSensor);
        printf("capture-cancel %d %d %u %d %u\n", r = result, set, flagged, cleared,
               vek_tee_sensor_cancelled(gSensor));
    } else if (s == "alloc") {
        struct vek_tac_shared_mem* m = vek_tac_alloc_shared(gTee->tac, static_cast<uint32_t>(num()));
        printf("alloc %u\n", m ? m->len : 0);
        vek_tac_free_shared(m);
    } else if (s == "challenge") {
        r = vek_tee_get_enrol_challenge(gTee, &gChallenge);
        printf("challenge %d %s\n", r, gChallenge ? "set" : "zero");
    } else if (s == "authorize") {
        const std::string how = arg();
        if (how == "forged") {
            passwordToken(gChallenge, 1, gLastToken);
            gLastToken[40] ^= 1;
        } else if (how != "replay") {
            passwordToken(gChallenge, strtoull(how.c_str(), nullptr, 0), gLastToken);
        }
        printf("authorize %d\n", r = vek_tee_authorize_enrol(gTee, gLastToken, 69));
    } else if (s == "begin") {
        printf("begin %d\n", r = vek_tee_begin_enrol(gTee));
    } else if (s == "enrol") {
        uint32_t remaining = 999;
        r = vek_tee_enrol(gTee, &remaining);
        printf("enrol %d %u\n", r, remaining);
    } else if (s == "end") {
        uint32_t fid = 0;
        r = vek_tee_end_enrol(gTee, &fid);
        printf("end %d %u\n", r, fid);
    } else if (s == "identify") {
        uint32_t fid = 0;
        r = vek_tee_identify(gTee, &fid);
        printf("identify %d %u\n", r, fid);
    } else if (s == "update") {
        uint32_t update = 0;
        r = vek_tee_update_template(gTee, &update);
        printf("update %d %u\n", r, update);
    } else if (s == "ids") {
        uint32_t count = static_cast<uint32_t>(num());
        uint32_t fids[8] = {};
        r = vek_tee_get_finger_ids(gTee, &count, fids);
        std::string list;
        for (uint32_t k = 0; r == 0 && k < count; ++k) list += " " + std::to_string(fids[k]);
        printf("ids %d %u%s\n", r, r == 0 ? count : 0, list.c_str());
    } else if (s == "delete") {
        printf("delete %d\n", r = vek_tee_delete_template(gTee, static_cast<uint32_t>(num())));
    } else if (s == "gid") {
        printf("gid %d\n", r = vek_tee_set_gid(gTee, static_cast<uint32_t>(num())));
    } else if (s == "dbid") {
        uint64_t id = 0;
        r = vek_tee_get_template_db_id(gTee, &id);
        printf("dbid %d %" PRIu64 "\n", r, id);
    } else if (s == "store") {
        printf("store %d\n", r = vek_tee_store_template_db(gTee, arg().c_str()));
    } else if (s == "load") {
        printf("load %d\n", r = vek_tee_load_template_db(gTee, arg().c_str()));
    } else if (s == "empty") {
        printf("empty %d\n", r = vek_tee_load_empty_db(gTee));
    } else if (s == "authchal") {
        printf("authchal %d\n", r = vek_tee_set_auth_challenge(gTee, num()));
    } else if (s == "token") {
        r = vek_tee_get_auth_result(gTee, gAuthToken, 69);
        printf("token %d %s\n", r, r == 0 ? verify(gAuthToken).c_str() : "-");
    } else if (s == "timer-start") {
        printf("timer-start %d\n", r = vek_tee_check_enrol_timeout(gTee, static_cast<uint32_t>(num()), 1));
    } else if (s == "timer-check") {
        printf("timer-check %d\n", r = vek_tee_check_enrol_timeout(gTee, 0, 0));
    } else if (s == "buildinfo") {
        printf("buildinfo %d\n", r = vek_tee_print_build_info(gTee));
    } else if (s == "diag") {
        printf("diag %d\n", r = vek_tee_print_diagnostic_info(gTee));
    } else if (s == "talog") {
        vek_tee_log_ta_log(gTee);
        printf("talog 0\n");
    } else if (s == "nav-poll") {
        struct vek_nav_poll_data d = {};
        r = vek_tee_nav_poll_data(gTee, &d);
        printf("nav-poll %d %u %u\n", r, d.trigger_event, d.wait_request);
    } else {
        printf("%s unknown\n", s.c_str());
        r = 1;
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    if (args.empty() || args[0] != "open") {
        args.insert(args.begin(), "open");
    }
    while (i < args.size()) step(args, &i);
    vek_tee_sensor_release(gSensor);
    vek_tee_release(gTee);
    return 0;
}
