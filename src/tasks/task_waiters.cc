#include "tasks/task_waiters.h"

#include <vector>

#include "core/error.h"

namespace kx {

std::shared_ptr<TaskWaiters::Waiter> TaskWaiters::Add(int64_t task_id) {
  std::lock_guard lock(mutex_);
  if (waiters_.size() >= limit_) throw NewError("{}", kTooManyWaiters);
  uint64_t id = ++next_id_;
  waiters_[id].task_id = task_id;
  return std::make_shared<Waiter>(*this, id);
}

// Callbacks run, and are destroyed, outside the lock: one may hold the last
// reference to whatever holds its waiter, whose end comes back here.
void TaskWaiters::Ended(int64_t task_id) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : waiters_) {
      if (entry.task_id != task_id || entry.ended) continue;
      entry.ended = true;
      if (entry.callback) due.push_back(std::move(entry.callback));
    }
  }
  for (auto& callback : due) callback();
}

void TaskWaiters::Arm(uint64_t id, std::function<void()> ended) {
  {
    std::lock_guard lock(mutex_);
    auto found = waiters_.find(id);
    if (found == waiters_.end()) return;
    if (!found->second.ended) {
      found->second.callback = std::move(ended);
      return;
    }
  }
  ended();
}

void TaskWaiters::Forget(uint64_t id) {
  std::function<void()> callback;  // destroyed after the lock is let go
  std::lock_guard lock(mutex_);
  auto found = waiters_.find(id);
  if (found == waiters_.end()) return;
  callback = std::move(found->second.callback);
  waiters_.erase(found);
}

size_t TaskWaiters::Count() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace kx
