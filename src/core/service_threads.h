// The daemon's service threads: they serve every socket, run the manager's
// event loop and run the request handlers, all from one asio context.
//
// Running a handler on the thread that read its request, rather than
// handing it to a thread of its own, is what keeps a request cheap: the
// reply goes out from the same thread, without waking anybody. But a handler
// may block (on the store, on a command), and a thread stuck in one serves
// no socket. So the pool grows: it keeps as many threads besides the base
// ones as are stuck, each in blocking work for longer than the pool's
// patience, up to a limit. A thread beyond that number ends as soon as it
// has finished what it ran, so the pool shrinks back when the blocking work
// ends. A thread the system refuses is logged; the work waits for a thread
// already running.
#pragma once

#include <sys/types.h>

#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace kx {

class ServiceThreads {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // Threads that run for as long as the pool.
    unsigned base_threads = 1;
    size_t max_threads = 130;
    // How long a thread may be in blocking work before it counts as stuck.
    std::chrono::milliseconds patience{10};
    // The threads' nice value, where the system lets the pool set it.
    int nice = 0;
  };

  // Their nice value while they come first (see ComeFirst).
  static constexpr int kFirstNice = -10;

  // Starts the base threads; raises when the system refuses one.
  explicit ServiceThreads(Options options);
  ServiceThreads() : ServiceThreads(Options{}) {}
  // Stops the context and waits for every thread; work still queued is
  // dropped. Whoever posted work must have waited for it before.
  ~ServiceThreads();
  ServiceThreads(const ServiceThreads&) = delete;
  ServiceThreads& operator=(const ServiceThreads&) = delete;

  boost::asio::io_context& Context() { return context_; }

  // Runs work that may block on one of the threads, after what is queued.
  // Work must not raise.
  void RunBlocking(std::function<void()> work);

  // True on a service thread running blocking work. Work queued from any
  // other service thread can wait until that thread is free again (asio's
  // defer), which costs no wake-up of another thread; work queued from
  // blocking work must not, as it may be long.
  static bool InBlockingWork();

  // Queues work for an executor of the context: deferred when the caller is
  // a service thread not in blocking work, posted otherwise.
  template <typename Executor, typename Work>
  static void HandOver(const Executor& executor, Work&& work) {
    if (InBlockingWork()) {
      boost::asio::post(executor, std::forward<Work>(work));
    } else {
      boost::asio::defer(executor, std::forward<Work>(work));
    }
  }

  // While hundreds of threads that each serve one client (a busy WebSocket
  // client's own) want the processors, these few threads, which serve every
  // client, must not wait behind them, or the clients they serve starve:
  // then they come first (nice kFirstNice), where the system allows it (as
  // root). Otherwise they keep the pool's nice value: coming first costs
  // the threads they would take the processor from.
  void ComeFirst(bool first);

  // Threads running now (tests).
  size_t Threads();

 private:
  // One thread's record: since when it has been in blocking work (a count
  // of the clock's ticks), or 0.
  struct Slot {
    std::atomic<Clock::rep> blocked_since{0};
    std::atomic<pid_t> tid{0};  // once the thread runs
    std::thread thread;
  };

  void Stop();
  // Starts one more thread unless the pool is full; false when it could
  // not. Called with the lock held.
  bool StartThread(bool base);
  void Run(std::list<Slot>::iterator place, bool base);
  // True when a thread beyond the base ones is no longer needed.
  bool Surplus();
  // Called with the lock held.
  void JoinEnded();
  void SetBlocked(Slot& slot, bool blocked);
  static void SetNice(pid_t thread, int nice);
  void Supervise();

  const Options options_;
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
  std::atomic<int> nice_;
  std::atomic<size_t> blocked_now_{0};
  std::atomic<size_t> stuck_{0};  // as the supervisor last counted
  std::atomic<bool> supervisor_sleeping_{false};
  std::mutex mutex_;
  // Something blocked, a thread ended, or the pool is stopping.
  std::condition_variable changed_;
  std::list<Slot> slots_;  // one per running thread
  // Threads that have ended their work, to be joined, so that nothing of
  // theirs outlives the pool.
  std::list<Slot> ended_;
  bool refused_logged_ = false;
  bool stopping_ = false;
  std::thread supervisor_;
};

}  // namespace kx
