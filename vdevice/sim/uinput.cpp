/*
 * Emulates uinput on the fake kernel. Each open file, keyed by its file id, gathers event and key
 * bits through ioctl and a setup record through write, then UI_DEV_CREATE turns it into a numbered
 * device. After that, writes are input events, filtered the way the input core would and appended
 * to a bounded, numbered log. Closing the file destroys its device. command() lists the devices
 * and pages through or trims the log. Every entry point takes mLock.
 */
#include "sim/uinput.h"

#include <errno.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <string.h>
#include <time.h>

#include "fakekernel/fake_kernel.h"

namespace vdev {

static_assert(sizeof(uinput_user_dev) == 1116, "the legacy setup record is 1116 bytes");
static_assert(sizeof(input_event) == 24, "an input event is 24 bytes");

// The callbacks capture this, so the hub must outlive the node.
void UInputHub::install(FakeKernel* kernel, const std::string& path) {
    NodeOps ops;
    ops.writeFile = [this](uint64_t file, const std::string& data) { return write(file, data); };
    ops.ioctlFile = [this](uint64_t file, unsigned int cmd, void* data) {
        return ioctl(file, cmd, data);
    };
    ops.release = [this](uint64_t file) { release(file); };
    ops.read = [](std::string*) { return -EINVAL; };  // force feedback is not simulated
    ops.poll = [] { return 0u; };
    kernel->addNode(path, 0666, std::move(ops));
}

int UInputHub::ioctl(uint64_t file, unsigned int cmd, void* data) {
    std::lock_guard<std::mutex> g(mLock);
    // The file's state is created on its first call.
    Open& open = mOpen[file];
    int value = 0;
    // Only commands with an int-sized argument are read; UI_DEV_CREATE carries none, so its value
    // stays 0.
    if (_IOC_SIZE(cmd) == sizeof(int) && data != nullptr) memcpy(&value, data, sizeof(value));
    switch (cmd) {
        case UI_SET_EVBIT:
            if (open.device >= 0) return -EINVAL;  // too late: the device exists
            if (value < 0 || value > EV_MAX) return -EINVAL;
            open.evbits.insert(value);
            return 0;
        case UI_SET_KEYBIT:
            if (open.device >= 0) return -EINVAL;
            if (value < 0 || value > KEY_MAX) return -EINVAL;
            open.keybits.insert(value);
            return 0;
        case UI_DEV_CREATE: {
            if (open.device >= 0 || !open.setUp) return -EINVAL;
            // Needs the setup record; the bits are copied, and they can no longer change once the
            // device exists.
            Device d{open.name, open.bustype, open.vendor, open.product, open.version,
                     open.evbits, open.keybits, {}};
            int n = 0;
            while (mDevices.count(n)) ++n;  // as evdev numbers them
            // With devices 0 and 2 live, the new one gets 1.
            open.device = n;
            mDevices[n] = std::move(d);
            return 0;
        }
        case UI_DEV_DESTROY:
            if (open.device < 0) return -EINVAL;
            destroyLocked(&open);
            return 0;
        default:
            return -EINVAL;  // what uinput answers to requests it does not know
    }
}

// Clears setUp so a new setup record is needed before another create; the event and key bits stay
// with the open file.
void UInputHub::destroyLocked(Open* open) {
    if (open->device >= 0) mDevices.erase(open->device);
    open->device = -1;
    open->setUp = false;
}

int UInputHub::write(uint64_t file, const std::string& data) {
    std::lock_guard<std::mutex> g(mLock);
    Open& open = mOpen[file];
    if (open.device < 0) {
        // Before the device exists, a write is the setup record, whole.
        if (data.size() != sizeof(uinput_user_dev)) return -EINVAL;
        uinput_user_dev setup;
        memcpy(&setup, data.data(), sizeof(setup));
        if (setup.name[0] == '\0') return -EINVAL;
        // strnlen bounds the name in case the record's name field is not terminated.
        open.name.assign(setup.name, strnlen(setup.name, UINPUT_MAX_NAME_SIZE));
        open.bustype = setup.id.bustype;
        open.vendor = setup.id.vendor;
        open.product = setup.id.product;
        open.version = setup.id.version;
        open.setUp = true;
        return static_cast<int>(data.size());
    }
    if (data.size() < sizeof(input_event)) return -EINVAL;
    Device& dev = mDevices[open.device];
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // A trailing partial event is ignored: 60 bytes give two events, and the write returns 48.
    const size_t count = data.size() / sizeof(input_event);
    for (size_t i = 0; i < count; ++i) {
        input_event ev;
        memcpy(&ev, data.data() + i * sizeof(ev), sizeof(ev));
        // The input core drops what the device did not declare, and key states that do not
        // change, without an error.
        if (ev.type != EV_SYN && !dev.evbits.count(ev.type)) continue;
        if (ev.type == EV_KEY) {
            if (!dev.keybits.count(ev.code)) continue;
            const bool held = dev.down.count(ev.code) != 0;
            if (ev.value == 1 && held) continue;
            if (ev.value == 0 && !held) continue;
            if (ev.value == 1) dev.down.insert(ev.code);
            if (ev.value == 0) dev.down.erase(ev.code);
        }
        // Dropping the oldest advances mFirst, so every event keeps its number while it is logged.
        if (mEvents.size() == kMaxEvents) {
            mEvents.pop_front();
            ++mFirst;
        }
        // One timestamp is taken per write, so events written together share it.
        mEvents.push_back({static_cast<uint64_t>(now.tv_sec),
                           static_cast<uint64_t>(now.tv_nsec / 1000), open.device, ev.type,
                           ev.code, ev.value});
    }
    return static_cast<int>(count * sizeof(input_event));
}

void UInputHub::release(uint64_t file) {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mOpen.find(file);
    // An unknown file is ignored.
    if (it == mOpen.end()) return;
    destroyLocked(&it->second);  // closing the file destroys its device, as in the kernel
    mOpen.erase(it);
}

std::string UInputHub::command(const std::vector<std::string>& args) {
    std::lock_guard<std::mutex> g(mLock);
    char line[256];
    if (args.size() == 1 && args[0] == "list") {
        std::string out;
        for (const auto& [i, d] : mDevices) {
            snprintf(line, sizeof(line),
                     "/dev/input/event%d: name \"%s\" bus 0x%04x vendor 0x%04x product 0x%04x "
                     "version 0x%04x keys",
                     i, d.name.c_str(), d.bustype, d.vendor, d.product, d.version);
            out += line;
            for (int k : d.keybits) out += " " + std::to_string(k);
            out += "\n";
        }
        return out.empty() ? "no input devices\n" : out;
    }
    // "events N" pages from N; "clear N" forgets the events numbered below N.
    uint64_t n = 0;
    if (args.size() == 2 && (args[0] == "events" || args[0] == "clear") &&
        sscanf(args[1].c_str(), "%llu", reinterpret_cast<unsigned long long*>(&n)) == 1) {
        if (args[0] == "clear") {
            // Stops when the log is empty: with mFirst 10 and five events, `clear 100` leaves
            // mFirst at 15, not 100.
            while (!mEvents.empty() && mFirst < n) {
                mEvents.pop_front();
                ++mFirst;
            }
            return "ok";
        }
        if (n < mFirst) n = mFirst;  // older ones are gone
        std::string out;
        size_t i = static_cast<size_t>(n - mFirst);
        const size_t end = std::min(mEvents.size(), i + kPage);
        snprintf(line, sizeof(line), "next %llu\n",
                 static_cast<unsigned long long>(mFirst + std::max(i, end)));
        out += line;
        for (; i < end; ++i) {
            const Event& e = mEvents[i];
            snprintf(line, sizeof(line), "[%8llu.%06llu] /dev/input/event%d: %04x %04x %08x\n",
                     static_cast<unsigned long long>(e.sec),
                     static_cast<unsigned long long>(e.usec), e.device, e.type, e.code,
                     static_cast<uint32_t>(e.value));
            out += line;
        }
        return out;
    }
    return "error: input takes list, events FROM or clear BEFORE";
}

}  // namespace vdev
