#include "platform/sync.h"

#include <limits.h>
#include <unistd.h>

#include <chrono>

namespace varsek::platform {

void Event::Set() {
  // Notified under the lock: a waiter can see the flag only after Set lets go of the event, so
  // it may destroy the event as soon as its Wait returns (notifying after the unlock raced with
  // that destruction).
  std::lock_guard guard(mutex_);
  signaled_ = true;
  if (manual_reset_)
    changed_.notify_all();
  else
    changed_.notify_one();
}

void Event::Reset() {
  std::lock_guard guard(mutex_);
  signaled_ = false;
}

bool Event::IsSet() const {
  std::lock_guard guard(mutex_);
  return signaled_;
}

WaitResult Event::Wait(uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  auto is_set = [this] { return signaled_; };
  if (timeout_ms == kInfiniteWait) {
    changed_.wait(lock, is_set);
  } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), is_set)) {
    return WaitResult::kTimeout;
  }
  if (!manual_reset_) signaled_ = false;
  return WaitResult::kSignaled;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

uint32_t CurrentThreadId() { return static_cast<uint32_t>(gettid()); }

std::string ComputerName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return std::string(name);
}

}  // namespace varsek::platform
