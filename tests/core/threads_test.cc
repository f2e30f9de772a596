#include "core/threads.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace kx {
namespace {

using namespace std::chrono_literals;

TEST(ThreadGroup, WaitReturnsAfterAllWorkFinished) {
  constexpr int kWorkers = 100;
  ThreadGroup group;
  std::atomic<int> finished = 0;
  for (int i = 0; i < kWorkers; ++i) {
    group.Spawn([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
      ++finished;
    });
  }
  group.Wait();
  EXPECT_EQ(finished, kWorkers);

  // The group can be used again after waiting.
  group.Spawn([&] { ++finished; });
  group.Wait();
  EXPECT_EQ(finished, kWorkers + 1);
}

TEST(ThreadGroup, DestructorWaitsForWork) {
  std::atomic<bool> finished = false;
  {
    ThreadGroup group;
    group.Spawn([&] {
      std::this_thread::sleep_for(20ms);
      finished = true;
    });
  }
  EXPECT_TRUE(finished);
}

// What a worker holds (a request, say) may point back into its owner, so it
// must be gone before Wait lets the owner go away.
TEST(ThreadGroup, WaitReturnsAfterTheWorkItselfIsDestroyed) {
  struct SlowToRelease {
    std::atomic<bool>* released;
    ~SlowToRelease() {
      std::this_thread::sleep_for(50ms);
      *released = true;
    }
  };
  std::atomic<bool> released = false;
  ThreadGroup group;
  auto held = std::make_shared<SlowToRelease>(&released);
  group.Spawn([held = std::move(held)] {});
  group.Wait();
  EXPECT_TRUE(released);
}

}  // namespace
}  // namespace kx
