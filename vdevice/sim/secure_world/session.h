// One connection of libKelvComAPI to the secure world: the application it started and the
// shared buffers it mapped, and the handling of one request.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "trusted_app.h"

namespace sw {

// Shared buffers stay mapped while they are used, by the identity of their memory.
class Mappings {
  public:
    Mappings() = default;
    Mappings(const Mappings&) = delete;
    Mappings& operator=(const Mappings&) = delete;
    ~Mappings();
    // The buffer behind `fd`, mapped; false when it is not a shareable buffer.
    bool map(int fd, SharedBuffer* out);

  private:
    struct Map {
        dev_t dev;
        ino_t ino;
        uint8_t* data;
        size_t length;
        uint32_t phys;
    };
    std::list<Map> mMaps;
    uint32_t mNext = 1;
};

struct Session {
    std::string firmwareDir;  // where images are read
    Platform* platform = nullptr;
    std::unique_ptr<TrustedApp> app;
    Mappings maps;
};

// One request packet with the descriptors that came with it (not closed here): the answer to
// send back. *end is set after a shutdown.
std::string handleRequest(const std::string& request, const std::vector<int>& fds,
                          Session* session, bool* end);

}  // namespace sw
