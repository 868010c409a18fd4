/*
 * Turns .rc text into ServiceSpecs, reading line by line and collecting warnings tagged
 * origin:line. A service line opens a section, and the option lines after it fill the spec through
 * a pointer to the last one pushed. Rejected service lines and on or import lines set a skipping
 * flag, so their bodies are dropped quietly; other stray lines each get a warning.
 */
#include "rc_parser.h"

#include <sstream>

namespace vdev {

namespace {

// Splits on whitespace only. There is no quoting, so an argument containing spaces becomes several
// words.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Accepts 1 to 64 characters, each alphanumeric or one of _ - . @; for example, "bad/name" fails
// on the slash.
bool validServiceName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
              c == '@')) {
            return false;
        }
    }
    return true;
}

}  // namespace

void parseRc(const std::string& text, const std::string& origin, RcResult* out) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    ServiceSpec* current = nullptr;
    bool skipping = false;
    auto warn = [&](const std::string& what) {
        out->warnings.push_back(origin + ":" + std::to_string(number) + ": " + what);
    };
    while (std::getline(in, line)) {
        ++number;
        auto hash = line.find('#');
        // A '#' anywhere ends the line, even inside an argument: "a#b" becomes "a".
        if (hash != std::string::npos) line.erase(hash);
        auto w = words(line);
        if (w.empty()) continue;
        if (w[0] == "service") {
            // Reset before any check, so options under a rejected service never land on the
            // previous one, and current never points into services across the push_back below.
            current = nullptr;
            skipping = false;
            if (w.size() < 3) {
                warn("service needs a name and a path");
                skipping = true;
                continue;
            }
            if (!validServiceName(w[1])) {
                warn("invalid service name '" + w[1] + "'");
                skipping = true;
                continue;
            }
            bool duplicate = false;
            // Scans every service parsed so far, including those from earlier files sharing out,
            // so the first definition wins.
            for (const auto& s : out->services) duplicate |= s.name == w[1];
            if (duplicate) {
                warn("service '" + w[1] + "' is already defined; ignored");
                skipping = true;
                continue;
            }
            ServiceSpec spec;
            spec.name = w[1];
            spec.argv.assign(w.begin() + 2, w.end());
            spec.origin = origin + ":" + std::to_string(number);
            out->services.push_back(spec);
            current = &out->services.back();
        } else if (w[0] == "on" || w[0] == "import") {
            current = nullptr;
            skipping = true;
            warn("'" + w[0] + "' sections are not supported; skipped");
        } else if (current != nullptr) {
            const std::string& opt = w[0];
            if (opt == "class" && w.size() >= 2) {
                current->className = w[1];
            } else if (opt == "user" && w.size() == 2) {
                current->user = w[1];
            } else if (opt == "group" && w.size() >= 2) {
                current->groups.assign(w.begin() + 1, w.end());
            } else if (opt == "disabled" && w.size() == 1) {
                current->disabled = true;
            } else if (opt == "oneshot" && w.size() == 1) {
                current->oneshot = true;
            } else {
                warn("unsupported option '" + opt + "' of service '" + current->name + "'");
            }
        } else if (!skipping) {
            warn("line outside any section");
        }
    }
}

}  // namespace vdev
