#include "core/service_threads.h"

#include <sys/resource.h>
#include <unistd.h>

#include <system_error>

#include <boost/asio/post.hpp>

#include "core/log.h"

namespace kx {

namespace {
// The record of the pool thread running this code, if it is one.
thread_local void* current_slot = nullptr;
}  // namespace

ServiceThreads::ServiceThreads(Options options)
    : options_(options), keep_running_(context_.get_executor()), nice_(options.nice) {
  std::unique_lock lock(mutex_);
  for (unsigned i = 0; i < std::max(1u, options_.base_threads); ++i) {
    if (StartThread(true)) continue;
    lock.unlock();
    Stop();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "cannot start the service threads");
  }
  lock.unlock();
  try {
    supervisor_ = std::thread([this] { Supervise(); });
  } catch (...) {
    Stop();
    throw;
  }
}

ServiceThreads::~ServiceThreads() { Stop(); }

void ServiceThreads::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (supervisor_.joinable()) supervisor_.join();
  keep_running_.reset();
  context_.stop();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return slots_.empty(); });
  JoinEnded();
}

void ServiceThreads::JoinEnded() {
  for (Slot& slot : ended_) {
    if (slot.thread.joinable()) slot.thread.join();
  }
  ended_.clear();
}

bool ServiceThreads::InBlockingWork() {
  auto* slot = static_cast<Slot*>(current_slot);
  return slot && slot->blocked_since.load(std::memory_order_relaxed) != 0;
}

void ServiceThreads::RunBlocking(std::function<void()> work) {
  auto run = [this, work = std::move(work)]() mutable {
    auto* slot = static_cast<Slot*>(current_slot);
    if (slot) SetBlocked(*slot, true);
    work();
    work = nullptr;
    if (slot) SetBlocked(*slot, false);
  };
  HandOver(context_.get_executor(), std::move(run));
}

void ServiceThreads::SetBlocked(Slot& slot, bool blocked) {
  if (!blocked) {
    slot.blocked_since.store(0, std::memory_order_relaxed);
    --blocked_now_;
    return;
  }
  slot.blocked_since.store(std::max<Clock::rep>(1, Clock::now().time_since_epoch().count()), std::memory_order_relaxed);
  if (++blocked_now_ == 1 && supervisor_sleeping_) {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
}

void ServiceThreads::ComeFirst(bool first) {
  std::lock_guard lock(mutex_);
  nice_ = first ? kFirstNice : options_.nice;
  for (const Slot& slot : slots_) {
    if (slot.tid != 0) SetNice(slot.tid, nice_);
  }
}

void ServiceThreads::SetNice(pid_t thread, int nice) {
  // Unprivileged, a thread may not lower its nice value; it keeps its own.
  setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice);
}

size_t ServiceThreads::Threads() {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

bool ServiceThreads::StartThread(bool base) {
  if (slots_.size() >= options_.max_threads) return false;
  slots_.emplace_back();
  auto place = std::prev(slots_.end());
  try {
    place->thread = std::thread([this, place, base] { Run(place, base); });
    return true;
  } catch (const std::system_error&) {
    slots_.erase(place);
    if (!refused_logged_) Logf("The system refused a service thread; work waits for a running one");
    refused_logged_ = true;
    return false;
  }
}

void ServiceThreads::Run(std::list<Slot>::iterator place, bool base) {
  current_slot = &*place;
  // Named before the value is read: ComeFirst meanwhile sets either.
  place->tid = gettid();
  SetNice(place->tid, nice_);
  if (base) {
    context_.run();
  } else {
    // Looks again after each piece of work, and now and then while there
    // is none.
    for (;;) {
      context_.run_one_for(std::chrono::seconds(1));
      if (context_.stopped() || Surplus()) break;
    }
    // What the last work deferred for this thread is queued now, but nobody
    // was woken for it: wake a thread that stays.
    boost::asio::post(context_, [] {});
  }
  std::lock_guard lock(mutex_);
  ended_.splice(ended_.end(), slots_, place);
  changed_.notify_all();
}

bool ServiceThreads::Surplus() {
  std::lock_guard lock(mutex_);
  return slots_.size() > std::max(1u, options_.base_threads) + stuck_;
}

// Counts the stuck threads every patience while some are in blocking work,
// and starts one more while fewer than the base ones are free; sleeps while
// nothing blocks.
void ServiceThreads::Supervise() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (blocked_now_ == 0) {
      stuck_ = 0;
      supervisor_sleeping_ = true;
      changed_.wait(lock, [&] { return blocked_now_ > 0 || stopping_; });
      supervisor_sleeping_ = false;
      continue;
    }
    size_t stuck = 0;
    Clock::rep limit = (Clock::now() - options_.patience).time_since_epoch().count();
    for (const Slot& slot : slots_) {
      Clock::rep since = slot.blocked_since.load(std::memory_order_relaxed);
      if (since != 0 && since <= limit) ++stuck;
    }
    stuck_ = stuck;
    JoinEnded();
    if (slots_.size() < std::max(1u, options_.base_threads) + stuck) StartThread(false);
    changed_.wait_for(lock, options_.patience, [&] { return stopping_; });
  }
}

}  // namespace kx
