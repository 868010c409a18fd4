// Sets up an input device through /dev/uinput step by step, printing "STEP RESULT" for each
// (RESULT: a byte count, 0, or -errno). After "created", it waits for a line on the FIFO
// given as its argument, then destroys the device.
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

int fd = -1;

void report(const char* step, long r) {
    printf("%s %ld\n", step, r < 0 ? -static_cast<long>(errno) : r);
    fflush(stdout);
}

void io(const char* step, unsigned long request, long arg) {
    errno = 0;
    report(step, ioctl(fd, request, arg));
}

void put(const char* step, const void* data, size_t size) {
    errno = 0;
    report(step, write(fd, data, size));
}

input_event makeEvent(uint16_t type, uint16_t code, int32_t value) {
    input_event e = {};
    e.type = type;
    e.code = code;
    e.value = value;
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: uinput_probe FIFO\n");
        return 2;
    }
    fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK);
    report("open", fd < 0 ? -1 : 0);
    if (fd < 0) return 1;
    const input_event left = makeEvent(EV_KEY, KEY_LEFT, 1);
    put("event-before-create", &left, sizeof(left));
    char junk[100] = {};
    put("short-setup", junk, sizeof(junk));
    io("create-before-setup", UI_DEV_CREATE, 0);
    io("evbit-key", UI_SET_EVBIT, EV_KEY);
    io("evbit-out-of-range", UI_SET_EVBIT, EV_MAX + 1);
    for (int key : {KEY_LEFT, KEY_RIGHT, KEY_UP, KEY_DOWN}) io("keybit", UI_SET_KEYBIT, key);
    io("keybit-out-of-range", UI_SET_KEYBIT, KEY_MAX + 1);
    uinput_user_dev setup = {};
    snprintf(setup.name, sizeof(setup.name), "uinput-probe");
    setup.id.bustype = BUS_VIRTUAL;
    put("setup", &setup, sizeof(setup));
    io("create", UI_DEV_CREATE, 0);
    io("keybit-after-create", UI_SET_KEYBIT, KEY_A);
    io("create-again", UI_DEV_CREATE, 0);
    // Press, an undeclared key, an unknown type and a repeated press (all dropped), release,
    // sync; then a write shorter than one event.
    std::vector<input_event> events = {makeEvent(EV_KEY, KEY_LEFT, 1), makeEvent(EV_KEY, KEY_A, 1),
                                       makeEvent(EV_MAX, 1, 1), makeEvent(EV_KEY, KEY_LEFT, 1),
                                       makeEvent(EV_KEY, KEY_LEFT, 0), makeEvent(EV_SYN, SYN_REPORT, 0)};
    put("events", events.data(), events.size() * sizeof(input_event));
    put("partial-event", &left, 10);
    printf("created\n");
    fflush(stdout);
    FILE* go = fopen(argv[1], "r");  // blocks until the other side opens it
    char line[16];
    if (go == nullptr || fgets(line, sizeof(line), go) == nullptr) return 1;
    fclose(go);
    io("destroy", UI_DEV_DESTROY, 0);
    io("destroy-again", UI_DEV_DESTROY, 0);
    close(fd);
    return 0;
}
