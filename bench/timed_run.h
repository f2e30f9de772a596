// Runs several workers side by side for a fixed time, each on a thread of
// its own, and counts what they completed. Every worker gets ready first
// (connects, opens its database); the clock starts once all of them are, so
// that setting up is not measured.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kx::bench {

using Clock = std::chrono::steady_clock;

class Worker {
 public:
  virtual ~Worker() = default;
  // Everything before the measured time; may raise.
  virtual void Prepare() = 0;
  // Works until `end` and returns how many operations completed; may raise.
  virtual uint64_t RunUntil(Clock::time_point end) = 0;
};

struct TimedResult {
  uint64_t operations = 0;
  double seconds = 0;  // from the start until the last worker stopped
  double PerSecond() const { return operations / seconds; }
};

// Raises the first worker's failure, naming how many failed.
inline TimedResult RunTogether(const std::vector<std::unique_ptr<Worker>>& workers, int seconds) {
  struct Outcome {
    uint64_t operations = 0;
    Clock::time_point finished;
    std::exception_ptr failure;
  };
  std::vector<Outcome> outcomes(workers.size());
  std::latch ready(static_cast<std::ptrdiff_t>(workers.size()));
  std::latch go(1);
  Clock::time_point start, end;  // written before go opens
  std::vector<std::thread> threads;
  for (size_t i = 0; i < workers.size(); ++i) {
    threads.emplace_back([&, i] {
      Outcome& outcome = outcomes[i];
      bool prepared = false;
      try {
        workers[i]->Prepare();
        prepared = true;
        ready.count_down();
        go.wait();
        outcome.operations = workers[i]->RunUntil(end);
      } catch (...) {
        outcome.failure = std::current_exception();
        if (!prepared) ready.count_down();
      }
      outcome.finished = Clock::now();
    });
  }
  ready.wait();
  start = Clock::now();
  end = start + std::chrono::seconds(seconds);
  go.count_down();
  for (std::thread& thread : threads) thread.join();

  TimedResult result;
  Clock::time_point last = start;
  int failed = 0;
  std::exception_ptr first_failure;
  for (const Outcome& outcome : outcomes) {
    result.operations += outcome.operations;
    last = std::max(last, outcome.finished);
    if (outcome.failure && failed++ == 0) first_failure = outcome.failure;
  }
  if (first_failure) {
    try {
      std::rethrow_exception(first_failure);
    } catch (const std::exception& error) {
      throw std::runtime_error(std::to_string(failed) + " of " + std::to_string(workers.size()) +
                               " workers failed, the first: " + error.what());
    }
  }
  result.seconds = std::chrono::duration<double>(last - start).count();
  return result;
}

}  // namespace kx::bench
