/*
 * Runs each submitted function on a thread of its own. Run queues it, then wakes an idle thread
 * when idle threads are at least as many as queued functions, or starts a new one otherwise. After
 * its work, a thread keeps waiting only while fewer than cache_size_ others wait; otherwise it
 * marks itself done, and Run or Stop joins it later.
 */
#include "server/thread_cache.h"

namespace varsek {

void TThreadCache::Run(std::function<void()> work) {
  std::list<Worker> finished;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ReapLocked(finished);
    queue_.push_back(std::move(work));
    // Each queued piece of work needs a thread of its own: a connection runs for long.
    if (waiting_ >= queue_.size()) {
      wake_.notify_one();
    } else {
      workers_.emplace_back();
      Worker& worker = workers_.back();
      // Workers live in a std::list, so the reference the thread holds stays valid while other
      // workers are added or spliced out.
      worker.thread = std::thread([this, &worker] { Loop(worker); });
    }
  }
  // Joined outside the lock, because a finished thread still releases lock_ on its way out.
  for (Worker& worker : finished) worker.thread.join();
}

void TThreadCache::Loop(Worker& worker) {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++waiting_;
      wake_.wait(guard);
      --waiting_;
    }
    if (queue_.empty()) break;  // stopping, nothing left to run
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    guard.unlock();
    work();
    work = nullptr;
    guard.lock();
    // Keep this thread for the next connection while the cache has room.
    if (stopping_ || (queue_.empty() && waiting_ >= cache_size_)) break;
  }
  worker.done = true;
}

void TThreadCache::ReapLocked(std::list<Worker>& finished) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), workers_, it);
    it = next;
  }
}

void TThreadCache::Stop() {
  std::list<Worker> all;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    wake_.notify_all();
    all.splice(all.end(), workers_);
  }
  for (Worker& worker : all) worker.thread.join();
  std::lock_guard<std::mutex> guard(lock_);
  stopping_ = false;
}

size_t TThreadCache::ThreadCount() {
  std::lock_guard<std::mutex> guard(lock_);
  size_t count = 0;
  for (const Worker& worker : workers_) count += worker.done ? 0 : 1;
  return count;
}

size_t TThreadCache::WaitingCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return waiting_;
}

}  // namespace varsek
