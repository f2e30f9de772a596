/*
 * Checks how a HandlerPool divides its threads among lanes, bounds its queue and finishes queued
 * work when it is destroyed. The tests first pin threads on work held by a Gate, so that what runs
 * and what waits is known, then submit the work under test and open the gate. WaitIdle marks the
 * point from which results can be read.
 */
#include "core/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "support/eventually.h"

namespace kx::test {
namespace {

// Work that waits until the test lets it go.
class Gate {
 public:
  // The count goes up before the wait, so a counted piece is known to occupy a thread. The work
  // refers to this Gate and to the counter, which must both outlive it.
  HandlerPool::Work Held(std::atomic<int>& running) {
    return [this, &running] {
      ++running;
      opened_.wait();
      --running;
    };
  }
  // Good for one call: a second set_value on the same promise throws.
  void Open() { open_.set_value(); }
  // Queues `count` held pieces of work on the lane; true once `running` of
  // them run.
  bool Occupy(HandlerPool& pool, const std::shared_ptr<HandlerPool::Lane>& lane, int count, int running) {
    for (int i = 0; i < count; ++i) pool.Submit(lane, Held(running_));
    return Eventually([&] { return running_ == running; });
  }
  int Running() const { return running_; }

 private:
  std::promise<void> open_;
  // Initialised from open_, so it must stay declared after it. A shared future lets many pieces
  // wait for the one Open.
  std::shared_future<void> opened_ = open_.get_future().share();
  std::atomic<int> running_{0};
};

TEST(HandlerPool, ALaneHoldsAtMostItsShareAndOtherLanesGetTheRest) {
  HandlerPool pool({.threads = 4, .per_lane = 2, .queue = 100});
  Gate gate;
  // Of the 20 pieces 2 run and 18 wait, which leaves two of the four threads for the quick lane.
  ASSERT_TRUE(gate.Occupy(pool, HandlerPool::NewLane(), 20, 2));

  std::promise<void> quick_ran;
  auto quick = HandlerPool::NewLane();
  EXPECT_TRUE(pool.TrySubmit(quick, [&] { quick_ran.set_value(); }));
  EXPECT_EQ(quick_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(gate.Running(), 2);
  gate.Open();
  // The gate is declared after the pool and so destroyed before it; the held work must be over by
  // then.
  pool.WaitIdle();
}

TEST(HandlerPool, LanesTakeTurnsRatherThanFirstComeFirstServed) {
  HandlerPool pool({.threads = 1, .per_lane = 1, .queue = 100});
  Gate gate;
  auto first = HandlerPool::NewLane();
  ASSERT_TRUE(gate.Occupy(pool, first, 1, 1));
  std::mutex mutex;
  std::vector<char> order;
  auto record = [&](char lane) {
    return [&, lane] {
      std::lock_guard lock(mutex);
      order.push_back(lane);
    };
  };
  for (int i = 0; i < 3; ++i) pool.Submit(first, record('a'));
  auto second = HandlerPool::NewLane();
  for (int i = 0; i < 3; ++i) pool.Submit(second, record('b'));
  gate.Open();
  pool.WaitIdle();
  // The second lane waited with nothing running: its turn comes first.
  EXPECT_EQ(order, (std::vector<char>{'b', 'a', 'b', 'a', 'b', 'a'}));
}

TEST(HandlerPool, AFullQueueRefusesTrySubmitAndTellsWhenThereIsRoom) {
  HandlerPool pool({.threads = 1, .per_lane = 1, .queue = 2});
  Gate gate;
  auto lane = HandlerPool::NewLane();
  // The running piece takes no place in the queue of 2: two more are accepted, the next is
  // refused, and the Submit below goes past the limit. That makes three counted runs.
  ASSERT_TRUE(gate.Occupy(pool, lane, 1, 1));
  std::atomic<int> ran{0};
  EXPECT_TRUE(pool.TrySubmit(lane, [&] { ++ran; }));
  EXPECT_TRUE(pool.TrySubmit(HandlerPool::NewLane(), [&] { ++ran; }));
  EXPECT_TRUE(pool.Full());
  EXPECT_FALSE(pool.TrySubmit(HandlerPool::NewLane(), [&] { ++ran; }));
  pool.Submit(lane, [&] { ++ran; });  // taken anyway

  std::atomic<bool> room{false};
  // The queue is full, so the callback is kept and called later. With room it runs before WhenRoom
  // returns, which is why at_once below can be a plain bool.
  pool.WhenRoom([&] { room = true; });
  EXPECT_FALSE(room);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return room.load(); }));
  pool.WaitIdle();
  EXPECT_EQ(ran, 3);
  bool at_once = false;
  pool.WhenRoom([&] { at_once = true; });
  EXPECT_TRUE(at_once);
}

TEST(HandlerPool, WorkQueuedBeforeTheEndStillRuns) {
  std::atomic<int> ran{0};
  {
    // With one piece of the lane running at a time, the destructor is likely to meet a long queue,
    // which it must work off. The counter lives outside the block to be read afterwards.
    HandlerPool pool({.threads = 2, .per_lane = 1, .queue = 100});
    auto lane = HandlerPool::NewLane();
    for (int i = 0; i < 50; ++i) pool.Submit(lane, [&] { ++ran; });
  }
  EXPECT_EQ(ran, 50);
}

}  // namespace
}  // namespace kx::test
