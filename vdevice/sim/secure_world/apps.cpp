/*
 * Builds a trusted application from a key=value configuration and reads that configuration from an
 * image file guarded by a digest. loadImage reads a regular file of at most 64 KiB and hands it to
 * parseImage, which accepts it only if the last "digest=" line, starting a line, holds the
 * lowercase SHA-256 hex of every byte before it. A missing path gives -ENOENT; any other open
 * failure, bad size or digest mismatch gives -EACCES. makeApp then picks the application from the
 * "app" key.
 */
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "trusted_app.h"

namespace sw {

std::unique_ptr<TrustedApp> makeFingerprintApp(const AppConfig& config, Platform* platform);
std::unique_ptr<TrustedApp> makeKeymasterApp(Platform* platform);

// Returns nullptr when the configuration has no "app" key or names neither known application.
std::unique_ptr<TrustedApp> makeApp(const AppConfig& config, Platform* platform) {
    auto it = config.find("app");
    if (it == config.end()) return nullptr;
    if (it->second == "fingerprint") return makeFingerprintApp(config, platform);
    if (it->second == "keymaster") return makeKeymasterApp(platform);
    return nullptr;
}

int loadImage(const std::string& path, AppConfig* config) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? -ENOENT : -EACCES;
    struct stat st;
    std::string content;
    // An empty, oversized or non-regular file, or a short read, leaves content empty, which
    // parseImage refuses with -EACCES.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= 65536) {
        content.resize(static_cast<size_t>(st.st_size));
        if (read(fd, &content[0], content.size()) != static_cast<ssize_t>(content.size())) {
            content.clear();
        }
    }
    close(fd);
    return parseImage(content, config);
}

int parseImage(const std::string& content, AppConfig* config) {
    // rfind makes the last "digest=" the one that counts; it must begin the content or follow a
    // newline, and the hash covers bytes [0, at).
    const size_t at = content.rfind("digest=");
    if (content.empty() || at == std::string::npos || (at != 0 && content[at - 1] != '\n')) {
        return -EACCES;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), at, digest);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : digest) {
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
    }
    std::string stated = content.substr(at + 7);
    while (!stated.empty() && (stated.back() == '\n' || stated.back() == '\r')) stated.pop_back();
    // Trailing CR and LF are dropped first; CRYPTO_memcmp compares in time independent of where
    // the strings differ, and uppercase hex never matches.
    if (stated.size() != hex.size() || CRYPTO_memcmp(stated.data(), hex.data(), hex.size()) != 0) {
        return -EACCES;
    }
    std::istringstream in(content.substr(0, at));
    std::string line;
    // The config is cleared only after the digest check passes, so a refused image leaves the
    // caller's config untouched.
    config->clear();
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        // Blank lines, lines starting with '#' and lines without '=' are skipped; the key ends at
        // the first '=', and a repeated key keeps its last value.
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        (*config)[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return 0;
}

}  // namespace sw
