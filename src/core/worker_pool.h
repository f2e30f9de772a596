// A pool of worker threads for short pieces of work that may block (a
// request handler waiting on the store or a command). Work is taken in the
// order it was submitted.
//
// The pool grows only when its threads are stuck: a new thread is started
// when work waits and no thread has taken any for longer than the pool's
// patience (or when the pool has no thread at all). So a stream of quick
// requests is served by the few threads already awake, without a thread, or
// a context switch, per request, while work behind slow handlers still gets
// a thread soon.
// Threads idle for long end; the number of threads never passes the limit.
//
// When the limit is reached, or the system refuses another thread, work
// waits in the queue for a thread that is already running; only when the
// pool has no thread at all and cannot start one is work refused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kx {

class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    size_t max_threads = 64;
    // How long work may wait while no thread takes any before another
    // thread is started.
    std::chrono::milliseconds patience{10};
    // How long a thread may stay idle before it ends.
    std::chrono::milliseconds idle_limit{30000};
  };

  // Raises when its supervising thread cannot be started.
  explicit WorkerPool(Options options);
  // Runs what is queued, then waits for every thread to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the work. False when no thread can run it: the pool has none and
  // the system would not start one; the work is dropped and the caller
  // answers for it. Work must not raise.
  bool Submit(std::function<void()> work);

  // Waits until the queue is empty and no work is running (tests).
  void WaitIdle();

  // Threads running now, busy or idle.
  size_t Threads();

 private:
  void Work();
  void Supervise();
  // Starts one more thread unless the pool is full; false when it could not.
  bool StartThread();

  const Options options_;
  std::mutex mutex_;
  std::condition_variable work_ready_;   // for idle workers
  std::condition_variable work_queued_;  // for the supervisor
  std::condition_variable changed_;      // a thread ended or became idle
  std::deque<std::function<void()>> queue_;
  Clock::time_point last_taken_;  // when a thread last took work
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool supervisor_sleeping_ = false;
  bool stopping_ = false;
  std::thread supervisor_;
};

}  // namespace kx
