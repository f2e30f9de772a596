// The daemon's I/O threads: a fixed number of threads running one asio
// context, which carries every socket, the accept loop, the timers and the
// manager's loop. Nothing that runs on them may block (on the store, a host
// command, or a lock held across I/O): work that may goes to the handler
// pool (HandlerPool), so that a slow request never keeps a socket unserved.
#pragma once

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kx {

class IoThreads {
 public:
  // Most threads, however many processors the host has: a few threads keep
  // thousands of sockets busy.
  static constexpr unsigned kMaxThreads = 16;
  // One per processor the process may run on, at most kMaxThreads.
  static unsigned DefaultCount();

  // Starts the threads; raises when the system refuses one.
  explicit IoThreads(unsigned threads = DefaultCount());
  // Stops the context and waits for every thread; work still queued is
  // dropped. Whoever posted work must have waited for it before.
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  boost::asio::io_context& Context() { return context_; }
  size_t Count() const { return threads_.size(); }

 private:
  void Stop();

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
  std::vector<std::thread> threads_;
};

}  // namespace kx
