// A loop that runs posted work one item at a time, in the order it was
// posted, and work due at a later time. It has no thread of its own: its
// work runs on the threads of an asio context, one turn at a time, so
// posting never waits.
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

  // The same, and the loop lets the context's other ready work (the
  // connections' reads and writes) run before it: for long work cut into
  // pieces, so that it never holds everyone else up for long.
  void PostNextTurn(Work work);

  // Runs the work on the loop once the delay has passed; the id cancels it.
  uint64_t PostAfter(std::chrono::milliseconds delay, Work work);
  // True when the timed work had not run and now never will.
  bool Cancel(uint64_t id);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kx
