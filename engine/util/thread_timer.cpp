#include "engine/util/thread_timer.h"

#include <utility>

#include "platform/sync.h"

namespace varsek {

struct TTimerThread::State {
  State(uint32_t interval, TTimerEvent callback)
      : interval_ms(interval), on_timer(std::move(callback)) {}

  platform::Event stop{/*manual_reset=*/true};
  const uint32_t interval_ms;
  const TTimerEvent on_timer;
};

TTimerThread::TTimerThread(uint32_t interval_ms, TTimerEvent on_timer)
    : state_(std::make_shared<State>(interval_ms, std::move(on_timer))) {
  // The thread keeps the state alive itself, so that it can end after this object is gone.
  thread_ = std::thread([state = state_] {
    while (state->stop.Wait(state->interval_ms) == platform::WaitResult::kTimeout) {
      try {
        state->on_timer();
      } catch (...) {
        // A failing tick must not end the process; the next tick tries again.
      }
    }
  });
}

TTimerThread::~TTimerThread() {
  Terminate();
  if (!thread_.joinable()) return;
  if (IsCurrentThread())
    thread_.detach();
  else
    thread_.join();
}

void TTimerThread::Terminate() { state_->stop.Set(); }

bool TTimerThread::IsCurrentThread() const {
  return thread_.get_id() == std::this_thread::get_id();
}

TThreadTimer::TThreadTimer(TTimerEvent on_timer, uint32_t interval_ms, bool enabled)
    : interval_(interval_ms), enabled_(enabled), on_timer_(std::move(on_timer)) {
  Restart();
}

TThreadTimer::~TThreadTimer() {
  std::unique_ptr<TTimerThread> old;
  {
    std::lock_guard guard(mutex_);
    enabled_ = false;
    old = std::move(thread_);
  }
  // Destroying the thread object waits for a running callback (outside the lock, which the
  // callback may need for the setters).
}

uint32_t TThreadTimer::Interval() const {
  std::lock_guard guard(mutex_);
  return interval_;
}

void TThreadTimer::SetInterval(uint32_t interval_ms) {
  {
    std::lock_guard guard(mutex_);
    if (interval_ == interval_ms) return;
    interval_ = interval_ms;
  }
  Restart();
}

bool TThreadTimer::Enabled() const {
  std::lock_guard guard(mutex_);
  return enabled_;
}

void TThreadTimer::SetEnabled(bool enabled) {
  {
    std::lock_guard guard(mutex_);
    if (enabled_ == enabled) return;
    enabled_ = enabled;
  }
  Restart();
}

void TThreadTimer::SetOnTimer(TTimerEvent on_timer) {
  {
    std::lock_guard guard(mutex_);
    on_timer_ = std::move(on_timer);
  }
  Restart();
}

bool TThreadTimer::Running() const {
  std::lock_guard guard(mutex_);
  return thread_ != nullptr;
}

void TThreadTimer::Restart() {
  std::unique_ptr<TTimerThread> old;
  {
    std::lock_guard guard(mutex_);
    old = std::move(thread_);
    if (old) old->Terminate();
  }
  // Wait for the old thread before the new one starts, so callbacks do not overlap (a change
  // made from inside the callback lets that callback finish on its own).
  old.reset();
  std::lock_guard guard(mutex_);
  if (!thread_ && enabled_ && interval_ != 0 && on_timer_)
    thread_ = std::make_unique<TTimerThread>(interval_, on_timer_);
}

}  // namespace varsek
