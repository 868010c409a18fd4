// The kernel's user-level input interface on the fake kernel: "/dev/uinput" takes the event
// and key bits, the legacy setup record and UI_DEV_CREATE/UI_DEV_DESTROY, then input events,
// with the kernel's answers to what it refuses. The devices it creates and the events they
// receive are kept for `vdevice input`, as getevent would show them.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vdev {

class FakeKernel;

class UInputHub {
  public:
    // Adds the node at PATH ("/ap/dev/uinput") to KERNEL.
    void install(FakeKernel* kernel, const std::string& path);

    // The daemon's side of `vdevice input`: "list"; "events FROM" (a first line "next N",
    // then at most kPage events numbered from FROM on); "clear N" (forgets those before N).
    std::string command(const std::vector<std::string>& args);

  private:
    struct Event {
        uint64_t sec, usec;  // monotonic, as the kernel stamps it
        int device;
        uint16_t type, code;
        int32_t value;
    };
    struct Open {  // one open file: a device being set up, then created
        std::set<int> evbits, keybits;
        bool setUp = false;
        std::string name;
        uint16_t bustype = 0, vendor = 0, product = 0, version = 0;
        int device = -1;  // its number once created
    };
    struct Device {
        std::string name;
        uint16_t bustype, vendor, product, version;
        std::set<int> evbits, keybits;
        std::set<int> down;  // keys held
    };

    int write(uint64_t file, const std::string& data);
    int ioctl(uint64_t file, unsigned int cmd, void* data);
    void release(uint64_t file);
    void destroyLocked(Open* open);

    std::mutex mLock;
    std::map<uint64_t, Open> mOpen;
    std::map<int, Device> mDevices;  // the live ones, by number (the lowest free one is taken)
    std::deque<Event> mEvents;     // the last kMaxEvents
    uint64_t mFirst = 0;           // the number of mEvents.front()
    static constexpr size_t kMaxEvents = 100000;
    static constexpr size_t kPage = 500;  // events per answer: it must fit one packet
};

}  // namespace vdev
