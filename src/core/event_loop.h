// A loop that runs posted work one item at a time, in the order it was
// posted, and work due at a later time. It has no thread of its own: its
// work runs on the threads of an asio context, one turn at a time, so
// posting never waits. Work may also run on the thread that posts it, when
// the loop is free: then it costs no hand-over to another thread at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace kx {

class EventLoop {
 public:
  using Work = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  explicit EventLoop(boost::asio::io_context& context);
  // Stop.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Drops what is pending and waits for the item running now, if any; work
  // posted later never runs. Never called from the loop's own work.
  void Stop();

  // Runs the work on the loop after everything posted before it, never on
  // the caller's thread.
  void Post(Work work);
  // The same, but when the loop is free the work runs at once on the
  // caller's thread (with what others post meanwhile, for a turn). Only for
  // callers that hold no lock the loop's work could need.
  void PostOrRun(Work work);

  // For the loop's own work: runs the work once the loop is free again,
  // after the current turn (at once outside the loop's work). Waking a
  // thread goes here: the woken thread may take the processor at once, and
  // every poster would wait with the loop.
  static void WhenFree(Work work);

  // Runs the work on the loop once the delay has passed; the id cancels it.
  uint64_t PostAfter(std::chrono::milliseconds delay, Work work);
  // True when the timed work had not run and now never will.
  bool Cancel(uint64_t id);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kx
