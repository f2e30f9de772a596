#include "core/login_throttle.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kx {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;
using Admission = LoginThrottle::Admission;

const Clock::time_point kStart = Clock::time_point() + 1000h;

// Long enough never to run out while the attempts under way end; short
// enough that a throttle that never wakes its waiters fails the test.
constexpr auto kPatience = 60s;

// The windows run on a clock the test moves; waits on the real one.
class LoginThrottleTest : public ::testing::Test {
 protected:
  LoginThrottle Throttle(LoginThrottle::Limits limits = {}) {
    return LoginThrottle(limits, [this] { return now_; });
  }

  // Whether an attempt is admitted at once; it is withdrawn again.
  static bool Admits(LoginThrottle& throttle, const std::string& name, const std::string& address) {
    if (throttle.Admit(name, address, Clock::now()) != Admission::admitted) return false;
    throttle.Withdraw(name, address);
    return true;
  }

  static void Fail(LoginThrottle& throttle, const std::string& name, const std::string& address) {
    ASSERT_EQ(throttle.Admit(name, address, Clock::now()), Admission::admitted) << name;
    throttle.Failed(name, address);
  }

  // Fails attempts until one is refused, which must be a lockout; how many
  // failed (at most 100).
  static int FailuresUntilLockedOut(LoginThrottle& throttle, const std::string& name, const std::string& address) {
    int failed = 0;
    Admission admission;
    while (failed < 100 && (admission = throttle.Admit(name, address, Clock::now())) == Admission::admitted) {
      throttle.Failed(name, address);
      ++failed;
    }
    EXPECT_EQ(admission, Admission::locked_out);
    return failed;
  }

  Clock::time_point now_ = kStart;
};

TEST_F(LoginThrottleTest, LocksOutANameFromOneAddressOnly) {
  LoginThrottle throttle = Throttle();
  EXPECT_EQ(FailuresUntilLockedOut(throttle, "admin", "203.0.113.7"), 5);
  // The real user elsewhere, and other names from the guessing address.
  EXPECT_TRUE(Admits(throttle, "admin", "198.51.100.9"));
  EXPECT_TRUE(Admits(throttle, "alice", "203.0.113.7"));
  // Names and addresses are told apart whole, not by a joined text.
  EXPECT_TRUE(Admits(throttle, "admin2", "03.0.113.7"));
  now_ = kStart + 299s;
  EXPECT_FALSE(Admits(throttle, "admin", "203.0.113.7"));
  now_ = kStart + 300s;
  EXPECT_TRUE(Admits(throttle, "admin", "203.0.113.7"));
}

TEST_F(LoginThrottleTest, LocksOutAnAddressSpreadingItsGuessesOverNames) {
  LoginThrottle throttle = Throttle();
  for (int i = 0; i < 20; ++i) Fail(throttle, "user" + std::to_string(i), "203.0.113.7");
  EXPECT_EQ(throttle.Admit("someone-new", "203.0.113.7", Clock::now()), Admission::locked_out);
  EXPECT_TRUE(Admits(throttle, "someone-new", "198.51.100.9"));
  now_ = kStart + 5min;
  EXPECT_TRUE(Admits(throttle, "someone-new", "203.0.113.7"));
}

TEST_F(LoginThrottleTest, ASuccessClearsItsNameAndDoesNotCountAgainstTheAddress) {
  LoginThrottle throttle = Throttle({.failures_per_name = 5, .failures_per_address = 12});
  for (int i = 0; i < 4; ++i) Fail(throttle, "admin", "203.0.113.7");
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(throttle.Admit("admin", "203.0.113.7", Clock::now()), Admission::admitted) << i;
    throttle.Succeeded("admin", "203.0.113.7");
  }
  // The name starts afresh; the address keeps only its four failures.
  EXPECT_EQ(FailuresUntilLockedOut(throttle, "admin", "203.0.113.7"), 5);
  EXPECT_EQ(FailuresUntilLockedOut(throttle, "alice", "203.0.113.7"), 3);
}

TEST_F(LoginThrottleTest, AWithdrawnAttemptDoesNotCount) {
  LoginThrottle throttle = Throttle();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Admits(throttle, "admin", "203.0.113.7")) << i;
  EXPECT_EQ(FailuresUntilLockedOut(throttle, "admin", "203.0.113.7"), 5);
}

// A spray of names cannot grow the table: the oldest entry makes room. The
// address's own count still holds the sprayer back.
TEST_F(LoginThrottleTest, KeepsAtMostItsLimitOfEntries) {
  LoginThrottle throttle = Throttle({.failures_per_name = 1, .failures_per_address = 3, .max_tracked = 2});
  Fail(throttle, "first", "203.0.113.7");
  ASSERT_FALSE(Admits(throttle, "first", "203.0.113.7"));
  now_ = kStart + 1s;
  Fail(throttle, "second", "198.51.100.1");
  now_ = kStart + 2s;
  Fail(throttle, "third", "198.51.100.2");
  // "first" was the oldest entry of both tables.
  now_ = kStart + 3s;
  EXPECT_TRUE(Admits(throttle, "first", "203.0.113.7"));

  for (const char* name : {"fourth", "fifth", "sixth"}) {
    now_ += 1s;
    Fail(throttle, name, "192.0.2.1");
  }
  now_ += 1s;
  EXPECT_EQ(throttle.Admit("seventh", "192.0.2.1", Clock::now()), Admission::locked_out);
}

// An attempt under way keeps its place whatever happens meanwhile: neither a
// full table nor a window closing lets another pass the limit beside it, and
// its end still counts.
TEST_F(LoginThrottleTest, AnAttemptUnderWayIsNeitherEvictedNorForgotten) {
  LoginThrottle throttle = Throttle({.failures_per_name = 1, .failures_per_address = 20, .max_tracked = 1});
  ASSERT_EQ(throttle.Admit("admin", "203.0.113.7", Clock::now()), Admission::admitted);
  for (int i = 0; i < 5; ++i) {
    now_ += 1s;
    Fail(throttle, "user" + std::to_string(i), "198.51.100." + std::to_string(i));
  }
  now_ += 10min;
  EXPECT_EQ(throttle.Admit("admin", "203.0.113.7", Clock::now()), Admission::crowded);
  throttle.Failed("admin", "203.0.113.7");
  EXPECT_EQ(throttle.Admit("admin", "203.0.113.7", Clock::now()), Admission::locked_out);
  // Ends that match no attempt change nothing.
  throttle.Succeeded("nobody", "192.0.2.1");
  throttle.Withdraw("nobody", "192.0.2.1");
  EXPECT_EQ(throttle.Admit("admin", "203.0.113.7", Clock::now()), Admission::locked_out);
}

// While attempts under way fill the limit, another waits; when its deadline
// passes first it is refused as crowded, never as locked out.
TEST_F(LoginThrottleTest, AWaitThatRunsOutIsCrowdedNotLockedOut) {
  LoginThrottle throttle = Throttle({.failures_per_name = 2});
  Fail(throttle, "admin", "203.0.113.7");
  ASSERT_EQ(throttle.Admit("admin", "203.0.113.7", Clock::now()), Admission::admitted);
  EXPECT_EQ(throttle.Admit("admin", "203.0.113.7", Clock::now()), Admission::crowded);
  EXPECT_EQ(throttle.Admit("admin", "203.0.113.7", Clock::now() + 20ms), Admission::crowded);
  EXPECT_TRUE(Admits(throttle, "alice", "203.0.113.7"));
  throttle.Succeeded("admin", "203.0.113.7");
  EXPECT_EQ(FailuresUntilLockedOut(throttle, "admin", "203.0.113.7"), 2);
}

// A gate the first few checks wait at until all of them are in and every
// client has come to the throttle, so that the others find them under way.
// Bounded, so that a throttle admitting fewer fails the test instead of
// hanging it.
class Gate {
 public:
  Gate(int checks, int clients) : checks_missing_(checks), clients_missing_(clients) {}
  void ClientArrives() { Arrive(clients_missing_); }
  bool PassTogether() {
    std::unique_lock lock(Arrive(checks_missing_));
    return all_in_.wait_for(lock, kPatience, [&] { return checks_missing_ <= 0 && clients_missing_ <= 0; });
  }

 private:
  std::unique_lock<std::mutex> Arrive(int& missing) {
    std::unique_lock lock(mutex_);
    --missing;
    all_in_.notify_all();
    return lock;
  }

  std::mutex mutex_;
  std::condition_variable all_in_;
  int checks_missing_;
  int clients_missing_;
};

struct AtOnce {
  const char* what;
  int attempts;
  bool right;            // the password
  bool names_differ;     // each attempt its own name, or all "admin"
  int failures_before;   // of "admin", one after another
  int together;          // checks under way at once, at most and at the gate
  int succeeded, failed, locked_out;
};

void PrintTo(const AtOnce& test, std::ostream* out) { *out << test.what; }

class LoginsAtOnce : public LoginThrottleTest, public ::testing::WithParamInterface<AtOnce> {};

TEST_P(LoginsAtOnce, PassNoLimitAndRefuseOnlyForFailures) {
  const AtOnce& test = GetParam();
  LoginThrottle throttle = Throttle({.failures_per_name = 5, .failures_per_address = 20});
  const std::string address = "127.0.0.1";
  for (int i = 0; i < test.failures_before; ++i) Fail(throttle, "admin", address);

  Gate gate(test.together, test.attempts);
  std::atomic<int> started = 0, checking = 0, most_checking = 0;
  std::atomic<int> succeeded = 0, failed = 0, locked_out = 0, crowded = 0, gate_timeouts = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < test.attempts; ++i) {
    clients.emplace_back([&, i] {
      std::string name = test.names_differ ? "user" + std::to_string(i) : "admin";
      gate.ClientArrives();
      Admission admission = throttle.Admit(name, address, Clock::now() + kPatience);
      if (admission == Admission::locked_out) ++locked_out;
      if (admission == Admission::crowded) ++crowded;
      if (admission != Admission::admitted) return;
      int now_checking = ++checking;
      int most = most_checking;
      while (most < now_checking && !most_checking.compare_exchange_weak(most, now_checking)) {
      }
      if (started++ < test.together && !gate.PassTogether()) ++gate_timeouts;
      --checking;
      if (test.right) {
        ++succeeded;
        throttle.Succeeded(name, address);
      } else {
        ++failed;
        throttle.Failed(name, address);
      }
    });
  }
  for (std::thread& client : clients) client.join();

  EXPECT_EQ(gate_timeouts, 0);
  EXPECT_EQ(most_checking, test.together);
  EXPECT_EQ(crowded, 0);
  EXPECT_EQ(succeeded, test.succeeded);
  EXPECT_EQ(failed, test.failed);
  EXPECT_EQ(locked_out, test.locked_out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginsAtOnce,
    ::testing::Values(AtOnce{"RightPasswordsOfOneName", 10, true, false, 0, 5, 10, 0, 0},
                      AtOnce{"RightPasswordsAfterFailures", 10, true, false, 3, 2, 10, 0, 0},
                      AtOnce{"RightPasswordsOfManyNames", 30, true, true, 0, 20, 30, 0, 0},
                      AtOnce{"WrongPasswordsOfOneName", 16, false, false, 0, 5, 0, 5, 11},
                      AtOnce{"WrongPasswordsAfterFailures", 16, false, false, 3, 2, 0, 2, 14},
                      AtOnce{"WrongPasswordsOfManyNames", 30, false, true, 0, 20, 0, 20, 10}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace kx
