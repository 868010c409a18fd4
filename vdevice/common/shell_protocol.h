// Requests to a processor's init over its shell socket. Each request is one packet of
// NUL-separated fields whose first field is the verb.
//   run:    "run", cwd, argc, argv..., env...  with stdin, stdout and stderr attached;
//           the caller may then send ("signal", N); init answers ("exit", status) where a
//           command ended by signal S reports 128 + S.
//   start/stop SERVICE, status: answered by ("reply", text); text starting "error:" failed.
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

namespace vdev {

constexpr const char* kShellSocketPath = "/dev/socket/vdevice-shell";
constexpr const char* kShellRun = "run";
constexpr const char* kShellStart = "start";
constexpr const char* kShellStop = "stop";
constexpr const char* kShellStatus = "status";
constexpr const char* kShellSignal = "signal";
constexpr const char* kShellExit = "exit";
constexpr const char* kShellReply = "reply";
constexpr const char* kShellError = "error";

struct RunRequest {
    std::string cwd;
    std::vector<std::string> argv;
    std::vector<std::string> env;  // NAME=VALUE
};

inline std::vector<std::string> encodeRun(const RunRequest& r) {
    std::vector<std::string> f = {kShellRun, r.cwd, std::to_string(r.argv.size())};
    f.insert(f.end(), r.argv.begin(), r.argv.end());
    f.insert(f.end(), r.env.begin(), r.env.end());
    return f;
}

inline bool decodeRun(const std::vector<std::string>& f, RunRequest* r) {
    if (f.size() < 3 || f[0] != kShellRun) return false;
    char* end = nullptr;
    unsigned long argc = strtoul(f[2].c_str(), &end, 10);
    if (f[2].empty() || *end != '\0' || argc == 0 || argc > f.size() - 3) return false;
    r->cwd = f[1];
    r->argv.assign(f.begin() + 3, f.begin() + 3 + static_cast<long>(argc));
    r->env.assign(f.begin() + 3 + static_cast<long>(argc), f.end());
    for (const auto& e : r->env) {
        if (e.find('=') == std::string::npos) return false;
    }
    return true;
}

}  // namespace vdev
