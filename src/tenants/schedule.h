// Daily snapshots of every tenant. With the setting "snapshot_time" at a time
// of day ("HH:MM", UTC), the first check at or after that time each day
// queues one task per tenant, "scheduled-snapshot", which takes the snapshot
// "auto-<time>" (see kScheduledSnapshotPrefix) and then removes that
// tenant's oldest scheduled snapshots beyond "snapshot_keep" (default 7).
// Snapshots named otherwise (by an operator, or an upgrade's kept one) are
// never removed by the schedule.
//
// The tasks are the daemon's own (no requester): the task runner lets each
// requester's tasks take turns, so an operator's task waits behind at most
// one tenant's snapshot. A failing task is told to the system owners by the
// runner and the other tenants' tasks go on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "lxd/apps.h"
#include "lxd/lxc.h"
#include "store/db.h"
#include "tasks/tasks.h"

namespace kx {

class SnapshotSchedule {
 public:
  using Clock = std::function<std::time_t()>;
  // How often the timer checks the time.
  static constexpr std::chrono::seconds kCheckEvery{30};
  static constexpr int64_t kDefaultKept = 7;

  // Every object must outlive the schedule, and the schedule every task it
  // queued; `clock` gives the time (tests give their own).
  SnapshotSchedule(DB& db, Tasks& tasks, const LXC& lxc, const Apps& apps, Clock clock)
      : db_(db), tasks_(tasks), lxc_(lxc), apps_(apps), clock_(std::move(clock)) {}
  // Stops the timer, if started, and waits for it.
  ~SnapshotSchedule();
  SnapshotSchedule(const SnapshotSchedule&) = delete;
  SnapshotSchedule& operator=(const SnapshotSchedule&) = delete;

  // Starts the timer thread that calls Check every kCheckEvery. Raises when
  // the thread cannot be started.
  void Start();

  // Queues today's round when its time has come and it is not queued yet;
  // returns how many tasks it queued. Never raises: a store failure is
  // logged and the next check tries again.
  size_t Check();

 private:
  void take(Task& task, const std::string& id);

  DB& db_;
  Tasks& tasks_;
  const LXC& lxc_;
  const Apps& apps_;
  const Clock clock_;
  std::string day_done_;  // the UTC day whose round is queued, "2024-01-15"

  std::mutex mutex_;  // guards stopping_ and day_done_
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace kx
