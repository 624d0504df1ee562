// Threads and processes: critical sections, events with timed waits, identifiers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/thread_annotations.h"

namespace varsek::platform {

// A re-entrant lock: the thread that holds it may enter it again and leaves it as often.
// (The compiler's lock analysis sees each Enter as an acquisition: a function that enters
// again, inside its own scope, a section it already holds is refused, and nested entries go
// through calls.)
class VARSEK_CAPABILITY("mutex") CriticalSection {
 public:
  void Enter() VARSEK_ACQUIRE() { mutex_.lock(); }
  bool TryEnter() VARSEK_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void Leave() VARSEK_RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a critical section for a scope.
class VARSEK_SCOPED_CAPABILITY CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CriticalSection& section) VARSEK_ACQUIRE(section)
      : section_(section) {
    section_.Enter();
  }
  ~CriticalSectionGuard() VARSEK_RELEASE() { section_.Leave(); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

 private:
  CriticalSection& section_;
};

// A lock that is not re-entrant, which the compiler's lock analysis knows (std::mutex is not
// annotated).
class VARSEK_CAPABILITY("mutex") Mutex {
 public:
  void Lock() VARSEK_ACQUIRE() { mutex_.lock(); }
  void Unlock() VARSEK_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a mutex for a scope.
class VARSEK_SCOPED_CAPABILITY MutexGuard {
 public:
  explicit MutexGuard(Mutex& mutex) VARSEK_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexGuard() VARSEK_RELEASE() { mutex_.Unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  Mutex& mutex_;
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
