// The system calls of the shared-table lock protocol and flush order, replayed on plain files of
// the same shape without the engine: what a post can never cost less than.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/os_file.h"

namespace varsek::bench {

// The first slot's transaction byte and table region in a lock file, and the top of a data
// file's record lock bytes (record n locks the byte n below it).
inline constexpr uint64_t kTransByte = 4294901759u, kRegion = 4294832129u, kRegionSize = 65535;
inline constexpr uint64_t kRecordBytesTop = 4294967295u;

// Files created in a directory of their own, removed with it at the end; every call that fails
// throws, so that a floor is never measured over calls that did nothing.
class TFloorFiles {
 public:
  TFloorFiles(std::string directory, std::initializer_list<const char*> names)
      : directory_(std::move(directory)) {
    for (const char* name : names) {
      files_.push_back(std::make_unique<platform::OsFile>());
      if (files_.back()->Create(directory_ + "/" + name))
        throw std::runtime_error("floor: cannot create " + std::string(name));
    }
  }
  ~TFloorFiles() {
    for (auto& file : files_) file->Close();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  TFloorFiles(const TFloorFiles&) = delete;
  TFloorFiles& operator=(const TFloorFiles&) = delete;

  void Lock(size_t file, uint64_t offset, uint64_t length = 1) {
    Check(files_.at(file)->LockRange(offset, length));
  }
  void Unlock(size_t file, uint64_t offset, uint64_t length = 1) {
    Check(files_.at(file)->UnlockRange(offset, length));
  }
  void Write(size_t file, uint64_t offset, const std::vector<uint8_t>& bytes) {
    Check(files_.at(file)->WriteAt(offset, bytes.data(), bytes.size()) == int64_t(bytes.size()));
  }

 private:
  static void Check(bool ok) {
    if (!ok) throw std::runtime_error("floor: a lock or write failed");
  }
  std::string directory_;
  std::vector<std::unique_ptr<platform::OsFile>> files_;
};

}  // namespace varsek::bench
