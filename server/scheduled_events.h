// Scheduled events: when an event of the configuration is due, and the server's check every 60
// seconds that runs each due event on a thread of its own through the engine's scheduled-event
// hook.
//
// The due rule, for an event that is not running, at a local date-time `now`:
// - the date of `now` lies between the start and end dates (whole days, both included) and its
//   time of day between the start and end times (both included; a start time after the end
//   time is a window across midnight);
// - once: it never ran;
// - hourly: at least Interval clock hours lie between the hour of its last run and this hour;
// - daily: at least Interval calendar days lie between the day of its last run and today;
// - weekly: today's weekday is selected, it has not run today, and this week (weeks start on
//   Sunday) is the week of its last run or at least Interval weeks after it, so that every
//   selected day of a running week gets its run;
// - monthly: this month is selected, it has not run today, and today is the day of the month
//   DayOfMonth (1 to 31), or for DayOfMonth 32 + n - 1 the n-th occurrence (n = 1 to 5) of
//   the weekday Weekday (1 Sunday to 7 Saturday) in this month.
// A never-run event (LastRun 0) of the hourly, daily or weekly kind is due on its first
// matching check; an Interval of 0 counts as 1.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/util/thread_timer.h"
#include "server/server_config.h"

namespace varsek {

class TDataServer;

namespace server_event {
// Log records of scheduled events (started, completed, did not complete, error).
inline constexpr int32_t kScheduledEvent = 15;
}  // namespace server_event

// The seconds between two checks for due events.
inline constexpr uint32_t kScheduledEventCheckSeconds = 60;

// Whether the event is due at the local date-time `now` (see above). A running event is never
// due.
bool EventDue(const TConfigEvent& event, double now);

// One run of a scheduled event on a thread of its own: logs "Scheduled event NAME started",
// calls the engine's scheduled-event hook with Completed starting false, and logs
// " completed", " did not complete" (the hook left Completed false, or there is no hook) or
// " error [MESSAGE]" (the hook raised). Whatever the outcome, the run's start becomes the
// event's last run time and the configuration is saved, so that a failing event waits for its
// next turn instead of failing again every minute. The event's running flag is set while the
// thread runs.
class TScheduledEventThread {
 public:
  TScheduledEventThread(TDataServer& server, std::string event_name, double started);
  // Waits for the run to end.
  ~TScheduledEventThread();
  TScheduledEventThread(const TScheduledEventThread&) = delete;
  TScheduledEventThread& operator=(const TScheduledEventThread&) = delete;

  const std::string& EventName() const { return event_name_; }
  bool Finished() const { return finished_; }

 private:
  void Run();

  TDataServer& server_;
  std::string event_name_;
  double started_;
  std::atomic<bool> finished_{false};
  std::thread thread_;  // last: starts once the fields above are set
};

// The server's scheduled-event timer and its running event threads.
class TScheduledEvents {
 public:
  // With `start_timer`, checks every 60 seconds against the local clock.
  TScheduledEvents(TDataServer& server, bool start_timer = true);
  // Stops the timer and waits for the running events.
  ~TScheduledEvents();
  TScheduledEvents(const TScheduledEvents&) = delete;
  TScheduledEvents& operator=(const TScheduledEvents&) = delete;

  // One check at the local date-time `now`: every due event is marked running and started on
  // a thread of its own. Answers the number started.
  size_t Check(double now);
  // Waits until no event thread of this object runs.
  void WaitIdle();

 private:
  // Joins and frees the finished threads (all of them with `all`).
  void Reap(bool all);

  TDataServer& server_;
  std::mutex lock_;  // the thread list
  std::vector<std::unique_ptr<TScheduledEventThread>> threads_;
  TThreadTimer timer_;  // last: stopped first, before the threads it starts are joined
};

}  // namespace varsek
