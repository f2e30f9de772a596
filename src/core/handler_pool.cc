#include "core/handler_pool.h"

#include <algorithm>

namespace kx {

HandlerPool::HandlerPool(Options options) : options_(options) {
  try {
    for (size_t i = 0; i < std::max<size_t>(1, options_.threads); ++i) threads_.emplace_back([this] { Serve(); });
  } catch (...) {
    Stop();
    throw;
  }
}

HandlerPool::~HandlerPool() { Stop(); }

void HandlerPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    work_ready_.notify_all();
  }
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

bool HandlerPool::TrySubmit(const std::shared_ptr<Lane>& lane, Work work) {
  std::lock_guard lock(mutex_);
  if (queued_ >= options_.queue) return false;
  Queue(lane, std::move(work));
  return true;
}

void HandlerPool::Submit(const std::shared_ptr<Lane>& lane, Work work) {
  std::lock_guard lock(mutex_);
  Queue(lane, std::move(work));
}

bool HandlerPool::Full() {
  std::lock_guard lock(mutex_);
  return queued_ >= options_.queue;
}

void HandlerPool::WhenRoom(Work room) {
  {
    std::lock_guard lock(mutex_);
    if (queued_ >= options_.queue) return waiting_for_room_.push_back(std::move(room));
  }
  room();
}

void HandlerPool::WaitIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queued_ == 0 && running_ == 0; });
}

void HandlerPool::Queue(const std::shared_ptr<Lane>& lane, Work work) {
  lane->waiting.push_back(std::move(work));
  ++queued_;
  TakeTurn(lane);
}

// Called with the lock held: the lane joins the turns if it has work waiting
// and a free place.
void HandlerPool::TakeTurn(const std::shared_ptr<Lane>& lane) {
  if (lane->in_turn || lane->waiting.empty() || lane->running >= options_.per_lane) return;
  lane->in_turn = true;
  turns_.push_back(lane);
  work_ready_.notify_one();
}

void HandlerPool::Serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return stopping_ || !turns_.empty(); });
    if (turns_.empty()) return;  // stopping, with nothing left
    std::shared_ptr<Lane> lane = std::move(turns_.front());
    turns_.pop_front();
    lane->in_turn = false;
    Work work = std::move(lane->waiting.front());
    lane->waiting.pop_front();
    --queued_;
    ++lane->running;
    ++running_;
    // Behind every other lane that waits, so that lanes take turns.
    TakeTurn(lane);
    std::vector<Work> room;
    if (queued_ < options_.queue) room.swap(waiting_for_room_);
    lock.unlock();
    for (Work& told : room) told();
    work();
    // What the work captured (a request pointing back at its client) goes
    // before the pool can be seen idle.
    work = nullptr;
    lock.lock();
    --lane->running;
    --running_;
    TakeTurn(lane);
    if (queued_ == 0 && running_ == 0) idle_.notify_all();
  }
}

}  // namespace kx
