// The property store behind cutils/properties.h: one file per property in a directory.
//
// A value is replaced by writing a new file and renaming it over the old one, so a reader
// always sees a whole value. A "ro." property is published with link(2), which fails when the
// name exists, so two writers can never both set it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vp {

// Where every process of a device finds its processor's store.
constexpr const char* kDevicePropertyDir = "/dev/__properties__";

class PropertyStore {
  public:
    explicit PropertyStore(std::string dir) : mDir(std::move(dir)) {}

    // 0 with the value; -ENOENT when unset; -EINVAL for an invalid name.
    int get(const std::string& name, std::string* value) const;
    // 0; -EINVAL for an invalid name or a value of PROPERTY_VALUE_MAX characters or more;
    // -EROFS for a "ro." property that is already set; another -errno when writing fails.
    int set(const std::string& name, const std::string& value) const;
    // Every property, sorted by name. -errno when the store cannot be read.
    int list(std::vector<std::pair<std::string, std::string>>* out) const;
    // Loads "name=value" lines ('#' starts a comment). Returns 0 or the first failure,
    // with the line number in *badLine.
    int loadFile(const std::string& path, int* badLine) const;

    static bool validName(const std::string& name);
    const std::string& dir() const { return mDir; }

  private:
    std::string mDir;
};

}  // namespace vp
