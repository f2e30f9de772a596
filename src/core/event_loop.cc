#include "core/event_loop.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kx {

namespace net = boost::asio;

namespace {
// Items one turn of the loop runs before it lets the context's other work
// have a thread; the rest waits for the next turn.
constexpr int kItemsPerTurn = 64;
}  // namespace

// Shared with the work in flight, which may finish after the loop is gone.
struct EventLoop::State : std::enable_shared_from_this<State> {
  explicit State(net::io_context& context) : context(context) {}

  void Queue(Work work, bool next_turn = false) {
    std::lock_guard lock(mutex);
    if (stopped) return;
    queue.push_back(std::move(work));
    end_turn = end_turn || next_turn;
    if (running) return;
    running = true;
    net::post(context, [self = shared_from_this()] { self->Turn(); });
  }

  // Runs queued items in order, one at a time, until none is left or the
  // turn is over; then the loop is free, or its next turn is queued.
  void Turn() {
    for (int done = 0;; ++done) {
      Work work;
      {
        std::lock_guard lock(mutex);
        if (stopped || queue.empty()) {
          running = false;
          queue.clear();
          drained.notify_all();
          return;
        }
        if (done == kItemsPerTurn || (done > 0 && end_turn)) {
          end_turn = false;
          net::post(context, [self = shared_from_this()] { self->Turn(); });
          return;
        }
        work = std::move(queue.front());
        queue.pop_front();
      }
      work();
    }
  }

  net::io_context& context;
  std::mutex mutex;
  std::condition_variable drained;
  std::deque<Work> queue;
  bool running = false;  // a thread runs queued items, or a turn is queued
  bool end_turn = false;  // the running turn ends before its next item
  bool stopped = false;
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<net::steady_timer>> timers;  // not yet due
  size_t timers_pending = 0;  // started and not yet ended: due, cancelled or dropped
};

EventLoop::EventLoop(net::io_context& context) : state_(std::make_shared<State>(context)) {}

EventLoop::~EventLoop() { Stop(); }

void EventLoop::Stop() {
  std::unique_lock lock(state_->mutex);
  state_->stopped = true;
  for (auto& [id, timer] : state_->timers) timer->cancel();
  state_->timers.clear();
  state_->drained.wait(lock, [&] { return !state_->running && state_->timers_pending == 0; });
}

void EventLoop::Post(Work work) { state_->Queue(std::move(work)); }

void EventLoop::PostNextTurn(Work work) { state_->Queue(std::move(work), true); }

uint64_t EventLoop::PostAfter(std::chrono::milliseconds delay, Work work) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopped) return 0;
  uint64_t id = ++state_->next_id;
  auto timer = std::make_shared<net::steady_timer>(state_->context, delay);
  state_->timers.emplace(id, timer);
  ++state_->timers_pending;
  // Started under the lock, so that Stop cannot miss it.
  timer->async_wait([state = state_, id, work = std::move(work)](boost::system::error_code) mutable {
    bool due = false;
    {
      std::lock_guard lock(state->mutex);
      due = state->timers.erase(id) > 0 && !state->stopped;
    }
    if (due) state->Queue(std::move(work));
    std::lock_guard lock(state->mutex);
    if (--state->timers_pending == 0) state->drained.notify_all();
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
