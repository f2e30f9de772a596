// The task runner: long operations on containers and the periodic scan run
// as tasks, one at a time, so none of them ever sees another half-way
// through. A task registers undo steps as it goes; when its body raises, the
// steps run newest first, every one even when another fails, and the
// requester and the system owners are told of the failure and of each
// failing step.
//
// The host is shared, and so is the queue: the requesters take turns, so a
// user with many waiting tasks delays each other user by at most one task
// per turn, and each user has at most kMaxWaiting tasks waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/json.h"
#include "core/metrics.h"
#include "tasks/task_waiters.h"

namespace kx {

// A queued long operation, as its creator and its own body see it.
class Task {
 public:
  virtual ~Task() = default;

  // The id handed out by Tasks::Create; of one requester's tasks, and of
  // the tasks on one tenant, smaller ids run first (see Tasks::Create).
  virtual int64_t ID() const = 0;

  // Queues the task and returns its id. `announce`, when given, runs once
  // the task is queued and before it can run, under the queue's lock: it
  // tells the clients the task is pending, and must be quick and not raise.
  // A user's task is refused with kTooManyWaiting, and nothing announced,
  // when the user has kMaxWaiting tasks waiting already; the daemon's own
  // tasks (no requester) never are. The owning Tasks must still exist.
  virtual int64_t Start(const std::function<void()>& announce = {}) = 0;

  // Start, unless the newest task waiting on the same tenant has the same
  // name and requester: it will do what this one would, so this one is
  // dropped unannounced and the waiting task's id returned.
  virtual int64_t StartOrJoin(const std::function<void()>& announce = {}) = 0;

  // Registers a step that takes back work the body has done, should the body
  // raise later. Only the task's own body calls this, on the task's thread.
  virtual void Undo(std::function<void()> step) = 0;

  // What the task made, for whoever asks for its outcome once it is done
  // (an exported file's name and size, say). Only the task's own body calls
  // this; a failed task keeps none.
  virtual void SetResult(Json result) = 0;
};

// What became of a task, for whoever started it.
struct TaskOutcome {
  int64_t id = 0;
  std::string name;
  std::string requester;
  std::string state;   // "queued", "running", "done" or "failed"
  std::string reason;  // why it failed; empty otherwise
  Json result;         // what a done task made (see Task::SetResult); null for none
};

class Tasks {
 public:
  // How long a task's outcome is kept after it ended.
  static constexpr std::chrono::hours kOutcomeKept{1};
  // How many tasks one user may have waiting (queued, not yet running).
  static constexpr size_t kMaxWaiting = 16;
  static constexpr const char* kTooManyWaiting = "Too many tasks queued, wait for some to finish";

  // The body of a task; whatever it raises fails the task.
  using Body = std::function<void(Task&)>;
  // Tells a user and the system owners about an event (in the daemon,
  // Manager::NotifyUserAndSystemOwners). An empty user id reaches the system
  // owners only. Called on task threads; must not raise.
  using Notifier = std::function<void(std::string_view event, const std::string& user_id, const Json& payload)>;

  // `config` must outlive this object; it is read for the debug switch.
  Tasks(const Config& config, Notifier notify);
  // Stops the runner and waits for the running task, if any, to finish.
  // The daemon never does this; tests do. Queued tasks are dropped.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Starts the thread that runs the tasks. Called once; tasks started
  // before wait for it. Raises when the thread cannot be started.
  void Init();

  // Makes a task with the next id, not yet queued. `requester` is the user
  // id told when the task fails; empty for the daemon's own tasks. `tenant`
  // is the id of the tenant the task works on: tasks on one tenant run in
  // the order of their ids whoever asked for them. A task on no tenant (the
  // scan) runs after every task queued before it, without holding up those
  // queued after it. Safe from any thread.
  std::shared_ptr<Task> Create(std::string name, std::string requester, Body callback, std::string tenant = "");

  // Takes a queued task out of the queue if `user_id` requested it. The
  // running task, another user's task and an unknown id are left alone, and
  // nothing tells the caller which happened.
  void Cancel(int64_t task_id, const std::string& user_id);

  // The task's state from Start on, and for kOutcomeKept after it ended (a
  // cancelled task failed with the reason "Cancelled"); nothing for an id
  // never started or long gone.
  std::optional<TaskOutcome> Outcome(int64_t task_id) const;

  // Requests waiting for tasks to end: every waiter of a task is completed
  // once its outcome is "done" or "failed" (a cancel included).
  TaskWaiters& Waiters() { return waiters_; }

  // Runs `work` while no task body or undo step runs, waiting for the
  // running task to end (each of its host commands has a deadline). A
  // handler that writes what task bodies write, every tenant's site for
  // one, goes through here, so that it never lands between a task's steps:
  // a rename's undone site would come back under the former name. Never
  // call it from a task body.
  template <typename Work>
  auto BetweenTasks(Work work) {
    std::lock_guard lock(body_mutex_);
    return work();
  }

  // kx_tasks_queued, kx_tasks_running, kx_tasks_ended_total{name,outcome}
  // (outcome "done", "failed" or "cancelled") and
  // kx_task_duration_seconds{name}, from the start of a body to the end of
  // its undo steps.
  MetricFamilies Metrics() const { return {&queued_, &running_, &ended_, &duration_}; }

 private:
  class task_type;
  using waiting_type = std::map<int64_t, std::shared_ptr<task_type>>;

  // Queues the task unless its requester has too many waiting; with `join`,
  // a repeat of the newest task waiting on its tenant gives that task's id.
  int64_t Queue(const std::shared_ptr<task_type>& task, const std::function<void()>& announce, bool join);
  // The task to run next, from a non-empty queue. The requesters take
  // turns in the order of their ids, starting after the one served last;
  // each offers its oldest waiting task, if that task is free to run (see
  // Create), and the first offer is taken. The oldest task of all is always
  // free, so there is one.
  waiting_type::iterator NextWaiting();
  // The runner: one long-lived thread, so that starting a task never needs
  // a new thread the system might refuse.
  void RunTasks();
  void Run(task_type& task);
  // Runs every undo step, newest first, and returns the texts of those
  // that failed.
  std::vector<std::string> Revert(task_type& task);
  void NotifyError(const task_type& task, const std::string& reason);
  // Records the task's state; an ending state starts its hour.
  void Record(const task_type& task, const std::string& state, const std::string& reason = "");
  // Counts the task's end; `started` is when its body began.
  void CountEnded(const task_type& task, std::string_view outcome,
                  std::optional<std::chrono::steady_clock::time_point> started = std::nullopt);

  const Config& config_;
  const Notifier notify_;
  std::atomic<int64_t> next_task_id_{0};  // the last id handed out

  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  waiting_type waiting_;        // queued, not yet running, by id
  std::string last_requester_;  // whose task the runner took last
  bool stopping_ = false;
  std::thread runner_;
  // Held by the runner across a body and its undo steps.
  std::mutex body_mutex_;

  struct kept_outcome {
    TaskOutcome outcome;
    std::optional<std::chrono::steady_clock::time_point> ended;
  };
  mutable std::mutex outcomes_mutex_;
  std::map<int64_t, kept_outcome> outcomes_;

  const MetricFamily queued_{"kx_tasks_queued", "Tasks waiting in the queue.", MetricFamily::Type::gauge};
  const MetricFamily running_{"kx_tasks_running", "Tasks running (at most 1).", MetricFamily::Type::gauge};
  const MetricFamily ended_{"kx_tasks_ended_total", "Tasks ended, by name and outcome.",
                            MetricFamily::Type::counter, {"name", "outcome"}};
  const MetricFamily duration_{"kx_task_duration_seconds", "Time tasks ran, undo steps included, by name.",
                               MetricFamily::Type::histogram, {"name"}, kTaskSecondsBuckets};
  TaskWaiters waiters_;
};

}  // namespace kx
