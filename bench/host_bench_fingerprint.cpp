// Fingerprint latencies in a device, the finger moved from outside, p50 and p99 over 200 of
// each: finger-down (the moment the finger is placed on an armed sensor, i.e. the interrupt
// line's rise) to on_authenticated inside the HAL (its test host), a swipe to its key press as
// the input system stamps it, and finger-down to the client's onAuthenticated across
// processes through the service. The simulated sensor itself adds no delay: every figure is
// the service's and its secure world's.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "hal_host_client.h"

using vp::testing::Background;
using vp::testing::Device;
using vp::testing::fieldOf;
using vp::testing::Hal;

namespace {

constexpr int kRounds = 200;

std::string status(Device& d, const std::string& field) {
    return fieldOf(d.ctl("finger", {"status"}).out, field);
}

bool waitFor(const std::function<bool()>& pred) {
    for (int i = 0; i < 4000; ++i) {
        if (pred()) return true;
        usleep(1000);
    }
    return false;
}

// Ends the run: WHAT did not happen.
int fail(const char* what) {
    fprintf(stderr, "host_bench_fingerprint: %s\n", what);
    return 1;
}

void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    printf("%-40s n=%zu p50=%.2f ms p99=%.2f ms max=%.2f ms\n", what, ms.size(),
           ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back());
}

}  // namespace

int main() {
    Device d;
    if (!d.up()) {
        fprintf(stderr, "%s", d.upResult().err.c_str());
        return 1;
    }
    Hal hal(d, VEK_HAL_HOST);
    if (hal.call("open") != "0" || hal.call("group 1 /data/vendor/fp") != "0") {
        fprintf(stderr, "the HAL did not open:\n%s", hal.log().c_str());
        return 1;
    }
    d.ctl("finger", {"touch", "5"});
    hal.call("preenroll");
    hal.call("enroll 1 60");
    for (;;) {
        std::string l = hal.callback();
        if (l.empty()) return fail("the enrolment did not end");
        if (l.rfind("cb enroll_result", 0) == 0 && l.substr(l.size() - 2) == " 0") break;
    }
    hal.call("postenroll");

    std::vector<double> auth;
    for (int i = 0; i < kRounds; ++i) {
        d.ctl("finger", {"lift"});
        hal.call("auth " + std::to_string(i + 1) + " 1");
        // The capture has armed the sensor and waits for a finger.
        if (!waitFor([&] { return status(d, "armed") == "1"; })) {
            return fail("the sensor was not armed");
        }
        d.ctl("finger", {"touch", "5"});
        std::string line;
        do {
            line = hal.callback();
        } while (!line.empty() && line.rfind("cb authenticated", 0) != 0);
        if (line.empty()) return fail("no onAuthenticated");
        const long long touched = std::stoll(status(d, "touched_ns"));
        auth.push_back((hal.lastTime() - touched) / 1e6);
    }
    d.ctl("finger", {"lift"});
    hal.call("enumerate");  // the last task has ended; navigation runs
    hal.callback();

    std::vector<double> swipe;
    d.ctl("input", {"events", "--clear"});
    for (int i = 0; i < kRounds; ++i) {
        d.ctl("finger", {"swipe", "left"});
        std::string events;
        if (!waitFor([&] {
                events = d.ctl("input", {"events"}).out;
                return std::count(events.begin(), events.end(), '\n') >= 3;
            })) {
            return fail("no key events");
        }
        // "[SEC.USEC] ..." of the press
        unsigned long long sec = 0, usec = 0;
        sscanf(events.c_str(), "[%llu.%llu]", &sec, &usec);
        const long long swiped = std::stoll(status(d, "swiped_ns"));
        swipe.push_back((static_cast<long long>(sec * 1000000000ull + usec * 1000) - swiped) / 1e6);
        d.ctl("input", {"events", "--clear"});
    }
    hal.call("close");

    // The same through the service, to a client in another process.
    d.ctl("ctl", {"start", "vek_fingerprint_service"});
    if (!waitFor([&] {
            return d.shell("/system/bin/lshal").out.find("IBiometricsFingerprint") !=
                   std::string::npos;
        })) {
        return fail("the service did not come back");
    }
    std::vector<double> service;
    for (int i = 0; i < kRounds; ++i) {
        d.ctl("finger", {"lift"});
        Background client({VDEVICE_BIN, "run", "-d", d.name(), "--", "/vendor/bin/vek_fp_cmd",
                           "-g", "1", "-p", "/data/vendor/fp", "authenticate", "1",
                           std::to_string(i + 1)});
        std::string line;
        do {
            line = client.readLine();
        } while (!line.empty() && line != "authenticate -> 0");
        if (line.empty()) return fail("the service did not take the request");
        if (!waitFor([&] { return status(d, "armed") == "1"; })) {
            return fail("the sensor was not armed");
        }
        d.ctl("finger", {"touch", "5"});
        do {
            line = client.readLine();
        } while (!line.empty() && line.rfind("onAuthenticated", 0) != 0);
        if (line.empty()) return fail("no onAuthenticated");
        const long long at = std::stoll(line.substr(line.rfind(" @") + 2));
        service.push_back((at - std::stoll(status(d, "touched_ns"))) / 1e6);
        client.wait();
    }
    report("finger-down to on_authenticated (HAL)", auth);
    report("finger-down to onAuthenticated (client)", service);
    report("swipe to key press", swipe);
    printf("%-40s 0 ms (the simulation answers at once)\n", "simulated sensor's own delays");
    return 0;
}
