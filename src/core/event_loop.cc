#include "core/event_loop.h"

namespace kx {

EventLoop::~EventLoop() { Stop(); }

void EventLoop::Start() { thread_ = std::thread([this] { Run(); }); }

void EventLoop::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  queue_.clear();
  deadlines_.clear();
  timed_.clear();
}

void EventLoop::Post(Work work) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(work));
  bool wake = sleeping_;
  // Woken after the lock is let go, so that it need not wait for it.
  lock.unlock();
  if (wake) wake_.notify_one();
}

uint64_t EventLoop::PostAfter(std::chrono::milliseconds delay, Work work) {
  std::unique_lock lock(mutex_);
  uint64_t id = ++next_id_;
  deadlines_.emplace(Clock::now() + delay, id);
  timed_.emplace(id, std::move(work));
  bool wake = sleeping_;
  lock.unlock();
  if (wake) wake_.notify_one();
  return id;
}

bool EventLoop::Cancel(uint64_t id) {
  std::lock_guard lock(mutex_);
  // Its deadline stays behind and finds nothing when it comes.
  return timed_.erase(id) > 0;
}

void EventLoop::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!queue_.empty()) {
      // Everything posted so far, in one go, in order.
      std::deque<Work> batch;
      batch.swap(queue_);
      lock.unlock();
      for (Work& work : batch) {
        work();
        work = nullptr;
      }
      lock.lock();
      continue;
    }
    if (!deadlines_.empty() && deadlines_.begin()->first <= Clock::now()) {
      auto due = timed_.extract(deadlines_.begin()->second);
      deadlines_.erase(deadlines_.begin());
      if (due.empty()) continue;
      lock.unlock();
      due.mapped()();
      due = {};
      lock.lock();
      continue;
    }
    sleeping_ = true;
    if (deadlines_.empty()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, deadlines_.begin()->first);
    }
    sleeping_ = false;
  }
}

}  // namespace kx
