// Threads for long pieces of work (a busy client's service) that, once their
// work ends, wait a while for the next piece instead of ending. A crowd of
// clients that get busy at once then reuses the threads of the crowd before,
// and their stacks: the system maps a new thread's stack under a lock of the
// whole process, so a thousand threads started at once queue behind each
// other, and some of them wait for seconds before their work even begins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace kx {

class LingeringThreads {
 public:
  // A thread waits `linger` for more work after its work ends.
  explicit LingeringThreads(std::chrono::milliseconds linger) : linger_(linger) {}
  // Lets the waiting threads go, then waits until every thread has ended:
  // the work still running must end on its own.
  ~LingeringThreads();
  LingeringThreads(const LingeringThreads&) = delete;
  LingeringThreads& operator=(const LingeringThreads&) = delete;

  // Runs the work on a waiting thread, or on a new one. Raises
  // std::system_error when the system refuses a new thread; the work is
  // then dropped. Work must not raise.
  void Run(std::function<void()> work);

  // Ends the threads that wait for work, so that their places under a
  // process limit go to whoever needs a thread now. Returns once they have
  // left their loop (the system may take a moment more to count them out);
  // false when no thread was waiting.
  bool LetWaitingGo();

  // Threads alive now, working or waiting, and those waiting (tests).
  size_t Threads();
  size_t Waiting();

 private:
  // A thread waiting for work, on that thread's stack.
  struct Waiter {
    std::condition_variable woken;
    std::function<void()> work;  // handed over
    bool go = false;             // or the thread is to end
  };

  void Serve(std::function<void()> work);
  // Called with the lock held: the work handed over while the thread
  // waited, or none when the thread is to end.
  std::function<void()> WaitForWork(std::unique_lock<std::mutex>& lock);
  // Called with the lock held: tells every waiting thread to end; how many.
  size_t TellWaitingToGo();

  const std::chrono::milliseconds linger_;
  std::mutex mutex_;
  std::condition_variable ended_;  // a thread ended
  // The thread that began to wait last is the first to be handed work: its
  // stack is the likeliest still to be in the caches.
  std::vector<Waiter*> waiting_;
  size_t threads_ = 0;
  size_t told_to_go_ = 0;  // and not yet ended
  bool stopping_ = false;
};

}  // namespace kx
