/*
 * Tests the platform's thread primitives against real threads: a re-entrant critical section,
 * auto-reset and manual-reset events with polled, timed and infinite waits, and the process,
 * thread and computer identity calls. Short sleeps give waiting threads time to block before an
 * event is set, and joins make each thread's writes visible before they are checked. One test
 * frees an event as soon as its wait returns, so that a sanitizer build reports any touch of it by
 * a Set still running.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/date_time.h"

namespace varsek::platform {
namespace {

TEST(SyncTest, CriticalSectionIsReentrantAndExcludesOtherThreads) {
  CriticalSection section;
  section.Enter();
  section.Enter();  // the holder enters again
  bool other_entered = true;
  // The join completes before the check, so other_entered always holds the other thread's result.
  std::thread([&] { other_entered = section.TryEnter(); }).join();
  EXPECT_FALSE(other_entered);
  section.Leave();
  std::thread([&] { other_entered = section.TryEnter(); }).join();
  EXPECT_FALSE(other_entered);  // still held once
  section.Leave();
  std::thread([&] {
    other_entered = section.TryEnter();
    // A thread that got in leaves again, so the section is not left held by a thread that has
    // ended.
    if (other_entered) section.Leave();
  }).join();
  EXPECT_TRUE(other_entered);

  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        CriticalSectionGuard guard(section);
        // Each guard enters once and leaves on destruction, so both entries are balanced; if the
        // count 4 × 10000 = 40000 came out lower, two threads would have been inside at once.
        CriticalSectionGuard nested(section);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

TEST(SyncTest, AutoResetEventReleasesOneWaitAndResets) {
  Event event(false, false);
  // A wait of 0 polls: it returns at once with the current state.
  EXPECT_EQ(event.Wait(0), WaitResult::kTimeout);
  event.Set();
  EXPECT_TRUE(event.IsSet());
  // On an auto-reset event the successful wait clears the signal itself, so IsSet turns false
  // without a Reset.
  EXPECT_EQ(event.Wait(0), WaitResult::kSignaled);
  EXPECT_FALSE(event.IsSet());
  EXPECT_EQ(event.Wait(0), WaitResult::kTimeout);

  Event initially(false, true);
  EXPECT_EQ(initially.Wait(kInfiniteWait), WaitResult::kSignaled);
  EXPECT_EQ(initially.Wait(0), WaitResult::kTimeout);
}

TEST(SyncTest, ManualResetEventStaysSetUntilReset) {
  Event event(true, false);
  event.Set();
  EXPECT_EQ(event.Wait(0), WaitResult::kSignaled);
  EXPECT_EQ(event.Wait(10), WaitResult::kSignaled);
  event.Reset();
  EXPECT_EQ(event.Wait(0), WaitResult::kTimeout);

  // One Set releases every waiter.
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (event.Wait(kInfiniteWait) == WaitResult::kSignaled) ++released;
    });
  // Even if a waiter has not blocked yet, a manual-reset event stays set, so all three are still
  // released.
  SleepMs(20);
  event.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released, 3);
}

TEST(SyncTest, TimedWaitTimesOutAndWakesOnSet) {
  Event event;
  uint64_t start = TickCount();
  EXPECT_EQ(event.Wait(40), WaitResult::kTimeout);
  EXPECT_GE(TickCount() - start, 40u);

  std::thread setter([&] {
    SleepMs(20);
    event.Set();
  });
  EXPECT_EQ(event.Wait(kInfiniteWait), WaitResult::kSignaled);
  setter.join();
  // A default-constructed Event resets itself on the wait it releases.
  EXPECT_FALSE(event.IsSet());

  // Two waiters on an auto-reset event: one Set releases exactly one of them.
  std::atomic<int> released{0};
  // The 300 ms timeout lets the waiter that is not released return kTimeout, so the sum is exactly
  // one.
  std::thread a([&] { released += event.Wait(300) == WaitResult::kSignaled; });
  std::thread b([&] { released += event.Wait(300) == WaitResult::kSignaled; });
  SleepMs(20);
  event.Set();
  a.join();
  b.join();
  EXPECT_EQ(released, 1);
}

TEST(SyncTest, AnEventMayBeDestroyedAsSoonAsItsWaitReturns) {
  // The waiter frees the event while the setting thread may still be inside Set: Set must not
  // touch the event once a waiter can see it set (ThreadSanitizer and AddressSanitizer catch it).
  for (int i = 0; i < 200; ++i) {
    // Alternates manual-reset (even rounds) and auto-reset (odd rounds) events.
    auto event = std::make_unique<Event>(i % 2 == 0);
    Event* shared = event.get();
    std::thread setter([shared] { shared->Set(); });
    ASSERT_EQ(event->Wait(5000), WaitResult::kSignaled);
    event.reset();
    setter.join();
  }
}

TEST(SyncTest, IdentifiesProcessThreadAndComputer) {
  EXPECT_EQ(CurrentProcessId(), static_cast<uint32_t>(getpid()));
  uint32_t main_thread = CurrentThreadId();
  EXPECT_NE(main_thread, 0u);
  uint32_t other = 0;
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(other, main_thread);
  EXPECT_EQ(CurrentThreadId(), main_thread);
  EXPECT_FALSE(ComputerName().empty());
}

}  // namespace
}  // namespace varsek::platform
