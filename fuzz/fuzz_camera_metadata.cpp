// The camera metadata flat form, and what reads its values: the text dump and the simulated
// pipeline's readers of static and frame metadata.
#include <camera/CameraMetadata.h>
#include <stddef.h>
#include <stdint.h>

#include "HalvoImaging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    camera_metadata_t* raw = camera_metadata_deserialize(data, size);
    if (raw == nullptr) return 0;
    android::CameraMetadata m(raw);
    (void)m.toString(2);
    halvo_sim::SensorInfo info;
    (void)halvo_sim::sensorInfoFrom(m, &info);
    (void)halvo_sim::frameParamsFrom(m);
    const camera_metadata_t* locked = m.getAndLock();
    (void)camera_metadata_serialize(locked);
    m.unlock(locked);
    return 0;
}
