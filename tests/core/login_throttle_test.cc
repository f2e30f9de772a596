#include "core/login_throttle.h"

#include <string>

#include <gtest/gtest.h>

namespace kx {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

const Clock::time_point kStart = Clock::time_point() + 1000h;

// Admits failing attempts until one is refused; how many were admitted (at
// most 100).
int AdmittedUntilRefused(LoginThrottle& throttle, const std::string& name, const std::string& address,
                         Clock::time_point now = kStart) {
  int admitted = 0;
  while (admitted < 100 && throttle.Admit(name, address, now)) ++admitted;
  return admitted;
}

TEST(LoginThrottle, LocksOutANameFromOneAddressOnly) {
  LoginThrottle throttle;
  EXPECT_EQ(AdmittedUntilRefused(throttle, "admin", "203.0.113.7"), 5);
  EXPECT_FALSE(throttle.Admit("admin", "203.0.113.7", kStart + 299s));
  // The real user elsewhere, and other names from the guessing address.
  EXPECT_TRUE(throttle.Admit("admin", "198.51.100.9", kStart));
  EXPECT_TRUE(throttle.Admit("alice", "203.0.113.7", kStart));
  // Names and addresses are told apart whole, not by a joined text.
  EXPECT_TRUE(throttle.Admit("admin2", "03.0.113.7", kStart));
  EXPECT_TRUE(throttle.Admit("admin", "203.0.113.7", kStart + 300s));
}

TEST(LoginThrottle, LocksOutAnAddressSpreadingItsGuessesOverNames) {
  LoginThrottle throttle;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(throttle.Admit("user" + std::to_string(i), "203.0.113.7", kStart)) << i;
  EXPECT_FALSE(throttle.Admit("someone-new", "203.0.113.7", kStart));
  EXPECT_TRUE(throttle.Admit("someone-new", "198.51.100.9", kStart));
  EXPECT_TRUE(throttle.Admit("someone-new", "203.0.113.7", kStart + 5min));
}

TEST(LoginThrottle, ASuccessClearsItsNameAndGivesBackItsAttempt) {
  LoginThrottle throttle({.failures_per_name = 5, .failures_per_address = 12});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(throttle.Admit("admin", "203.0.113.7", kStart));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(throttle.Admit("admin", "203.0.113.7", kStart)) << i;
    throttle.Succeeded("admin", "203.0.113.7");
  }
  // The name starts afresh; the address keeps only its four failures.
  EXPECT_EQ(AdmittedUntilRefused(throttle, "admin", "203.0.113.7"), 5);
  EXPECT_EQ(AdmittedUntilRefused(throttle, "alice", "203.0.113.7"), 3);
}

TEST(LoginThrottle, AWithdrawnAttemptDoesNotCount) {
  LoginThrottle throttle;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(throttle.Admit("admin", "203.0.113.7", kStart)) << i;
    throttle.Withdraw("admin", "203.0.113.7");
  }
  EXPECT_EQ(AdmittedUntilRefused(throttle, "admin", "203.0.113.7"), 5);
}

// A spray of names cannot grow the table: the oldest entry makes room. The
// address's own count still holds the sprayer back.
TEST(LoginThrottle, KeepsAtMostItsLimitOfEntries) {
  LoginThrottle throttle({.failures_per_name = 1, .failures_per_address = 3, .max_tracked = 2});
  ASSERT_TRUE(throttle.Admit("first", "203.0.113.7", kStart));
  ASSERT_FALSE(throttle.Admit("first", "203.0.113.7", kStart));
  ASSERT_TRUE(throttle.Admit("second", "198.51.100.1", kStart + 1s));
  ASSERT_TRUE(throttle.Admit("third", "198.51.100.2", kStart + 2s));
  // "first" was the oldest entry of both tables.
  EXPECT_TRUE(throttle.Admit("first", "203.0.113.7", kStart + 3s));

  ASSERT_TRUE(throttle.Admit("fourth", "192.0.2.1", kStart + 4s));
  ASSERT_TRUE(throttle.Admit("fifth", "192.0.2.1", kStart + 5s));
  ASSERT_TRUE(throttle.Admit("sixth", "192.0.2.1", kStart + 6s));
  EXPECT_FALSE(throttle.Admit("seventh", "192.0.2.1", kStart + 7s));
}

}  // namespace
}  // namespace kx
