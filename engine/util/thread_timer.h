// An interval timer that calls its callback from a thread of its own: the remote client's ping
// and the server's dead-session and scheduled-event timers.
//
// While the timer is enabled with a non-zero interval and a callback, one TTimerThread waits on
// its own event with the interval as time-out and calls the callback at every time-out (so the
// period is the interval plus the callback's own time). Any change of interval, enabled flag
// or callback ends the current thread and starts a new one with the new settings.
//
// Stopping waits for a running callback to return, so that no callback runs once SetEnabled,
// SetInterval, SetOnTimer or the destructor has returned. Called from inside the callback they
// do not wait (the thread cannot wait for itself): the thread then ends as soon as the callback
// returns and frees itself. Do not stop or destroy a timer while holding a lock that its
// callback takes: the wait would never end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace varsek {

using TTimerEvent = std::function<void()>;

// A thread that calls a callback every interval until it is terminated. An exception that
// escapes the callback is swallowed; the thread goes on.
class TTimerThread {
 public:
  TTimerThread(uint32_t interval_ms, TTimerEvent on_timer);
  // Terminates the thread and waits for it to end; from the thread's own callback, lets it end
  // by itself instead.
  ~TTimerThread();
  TTimerThread(const TTimerThread&) = delete;
  TTimerThread& operator=(const TTimerThread&) = delete;

  // Asks the thread to stop and wakes it; does not wait. No callback starts after this.
  void Terminate();
  // Whether the calling thread is this timer thread (that is, runs its callback).
  bool IsCurrentThread() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the running thread, which may outlive this
  std::thread thread_;
};

class TThreadTimer {
 public:
  static constexpr uint32_t kDefaultInterval = 1000;

  // Enabled, interval 1000 ms, no callback: no thread runs until a callback is set.
  TThreadTimer() = default;
  explicit TThreadTimer(TTimerEvent on_timer, uint32_t interval_ms = kDefaultInterval,
                        bool enabled = true);
  // Stops the thread; see above for a call from inside the callback.
  ~TThreadTimer();
  TThreadTimer(const TThreadTimer&) = delete;
  TThreadTimer& operator=(const TThreadTimer&) = delete;

  uint32_t Interval() const;
  // Milliseconds between the end of one wait and the next callback; 0 stops the timer. Setting
  // the interval it already has changes nothing.
  void SetInterval(uint32_t interval_ms);
  bool Enabled() const;
  void SetEnabled(bool enabled);
  // The callback (empty stops the timer). Always restarts the thread.
  void SetOnTimer(TTimerEvent on_timer);
  // Whether a timer thread is running (enabled, non-zero interval, callback set).
  bool Running() const;

 private:
  // Ends the current thread and starts one with the current settings when they call for it.
  void Restart();

  mutable std::mutex mutex_;  // the settings and the thread pointer, never held while waiting
  uint32_t interval_ = kDefaultInterval;
  bool enabled_ = true;
  TTimerEvent on_timer_;
  std::unique_ptr<TTimerThread> thread_;
};

}  // namespace varsek
