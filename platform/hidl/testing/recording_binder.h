// A binder that keeps what a proxy sends instead of sending it: the bytes of each
// transaction, for wire tests and fuzz seeds.
#pragma once

#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>

#include <vector>

namespace vp_hidltest {

class RecordingBinder : public ::android::hardware::BpHwBinder {
  public:
    struct Sent {
        uint32_t code;
        uint32_t flags;
        std::vector<uint8_t> wire;
    };
    RecordingBinder() : BpHwBinder(0, 0) {}
    ::android::status_t transact(uint32_t code, const ::android::hardware::Parcel& data,
                                 ::android::hardware::Parcel*, uint32_t flags) override {
        sent.push_back({code, flags, data.flatten()});
        return ::android::DEAD_OBJECT;  // no reply: two-way calls fail, as they would unanswered
    }
    std::vector<Sent> sent;
};

}  // namespace vp_hidltest
