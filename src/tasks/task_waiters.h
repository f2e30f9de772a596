// Requests waiting for a task to end, as a provisioning client's "task"
// with `wait` does. A waiter is an entry here and a callback, never a
// thread: the task runner's end-of-task path calls the callbacks, and the
// waiter's holder keeps its own deadline. The number of waiters is bounded,
// so that clients cannot grow the table without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kx {

class TaskWaiters {
 public:
  // Waiters at once, across all clients.
  static constexpr size_t kMaxWaiters = 1024;
  static constexpr const char* kTooManyWaiters = "Too many requests waiting for tasks, try again later";

  // One registered waiter. Letting go of it forgets it, callback and all.
  class Waiter {
   public:
    Waiter(TaskWaiters& owner, uint64_t id) : owner_(owner), id_(id) {}
    ~Waiter() { owner_.Forget(id_); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Calls `ended` once the task has ended: at once, on the caller's
    // thread, when it has since Add; else on the thread that ends it.
    // Called at most once per waiter; `ended` must not block or raise.
    void WhenEnded(std::function<void()> ended) { owner_.Arm(id_, std::move(ended)); }

   private:
    TaskWaiters& owner_;
    const uint64_t id_;
  };

  explicit TaskWaiters(size_t limit = kMaxWaiters) : limit_(limit) {}
  TaskWaiters(const TaskWaiters&) = delete;
  TaskWaiters& operator=(const TaskWaiters&) = delete;

  // A waiter for the task; raises kTooManyWaiters when `limit` wait
  // already. A task that ended before this call never completes it: the
  // caller looks at the task's state after adding its waiter.
  // The waiter must not outlive this object.
  std::shared_ptr<Waiter> Add(int64_t task_id);

  // Completes every waiter of the task: its callback runs now, or as soon
  // as it is given.
  void Ended(int64_t task_id);

  // Waiters registered now.
  size_t Count();

 private:
  struct Entry {
    int64_t task_id = 0;
    bool ended = false;
    std::function<void()> callback;
  };

  void Arm(uint64_t id, std::function<void()> ended);
  void Forget(uint64_t id);

  const size_t limit_;
  std::mutex mutex_;
  std::map<uint64_t, Entry> waiters_;
  uint64_t next_id_ = 0;
};

}  // namespace kx
