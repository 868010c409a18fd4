// The time from the sensor's interrupt line going high to the end of a successful capture,
// as p50 and p99 over many touches. The simulated sensor's own delay (from `vdevice finger
// touch` to the line) is not counted: the sensor stamps the moment the line changes.
//
// Run on the host: it brings a device up, runs itself inside as the capturing side
// ("--device ROUNDS"), and places and lifts the finger from outside for every round.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "vek_tac.h"
#include "vek_tee_cmd.h"

namespace {

int64_t nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Inside the device: one capture per round, each after the host's go.
int device(int rounds) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    struct vek_tee* tee = vek_tee_init();
    struct vek_tee_sensor* sensor = tee ? vek_tee_sensor_init(tee) : nullptr;
    if (sensor == nullptr) {
        printf("error\n");
        return 1;
    }
    for (int i = 0; i < rounds; ++i) {
        const std::string go = "/data/local/tmp/go" + std::to_string(i);
        printf("ready\n");
        while (access(go.c_str(), F_OK) != 0) usleep(1000);
        const int r = vek_tee_capture_image(sensor);
        printf("%d %lld\n", r, static_cast<long long>(nowNs()));
    }
    vek_tee_sensor_release(sensor);
    vek_tee_release(tee);
    return 0;
}

std::string field(vp::testing::Device& d, const std::string& name) {
    return vp::testing::fieldOf(d.ctl("finger", {"status"}).out, name);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--device") == 0) return device(atoi(argv[2]));
    const int rounds = argc > 1 ? atoi(argv[1]) : 100;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    vp::testing::Device d;
    if (!d.up()) {
        fprintf(stderr, "no device: %s\n", d.upResult().err.c_str());
        return 1;
    }
    vp::testing::Background capture({VDEVICE_BIN, "run", "-d", d.name(), "--", self, "--device",
                                     std::to_string(rounds)});
    std::vector<double> micros;
    for (int i = 0; i < rounds; ++i) {
        if (capture.readLine() != "ready") return 1;
        d.ctl("finger", {"lift"});
        std::ofstream(d.hostPath("/data/local/tmp/go" + std::to_string(i))) << "";
        // The finger comes once the sensor waits for it.
        while (field(d, "armed") != "1") usleep(1000);
        d.ctl("finger", {"touch", "5"});
        const std::string line = capture.readLine();
        long long end = 0;
        int result = -1;
        if (sscanf(line.c_str(), "%d %lld", &result, &end) != 2 || result != 0) {
            fprintf(stderr, "round %d: %s\n", i, line.c_str());
            return 1;
        }
        const long long changed = atoll(field(d, "irq_changed_ns").c_str());
        micros.push_back((end - changed) / 1000.0);
    }
    std::sort(micros.begin(), micros.end());
    auto pct = [&](double p) { return micros[static_cast<size_t>(p * (micros.size() - 1))]; };
    printf("capture after the line goes high, %d rounds: p50 %.0f us, p99 %.0f us, max %.0f us\n",
           rounds, pct(0.5), pct(0.99), micros.back());
    return 0;
}
