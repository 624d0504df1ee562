// Scheduled events: the due rule of every run kind against a fixed clock, and runs of events
// through the engine's scheduled-event hook on threads of their own, with their log lines and
// the last run time kept in the configuration file.
#include "server/scheduled_events.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/date_time.h"
#include "server_test_support.h"

namespace varsek::testing {
namespace {

// Encodes a calendar date and time into the platform's date-time value, in which a whole day is
// 1.0 and a minute 1/1440 (the step Simulate uses). A date the platform refuses fails the current
// test and answers 0.
double At(int year, int month, int day, int hour = 0, int minute = 0) {
  platform::DateTimeParts parts;
  parts.year = year;
  parts.month = month;
  parts.day = day;
  parts.hour = hour;
  parts.minute = minute;
  double value = 0;
  EXPECT_TRUE(platform::TryEncodeDateTime(parts, value));
  return value;
}

// A time of day alone, as a fraction of a day: 08:00 is a third of 1.0. Parts the platform refuses
// fail the current test.
double TimeOfDay(int hour, int minute) {
  double value = 0;
  EXPECT_TRUE(platform::TryEncodeTime(hour, minute, 0, 0, value));
  return value;
}

// An event for the year 2030 (1 January 2030 is a Tuesday), 08:00 to 18:00.
TConfigEvent Event(TEventRunKind kind, uint16_t interval = 1) {
  // Every field the due rule reads gets a value here, so each case changes only what it tests. The
  // window is 08:00 to 18:00 on each day of the date range.
  TConfigEvent event;
  event.Name = "Nightly";
  event.RunKind = kind;
  event.StartDate = At(2030, 1, 1);
  event.EndDate = At(2030, 12, 31);
  event.StartTime = TimeOfDay(8, 0);
  event.EndTime = TimeOfDay(18, 0);
  event.Interval = interval;
  return event;
}

// Marks the chosen DaysOfWeek entries. Index 0 is Sunday, so {1, 3} selects Monday and Wednesday.
TConfigEvent Weekly(uint16_t interval, std::initializer_list<int> days) {
  TConfigEvent event = Event(TEventRunKind::Weekly, interval);
  for (int day : days) event.DaysOfWeek[day] = 1;  // 0 Sunday
  return event;
}

// Months are given as 1 to 12 and stored at index month - 1, so {1} marks only Months[0]. As the
// case names below show, a day_of_month above 31 pairs with weekday for an n-th weekday: 33 with
// weekday 3 is the second Tuesday, and 36 the fifth.
TConfigEvent Monthly(uint8_t day_of_month, uint8_t weekday, std::initializer_list<int> months) {
  TConfigEvent event = Event(TEventRunKind::Monthly);
  event.DayOfMonth = day_of_month;
  event.Weekday = weekday;
  for (int month : months) event.Months[month - 1] = 1;
  return event;
}

// Takes the event by value and answers a copy with the given last run and running flag, so one
// builder call can feed several cases.
TConfigEvent With(TConfigEvent event, double last_run, bool running = false) {
  event.LastRun = last_run;
  event.Running = running;
  return event;
}

TEST(ScheduledEventDue, EveryRunKindAgainstAFixedClock) {
  // An end time before the start time makes the window wrap past midnight. With 22:00 to 02:00,
  // 23:00 and 01:30 fall inside and noon does not.
  TConfigEvent midnight = Event(TEventRunKind::Daily);
  midnight.StartTime = TimeOfDay(22, 0);
  midnight.EndTime = TimeOfDay(2, 0);
  // 9 is cast past the named run kinds to check that an unrecognized kind is never due.
  TConfigEvent bad_kind = Event(TEventRunKind::Once);
  bad_kind.RunKind = TEventRunKind(9);
  // Each row carries its label so a failure in the loop below names the case. The hourly rows
  // count clock hours, not elapsed time. With interval 2 and a last run at 10:30, 11:59 is one
  // hour on (10 to 11) and not due although 89 minutes passed, while 12:00 is two hours on and
  // due. Interval 0 acts as 1, so 10:59, in the same hour as a 10:30 run, is not due.
  struct Case {
    const char* what;
    TConfigEvent event;
    double now;
    bool due;
  } cases[] = {
      // Dates and times, on a once event that never ran.
      {"once, never ran, inside the window", Event(TEventRunKind::Once), At(2030, 3, 5, 9, 0),
       true},
      {"once after it ran", With(Event(TEventRunKind::Once), At(2030, 3, 5, 9, 0)),
       At(2030, 3, 6, 9, 0), false},
      {"once while running", With(Event(TEventRunKind::Once), 0, true), At(2030, 3, 5, 9), false},
      {"day before the start date", Event(TEventRunKind::Once), At(2029, 12, 31, 9, 0), false},
      {"on the start date", Event(TEventRunKind::Once), At(2030, 1, 1, 8, 0), true},
      {"on the end date", Event(TEventRunKind::Once), At(2030, 12, 31, 17, 59), true},
      {"day after the end date", Event(TEventRunKind::Once), At(2031, 1, 1, 9, 0), false},
      {"before the start time", Event(TEventRunKind::Once), At(2030, 3, 5, 7, 59), false},
      {"at the end time", Event(TEventRunKind::Once), At(2030, 3, 5, 18, 0), true},
      {"after the end time", Event(TEventRunKind::Once), At(2030, 3, 5, 18, 1), false},
      {"window across midnight, late", midnight, At(2030, 3, 5, 23, 0), true},
      {"window across midnight, early", midnight, At(2030, 3, 5, 1, 30), true},
      {"window across midnight, noon", midnight, At(2030, 3, 5, 12, 0), false},
      {"unknown run kind", bad_kind, At(2030, 3, 5, 9, 0), false},
      // Hourly: whole clock hours between the last run and now.
      {"hourly, never ran", Event(TEventRunKind::Hourly, 2), At(2030, 3, 5, 9, 0), true},
      {"hourly 2, one hour later", With(Event(TEventRunKind::Hourly, 2), At(2030, 3, 5, 10, 30)),
       At(2030, 3, 5, 11, 59), false},
      {"hourly 2, two hours later", With(Event(TEventRunKind::Hourly, 2), At(2030, 3, 5, 10, 30)),
       At(2030, 3, 5, 12, 0), true},
      {"hourly, interval 0 counts as 1",
       With(Event(TEventRunKind::Hourly, 0), At(2030, 3, 5, 10, 30)), At(2030, 3, 5, 10, 59),
       false},
      // Daily: calendar days.
      {"daily, never ran", Event(TEventRunKind::Daily), At(2030, 3, 5, 9, 0), true},
      {"daily, ran today", With(Event(TEventRunKind::Daily), At(2030, 3, 5, 8, 0)),
       At(2030, 3, 5, 17, 0), false},
      {"daily, ran yesterday evening", With(Event(TEventRunKind::Daily), At(2030, 3, 4, 17, 59)),
       At(2030, 3, 5, 8, 0), true},
      {"daily 3, two days later", With(Event(TEventRunKind::Daily, 3), At(2030, 3, 3, 9, 0)),
       At(2030, 3, 5, 9, 0), false},
      {"daily 3, three days later", With(Event(TEventRunKind::Daily, 3), At(2030, 3, 2, 9, 0)),
       At(2030, 3, 5, 9, 0), true},
      // Weekly (7 January 2030 is a Monday).
      {"weekly, Monday only, on a Tuesday", Weekly(1, {1}), At(2030, 1, 8, 9, 0), false},
      {"weekly, Monday only, on a Monday", Weekly(1, {1}), At(2030, 1, 7, 9, 0), true},
      {"weekly 2, one week later", With(Weekly(2, {1}), At(2030, 1, 7, 9, 0)),
       At(2030, 1, 14, 9, 0), false},
      {"weekly 2, two weeks later", With(Weekly(2, {1}), At(2030, 1, 7, 9, 0)),
       At(2030, 1, 21, 9, 0), true},
      {"weekly, ran this Monday already", With(Weekly(1, {1}), At(2030, 1, 7, 8, 0)),
       At(2030, 1, 7, 12, 0), false},
      {"weekly 2, another selected day of the running week",
       With(Weekly(2, {1, 3}), At(2030, 1, 7, 9, 0)), At(2030, 1, 9, 9, 0), true},
      {"weekly 2, the next week's Wednesday", With(Weekly(2, {1, 3}), At(2030, 1, 9, 9, 0)),
       At(2030, 1, 16, 9, 0), false},
      // Monthly: a day of the month, or the n-th weekday.
      {"monthly 15th in January", Monthly(15, 0, {1}), At(2030, 1, 15, 9, 0), true},
      {"monthly 15th, the 14th", Monthly(15, 0, {1}), At(2030, 1, 14, 9, 0), false},
      {"monthly 15th, month not selected", Monthly(15, 0, {1}), At(2030, 2, 15, 9, 0), false},
      {"monthly 15th, ran today", With(Monthly(15, 0, {1}), At(2030, 1, 15, 8, 0)),
       At(2030, 1, 15, 12, 0), false},
      {"monthly 15th, ran last year's", With(Monthly(15, 0, {1}), At(2029, 1, 15, 8, 0)),
       At(2030, 1, 15, 12, 0), true},
      {"second Tuesday", Monthly(33, 3, {1}), At(2030, 1, 8, 9, 0), true},
      {"second Tuesday, the first", Monthly(33, 3, {1}), At(2030, 1, 1, 9, 0), false},
      {"second Tuesday, the third", Monthly(33, 3, {1}), At(2030, 1, 15, 9, 0), false},
      {"second Tuesday, a Wednesday", Monthly(33, 3, {1}), At(2030, 1, 9, 9, 0), false},
      {"fifth Tuesday, January has one", Monthly(36, 3, {1}), At(2030, 1, 29, 9, 0), true},
      {"fifth Friday, February has none", Monthly(36, 6, {2}), At(2030, 2, 22, 9, 0), false},
      {"day of month 0 never", Monthly(0, 0, {1}), At(2030, 1, 1, 9, 0), false},
  };
  // Daily rows count calendar days, so a run at 17:59 makes 08:00 of the next day due after about
  // fourteen hours. Weekly intervals count weeks, not days. With interval 2 and Monday plus
  // Wednesday, the Wednesday of the week that held the last Monday run is due, but the Wednesday a
  // week later falls in a skipped week. Monthly rows need the month selected and no run yet that
  // day; a run on that day a year earlier does not block.
  for (const Case& c : cases) EXPECT_EQ(EventDue(c.event, c.now), c.due) << c.what;
}

// Checks once a minute over a span, as the server's timer does, running each due event at
// once; answers the run times.
std::vector<double> Simulate(TConfigEvent event, double from, double to) {
  // The event is a copy and only its LastRun moves, so each run pushes the next due time forward
  // as the server's record would. Running stays false and no configuration is touched.
  std::vector<double> runs;
  const double minute = 1.0 / 1440;
  // The minute step is added again and again, so the times drift by rounding, and callers compare
  // with a tolerance of 1e-6 days. The span is half-open and leaves out to itself.
  for (double now = from; now < to; now += minute) {
    if (!EventDue(event, now)) continue;
    runs.push_back(now);
    event.LastRun = now;
  }
  return runs;
}

// With a 10:00 to 10:30 window and interval 2, a selected Monday runs once at its first minute.
// The run's LastRun then blocks the rest of that day, and the following week is skipped.
TEST(ScheduledEventDue, WeeklyIntervalTwoMondayOnlyRunsOnMondaysTwoWeeksApart) {
  TConfigEvent event = Weekly(2, {1});
  event.StartTime = TimeOfDay(10, 0);
  event.EndTime = TimeOfDay(10, 30);
  const std::vector<double> runs = Simulate(event, At(2030, 1, 1), At(2030, 3, 1));
  ASSERT_EQ(runs.size(), 4u);  // 7 and 21 January, 4 and 18 February
  for (size_t i = 0; i < runs.size(); ++i) {
    // platform::DayOfWeek answers 2 for Monday, one more than the DaysOfWeek index that Weekly was
    // given.
    EXPECT_EQ(platform::DayOfWeek(runs[i]), 2) << i;  // Monday
    platform::DateTimeParts parts;
    ASSERT_TRUE(platform::DecodeDateTime(runs[i], parts));
    EXPECT_EQ(parts.hour, 10) << i;
    EXPECT_LE(parts.minute, 30) << i;
    if (i > 0) {
      // Consecutive runs must be at least two weeks apart, with slack for the rounding of the
      // minute steps.
      EXPECT_GE(runs[i] - runs[i - 1], 14.0 - 1e-6) << i;
    }
  }
  EXPECT_NEAR(runs[0], At(2030, 1, 7, 10, 0), 1e-6);
}

TEST(ScheduledEventDue, RunsStopAtTheEndDateAndOnceRunsOnce) {
  TConfigEvent daily = Event(TEventRunKind::Daily);
  daily.EndDate = At(2030, 1, 5);
  // Five days from the start date to the end date give one daily run each and no run after.
  EXPECT_EQ(Simulate(daily, At(2030, 1, 1), At(2030, 1, 20)).size(), 5u);
  EXPECT_EQ(Simulate(Event(TEventRunKind::Once), At(2030, 1, 1), At(2030, 1, 20)).size(), 1u);
  TConfigEvent hourly = Event(TEventRunKind::Hourly, 3);  // 08, 11, 14 and 17 o'clock
  // The next run after 17:00 would be at 20:00, which is after the window closes at 18:00.
  EXPECT_EQ(Simulate(hourly, At(2030, 1, 1), At(2030, 1, 2)).size(), 4u);
}

// --- runs through the hook
// -------------------------------------------------------------------------

class ScheduledEventRunTest : public ::testing::Test {
 protected:
  // Three once events that never ran, so all three are due at any moment of the window. Each name
  // picks an ending in the hook: completed, not completed, or an exception.
  ScheduledEventRunTest()
      : fixture_(false, [](TConfigData& data) {
          for (const char* name : {"Good", "Unfinished", "Broken"}) {
            data.Events.push_back(Event(TEventRunKind::Once));
            data.Events.back().Name = name;
          }
        }) {
    // The hook runs on the event's own thread. It records that thread under lock_, then waits
    // while held_ is set so a test can keep events running; the predicate rechecks held_ after
    // every wake-up. The exception is thrown after the lock is released, so a Broken run never
    // leaves lock_ held.
    fixture_.Engine().OnServerScheduledEvent = [this](std::string_view name, bool& completed) {
      {
        std::unique_lock<std::mutex> guard(lock_);
        threads_.push_back(std::this_thread::get_id());
        hold_.wait(guard, [&] { return !held_; });
      }
      if (name == "Broken") throw std::runtime_error("disk full");
      completed = name == "Good";
    };
  }

  // Looks the event up in a snapshot of the server's live configuration, where runs record LastRun
  // and Running. An absent name fails the test and answers a default event.
  TConfigEvent Stored(const std::string& name) {
    for (const TConfigEvent& event : fixture_.Server().Configuration().Snapshot().Events)
      if (event.Name == name) return event;
    ADD_FAILURE() << name;
    return {};
  }

  ServerFixture fixture_;
  std::mutex lock_;
  std::condition_variable hold_;
  // Written by the test and read by hook threads, always under lock_.
  bool held_ = false;
  // One id per hook call. It is appended under lock_ while runs are active and read by the test
  // only after WaitIdle.
  std::vector<std::thread::id> threads_;
};

TEST_F(ScheduledEventRunTest, EachDueEventRunsOnItsOwnThreadWithItsLogLinesAndLastRun) {
  const double now = At(2030, 3, 5, 9, 0);
  TScheduledEvents events(fixture_.Server(), false);
  // Check answers how many events it started. WaitIdle waits for their threads before threads_ and
  // the log are read.
  EXPECT_EQ(events.Check(now), 3u);
  events.WaitIdle();

  ASSERT_EQ(threads_.size(), 3u);
  // No run happens on the thread that called Check.
  for (const auto& id : threads_) EXPECT_NE(id, std::this_thread::get_id());
  LogCapture& log = fixture_.Log();
  for (const char* name : {"Good", "Unfinished", "Broken"})
    EXPECT_TRUE(log.Contains(std::string("Scheduled event ") + name + " started",
                             server_event::kScheduledEvent))
        << name;
  EXPECT_TRUE(log.Contains("Scheduled event Good completed"));
  EXPECT_TRUE(log.Contains("Scheduled event Unfinished did not complete"));
  EXPECT_TRUE(log.Contains("Scheduled event Broken error [disk full]"));

  // Every run is the last run, however it ended: a once event does not run again.
  for (const char* name : {"Good", "Unfinished", "Broken"}) {
    // LastRun is exactly the now passed to Check, and Running is cleared even after the hook
    // threw.
    EXPECT_EQ(Stored(name).LastRun, now) << name;
    EXPECT_FALSE(Stored(name).Running) << name;
  }
  // One minute later, a once event that has run is not due, so no new hook call is made.
  EXPECT_EQ(events.Check(now + 1.0 / 1440), 0u);
  events.WaitIdle();
  EXPECT_EQ(threads_.size(), 3u);

  // The last run time is in the file.
  TConfiguration reread(fixture_.Dir().File("keltor.scf"), std::string(kDefaultConfigPassword));
  reread.Load();
  bool found = false;
  for (const TConfigEvent& event : reread.Snapshot().Events)
    if (event.Name == "Good") {
      found = true;
      EXPECT_EQ(event.LastRun, now);
    }
  EXPECT_TRUE(found);
}

TEST_F(ScheduledEventRunTest, ARunningEventIsNotStartedAgain) {
  const double now = At(2030, 3, 5, 9, 0);
  TScheduledEvents events(fixture_.Server(), false);
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Set under the lock before Check, so every hook thread sees it and waits.
    held_ = true;
  }
  EXPECT_EQ(events.Check(now), 3u);
  // While the hook waits, the stored event is marked as running.
  EXPECT_TRUE(Stored("Good").Running);
  EXPECT_EQ(events.Check(now + 1.0 / 1440), 0u);  // all three still run
  {
    std::lock_guard<std::mutex> guard(lock_);
    held_ = false;
  }
  // held_ is cleared under the lock and only then are the waiting threads woken. Calling WaitIdle
  // before this notify would wait for threads that never wake.
  hold_.notify_all();
  events.WaitIdle();
  EXPECT_EQ(threads_.size(), 3u);
  EXPECT_FALSE(Stored("Good").Running);
}

TEST_F(ScheduledEventRunTest, NothingDueWritesNothing) {
  TScheduledEvents events(fixture_.Server(), false);
  // The write time before and after the check shows that a check which starts nothing does not
  // save the configuration.
  const auto written = fs::last_write_time(fixture_.Dir().File("keltor.scf"));
  EXPECT_EQ(events.Check(At(2031, 3, 5, 9, 0)), 0u);  // after the end date
  EXPECT_EQ(fs::last_write_time(fixture_.Dir().File("keltor.scf")), written);
  EXPECT_TRUE(threads_.empty());
}

}  // namespace
}  // namespace varsek::testing
