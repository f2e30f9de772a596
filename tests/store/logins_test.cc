/*
 * Tests PasswordLogins with one known user, alice, by making attempts from several addresses and
 * then reading the log and the stored events. Failures are counted for a name and an address
 * together: after five of them further attempts are refused with an exception, even with the right
 * password, while another address can still log in. LoginsTest::Attempt turns the three outcomes
 * into text so that tests can compare or count them. Standard error is captured around most
 * attempts, because failures are logged there.
 */
#include "store/logins.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/util.h"
#include "store/store_fixture.h"
#include "support/raised.h"

namespace kx::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPassword[] = "Right-Password-1";

class LoginsTest : public StoreTest {
 protected:
  // The base class is constructed first, so the store is ready when the user is added.
  LoginsTest() : alice_(AddUser("alice", false, PasswordHash(kPassword), "Alice")) {}

  // The attempt's result, or the refusal's text as "refused: ...".
  std::string Attempt(const std::string& username, const std::string& password, const std::string& source) {
    try {
      // The same text is passed for both source arguments; tests that need them to differ call
      // LogIn themselves.
      return logins_.LogIn(username, password, source, source).success ? "success" : "failure";
    } catch (const std::exception& error) {
      return std::string("refused: ") + error.what();
    }
  }

  std::string alice_;
  PasswordLogins logins_{db_};
};

// The full text is compared, so a refusal for another reason, such as kTooManyLogins, does not
// count as this one.
const std::string kRefused = std::string("refused: ") + kTooManyFailedLogins;

TEST_F(LoginsTest, AFailureIsLoggedAndStoredWithoutThePassword) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(logins_.LogIn("alice", "Wrong-Secret-77", "203.0.113.7, 10.0.0.2", "10.0.0.2").success);
  EXPECT_FALSE(logins_.LogIn("nobody", "Wrong-Secret-78", "198.51.100.9:4000", "198.51.100.9").success);
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(log, HasSubstr(R"(Failed login for user "alice" from "203.0.113.7, 10.0.0.2")"));
  EXPECT_THAT(log, HasSubstr(R"(Failed login for user "nobody" from "198.51.100.9:4000")"));
  // Both passwords begin with this text, so one check covers them.
  EXPECT_THAT(log, Not(HasSubstr("Wrong-Secret")));
  auto events = StoredEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "client-login-failed");
  // Although alice exists, the event is not assigned to a user. The name tried is found only in
  // the data.
  EXPECT_EQ(events[0].user, "");
  EXPECT_EQ(events[0].remote_address, "203.0.113.7, 10.0.0.2");
  EXPECT_EQ(events[0].data, R"({"username":"alice"})");
  EXPECT_EQ(events[1].data, R"({"username":"nobody"})");
  EXPECT_EQ(events[1].remote_address, "198.51.100.9:4000");
}

// A name is the client's to choose: it cannot break a log line or fill the
// store.
TEST_F(LoginsTest, AHostileNameIsQuotedAndCut) {
  // The line breaks try to forge a log line of their own, and the 100000 letters try to make the
  // entry huge.
  std::string name = "x\nFailed login for user \"admin\" from \"10.0.0.1\"\n" + std::string(100000, 'y');
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Attempt(name, "wrong", "203.0.113.7"), "failure");
  std::string log = ::testing::internal::GetCapturedStderr();
  // One line break, the one that ends the entry, so those in the name were escaped.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_LT(log.size(), 600u);
  auto events = StoredEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(ParseJson(events[0].data)["username"], name.substr(0, 255));
}

TEST_F(LoginsTest, AfterABurstEvenTheRightPasswordIsRefusedFromThatAddressOnly) {
  ::testing::internal::CaptureStderr();
  int refused = 0;
  // Each comparison adds 1 when true. Attempts 1 to 5 fail and 6 to 8 are refused, which gives 3.
  for (int i = 0; i < 8; ++i) refused += Attempt("alice", "guess-" + std::to_string(i), "203.0.113.7") == kRefused;
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(Attempt("alice", kPassword, "203.0.113.7"), kRefused);
  // The client's own part of a forwarded list does not make it somebody else.
  EXPECT_EQ(Attempt("alice", kPassword, "192.0.2.99, 203.0.113.7"), kRefused);
  EXPECT_EQ(Attempt("alice", kPassword, "198.51.100.9"), "success");
  ::testing::internal::GetCapturedStderr();
  // Refusals store nothing: five failures, one login.
  EXPECT_EQ(StoredEvents().size(), 6u);
}

// The own password, asked by a logged-in user, shares the user's count.
TEST_F(LoginsTest, OwnPasswordChecksCountAsTheUsersLogins) {
  ::testing::internal::CaptureStderr();
  // Four wrong guesses here and one failed login below make five, so the next check is refused
  // even with the right password.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(logins_.MatchesOwnPassword(alice_, "guess", "203.0.113.7"));
  EXPECT_EQ(Attempt("alice", "guess", "203.0.113.7"), "failure");
  EXPECT_EQ(ErrorOf([&] { logins_.MatchesOwnPassword(alice_, kPassword, "203.0.113.7"); }), kTooManyFailedLogins);
  EXPECT_TRUE(logins_.MatchesOwnPassword(alice_, kPassword, "198.51.100.9"));
  // An unknown user gives false, not an exception.
  EXPECT_FALSE(logins_.MatchesOwnPassword("no-such-user", kPassword, "198.51.100.9"));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(R"(Failed login for user "alice" from "203.0.113.7")"));
  EXPECT_EQ(StoredEvents().size(), 5u);
}

// Attempts under way count with the failures, so guesses sent at once cannot
// pass the limit together: the rest wait, then find the name locked out.
TEST_F(LoginsTest, GuessesSentAtOnceStillStopAtTheLimit) {
  ::testing::internal::CaptureStderr();
  // Atomic because all the threads add to them. An attempt with any other result is counted in
  // neither, and the totals below would then not reach 16.
  std::atomic<int> failures = 0;
  std::atomic<int> refusals = 0;
  std::vector<std::thread> guessers;
  for (int i = 0; i < 16; ++i) {
    guessers.emplace_back([&] {
      // Attempt catches the refusal; an exception leaving a thread's function would end the whole
      // program.
      std::string result = Attempt("alice", "guess", "203.0.113.7");
      if (result == "failure") ++failures;
      if (result == kRefused) ++refusals;
    });
  }
  for (std::thread& guesser : guessers) guesser.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failures, 5);
  EXPECT_EQ(refusals, 11);
  EXPECT_EQ(StoredEvents().size(), 5u);
}

TEST_F(LoginsTest, NoFreePasswordCheckIsARefusal) {
  // With no check allowed at once and no time to wait, the right password is refused too, with a
  // text different from the lockout's.
  PasswordLogins crowded(db_, {.checks_at_once = 0, .check_wait = std::chrono::milliseconds(0)});
  EXPECT_EQ(ErrorOf([&] { crowded.LogIn("alice", kPassword, "203.0.113.7", "203.0.113.7"); }), kTooManyLogins);
  EXPECT_EQ(StoredEvents().size(), 0u);
}

}  // namespace
}  // namespace kx::test
