// The task runner: long operations on containers and the periodic scan run
// as tasks, one at a time, so none of them ever sees another half-way
// through. A task registers undo steps as it goes; when its body raises, the
// steps run newest first, every one even when another fails, and the
// requester and the system owners are told of the failure and of each
// failing step.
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
#include "core/rendezvous.h"

namespace kx {

// A queued long operation, as its creator and its own body see it.
class Task {
 public:
  virtual ~Task() = default;

  // The id handed out by Tasks::Create; smaller ids run first.
  virtual int64_t ID() const = 0;

  // Queues the task to run once every task with a smaller id that is queued
  // has run. Returns once the task loop has taken the request; the owning
  // Tasks must still exist.
  virtual void Start() = 0;

  // Registers a step that takes back work the body has done, should the body
  // raise later. Only the task's own body calls this, on the task's thread.
  virtual void Undo(std::function<void()> step) = 0;
};

// What became of a task, for whoever started it.
struct TaskOutcome {
  int64_t id = 0;
  std::string name;
  std::string requester;
  std::string state;   // "queued", "running", "done" or "failed"
  std::string reason;  // why it failed; empty otherwise
};

class Tasks {
 public:
  // How long a task's outcome is kept after it ended.
  static constexpr std::chrono::hours kOutcomeKept{1};

  // The body of a task; whatever it raises fails the task.
  using Body = std::function<void(Task&)>;
  // Tells a user and the system owners about an event (in the daemon,
  // Manager::NotifyUserAndSystemOwners). An empty user id reaches the system
  // owners only. Called on task threads; must not raise.
  using Notifier = std::function<void(std::string_view event, const std::string& user_id, const Json& payload)>;

  // `config` must outlive this object; it is read for the debug switch.
  Tasks(const Config& config, Notifier notify);
  // Stops the task loop and waits for the running task, if any, to finish.
  // The daemon never does this; tests do. Queued tasks are dropped.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Starts the task loop and the thread that runs the tasks. Called once,
  // before any task is started or cancelled (those wait for the loop to take
  // their request). Raises when the threads cannot be started.
  void Init();

  // Makes a task with the next id, not yet queued: callers announce the id
  // first and then call Start. `requester` is the user id told when the
  // task fails; empty for the daemon's own tasks. Safe from any thread.
  std::shared_ptr<Task> Create(std::string name, std::string requester, Body callback);

  // Takes a queued task out of the queue if `user_id` requested it. The
  // running task, another user's task and an unknown id are left alone, and
  // nothing tells the caller which happened.
  void Cancel(int64_t task_id, const std::string& user_id);

  // The task's state from Start on, and for kOutcomeKept after it ended (a
  // cancelled task failed with the reason "Cancelled"); nothing for an id
  // never started or long gone.
  std::optional<TaskOutcome> Outcome(int64_t task_id) const;

 private:
  class task_type;

  void RunLoop();
  // After every work item: hands the queued task with the smallest id to
  // the runner, unless a task is running already.
  void StartNext();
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

  const Config& config_;
  const Notifier notify_;
  std::atomic<int64_t> next_task_id_{0};  // the last id handed out
  // Owned by the task loop.
  std::shared_ptr<task_type> current_task_;
  std::map<int64_t, std::shared_ptr<task_type>> tasks_;  // queued, by id

  Rendezvous<std::function<void()>> events_;
  std::thread loop_;

  // The hand-over from the loop to the runner.
  std::mutex runner_mutex_;
  std::condition_variable runner_wakes_;
  std::shared_ptr<task_type> next_to_run_;
  bool stopping_ = false;
  std::thread runner_;

  struct kept_outcome {
    TaskOutcome outcome;
    std::optional<std::chrono::steady_clock::time_point> ended;
  };
  mutable std::mutex outcomes_mutex_;
  std::map<int64_t, kept_outcome> outcomes_;
};

}  // namespace kx
