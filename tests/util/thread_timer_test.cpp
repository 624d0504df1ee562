#include "engine/util/thread_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "platform/date_time.h"
#include "platform/sync.h"

namespace varsek {
namespace {

using platform::Event;
using platform::WaitResult;

// Counts ticks and lets a test wait for a number of them.
struct TickCounter {
  std::atomic<int> ticks{0};
  Event tick{false};

  TTimerEvent Callback() {
    return [this] {
      ++ticks;
      tick.Set();
    };
  }
  // Waits until at least n ticks have been counted or the time is up.
  bool WaitFor(int n, uint32_t timeout_ms = 5000) {
    const uint64_t end = platform::TickCount() + timeout_ms;
    while (ticks.load() < n) {
      const uint64_t now = platform::TickCount();
      if (now >= end) return false;
      tick.Wait(static_cast<uint32_t>(end - now));
    }
    return true;
  }
};

TEST(ThreadTimerTest, DefaultsAndWhenAThreadRuns) {
  TThreadTimer timer;
  EXPECT_EQ(timer.Interval(), 1000u);
  EXPECT_TRUE(timer.Enabled());
  EXPECT_FALSE(timer.Running());  // no callback yet

  TickCounter counter;
  timer.SetOnTimer(counter.Callback());
  EXPECT_TRUE(timer.Running());
  timer.SetInterval(0);
  EXPECT_FALSE(timer.Running());
  timer.SetInterval(1000);
  EXPECT_TRUE(timer.Running());
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.Running());
  timer.SetEnabled(true);
  timer.SetOnTimer(nullptr);
  EXPECT_FALSE(timer.Running());
  EXPECT_EQ(counter.ticks.load(), 0);  // nothing was due within a second
}

TEST(ThreadTimerTest, TicksAtRoughlyTheInterval) {
  TickCounter counter;
  const uint64_t start = platform::TickCount();
  TThreadTimer timer(counter.Callback(), 20);
  ASSERT_TRUE(counter.WaitFor(10));
  timer.SetEnabled(false);
  const uint64_t elapsed = platform::TickCount() - start;
  const int ticks = counter.ticks.load();
  // A tick needs a whole interval of waiting, so there are never more than elapsed / interval;
  // fewer only when the machine is slow, which the wait above already allows for.
  EXPECT_GE(ticks, 10);
  EXPECT_LE(ticks, static_cast<int>(elapsed / 20) + 1);
}

TEST(ThreadTimerTest, DisablingStopsCallbacksAtOnce) {
  TickCounter counter;
  TThreadTimer timer(counter.Callback(), 5);
  ASSERT_TRUE(counter.WaitFor(3));
  timer.SetEnabled(false);
  const int ticks = counter.ticks.load();
  platform::SleepMs(100);  // twenty intervals
  EXPECT_EQ(counter.ticks.load(), ticks);
  EXPECT_FALSE(timer.Enabled());

  timer.SetEnabled(true);
  EXPECT_TRUE(counter.WaitFor(ticks + 3));
}

TEST(ThreadTimerTest, DestructionWaitsForARunningCallback) {
  Event entered(true);
  std::atomic<bool> finished{false};
  std::atomic<int> calls{0};
  auto timer = std::make_unique<TThreadTimer>(
      [&] {
        ++calls;
        entered.Set();
        platform::SleepMs(100);
        finished = true;
      },
      5);
  ASSERT_EQ(entered.Wait(5000), WaitResult::kSignaled);
  timer.reset();
  EXPECT_TRUE(finished.load());  // the destructor returned only after the callback
  const int after = calls.load();
  platform::SleepMs(50);
  EXPECT_EQ(calls.load(), after);
}

TEST(ThreadTimerTest, CallbackMayDestroyOrRetuneItsOwnTimer) {
  // Destroying the timer from its own callback: no wait for itself, no further callbacks.
  std::atomic<int> calls{0};
  Event done(true);
  auto timer = std::make_unique<TThreadTimer>();
  timer->SetInterval(5);
  timer->SetOnTimer([&] {
    ++calls;
    timer.reset();
    done.Set();
  });
  ASSERT_EQ(done.Wait(5000), WaitResult::kSignaled);
  platform::SleepMs(50);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(timer, nullptr);

  // Changing the interval from inside the callback starts the new thread with it.
  TickCounter counter;
  TThreadTimer retuned;
  retuned.SetInterval(5);
  retuned.SetOnTimer([&] {
    ++counter.ticks;
    counter.tick.Set();
    if (counter.ticks.load() == 1) retuned.SetInterval(10);
  });
  EXPECT_TRUE(counter.WaitFor(4));
  EXPECT_EQ(retuned.Interval(), 10u);
  retuned.SetEnabled(false);
}

TEST(ThreadTimerTest, IntervalChangeTakesEffect) {
  TickCounter counter;
  TThreadTimer timer(counter.Callback(), 60000);
  platform::SleepMs(50);
  EXPECT_EQ(counter.ticks.load(), 0);

  timer.SetInterval(5);  // the long wait is cut short and the new interval applies
  EXPECT_TRUE(counter.WaitFor(5, 2000));

  timer.SetInterval(60000);
  const int ticks = counter.ticks.load();
  platform::SleepMs(60);
  EXPECT_EQ(counter.ticks.load(), ticks);
  EXPECT_TRUE(timer.Running());
}

TEST(ThreadTimerTest, AFailingCallbackDoesNotEndTheTimer) {
  std::atomic<int> calls{0};
  Event third(true);
  TThreadTimer timer(
      [&] {
        if (++calls == 3) third.Set();
        throw std::runtime_error("tick failed");
      },
      5);
  EXPECT_EQ(third.Wait(5000), WaitResult::kSignaled);
  timer.SetEnabled(false);
  EXPECT_GE(calls.load(), 3);
}

}  // namespace
}  // namespace varsek
