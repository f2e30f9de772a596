// One thread that runs posted work, one item at a time and in the order it
// was posted, and work due at a later time. Posting never waits, and wakes
// the thread only when it sleeps, so a busy loop costs no system call per
// item.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace kx {

class EventLoop {
 public:
  using Work = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  EventLoop() = default;
  // Stops the loop; work not yet run is dropped.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the loop's thread; raises when it cannot.
  void Start();
  // Ends the loop after the item it is running; what is pending is dropped.
  void Stop();

  // Runs the work on the loop after everything posted before it.
  void Post(Work work);
  // Runs the work on the loop once the delay has passed; the id cancels it.
  uint64_t PostAfter(std::chrono::milliseconds delay, Work work);
  // True when the timed work had not run and now never will.
  bool Cancel(uint64_t id);

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> queue_;
  std::multimap<Clock::time_point, uint64_t> deadlines_;
  std::map<uint64_t, Work> timed_;
  uint64_t next_id_ = 0;
  bool sleeping_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kx
