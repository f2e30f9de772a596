// A fixed number of threads for work that may block (a request handler
// waiting on the store or a host command), fed by a bounded queue.
//
// Work is queued in lanes, one per client. The threads take the lanes with
// work in turn, one piece at a time, and a lane has at most `per_lane`
// pieces running at once: so one client's slow requests hold a few threads
// at most, and never keep another client's request waiting behind them for
// a thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kx {

class HandlerPool {
 public:
  using Work = std::function<void()>;

  struct Options {
    size_t threads = 32;
    // Pieces of one lane's work running at once.
    size_t per_lane = 4;
    // Pieces waiting in all lanes together, beyond which TrySubmit refuses
    // and Full is true.
    size_t queue = 1024;
  };

  // One client's queue. Held by the client; the pool keeps it while it has
  // work queued.
  class Lane {
   private:
    friend class HandlerPool;
    std::deque<Work> waiting;
    size_t running = 0;
    bool in_turn = false;  // in the pool's turns
  };

  // Starts the threads; raises when the system refuses one.
  explicit HandlerPool(Options options);
  HandlerPool() : HandlerPool(Options{}) {}
  // Runs what is queued, then waits for every thread.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  static std::shared_ptr<Lane> NewLane() { return std::make_shared<Lane>(); }

  // Queues the work on the lane, unless the queue is full: then false, and
  // the caller answers for the work. Work must not raise.
  bool TrySubmit(const std::shared_ptr<Lane>& lane, Work work);
  // Queues the work on the lane even when the queue is full: for a caller
  // that stops taking work while Full (a connection stops reading). Work
  // must not raise.
  void Submit(const std::shared_ptr<Lane>& lane, Work work);
  bool Full();
  // Calls `room` once the queue is not full: at once, on the caller's
  // thread, when it is not; else on a pool thread as work leaves the queue.
  // `room` must not block.
  void WhenRoom(Work room);

  // Waits until nothing is queued or running (tests).
  void WaitIdle();
  size_t Threads() const { return threads_.size(); }

 private:
  void Stop();
  // Called with the lock held.
  void Queue(const std::shared_ptr<Lane>& lane, Work work);
  void TakeTurn(const std::shared_ptr<Lane>& lane);
  void Serve();

  const Options options_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  // Lanes with work waiting and a free place, in the order they take turns.
  std::deque<std::shared_ptr<Lane>> turns_;
  std::vector<Work> waiting_for_room_;
  size_t queued_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kx
