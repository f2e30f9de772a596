// Detached worker threads that can still be waited for, so that an object
// starting threads of its own (one per request, per timer) can outlive them
// safely in tests. The daemon itself never waits.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kx {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { Wait(); }

  // Runs the work on a new thread of its own.
  void Spawn(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    try {
      std::thread([this, work = std::move(work)]() mutable {
        work();
        // What the work captured (a request pointing back at its owner, say)
        // must be released before Wait can let the owner go away.
        work = nullptr;
        std::lock_guard lock(mutex_);
        if (--running_ == 0) idle_.notify_all();
      }).detach();
    } catch (...) {
      std::lock_guard lock(mutex_);
      --running_;
      throw;
    }
  }

  // Waits until every spawned thread has finished its work.
  void Wait() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace kx
