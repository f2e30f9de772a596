#include "core/event_loop.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace kx {

namespace net = boost::asio;

// Shared with the work in flight, which may finish after the loop is gone.
struct EventLoop::State {
  explicit State(net::io_context& context) : strand(net::make_strand(context)) {}

  // Counts an item in; false once stopped.
  bool Enter() {
    std::lock_guard lock(mutex);
    if (stopped) return false;
    ++outstanding;
    return true;
  }

  void Leave() {
    std::lock_guard lock(mutex);
    if (--outstanding == 0) drained.notify_all();
  }

  bool Stopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }

  net::strand<net::io_context::executor_type> strand;
  std::mutex mutex;
  std::condition_variable drained;
  size_t outstanding = 0;  // items posted and not yet run or dropped
  bool stopped = false;
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<net::steady_timer>> timers;  // not yet run
};

EventLoop::EventLoop(net::io_context& context) : state_(std::make_shared<State>(context)) {}

EventLoop::~EventLoop() { Stop(); }

void EventLoop::Stop() {
  std::unique_lock lock(state_->mutex);
  state_->stopped = true;
  for (auto& [id, timer] : state_->timers) timer->cancel();
  state_->timers.clear();
  state_->drained.wait(lock, [&] { return state_->outstanding == 0; });
}

void EventLoop::Post(Work work) {
  if (!state_->Enter()) return;
  net::post(state_->strand, [state = state_, work = std::move(work)]() mutable {
    if (!state->Stopped()) work();
    work = nullptr;
    state->Leave();
  });
}

uint64_t EventLoop::PostAfter(std::chrono::milliseconds delay, Work work) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopped) return 0;
  uint64_t id = ++state_->next_id;
  auto timer = std::make_shared<net::steady_timer>(state_->strand, delay);
  state_->timers.emplace(id, timer);
  ++state_->outstanding;
  // Started under the lock, so that Stop cannot miss it.
  timer->async_wait([state = state_, id, work = std::move(work)](boost::system::error_code) mutable {
    bool due = false;
    {
      std::lock_guard lock(state->mutex);
      due = state->timers.erase(id) > 0 && !state->stopped;
    }
    if (due) work();
    work = nullptr;
    state->Leave();
  });
  return id;
}

bool EventLoop::Cancel(uint64_t id) {
  std::lock_guard lock(state_->mutex);
  auto found = state_->timers.find(id);
  if (found == state_->timers.end()) return false;
  found->second->cancel();
  state_->timers.erase(found);
  return true;
}

}  // namespace kx
