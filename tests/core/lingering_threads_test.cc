/*
 * Checks a set of threads that starts a new one when no thread is waiting for work and keeps a
 * finished one waiting until its linger time is over. Threads counts the living ones, Waiting
 * those without work. The tests hold work back with promises to fix how many threads are busy, and
 * poll with Eventually because a thread begins to wait only some time after its work has
 * signalled.
 */
#include "core/lingering_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace kx::test {
namespace {

using namespace std::chrono_literals;

// Which threads ran the work, and a way to hold every piece until released.
struct Witness {
  // The thread is recorded before it is counted, so once the count is full, the set is too. The
  // lock is released before the wait, or the other pieces could not get in.
  void Run() {
    {
      std::lock_guard lock(mutex);
      seen.insert(std::this_thread::get_id());
    }
    ++inside;
    open.wait();
    --inside;
  }
  std::set<std::thread::id> Seen() {
    std::lock_guard lock(mutex);
    return seen;
  }
  std::promise<void> opener;
  // Made from opener, so it must stay declared after it; being shared, it lets the whole crowd
  // wait for one release.
  std::shared_future<void> open = opener.get_future().share();
  std::mutex mutex;
  std::set<std::thread::id> seen;
  std::atomic<int> inside{0};
};

TEST(LingeringThreads, ACrowdAfterACrowdRunsOnTheSameThreads) {
  constexpr int kCrowd = 20;
  Witness first;
  Witness second;
  LingeringThreads threads(10s);  // ends before the witnesses its work uses
  for (int i = 0; i < kCrowd; ++i) threads.Run([&] { first.Run(); });
  EXPECT_TRUE(Eventually([&] { return first.inside == kCrowd; })) << "each piece has a thread of its own";
  first.opener.set_value();
  // Released threads need a moment to become idle. A second crowd sent too early would find fewer
  // than 20 waiting and start more.
  ASSERT_TRUE(Eventually([&] { return threads.Waiting() == static_cast<size_t>(kCrowd); }));

  for (int i = 0; i < kCrowd; ++i) threads.Run([&] { second.Run(); });
  EXPECT_TRUE(Eventually([&] { return second.inside == kCrowd; }));
  // The second crowd is also held all at once and needs 20 threads, so an unchanged count and
  // equal id sets mean that each thread was used again.
  EXPECT_EQ(threads.Threads(), static_cast<size_t>(kCrowd));
  EXPECT_EQ(second.Seen(), first.Seen());
  second.opener.set_value();
}

TEST(LingeringThreads, AWaitingThreadEndsAfterItsLingerAndANewOneServesLaterWork) {
  LingeringThreads threads(20ms);
  std::promise<void> done;
  threads.Run([&] { done.set_value(); });
  done.get_future().wait();
  // With no thread left, the next Run has to start one.
  EXPECT_TRUE(Eventually([&] { return threads.Threads() == 0; }));
  std::promise<void> later;
  threads.Run([&] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
}

TEST(LingeringThreads, LetWaitingGoEndsOnlyTheWaitingThreads) {
  Witness busy;
  // With a linger of an hour, a thread that is gone was ended by the call and not by its timeout.
  LingeringThreads threads(1h);
  EXPECT_FALSE(threads.LetWaitingGo()) << "nobody waits yet";
  threads.Run([&] { busy.Run(); });
  std::promise<void> done;
  threads.Run([&] { done.set_value(); });
  done.get_future().wait();
  EXPECT_EQ(threads.Threads(), 2u);
  EXPECT_TRUE(Eventually([&] { return threads.Waiting() == 1; }));
  EXPECT_TRUE(threads.LetWaitingGo());
  EXPECT_EQ(threads.Threads(), 1u) << "gone by the time LetWaitingGo returned";
  EXPECT_FALSE(threads.LetWaitingGo());
  // Must happen before the end of the test, since the destructor of threads waits for the held
  // work.
  busy.opener.set_value();
}

// What the work holds (a connection, say) may point back into the owner of
// the threads, so it must be gone before the owner is; a thread waiting for
// work must not keep the owner waiting.
TEST(LingeringThreads, DestructorWaitsForTheWorkAndItsCaptureButNotForTheLinger) {
  struct SlowToRelease {
    std::atomic<bool>* released;
    // The slow release shows whether the destructor waits for the captured object too: one that
    // waited only for the call to return would find the flag still false.
    ~SlowToRelease() {
      std::this_thread::sleep_for(50ms);
      *released = true;
    }
  };
  std::atomic<bool> released = false;
  auto started = std::chrono::steady_clock::now();
  {
    LingeringThreads threads(1h);
    std::promise<void> idle;
    threads.Run([&] { idle.set_value(); });
    idle.get_future().wait();
    // Moved into the work so that no owner remains here. A copy could let this thread release the
    // object itself, and the check would prove nothing.
    auto held = std::make_shared<SlowToRelease>(&released);
    threads.Run([held = std::move(held)] { std::this_thread::sleep_for(20ms); });
  }
  EXPECT_TRUE(released);
  // The held work and its release take about 70ms, so a minute is ample, yet far below the hour
  // the idle thread would linger.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1min);
}

}  // namespace
}  // namespace kx::test
