/*
 * Keeps each property as a file named after it in one directory, with name checks, bounded reads
 * and atomic writes. get opens the named file only as a regular file and reads at most one value's
 * worth. set writes the value to a unique temporary file, then publishes it with rename, or with
 * link for "ro." names. list and loadFile are built on get and set. validName guards every path,
 * so no name reaches outside the directory, and temporary files, which start with a dot, never
 * pass as properties.
 */
#include "property_store.h"

#include <cutils/properties.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>

namespace vp {

namespace {

// Together with the pid and tid, gives every temporary file of set a distinct name, even for
// repeated sets on one thread.
std::atomic<unsigned> gTempCounter{0};

int writeAll(int fd, const std::string& text) {
    size_t done = 0;
    // write may take only part of the text; the loop resumes after it and retries on EINTR.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

bool PropertyStore::validName(const std::string& name) {
    // Limits the length to PROPERTY_NAME_LIMIT and rejects dot-edged and double-dot names. With
    // '/' excluded from the characters below, a name can only name a file directly inside the
    // directory.
    if (name.empty() || name.size() > PROPERTY_NAME_LIMIT || name[0] == '.' || name.back() == '.' ||
        name.find("..") != std::string::npos) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-' || c == '@' || c == ':';
    });
}

int PropertyStore::get(const std::string& name, std::string* value) const {
    if (!validName(name)) return -EINVAL;
    // A regular file only: the directory may be a device's, which can plant a link or a FIFO.
    int fd = open((mDir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // O_NOFOLLOW makes a symlink fail with ELOOP, reported as -EINVAL. O_NONBLOCK keeps opening a
    // FIFO from blocking until fstat rejects it. A missing file gives -ENOENT.
    if (fd < 0) return errno == ELOOP ? -EINVAL : -errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -EINVAL;
    }
    char buf[PROPERTY_VALUE_MAX];
    ssize_t n;
    do {
        // One read of at most PROPERTY_VALUE_MAX - 1 bytes; EINTR retries it.
        n = read(fd, buf, sizeof(buf) - 1);
    } while (n < 0 && errno == EINTR);
    int err = n < 0 ? -errno : 0;
    close(fd);
    if (err) return err;
    value->assign(buf, static_cast<size_t>(n));
    return 0;
}

int PropertyStore::set(const std::string& name, const std::string& value) const {
    // A value must leave room for the terminator, so 92 characters are refused. An embedded NUL
    // could not be returned through a C string.
    if (!validName(name) || value.size() >= PROPERTY_VALUE_MAX ||
        value.find('\0') != std::string::npos) {
        return -EINVAL;
    }
    const std::string path = mDir + "/" + name;
    // compare stops at the name's end, so names shorter than three characters are simply not
    // read-only.
    const bool readOnly = name.compare(0, 3, "ro.") == 0;
    // Refuses early without writing a temporary file; the link below still decides races.
    if (readOnly && access(path.c_str(), F_OK) == 0) return -EROFS;

    const std::string tmp = mDir + "/.tmp." + std::to_string(getpid()) + "." +
                            std::to_string(gettid()) + "." + std::to_string(gTempCounter++);
    // O_EXCL fails rather than reuse an existing file under the temporary name.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    int err = writeAll(fd, value);
    if (close(fd) != 0 && err == 0) err = -errno;
    if (err == 0) {
        if (readOnly) {
            // link fails with EEXIST when another writer published first, which becomes -EROFS, so
            // only one value is ever published for a ro. name.
            if (link(tmp.c_str(), path.c_str()) != 0) err = errno == EEXIST ? -EROFS : -errno;
        } else if (rename(tmp.c_str(), path.c_str()) != 0) {
            err = -errno;
        }
    }
    // After link, the temporary is a second name of the published file; after a failure, it is
    // left over. After a successful rename, it no longer exists.
    if (readOnly || err != 0) unlink(tmp.c_str());
    return err;
}

int PropertyStore::list(std::vector<std::pair<std::string, std::string>>* out) const {
    DIR* dir = opendir(mDir.c_str());
    if (dir == nullptr) return -errno;
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(dir)) {
        // Skips ".", ".." and temporary files, which all start with a dot.
        if (validName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    out->clear();
    for (const auto& name : names) {
        std::string value;
        // Entries that fail get are left out, such as a non-regular file or one removed since
        // readdir.
        if (get(name, &value) == 0) out->emplace_back(name, value);
    }
    return 0;
}

int PropertyStore::loadFile(const std::string& path, int* badLine) const {
    std::ifstream in(path);
    // Any failure to open the file is reported as -ENOENT.
    if (!in) return -ENOENT;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counts every line, comments and blank lines included, so *badLine matches the file's own
        // numbering.
        ++number;
        auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        auto eq = line.find('=');
        int err = -EINVAL;
        // eq > first rejects a line that starts with '='.
        if (eq != std::string::npos && eq > first) {
            // line[first] is not a blank, so the search finds at least first and the name is never
            // empty.
            auto nameEnd = line.find_last_not_of(" \t", eq - 1);
            std::string name = line.substr(first, nameEnd - first + 1);
            std::string value = line.substr(eq + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            // Also drops a trailing carriage return from CRLF files; the value may end up empty.
            value.erase(value.find_last_not_of(" \t\r") + 1);
            err = set(name, value);
        }
        if (err != 0) {
            if (badLine) *badLine = number;
            // Stops at the first failure; properties from earlier lines stay set.
            return err;
        }
    }
    return 0;
}

}  // namespace vp
