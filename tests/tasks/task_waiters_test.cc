#include "tasks/task_waiters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "tasks/tasks.h"

namespace kx::test {
namespace {

using namespace std::chrono_literals;

// A queue whose first task holds the runner until Open, so that a test can
// add waiters before anything ends.
class HeldQueue {
 public:
  HeldQueue() {
    tasks.Init();
    tasks.Create("held", "alice", [this](Task&) { gate_.wait_for(30s); })->Start();
  }
  ~HeldQueue() { Open(); }
  void Open() {
    if (!opened_.exchange(true)) open_.set_value();
  }
  // Queues a task of the daemon's own and waits until it has run: every
  // task queued before it has ended by then.
  void Settle() {
    std::promise<void> ran;
    tasks.Create("last", "", [&](Task&) { ran.set_value(); })->Start();
    ran.get_future().wait_for(30s);
  }

 private:
  const Config config_{"test", false, false};
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
  std::atomic<bool> opened_{false};

 public:
  Tasks tasks{config_, [](std::string_view, const std::string&, const Json&) {}};
};

TEST(TaskWaiters, AWaiterIsCompletedOnceWhenItsTaskEndsHoweverItEnds) {
  enum Ending { kDone, kFailed, kCancelled };
  for (Ending ending : {kDone, kFailed, kCancelled}) {
    SCOPED_TRACE(ending);
    HeldQueue queue;
    auto task = queue.tasks.Create("work", "alice", [ending](Task&) {
      if (ending == kFailed) throw NewError("Error: the disk is full");
    });
    auto other = queue.tasks.Create("other", "bob", [](Task&) {});
    task->Start();
    other->Start();
    std::atomic<int> task_calls{0};
    std::atomic<int> other_calls{0};
    auto waiter = queue.tasks.Waiters().Add(task->ID());
    auto second = queue.tasks.Waiters().Add(task->ID());
    auto other_waiter = queue.tasks.Waiters().Add(other->ID() + 100);
    waiter->WhenEnded([&] { ++task_calls; });
    second->WhenEnded([&] { ++task_calls; });
    other_waiter->WhenEnded([&] { ++other_calls; });
    EXPECT_EQ(task_calls, 0) << "called while the task waits";

    if (ending == kCancelled) queue.tasks.Cancel(task->ID(), "alice");
    queue.Open();
    queue.Settle();
    EXPECT_EQ(task_calls, 2);
    EXPECT_EQ(other_calls, 0);
  }
}

// The task may end between a request's look at its state and the request
// handing over its callback.
TEST(TaskWaiters, ACallbackGivenAfterTheTaskEndedRunsAtOnce) {
  HeldQueue queue;
  auto task = queue.tasks.Create("work", "alice", [](Task&) {});
  task->Start();
  auto waiter = queue.tasks.Waiters().Add(task->ID());
  queue.Open();
  queue.Settle();
  bool called = false;
  waiter->WhenEnded([&] { called = true; });
  EXPECT_TRUE(called);
}

TEST(TaskWaiters, AreBoundedAndAForgottenWaiterFreesItsPlaceAndIsNeverCalled) {
  TaskWaiters waiters(2);
  bool called = false;
  auto first = waiters.Add(7);
  first->WhenEnded([&] { called = true; });
  auto second = waiters.Add(7);
  try {
    waiters.Add(8);
    ADD_FAILURE() << "a third waiter was added";
  } catch (const WrappedError& error) {
    EXPECT_STREQ(error.what(), TaskWaiters::kTooManyWaiters);
  }
  first.reset();
  EXPECT_EQ(waiters.Count(), 1u);
  auto third = waiters.Add(8);
  waiters.Ended(7);
  EXPECT_FALSE(called);
}

// A callback may hold whatever holds its own waiter (a connection does): it
// goes when it has run, and that must not wait for the table's lock.
TEST(TaskWaiters, ACallbackHoldingItsOwnWaiterIsLetGoAfterItRuns) {
  TaskWaiters waiters;
  int calls = 0;
  {
    auto waiter = waiters.Add(7);
    waiter->WhenEnded([waiter, &calls] { ++calls; });
  }
  // So is a waiter forgotten whose callback holds another one.
  {
    auto inner = waiters.Add(8);
    auto outer = waiters.Add(8);
    outer->WhenEnded([inner] {});
  }
  EXPECT_EQ(waiters.Count(), 1u) << "only the waiter its own callback holds";
  waiters.Ended(7);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(waiters.Count(), 0u);
}

// Waiters come and go on many threads while tasks end on the runner's. As
// a request does, each looks at its task's state after adding its waiter:
// a kept waiter whose task had not ended then is called exactly once, no
// waiter more than once, and none is left.
TEST(TaskWaiters, ManyThreadsWaitingAndLettingGoWhileTasksEnd) {
  constexpr int kThreads = 8;
  constexpr int kTasks = 40;
  HeldQueue queue;
  std::vector<int64_t> ids;
  for (int i = 0; i < kTasks; ++i) {
    auto task = queue.tasks.Create("work", "user" + std::to_string(i), [](Task&) { std::this_thread::yield(); });
    task->Start();
    ids.push_back(task->ID());
  }
  std::vector<std::atomic<int>> calls(kThreads * kTasks);
  std::vector<std::shared_ptr<TaskWaiters::Waiter>> kept(kThreads * kTasks);
  std::vector<char> ended_at_look(kThreads * kTasks);
  std::latch ready(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.arrive_and_wait();
      for (int i = 0; i < kTasks; ++i) {
        size_t slot = t * kTasks + i;
        auto waiter = queue.tasks.Waiters().Add(ids[i]);
        ended_at_look[slot] = queue.tasks.Outcome(ids[i])->state == "done";
        waiter->WhenEnded([&calls, slot] { ++calls[slot]; });
        // Every other one lets go at once, as a client that hangs up.
        if (i % 2 == 0) kept[slot] = std::move(waiter);
      }
    });
  }
  ready.arrive_and_wait();
  queue.Open();
  for (auto& thread : threads) thread.join();
  queue.Settle();
  for (size_t slot = 0; slot < calls.size(); ++slot) {
    EXPECT_LE(calls[slot], 1) << "waiter " << slot;
    if (kept[slot] && !ended_at_look[slot]) {
      EXPECT_EQ(calls[slot], 1) << "waiter " << slot;
    }
  }
  kept.clear();
  EXPECT_EQ(queue.tasks.Waiters().Count(), 0u);
}

}  // namespace
}  // namespace kx::test
