// A fresh directory under /tmp for one test, removed with everything in it afterwards.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace varsek::testing {

class ScratchDirectory {
 public:
  ScratchDirectory() {
    char name[] = "/tmp/varsek-platform-XXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  ~ScratchDirectory() {
    if (path_.empty()) return;
    std::error_code error;
    // Files without write permission are removable all the same; restore it anyway so that
    // nothing is left behind on file systems that care.
    for (auto& entry : std::filesystem::recursive_directory_iterator(path_, error))
      chmod(entry.path().c_str(), 0755);
    std::filesystem::remove_all(path_, error);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace varsek::testing
