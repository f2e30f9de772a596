/*
 * Checks that an EventLoop runs posted work in order on the threads of an io_context, and how it
 * treats timed, cancelled and dropped work. Most tests let IoThreads drive the context in the
 * background and use promises to learn how far the loop has come. One test runs the context on its
 * own thread instead, which makes the order of the handlers predictable.
 */
#include "core/event_loop.h"
#include "core/io_threads.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kx::test {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, RunsWorkOfEveryPosterInTheOrderEachPostedIt) {
  IoThreads threads;
  EventLoop loop(threads.Context());
  constexpr int kPosters = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<int>> seen(kPosters);  // only the loop writes
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) loop.Post([&seen, p, i] { seen[p].push_back(i); });
    });
  }
  // Joining first puts the marker posted next behind all 8000 pieces. Once it has run, so have
  // they, and the vectors can be read without a lock.
  for (auto& poster : posters) poster.join();
  std::promise<void> drained;
  loop.Post([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(30s), std::future_status::ready);
  for (const auto& mine : seen) {
    ASSERT_EQ(mine.size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(mine[i], i);
  }
}

TEST(EventLoop, TimedWorkRunsOnceDueUnlessCancelled) {
  IoThreads threads;
  EventLoop loop(threads.Context());
  std::promise<std::thread::id> ran;
  std::atomic<int> cancelled_runs{0};
  auto start = EventLoop::Clock::now();
  // Due before the 30ms piece, so by the time that one has run, a piece that was not really
  // cancelled would have had its turn.
  uint64_t cancelled = loop.PostAfter(20ms, [&] { ++cancelled_runs; });
  loop.PostAfter(30ms, [&] { ran.set_value(std::this_thread::get_id()); });
  // Cancel tells whether it found the work still pending, so the same id gives false the second
  // time.
  EXPECT_TRUE(loop.Cancel(cancelled));
  EXPECT_FALSE(loop.Cancel(cancelled));
  auto done = ran.get_future();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_GE(EventLoop::Clock::now() - start, 30ms);
  EXPECT_NE(done.get(), std::this_thread::get_id());
  EXPECT_EQ(cancelled_runs, 0);
}

TEST(EventLoop, WorkPostedFromTheLoopRunsAfterWhatIsAlreadyQueued) {
  IoThreads threads;
  EventLoop loop(threads.Context());
  std::promise<void> gate;
  // Holds the loop until both pieces below are queued. Without it the first could run early and
  // post 3 ahead of 2.
  loop.Post([opened = gate.get_future().share()] { opened.wait(); });
  std::vector<int> order;
  std::promise<void> done;
  loop.Post([&] {
    order.push_back(1);
    loop.Post([&] {
      order.push_back(3);
      done.set_value();
    });
  });
  loop.Post([&] { order.push_back(2); });
  gate.set_value();
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Long work cut into pieces must not keep the connections' reads and
// writes waiting until its last piece.
TEST(EventLoop, WorkPostedForTheNextTurnLetsTheContextsOtherWorkRunFirst) {
  // No other thread runs this context: run() executes the handlers here and returns when none are
  // left, so the order needs no lock.
  boost::asio::io_context context;
  EventLoop loop(context);
  std::vector<std::string> order;
  loop.Post([&] {
    order.push_back("first piece");
    // Requested before the read is posted, yet expected after it: the piece must let the context
    // serve its other handlers first.
    loop.PostNextTurn([&] { order.push_back("next piece"); });
    boost::asio::post(context, [&] { order.push_back("a read"); });
  });
  context.run();
  EXPECT_EQ(order, (std::vector<std::string>{"first piece", "a read", "next piece"}));
}

TEST(EventLoop, StopWaitsForTheRunningItemAndDropsTheRest) {
  IoThreads threads;
  EventLoop loop(threads.Context());
  std::promise<void> running;
  std::promise<void> gate;
  std::atomic<bool> finished{false};
  std::atomic<int> later_runs{0};
  // The promise shows that the item has begun, so Stop meets it halfway. The sleep delays the flag
  // past the opening of the gate, which exposes a Stop that returns without waiting.
  loop.Post([&, opened = gate.get_future().share()] {
    running.set_value();
    opened.wait();
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  loop.Post([&] { ++later_runs; });
  loop.PostAfter(1h, [&] { ++later_runs; });
  running.get_future().wait();
  // Stop blocks on the held item, so another thread has to open the gate.
  std::thread opener([&] { gate.set_value(); });
  loop.Stop();
  opener.join();
  EXPECT_TRUE(finished);
  // Work offered after Stop is dropped, and PostAfter answers with id 0. The sleep gives wrongly
  // kept pieces time to show up in the count.
  loop.Post([&] { ++later_runs; });
  EXPECT_EQ(loop.PostAfter(0ms, [&] { ++later_runs; }), 0u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(later_runs, 0);
}

}  // namespace
}  // namespace kx::test
