/*
 * Exercises a blocking hand-over between threads, in which Post waits until a consumer takes the
 * item and Take waits until there is one. Close ends both kinds of waiting: Post then returns
 * false and Take an empty optional. The tests use short sleeps to let a thread reach its wait, and
 * join it before reading the plain variables it wrote.
 */
#include "core/rendezvous.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kx {
namespace {

using namespace std::chrono_literals;

// The order in which the threads of a test reached their milestones.
class Log {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Returns a copy made under the lock, so the caller can read it while other threads go on
  // adding.
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST(Rendezvous, PostReturnsOnlyAfterAConsumerCameToTake) {
  Rendezvous<std::string> queue;
  Log log;
  std::optional<std::string> taken;
  std::thread consumer([&] {
    // A late consumer: a Post that did not wait would finish first.
    std::this_thread::sleep_for(50ms);
    // Logged before Take, so it must precede the hand-over. The other thread logs "posted" after
    // Post returns, which fixes the order of the two events.
    log.Add("taking");
    taken = queue.Take();
  });

  EXPECT_TRUE(queue.Post("item"));
  log.Add("posted");
  consumer.join();

  EXPECT_EQ(log.Events(), (std::vector<std::string>{"taking", "posted"}));
  EXPECT_EQ(taken, "item");
}

TEST(Rendezvous, DeliversEveryItemOfManyProducersExactlyOnce) {
  constexpr int kProducers = 8;
  constexpr int kConsumers = 4;
  constexpr int kItems = 200;
  Rendezvous<int> queue;
  std::atomic<int> refused = 0;
  std::vector<std::vector<int>> received(kConsumers);

  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    // Each consumer appends only to its own vector, picked by the captured c, so received needs no
    // lock. The loop ends when Take returns empty after Close.
    consumers.emplace_back([&, c] {
      while (std::optional<int> item = queue.Take()) received[c].push_back(*item);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) {
        // Gives every item a number of its own from 0 to 1599: the last producer's last item is 7
        // * 200 + 199 = 1599.
        if (!queue.Post(p * kItems + i)) ++refused;
      }
    });
  }
  // The order matters. Closing before the producers finish would refuse their remaining items, and
  // joining the consumers before Close would hang, as they would still be waiting for more.
  for (auto& producer : producers) producer.join();
  queue.Close();
  for (auto& consumer : consumers) consumer.join();

  EXPECT_EQ(refused, 0);
  std::vector<int> count(kProducers * kItems, 0);
  for (const auto& items : received) {
    for (int item : items) ++count.at(item);
  }
  for (int item = 0; item < kProducers * kItems; ++item) EXPECT_EQ(count[item], 1) << item;
}

TEST(Rendezvous, CloseWakesAWaitingPost) {
  Rendezvous<int> queue;
  std::atomic<bool> done = false;
  // Starts as true, so the false expected below can only come from Post.
  bool delivered = true;
  std::thread producer([&] {
    delivered = queue.Post(1);
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);
  queue.Close();
  producer.join();
  EXPECT_FALSE(delivered);
  // The dropped item is not handed to a later consumer.
  EXPECT_EQ(queue.Take(), std::nullopt);
}

TEST(Rendezvous, CloseWakesAWaitingTake) {
  Rendezvous<int> queue;
  // Starts with a value, so the empty result expected below must have been written by Take.
  std::optional<int> taken = 7;
  std::thread consumer([&] { taken = queue.Take(); });
  std::this_thread::sleep_for(20ms);
  queue.Close();
  consumer.join();
  EXPECT_EQ(taken, std::nullopt);
}

TEST(Rendezvous, FailsAtOnceAfterClose) {
  Rendezvous<int> queue;
  queue.Close();
  // No other thread exists here, so a call that waited after Close would hang the test.
  EXPECT_FALSE(queue.Post(1));
  EXPECT_EQ(queue.Take(), std::nullopt);
}

}  // namespace
}  // namespace kx
