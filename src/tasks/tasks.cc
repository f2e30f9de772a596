/*
 * Moves each task from Create through the waiting map to one runner thread, and keeps its outcome
 * for a while after it ends. The queue lock guards the waiting tasks, the stop flag and whose turn
 * came last; it is let go before a body runs, so callers can queue and cancel meanwhile. Every
 * change of state goes through Record, which takes the outcomes lock, at times inside the queue
 * lock, so the two must never be taken the other way round. A body that raises is followed by its
 * undo steps before its failure is recorded.
 */
#include "tasks/tasks.h"

#include <algorithm>
#include <exception>
#include <set>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/util.h"

namespace kx {

// Must be owned by a shared_ptr, as Create makes it: Start hands the queue a share through
// shared_from_this, so the task outlives its creator's reference.
class Tasks::task_type : public Task, public std::enable_shared_from_this<task_type> {
 public:
  task_type(Tasks& owner, int64_t task_id, std::string name, std::string requester, Body callback,
            std::string tenant)
      : task_id(task_id),
        name(std::move(name)),
        requester(std::move(requester)),
        tenant(std::move(tenant)),
        callback(std::move(callback)),
        owner_(owner) {}

  int64_t ID() const override { return task_id; }

  int64_t Start(const std::function<void()>& announce) override {
    return owner_.Queue(shared_from_this(), announce, false);
  }

  int64_t StartOrJoin(const std::function<void()>& announce) override {
    return owner_.Queue(shared_from_this(), announce, true);
  }

  void Undo(std::function<void()> step) override { undo_stack.push_back(std::move(step)); }

  void SetResult(Json value) override { result = std::move(value); }

  // Does what `other` would do, were it queued now.
  bool Repeats(const task_type& other) const {
    // The bodies cannot be compared, so these three fields must settle what a task does.
    return name == other.name && requester == other.requester && tenant == other.tenant;
  }

  const int64_t task_id;
  const std::string name;
  const std::string requester;
  const std::string tenant;
  const Body callback;
  std::vector<std::function<void()>> undo_stack;  // oldest first
  Json result;                                    // set by the body

 private:
  Tasks& owner_;
};

Tasks::Tasks(const Config& config, Notifier notify) : config_(config), notify_(std::move(notify)) {}

Tasks::~Tasks() {
  {
    std::lock_guard lock(queue_mutex_);
    // Set under the lock, so the runner cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
    queue_changed_.notify_all();
  }
  if (runner_.joinable()) runner_.join();
}

void Tasks::Init() {
  // A second call would assign over a joinable thread, which ends the process.
  runner_ = std::thread([this] { RunTasks(); });
}

std::shared_ptr<Task> Tasks::Create(std::string name, std::string requester, Body callback, std::string tenant) {
  return std::make_shared<task_type>(*this, ++next_task_id_, std::move(name), std::move(requester),
                                     std::move(callback), std::move(tenant));
}

int64_t Tasks::Queue(const std::shared_ptr<task_type>& task, const std::function<void()>& announce, bool join) {
  std::lock_guard lock(queue_mutex_);
  if (join && !task->tenant.empty()) {
    // Only the newest task on the tenant may be joined. With 4 "a" and 5 "b" waiting, a new "a"
    // stops at 5 and is queued, since joining 4 would put its work before that of 5.
    for (auto waiting = waiting_.rbegin(); waiting != waiting_.rend(); ++waiting) {
      if (waiting->second->tenant != task->tenant) continue;
      if (waiting->second->Repeats(*task)) return waiting->first;
      break;
    }
  }
  if (!task->requester.empty()) {
    size_t own = std::count_if(waiting_.begin(), waiting_.end(),
                               [&](const auto& waiting) { return waiting.second->requester == task->requester; });
    // Refused before Record, so a refused task leaves no outcome. The running task has left the
    // map and does not count.
    if (own >= kMaxWaiting) throw NewError("{}", kTooManyWaiting);
  }
  Record(*task, "queued");
  waiting_[task->task_id] = task;
  queued_.Set({}, static_cast<double>(waiting_.size()));
  if (announce) announce();
  queue_changed_.notify_all();
  return task->task_id;
}

void Tasks::Cancel(int64_t task_id, const std::string& user_id) {
  std::lock_guard lock(queue_mutex_);
  auto found = waiting_.find(task_id);
  if (found == waiting_.end() || found->second->requester != user_id) return;
  // Recorded before the erase, which may destroy the task. This completes its waiters under the
  // queue lock, so their callbacks must not queue or cancel tasks.
  Record(*found->second, "failed", "Cancelled");
  CountEnded(*found->second, "cancelled");
  waiting_.erase(found);
  queued_.Set({}, static_cast<double>(waiting_.size()));
}

Tasks::waiting_type::iterator Tasks::NextWaiting() {
  // Each requester offers its oldest task when that task is free to run.
  std::map<std::string, waiting_type::iterator> offered;
  std::set<std::string> seen_requesters, busy_tenants;  // of the older tasks
  for (auto waiting = waiting_.begin(); waiting != waiting_.end(); ++waiting) {
    const task_type& task = *waiting->second;
    bool oldest_of_requester = seen_requesters.insert(task.requester).second;
    // Worked out even for a task that is not its requester's oldest, as it still makes its tenant
    // busy for younger tasks. Say 1 is A's on t1, 2 is A's on t2, 3 is B's on t1 and 4 is C's on
    // t3: A offers 1, B nothing, C offers 4.
    bool free = task.tenant.empty() ? waiting == waiting_.begin() : busy_tenants.insert(task.tenant).second;
    if (oldest_of_requester && free) offered.emplace(task.requester, waiting);
  }
  // The first requester after the last one served, wrapping round: with offers from A and C, C
  // follows A, and A follows C.
  auto turn = offered.upper_bound(last_requester_);
  if (turn == offered.end()) turn = offered.begin();
  return turn->second;
}

void Tasks::RunTasks() {
  for (;;) {
    std::shared_ptr<task_type> task;
    {
      std::unique_lock lock(queue_mutex_);
      queue_changed_.wait(lock, [&] { return !waiting_.empty() || stopping_; });
      if (stopping_) return;
      auto next = NextWaiting();
      task = std::move(next->second);
      waiting_.erase(next);
      queued_.Set({}, static_cast<double>(waiting_.size()));
      running_.Set({}, 1);
      last_requester_ = task->requester;
      // Recorded before the lock goes, so a cancel that finds the task
      // gone never sees it still "queued".
      Record(*task, "running");
    }
    Run(*task);
    running_.Set({}, 0);
  }
}

void Tasks::Run(task_type& task) {
  // Held until the outcome is recorded, so a waiter's callback run from here must not call
  // BetweenTasks. The clock starts after it, leaving the wait for the lock out of the duration.
  std::lock_guard body(body_mutex_);
  auto started = std::chrono::steady_clock::now();
  try {
    task.callback(task);
  } catch (...) {
    std::string reason = ErrorText(std::current_exception());
    Debugf(config_, "Reverting task {} due to error: {}", task.name, reason);
    // Sent before the undo steps, so the requester hears of the cause first and of failing steps
    // after it.
    NotifyError(task, reason);
    std::vector<std::string> undo_failures = Revert(task);
    if (!undo_failures.empty()) reason = Trim(reason);
    for (const std::string& failure : undo_failures) reason += "; undo failed: " + Trim(failure);
    Record(task, "failed", reason);
    CountEnded(task, "failed", started);
    return;
  }
  Debugf(config_, "Task {} completed", task.name);
  Record(task, "done");
  CountEnded(task, "done", started);
}

void Tasks::CountEnded(const task_type& task, std::string_view outcome,
                       std::optional<std::chrono::steady_clock::time_point> started) {
  ended_.Add({task.name, std::string(outcome)});
  if (started) duration_.Observe({task.name}, SecondsSince(*started));
}

void Tasks::Record(const task_type& task, const std::string& state, const std::string& reason) {
  auto now = std::chrono::steady_clock::now();
  bool ends = state == "done" || state == "failed";
  {
    std::lock_guard lock(outcomes_mutex_);
    if (ends) {
      // Outcomes are pruned only when some task ends, so one may stay longer than kOutcomeKept.
      // Queued and running tasks have no end time and are never dropped.
      std::erase_if(outcomes_, [&](const auto& entry) {
        return entry.second.ended && now - *entry.second.ended > kOutcomeKept;
      });
    }
    kept_outcome& kept = outcomes_[task.task_id];
    kept.outcome = {task.task_id, task.name, task.requester, state, reason, state == "done" ? task.result : Json()};
    if (ends) kept.ended = now;
  }
  // After the outcome is in place: a waiter added later finds it ended.
  if (ends) waiters_.Ended(task.task_id);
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
  // A step must not register another one: growing the vector here could invalidate the iterator.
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
  // Called from catch blocks on the runner thread, where an exception getting out would end the
  // process.
  notify_("error", task.requester, payload);
}

}  // namespace kx
