// Clean-ups of several steps that must all run even when one of them fails.
#pragma once

#include <exception>
#include <utility>

namespace varsek {

// Runs the steps of a clean-up one after another whatever happens, keeping the first failure
// to be raised once all of them ran; later failures are dropped, as the first one is what the
// caller is told.
class TCleanupSteps {
 public:
  template <class Step>
  void Run(Step&& step) {
    try {
      step();
    } catch (...) {
      if (!failure_) failure_ = std::current_exception();
    }
  }
  void RaiseFirst() {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  std::exception_ptr failure_;
};

}  // namespace varsek
