// The part of init's .rc language that the device's services use: `service NAME PATH ARGS...`
// sections with the options `class`, `user`, `group`, `disabled` and `oneshot`. Other sections
// (`on ...`) and unknown options are skipped with a warning.
#pragma once

#include <string>
#include <vector>

namespace vdev {

struct ServiceSpec {
    std::string name;
    std::vector<std::string> argv;  // argv[0] is the path
    std::string className = "default";
    std::string user = "root";
    std::vector<std::string> groups;
    bool disabled = false;
    bool oneshot = false;
    std::string origin;  // file:line, for messages
};

struct RcResult {
    std::vector<ServiceSpec> services;
    std::vector<std::string> warnings;
};

// Parses one file's text; `origin` names it in warnings.
void parseRc(const std::string& text, const std::string& origin, RcResult* out);

}  // namespace vdev
