// Helpers of the lock tests: a scratch directory, the code of a raised engine error, and probes
// that tell whether a byte range is locked, in this process or from a child process.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.h"
#include "engine/core/data_engine.h"
#include "engine/storage/engine_file.h"
#include "engine/util/engine_error.h"
#include "platform/date_time.h"

namespace varsek::testing {

class LockScratchDirectory {
 public:
  LockScratchDirectory() {
    char name[] = "/tmp/varsek-locks-XXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  ~LockScratchDirectory() {
    if (path_.empty()) return;
    std::error_code error;
    for (auto& entry : std::filesystem::recursive_directory_iterator(path_, error))
      chmod(entry.path().c_str(), 0755);
    std::filesystem::remove_all(path_, error);
  }
  LockScratchDirectory(const LockScratchDirectory&) = delete;
  LockScratchDirectory& operator=(const LockScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  // The directory as the engine names it: with a trailing delimiter.
  std::string EnginePath() const { return path_ + "/"; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Touch(const std::string& name) const { std::ofstream(File(name)).put('x'); }

 private:
  std::string path_;
};

// The code of the engine error the statement raises, 0 when it raises none.
template <class Statement>
uint16_t CodeOf(Statement&& statement) {
  try {
    statement();
  } catch (const EVARSEKEngineError& error) {
    return error.ErrorCode();
  }
  return 0;
}

// Whether any byte of the range is locked by anyone, tried through a file object of this
// process (which shares the byte locks of every user of the file in the process).
inline bool RangeHeld(TEngineFile& probe, uint64_t offset, uint64_t length) {
  if (!probe.LockBytes(offset, length)) return true;
  probe.UnlockBytes(offset, length);
  return false;
}

// Exit statuses of the probing child.
inline constexpr int kRangeFree = 0;
inline constexpr int kRangeLocked = 1;

// Whether the range is locked, seen from another process.
inline int ProbeFromChild(const std::string& path, uint64_t offset, uint64_t length) {
  return RunChild("probe_range", {path, std::to_string(offset), std::to_string(length)});
}

// Waits (up to 10 s) until a file exists: the signal a child gives when it holds its locks.
inline bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 10000; ++i) {
    if (std::filesystem::exists(path)) return true;
    platform::SleepMs(1);
  }
  return false;
}

}  // namespace varsek::testing
