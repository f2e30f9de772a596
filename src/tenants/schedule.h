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
//
// The schedule has no thread of its own: a timer on the I/O threads hands
// each check to the handler pool, since a check reads the store and queues
// tasks, which the I/O threads must never wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/handler_pool.h"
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
  // Stops the timer, if started, and waits for a check under way.
  ~SnapshotSchedule();
  SnapshotSchedule(const SnapshotSchedule&) = delete;
  SnapshotSchedule& operator=(const SnapshotSchedule&) = delete;

  // Checks at once on the pool, and again `every` after each check ends, by
  // a timer on `context`. The context's threads and the pool must outlive
  // the schedule. Called once.
  void Start(boost::asio::io_context& context, HandlerPool& pool,
             std::chrono::milliseconds every = kCheckEvery);

  // Queues today's round when its time has come and it is not queued yet;
  // returns how many tasks it queued. Never raises: a store failure is
  // logged and the next check tries again.
  size_t Check();

 private:
  void take(Task& task, const std::string& id);
  // On the pool: a check, then the timer set for the next one.
  void check_and_wait();
  // On the I/O threads: the next check handed to the pool.
  void on_timer();
  // Whether the schedule stops; if so, tells the destructor that nothing
  // of it is under way any more. Called with the lock held.
  bool stopped();

  DB& db_;
  Tasks& tasks_;
  const LXC& lxc_;
  const Apps& apps_;
  const Clock clock_;
  std::string day_done_;  // the UTC day whose round is queued, "2024-01-15"

  std::mutex mutex_;  // guards day_done_, the timer and the members below
  std::condition_variable idle_;
  bool stopping_ = false;
  // The timer waits or a check is on the pool: either will use `this`.
  bool under_way_ = false;
  std::optional<boost::asio::steady_timer> timer_;
  HandlerPool* pool_ = nullptr;
  std::chrono::milliseconds every_{kCheckEvery};
  const std::shared_ptr<HandlerPool::Lane> lane_ = HandlerPool::NewLane();
};

}  // namespace kx
