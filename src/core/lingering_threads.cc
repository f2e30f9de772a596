/*
 * Each thread runs a piece of work, then lists a Waiter on its own stack until Run hands it more,
 * the linger time passes or it is told to go. One mutex guards the list and the counts. Threads
 * are detached, so the destructor and LetWaitingGo wait on the counts instead of joining.
 */
#include "core/lingering_threads.h"

#include <algorithm>
#include <thread>

namespace kx {

LingeringThreads::~LingeringThreads() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  TellWaitingToGo();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

void LingeringThreads::Run(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (!waiting_.empty()) {
      Waiter* thread = waiting_.back();
      // Unlisted under the lock, so that no second Run picks this waiter before it wakes.
      waiting_.pop_back();
      thread->work = std::move(work);
      thread->woken.notify_one();
      return;
    }
    // Counted before it starts, so that the destructor waits for it too.
    ++threads_;
  }
  try {
    std::thread([this, work = std::move(work)]() mutable { Serve(std::move(work)); }).detach();
  } catch (...) {
    std::lock_guard lock(mutex_);
    --threads_;
    ended_.notify_all();
    throw;
  }
}

bool LingeringThreads::LetWaitingGo() {
  std::unique_lock lock(mutex_);
  if (TellWaitingToGo() == 0) return false;
  ended_.wait(lock, [&] { return told_to_go_ == 0; });
  return true;
}

size_t LingeringThreads::Threads() {
  std::lock_guard lock(mutex_);
  return threads_;
}

size_t LingeringThreads::Waiting() {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void LingeringThreads::Serve(std::function<void()> work) {
  while (work) {
    work();
    // What the work captured may point back at the owner, which may go
    // away once every thread has ended.
    work = nullptr;
    std::unique_lock lock(mutex_);
    work = WaitForWork(lock);
    if (!work) {
      --threads_;
      // Notified with the lock held: once it is released, the owner may be gone.
      ended_.notify_all();
    }
  }
}

std::function<void()> LingeringThreads::WaitForWork(std::unique_lock<std::mutex>& lock) {
  if (stopping_) return nullptr;
  Waiter self;
  waiting_.push_back(&self);
  bool woken = self.woken.wait_for(lock, linger_, [&] { return self.work || self.go; });
  // After a timeout the entry is still listed and would outlive this stack frame.
  if (!woken) std::erase(waiting_, &self);
  if (self.go) --told_to_go_;
  return std::move(self.work);
}

size_t LingeringThreads::TellWaitingToGo() {
  size_t told = waiting_.size();
  for (Waiter* thread : waiting_) {
    thread->go = true;
    thread->woken.notify_one();
  }
  waiting_.clear();
  told_to_go_ += told;
  return told;
}

}  // namespace kx
