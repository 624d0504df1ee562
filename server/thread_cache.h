// The threads of one listener. Every piece of work (one connection) gets a thread of its own at
// once; a thread whose work is done waits for the next one while fewer than the cache size
// wait, so that short connections do not create a thread each.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace varsek {

class TThreadCache {
 public:
  explicit TThreadCache(size_t cache_size) : cache_size_(cache_size) {}
  // Waits for every thread (their work must end: see Stop).
  ~TThreadCache() { Stop(); }
  TThreadCache(const TThreadCache&) = delete;
  TThreadCache& operator=(const TThreadCache&) = delete;

  // Runs the work on a waiting thread, or on a new one when none is free.
  void Run(std::function<void()> work);
  // Lets every thread end once its work is done and joins them all. The caller first makes the
  // running work end (closes its connections). The cache may be used again afterwards.
  void Stop();

  size_t ThreadCount();
  size_t WaitingCount();

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void Loop(Worker& worker);
  void ReapLocked(std::list<Worker>& finished);

  const size_t cache_size_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  size_t waiting_ = 0;
  bool stopping_ = false;
};

}  // namespace varsek
