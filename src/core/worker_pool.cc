#include "core/worker_pool.h"

#include <system_error>

namespace kx {

WorkerPool::WorkerPool(Options options) : options_(options) {
  supervisor_ = std::thread([this] { Supervise(); });
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_ready_.notify_all();
  work_queued_.notify_all();
  changed_.wait(lock, [&] { return threads_ == 0; });
  lock.unlock();
  supervisor_.join();
}

bool WorkerPool::Submit(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  if (queue_.empty()) last_taken_ = Clock::now();  // nothing waited before this
  queue_.push_back(std::move(work));
  bool wake_worker = idle_ > 0;
  if (!wake_worker && threads_ == 0 && !StartThread()) {
    queue_.pop_back();
    return false;
  }
  bool wake_supervisor = supervisor_sleeping_;
  // Woken after the lock is let go, so that they need not wait for it.
  lock.unlock();
  if (wake_worker) work_ready_.notify_one();
  if (wake_supervisor) work_queued_.notify_one();
  return true;
}

bool WorkerPool::StartThread() {
  if (threads_ >= options_.max_threads) return false;
  ++threads_;
  try {
    std::thread([this] { Work(); }).detach();
    return true;
  } catch (const std::system_error&) {
    --threads_;
    return false;
  }
}

void WorkerPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      changed_.notify_all();
      bool woken = work_ready_.wait_for(lock, options_.idle_limit, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (queue_.empty() && (stopping_ || !woken)) break;
      continue;
    }
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    last_taken_ = Clock::now();
    lock.unlock();
    work();
    // What the work captured must be released before the pool can be
    // reported idle or gone: it may point back at the pool's owner.
    work = nullptr;
    lock.lock();
  }
  --threads_;
  changed_.notify_all();
}

// Looks at the queue while there is work in it, every patience; sleeps until
// work comes otherwise.
void WorkerPool::Supervise() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      supervisor_sleeping_ = true;
      work_queued_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      supervisor_sleeping_ = false;
      continue;
    }
    bool stuck = Clock::now() - last_taken_ >= options_.patience;
    if (stuck && idle_ == 0) StartThread();
    work_queued_.wait_for(lock, options_.patience, [&] { return stopping_; });
  }
}

void WorkerPool::WaitIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.empty() && idle_ == threads_; });
}

size_t WorkerPool::Threads() {
  std::lock_guard lock(mutex_);
  return threads_;
}

}  // namespace kx
