#include "tasks/tasks.h"

#include <exception>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/util.h"

namespace kx {

class Tasks::task_type : public Task, public std::enable_shared_from_this<task_type> {
 public:
  task_type(Tasks& owner, int64_t task_id, std::string name, std::string requester, Body callback)
      : task_id(task_id),
        name(std::move(name)),
        requester(std::move(requester)),
        callback(std::move(callback)),
        owner_(owner) {}

  int64_t ID() const override { return task_id; }

  void Start() override {
    owner_.Record(*this, "queued");
    owner_.events_.Post([self = shared_from_this()] { self->owner_.tasks_[self->task_id] = self; });
  }

  void Undo(std::function<void()> step) override { undo_stack.push_back(std::move(step)); }

  const int64_t task_id;
  const std::string name;
  const std::string requester;
  const Body callback;
  std::vector<std::function<void()>> undo_stack;  // oldest first

 private:
  Tasks& owner_;
};

Tasks::Tasks(const Config& config, Notifier notify) : config_(config), notify_(std::move(notify)) {}

Tasks::~Tasks() {
  events_.Close();
  if (loop_.joinable()) loop_.join();
  {
    std::lock_guard lock(runner_mutex_);
    stopping_ = true;
    runner_wakes_.notify_all();
  }
  if (runner_.joinable()) runner_.join();
}

void Tasks::Init() {
  runner_ = std::thread([this] { RunTasks(); });
  loop_ = std::thread([this] { RunLoop(); });
}

std::shared_ptr<Task> Tasks::Create(std::string name, std::string requester, Body callback) {
  return std::make_shared<task_type>(*this, ++next_task_id_, std::move(name), std::move(requester),
                                     std::move(callback));
}

void Tasks::Cancel(int64_t task_id, const std::string& user_id) {
  events_.Post([this, task_id, user_id] {
    auto found = tasks_.find(task_id);
    if (found == tasks_.end() || found->second->requester != user_id) return;
    Record(*found->second, "failed", "Cancelled");
    tasks_.erase(found);
  });
}

void Tasks::RunLoop() {
  while (auto work = events_.Take()) {
    (*work)();
    StartNext();
  }
}

void Tasks::StartNext() {
  if (current_task_ || tasks_.empty()) return;
  auto first = tasks_.begin();
  current_task_ = std::move(first->second);
  tasks_.erase(first);
  std::lock_guard lock(runner_mutex_);
  next_to_run_ = current_task_;
  runner_wakes_.notify_all();
}

void Tasks::RunTasks() {
  for (;;) {
    std::shared_ptr<task_type> task;
    {
      std::unique_lock lock(runner_mutex_);
      runner_wakes_.wait(lock, [&] { return next_to_run_ || stopping_; });
      if (!next_to_run_) return;
      task = std::move(next_to_run_);
    }
    Run(*task);
    task.reset();
    // Once the loop has stopped nobody starts another task, so there is
    // nothing left to clear.
    if (!events_.Post([this] { current_task_.reset(); })) return;
  }
}

void Tasks::Run(task_type& task) {
  Record(task, "running");
  try {
    task.callback(task);
  } catch (...) {
    std::string reason = ErrorText(std::current_exception());
    Debugf(config_, "Reverting task {} due to error: {}", task.name, reason);
    NotifyError(task, reason);
    std::vector<std::string> undo_failures = Revert(task);
    if (!undo_failures.empty()) reason = Trim(reason);
    for (const std::string& failure : undo_failures) reason += "; undo failed: " + Trim(failure);
    Record(task, "failed", reason);
    return;
  }
  Debugf(config_, "Task {} completed", task.name);
  Record(task, "done");
}

void Tasks::Record(const task_type& task, const std::string& state, const std::string& reason) {
  auto now = std::chrono::steady_clock::now();
  bool ends = state == "done" || state == "failed";
  std::lock_guard lock(outcomes_mutex_);
  if (ends) {
    std::erase_if(outcomes_, [&](const auto& entry) {
      return entry.second.ended && now - *entry.second.ended > kOutcomeKept;
    });
  }
  kept_outcome& kept = outcomes_[task.task_id];
  kept.outcome = {task.task_id, task.name, task.requester, state, reason};
  if (ends) kept.ended = now;
}

std::optional<TaskOutcome> Tasks::Outcome(int64_t task_id) const {
  std::lock_guard lock(outcomes_mutex_);
  auto found = outcomes_.find(task_id);
  if (found == outcomes_.end()) return std::nullopt;
  return found->second.outcome;
}

std::vector<std::string> Tasks::Revert(task_type& task) {
  // Newest first: each step finds the state the later work left behind
  // already taken back. A failing step does not stop the older ones: each
  // takes back work of its own, and skipping them would leave, say, a
  // container running that no record points to.
  std::vector<std::string> failures;
  for (auto step = task.undo_stack.rbegin(); step != task.undo_stack.rend(); ++step) {
    try {
      (*step)();
    } catch (...) {
      std::string reason = ErrorText(std::current_exception());
      Logf("Error while reverting task {}: {}", task.name, Trim(reason));
      NotifyError(task, reason);
      failures.push_back(std::move(reason));
    }
  }
  return failures;
}

void Tasks::NotifyError(const task_type& task, const std::string& reason) {
  Json payload;
  payload["task_id"] = task.task_id;
  payload["reason"] = reason;
  notify_("error", task.requester, payload);
}

}  // namespace kx
