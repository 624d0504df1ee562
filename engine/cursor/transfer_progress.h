// Progress of imports, exports and record streams: a percentage is passed on only when it has
// grown by at least the session's progress step since the last one, and 100 ends the
// operation when it was not reported already.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace varsek {

class TDataCursor;

// Raises `code` naming the cursor's table with the detail text and, for an import, the place.
[[noreturn]] void RaiseTransferError(const TDataCursor& cursor, uint16_t code,
                                     std::string_view detail, int32_t line = 0, int32_t column = 0);

class TTransferProgressReporter {
 public:
  TTransferProgressReporter(const std::function<void(uint8_t)>& hook, uint16_t step)
      : hook_(hook), step_(step == 0 ? 100 : step) {}

  // `done` of `total` units.
  void Report(uint64_t done, uint64_t total) {
    if (!hook_ || total == 0) return;
    const uint64_t percent = done >= total ? 100 : done * 100 / total;
    if (percent < uint64_t(last_) + step_ && percent != 100) return;
    if (percent == uint64_t(last_)) return;
    last_ = int(percent);
    hook_(uint8_t(percent));
  }
  void Finish() {
    if (hook_ && last_ != 100) {
      last_ = 100;
      hook_(100);
    }
  }

 private:
  const std::function<void(uint8_t)>& hook_;
  uint16_t step_;
  int last_ = 0;
};

}  // namespace varsek
