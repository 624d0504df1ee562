// Threads and processes: critical sections, events with timed waits, identifiers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace varsek::platform {

// A re-entrant lock: the thread that holds it may enter it again and leaves it as often.
class CriticalSection {
 public:
  void Enter() { mutex_.lock(); }
  bool TryEnter() { return mutex_.try_lock(); }
  void Leave() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a critical section for a scope.
class CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CriticalSection& section) : section_(section) { section_.Enter(); }
  ~CriticalSectionGuard() { section_.Leave(); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

 private:
  CriticalSection& section_;
};

inline constexpr uint32_t kInfiniteWait = 0xFFFFFFFF;

enum class WaitResult { kSignaled, kTimeout };

// An event that threads wait for. A manual-reset event stays set, releasing every waiter, until
// Reset; an auto-reset event releases one waiter and resets itself.
class Event {
 public:
  explicit Event(bool manual_reset = false, bool initially_set = false)
      : manual_reset_(manual_reset), signaled_(initially_set) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;

  // Waits until the event is set or timeout_ms milliseconds have passed (kInfiniteWait: no
  // limit; 0: only tests). An auto-reset event is reset by the wait that it releases.
  WaitResult Wait(uint32_t timeout_ms);

 private:
  const bool manual_reset_;
  bool signaled_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
};

uint32_t CurrentProcessId();
uint32_t CurrentThreadId();  // the kernel's thread id, unique among live threads of the system
std::string ComputerName();  // the host name

}  // namespace varsek::platform
