#include "core/service_threads.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace kx::test {
namespace {

using namespace std::chrono_literals;

TEST(ServiceThreads, WorkStuckInEveryThreadStillLeavesOneToServe) {
  ServiceThreads threads({.base_threads = 2, .max_threads = 8, .patience = 5ms});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  constexpr int kStuck = 4;
  for (int i = 0; i < kStuck; ++i) threads.RunBlocking([released] { released.wait(); });

  // A socket's work, say, is served although every base thread is stuck.
  std::promise<void> served;
  boost::asio::post(threads.Context(), [&] { served.set_value(); });
  EXPECT_EQ(served.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_GE(threads.Threads(), static_cast<size_t>(kStuck) + 1);

  // Once the work is done, the threads beyond the base ones end.
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return threads.Threads() == 2; })) << threads.Threads();
}

// The few threads that serve every client come first for the processor
// when asked to, where the system lets the pool say so; the threads that
// start them keep their own place.
TEST(ServiceThreads, TakeTheirNiceValueAndComeFirstWhenAsked) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may lower a nice value";
  auto nice_of_this_thread = [] { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); };
  int ours = nice_of_this_thread();
  ServiceThreads threads({.nice = ours - 1});
  auto nice_of_the_pool = [&] {
    std::promise<int> theirs;
    boost::asio::post(threads.Context(), [&] { theirs.set_value(nice_of_this_thread()); });
    auto answer = theirs.get_future();
    return answer.wait_for(30s) == std::future_status::ready ? answer.get() : 1000;
  };
  EXPECT_EQ(nice_of_the_pool(), ours - 1);
  threads.ComeFirst(true);
  EXPECT_EQ(nice_of_the_pool(), ServiceThreads::kFirstNice);
  threads.ComeFirst(false);
  EXPECT_EQ(nice_of_the_pool(), ours - 1);
  EXPECT_EQ(nice_of_this_thread(), ours);
}

TEST(ServiceThreads, NeverStartsMoreThanItsLimit) {
  ServiceThreads threads({.base_threads = 1, .max_threads = 3, .patience = 1ms});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 10; ++i) {
    threads.RunBlocking([&, released] {
      ++started;
      released.wait();
    });
  }
  EXPECT_TRUE(Eventually([&] { return started == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started, 3);
  EXPECT_EQ(threads.Threads(), 3u);
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return started == 10; }));
}

}  // namespace
}  // namespace kx::test
