/*
 * Runs a daily round as a loop between the handler pool and an asio timer: Start submits
 * check_and_wait, which runs Check and arms the timer, and on_timer submits check_and_wait again.
 * Check compares the clock with the setting and creates one task per tenant, whose body is take.
 * The loop ends where stopped() finds stopping_ set.
 */
#include "tenants/schedule.h"

#include "core/error.h"
#include "core/log.h"
#include "core/time_text.h"
#include "lxd/snapshots.h"
#include "store/containers.h"
#include "store/settings.h"

namespace kx {

namespace {

struct moment_type {
  std::string day;   // "2024-01-15"
  std::string time;  // "10:00"
};

moment_type Moment(std::time_t when) {
  return {TimeText(when, "%Y-%m-%d", TimeZone::utc), TimeText(when, "%H:%M", TimeZone::utc)};
}

int64_t KeptCount(DB& db) {
  // The fraction is dropped, so 7.9 keeps 7; a value below 1, such as 0.5, gives the default, so
  // at least the newest stays.
  double kept = GetFloatSetting(db, "snapshot_keep");
  return kept >= 1 ? static_cast<int64_t>(kept) : SnapshotSchedule::kDefaultKept;
}

}  // namespace

SnapshotSchedule::~SnapshotSchedule() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  if (timer_) timer_->cancel();
  // The wait releases the lock, so that the cancelled timer's handler or a running check can take
  // it and clear under_way_; without a Start it returns at once.
  idle_.wait(lock, [this] { return !under_way_; });
}

void SnapshotSchedule::Start(boost::asio::io_context& context, HandlerPool& pool, std::chrono::milliseconds every) {
  {
    std::lock_guard lock(mutex_);
    timer_.emplace(context);
    pool_ = &pool;
    every_ = every;
    under_way_ = true;
  }
  // The schedule has one piece of work on the pool at the most, so it may
  // pass a full queue.
  pool.Submit(lane_, [this] { check_and_wait(); });
}

void SnapshotSchedule::check_and_wait() {
  // Runs before the lock is taken, since Check locks mutex_ itself.
  Check();
  std::lock_guard lock(mutex_);
  if (stopped()) return;
  timer_->expires_after(every_);
  // Cancelled only once stopping, which on_timer sees.
  timer_->async_wait([this](const boost::system::error_code&) { on_timer(); });
}

void SnapshotSchedule::on_timer() {
  std::lock_guard lock(mutex_);
  if (stopped()) return;
  pool_->Submit(lane_, [this] { check_and_wait(); });
}

bool SnapshotSchedule::stopped() {
  if (!stopping_) return false;
  under_way_ = false;
  idle_.notify_all();
  return true;
}

size_t SnapshotSchedule::Check() {
  size_t queued = 0;
  Try([&] {
    std::string at = GetSetting(db_, "snapshot_time");
    if (at.empty()) return;
    std::time_t now = clock_();
    moment_type moment = Moment(now);
    {
      std::lock_guard lock(mutex_);
      // "HH:MM" texts order as the times do.
      if (moment.time < at || day_done_ == moment.day) return;
      day_done_ = moment.day;
    }
    for (const Container& tenant : ListAllContainers(db_, apps_)) {
      if (tenant.status == "uninitialized") continue;
      tasks_.Create("scheduled-snapshot", "", [this, id = tenant.id](Task& task) { take(task, id); }, tenant.id)
          ->Start();
      ++queued;
    }
  });
  return queued;
}

void SnapshotSchedule::take(Task&, const std::string& id) {
  std::string name = GetContainerName(db_, id);
  if (name.empty()) return;  // removed since
  // Taken before the pruning, so it counts among those kept, and if it raises no older one is
  // removed.
  lxc_.CreateSnapshot(name, std::string(kScheduledSnapshotPrefix) + SnapshotTimeName(clock_()));
  std::vector<std::string> scheduled;
  for (const lxc_snapshot& snapshot : lxc_.Snapshots(name)) {
    if (snapshot.Name.starts_with(kScheduledSnapshotPrefix)) scheduled.push_back(snapshot.Name);
  }
  // LXD lists them oldest first.
  int64_t kept = KeptCount(db_);
  // With 9 scheduled and 7 kept, i = 0 and 1 pass and the two oldest go. Adding to i instead of
  // subtracting from the size keeps the unsigned values from wrapping when fewer than 7 exist.
  for (size_t i = 0; i + static_cast<size_t>(kept) < scheduled.size(); ++i) lxc_.RemoveSnapshot(name, scheduled[i]);
}

}  // namespace kx
