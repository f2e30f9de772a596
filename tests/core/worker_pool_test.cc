/*
 * Drives WorkerPool mostly with work that blocks on a Gate, so a test can count threads while they
 * are known to be busy. Setting opener lets the work through, and has to come before WaitIdle or
 * the pool's end, since both wait for that work.
 */
#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace kx::test {
namespace {

using namespace std::chrono_literals;

// Holds every piece of work until released, counting how many wait at once.
struct Gate {
  void Pass() {
    int now = ++inside;
    int most = most_inside;
    // A failed exchange loads the current maximum into most, so the loop ends once another thread
    // has recorded at least as much.
    while (now > most && !most_inside.compare_exchange_weak(most, now)) {
    }
    open.wait();
    --inside;
    ++passed;
  }
  std::promise<void> opener;
  // Taken from opener, which must therefore be declared first; it is shared so that many threads
  // can wait on it.
  std::shared_future<void> open = opener.get_future().share();
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> passed{0};
};

TEST(WorkerPool, RunsEveryPieceOfWorkWithNoMoreThreadsThanItsLimit) {
  Gate gate;
  {
    WorkerPool pool({.max_threads = 4});
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.Submit([&] { gate.Pass(); }));
    // Allows about a second for four threads to arrive; the extra 20 ms gives a fifth one time to
    // show up.
    for (int i = 0; i < 500 && gate.inside < 4; ++i) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(gate.inside, 4) << "the rest wait in the queue";
    EXPECT_EQ(pool.Threads(), 4u);
    gate.opener.set_value();
    pool.WaitIdle();
    EXPECT_EQ(gate.passed, 20);
  }
  EXPECT_EQ(gate.most_inside, 4);
}

TEST(WorkerPool, WorkBehindABlockedThreadGetsAThreadOfItsOwn) {
  Gate gate;
  WorkerPool pool({.max_threads = 2});
  ASSERT_TRUE(pool.Submit([&] { gate.Pass(); }));
  std::promise<void> quick;
  ASSERT_TRUE(pool.Submit([&] { quick.set_value(); }));
  EXPECT_EQ(quick.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(gate.passed, 0);
  // The pool is destroyed before gate, and would wait forever on work still held there.
  gate.opener.set_value();
}

TEST(WorkerPool, ReusesIdleThreads) {
  WorkerPool pool({.max_threads = 8});
  for (int round = 0; round < 50; ++round) {
    std::promise<void> done;
    ASSERT_TRUE(pool.Submit([&] { done.set_value(); }));
    done.get_future().wait();
    // Without this wait the thread might still count as busy at the next Submit, and a second one
    // could start.
    pool.WaitIdle();
  }
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(WorkerPool, IdleThreadsEndAfterTheirLimit) {
  WorkerPool pool({.max_threads = 8, .idle_limit = 20ms});
  Gate gate;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit([&] { gate.Pass(); }));
  gate.opener.set_value();
  pool.WaitIdle();
  for (int i = 0; i < 500 && pool.Threads() > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(pool.Threads(), 0u);
  // And a new thread is started for new work.
  std::promise<void> done;
  ASSERT_TRUE(pool.Submit([&] { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(WorkerPool, DestructorRunsWhatIsQueuedAndReleasesIt) {
  auto captured = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  {
    WorkerPool pool({.max_threads = 1});
    for (int i = 0; i < 10; ++i) {
      pool.Submit([&ran, captured] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran, 10);
  // Only the test's own pointer is left, so no copy of the work survives.
  EXPECT_EQ(captured.use_count(), 1) << "work is released once it has run";
}

}  // namespace
}  // namespace kx::test
