// The listener's thread cache: every connection runs at once on a thread of its own, and
// finished threads wait for the next one up to the cache size.
#include "server/thread_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace varsek {
namespace {

class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

bool WaitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    ::usleep(10 * 1000);
  }
  return false;
}

TEST(ThreadCache, EveryWorkRunsAtOnceAndFinishedThreadsAreKeptUpToTheCacheSize) {
  for (size_t cache_size : {0u, 1u, 3u}) {
    SCOPED_TRACE(cache_size);
    TThreadCache cache(cache_size);
    Gate gate;
    std::atomic<int> running{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i)
      cache.Run([&] {
        ++running;
        gate.Wait();
        ++done;
      });
    // All four run together: none waits for another to end.
    ASSERT_TRUE(WaitUntil([&] { return running == 4; }));
    EXPECT_EQ(cache.ThreadCount(), 4u);
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return done == 4 && cache.ThreadCount() == cache_size; }));
    EXPECT_EQ(cache.WaitingCount(), cache_size);
    // Cached threads serve the next work without a new thread.
    std::atomic<int> later{0};
    cache.Run([&] { ++later; });
    ASSERT_TRUE(WaitUntil([&] { return later == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return cache.ThreadCount() == cache_size; }));
    cache.Stop();
    EXPECT_EQ(cache.ThreadCount(), 0u);
    // Usable again after a stop.
    cache.Run([&] { ++later; });
    ASSERT_TRUE(WaitUntil([&] { return later == 2; }));
  }
}

}  // namespace
}  // namespace varsek
