/*
 * Decides whether each configured event is due from its dates, time window, run kind and last run,
 * and runs the due ones. Check is called by the timer or directly. Inside one configuration change
 * it marks each due event running, then hands the event's name to a TScheduledEventThread. That
 * thread calls the engine's hook and then, in a second change, clears the flag and records the
 * start as LastRun. The running flag lives in the shared configuration, so a slow event is not
 * started again by the next check. Finished threads are joined by Reap at each check, and all of
 * them on WaitIdle and destruction.
 */
#include "server/scheduled_events.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include "engine/util/short_text.h"
#include "platform/date_time.h"
#include "server/data_server.h"

namespace varsek {

namespace {

// Milliseconds per hour, used to turn a time of day into a whole-hour count.
constexpr int64_t kMSecsPerHour = 3600000;

// The day number and time of day of a date-time; false for NaN or a value out of range.
bool Split(double date_time, int64_t& day, int64_t& time_ms) {
  return platform::SplitDateTime(date_time, day, time_ms);
}

// 0 Sunday .. 6 Saturday; day 0 (1899-12-30) was a Saturday.
int WeekdayIndex(int64_t day) { return int(((day + 6) % 7 + 7) % 7); }

bool InTimeWindow(const TConfigEvent& event, int64_t time_ms) {
  // Only the time-of-day parts of StartTime and EndTime matter; their day parts are dropped into
  // ignored. An unreadable start or end time makes the event never due.
  int64_t ignored = 0, start_ms = 0, end_ms = 0;
  if (!Split(event.StartTime, ignored, start_ms) || !Split(event.EndTime, ignored, end_ms))
    return false;
  // A window of no width would never meet a check made once a minute: it means the whole day.
  if (start_ms == end_ms) return true;
  if (start_ms < end_ms) return time_ms >= start_ms && time_ms <= end_ms;
  // Example: start 22:00 and end 02:00 take this branch, so 23:30 and 01:00 match and 12:00 does
  // not.
  return time_ms >= start_ms || time_ms <= end_ms;  // across midnight
}

// Checks the month selection first, then either a fixed day of the month or an n-th weekday.
// DayOfMonth 0 matches no day.
bool MonthlyDayMatches(const TConfigEvent& event, int64_t today) {
  platform::DateTimeParts parts;
  // The day is recomposed at midnight only to get its calendar month and day.
  if (!platform::DecodeDateTime(platform::ComposeDateTime(today, 0), parts)) return false;
  if (!event.Months[parts.month - 1]) return false;
  if (event.DayOfMonth >= 1 && event.DayOfMonth <= 31) return parts.day == event.DayOfMonth;
  if (event.DayOfMonth < 32) return false;
  const int occurrence = event.DayOfMonth - 31;  // 1 first .. 5 fifth
  const int weekday = WeekdayIndex(today) + 1;   // 1 Sunday .. 7 Saturday
  // Days 1 to 7 of a month are the first occurrence of their weekday, 8 to 14 the second, and so
  // on. Day 15 gives (15-1)/7+1 = 3, so DayOfMonth 34 fires on it when Weekday matches.
  return weekday == event.Weekday && (parts.day - 1) / 7 + 1 == occurrence;
}

}  // namespace

bool EventDue(const TConfigEvent& event, double now) {
  if (event.Running) return false;
  int64_t today = 0, time_ms = 0, start_day = 0, end_day = 0, ignored = 0;
  // If now, the start date or the end date cannot be split, the event is not due.
  if (!Split(now, today, time_ms) || !Split(event.StartDate, start_day, ignored) ||
      !Split(event.EndDate, end_day, ignored))
    return false;
  if (today < start_day || today > end_day || !InTimeWindow(event, time_ms)) return false;

  // A once event has no interval; any nonzero LastRun, even an unreadable one, means it has run.
  if (event.RunKind == TEventRunKind::Once) return event.LastRun == 0;
  int64_t last_day = 0, last_ms = 0;
  // A LastRun that cannot be split is treated like a run that never happened.
  const bool never = event.LastRun == 0 || !Split(event.LastRun, last_day, last_ms);
  const int64_t interval = std::max<int64_t>(event.Interval, 1);
  switch (event.RunKind) {
    case TEventRunKind::Hourly: {
      if (never) return true;
      // Counts whole hours since day zero, so the interval counts clock-hour boundaries crossed,
      // not time elapsed: a last run at 10:59 and a check at 11:00 are one hour apart.
      const int64_t hour = today * 24 + time_ms / kMSecsPerHour;
      const int64_t last_hour = last_day * 24 + last_ms / kMSecsPerHour;
      return hour - last_hour >= interval;
    }
    case TEventRunKind::Daily:
      // Example with Interval 2 and a last run on day 100: day 101 gives 1 and is not due, day 102
      // gives 2 and is due.
      return never || today - last_day >= interval;
    case TEventRunKind::Weekly: {
      if (!event.DaysOfWeek[WeekdayIndex(today)]) return false;
      if (never) return true;
      // Blocks a second run on the same day, and also a LastRun that lies in the future.
      if (last_day >= today) return false;
      // Moves each day back to its week's Sunday, so the difference is an exact multiple of 7.
      const int64_t week = today - WeekdayIndex(today);
      const int64_t last_week = last_day - WeekdayIndex(last_day);
      const int64_t weeks = (week - last_week) / 7;
      // Example with Interval 2 and a run on a Monday: the Wednesday of that week gives 0 and
      // runs, the next Monday gives 1 and waits, the Monday after gives 2 and runs.
      return weeks == 0 || weeks >= interval;
    }
    case TEventRunKind::Monthly:
      // Unlike the other kinds, a never-run monthly event must still match the day.
      if (!never && last_day >= today) return false;
      return MonthlyDayMatches(event, today);
    default:
      return false;  // an unknown kind from a damaged file never runs
  }
}

// --- one run -------------------------------------------------------------------------------------

TScheduledEventThread::TScheduledEventThread(TDataServer& server, std::string event_name,
                                             double started)
    : server_(server), event_name_(std::move(event_name)), started_(started) {
  thread_ = std::thread([this] { Run(); });
}

TScheduledEventThread::~TScheduledEventThread() {
  // Blocks until Run returns. Reap destroys these only after releasing the list lock.
  if (thread_.joinable()) thread_.join();
}

void TScheduledEventThread::Run() {
  const std::string prefix = "Scheduled event " + event_name_;
  server_.Log(TServerLogKind::Information, server_event::kScheduledEvent, prefix + " started");
  bool completed = false;
  try {
    // completed stays false unless the hook sets it, so a missing hook logs the run as not
    // completed.
    if (const auto& hook = server_.Engine().OnServerScheduledEvent) hook(event_name_, completed);
    if (completed)
      server_.Log(TServerLogKind::Information, server_event::kScheduledEvent,
                  prefix + " completed");
    else
      server_.Log(TServerLogKind::Warning, server_event::kScheduledEvent,
                  prefix + " did not complete");
  } catch (const std::exception& error) {
    server_.Log(TServerLogKind::Error, server_event::kScheduledEvent,
                prefix + " error [" + error.what() + "]");
  } catch (...) {
    server_.Log(TServerLogKind::Error, server_event::kScheduledEvent,
                prefix + " error [unknown exception]");
  }
  // The event may have been deleted meanwhile: then there is nothing to record.
  server_.Configuration().Change([&](TConfigData& data) {
    // Every event with the name is updated. Change saves the configuration, so LastRun is kept
    // even after a failed run.
    for (TConfigEvent& event : data.Events) {
      if (!SameName(event.Name, event_name_)) continue;
      event.Running = false;
      // The start time is recorded, not the end time, so intervals count from when runs began.
      event.LastRun = started_;
    }
  });
  // Set only after the configuration change, so Reap(false) frees only a thread whose bookkeeping
  // is done.
  finished_ = true;
}

// --- the timer and the running threads -----------------------------------------------------------

TScheduledEvents::TScheduledEvents(TDataServer& server, bool start_timer) : server_(server) {
  // Without the timer, events are checked only when Check is called with a chosen now.
  if (!start_timer) return;
  timer_.SetInterval(kScheduledEventCheckSeconds * 1000);
  timer_.SetOnTimer([this] { Check(platform::NowLocal()); });
}

TScheduledEvents::~TScheduledEvents() {
  timer_.SetOnTimer({});
  Reap(true);
}

size_t TScheduledEvents::Check(double now) {
  // Frees threads that finished since the last check before new ones are added.
  Reap(false);
  // A look at a copy first, so that a check that finds nothing due writes nothing.
  const TConfigData snapshot = server_.Configuration().Snapshot();
  if (std::none_of(snapshot.Events.begin(), snapshot.Events.end(),
                   [&](const TConfigEvent& event) { return EventDue(event, now); }))
    return 0;
  std::vector<std::string> due;
  server_.Configuration().Change([&](TConfigData& data) {
    for (TConfigEvent& event : data.Events) {
      // EventDue is asked again against the live data, because the copy may be stale. An event
      // marked running here is skipped by later checks until its thread clears the flag.
      if (!EventDue(event, now)) continue;
      event.Running = true;
      due.push_back(event.Name);
    }
  });
  // The list lock is taken only after the configuration change has ended, so the two locks are
  // never held together.
  std::lock_guard<std::mutex> guard(lock_);
  for (std::string& name : due)
    threads_.push_back(std::make_unique<TScheduledEventThread>(server_, std::move(name), now));
  return due.size();
}

void TScheduledEvents::WaitIdle() { Reap(true); }

void TScheduledEvents::Reap(bool all) {
  std::vector<std::unique_ptr<TScheduledEventThread>> ended;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // With all, the predicate is false for every thread, so all of them move to the ended range.
    // Otherwise only finished ones move, and the rest keep their order.
    auto keep = std::stable_partition(threads_.begin(), threads_.end(), [&](const auto& thread) {
      return !all && !thread->Finished();
    });
    std::move(keep, threads_.end(), std::back_inserter(ended));
    threads_.erase(keep, threads_.end());
  }
  // Destroying the threads joins them. This happens after the lock is released, so a new Check is
  // not held up.
  ended.clear();  // joins, outside the lock
}

}  // namespace varsek
