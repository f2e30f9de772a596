// Failed logins counted against the client, so that passwords cannot be
// guessed at full speed. Failures are counted per user name and source
// address, and per source address whatever the names, each in a fixed window
// that opens at the first failure: once a count reaches its limit, further
// attempts are refused until the window closes, without a password check.
// A real user at another address is never locked out by somebody else's
// guesses, and one address cannot spread its guesses over many names.
//
// Attempts whose passwords are being checked are counted too, apart from the
// failures: failures and attempts under way together never pass a limit, so
// guesses sent at once cannot pass it together. An attempt that would pass
// it waits for one under way to end and is judged again, as that attempt may
// succeed; only failures refuse an attempt as locked out, so correct logins
// made at once are never taken for guessing. The wait is bounded by the
// caller's deadline (a handler thread's, as the password checks' own wait),
// and a lockout is answered at once.
//
// Each table keeps at most `max_tracked` entries besides those of attempts
// under way: when full, windows that have closed go first, then the one
// opened longest ago. An entry with an attempt under way is never evicted,
// so those entries are bounded by the threads that check passwords.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace kx {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    size_t failures_per_name = 5;      // for one user name from one address
    size_t failures_per_address = 20;  // from one address, whatever the names
    std::chrono::seconds window = std::chrono::minutes(5);
    size_t max_tracked = 10000;  // entries of each table
  };

  enum class Admission {
    admitted,    // the attempt is under way: end it with one of the calls below
    locked_out,  // too many failures
    crowded,     // too many attempts under way until the deadline
  };

  LoginThrottle() : LoginThrottle(Limits{}) {}
  // `now` tells the time the windows are judged by (tests move it); waits
  // run on Clock whatever it tells.
  explicit LoginThrottle(Limits limits, std::function<Clock::time_point()> now = Clock::now)
      : limits_(limits), now_(std::move(now)) {}

  // Admits the attempt as under way once the failures and the attempts
  // under way are below both limits, waiting for attempts to end until
  // `deadline`: locked_out at once while failures alone reach a limit,
  // crowded when the deadline passes first.
  Admission Admit(std::string_view name, std::string_view address, Clock::time_point deadline);
  // The admitted attempt succeeded: the name's failures from the address are
  // forgotten, and the address's count is left as it was.
  void Succeeded(std::string_view name, std::string_view address);
  // The admitted attempt failed: it counts as a failure for both.
  void Failed(std::string_view name, std::string_view address);
  // The admitted attempt was never checked: it counts for neither.
  void Withdraw(std::string_view name, std::string_view address);

 private:
  struct Attempts {
    Clock::time_point since;  // of the first failure in the window
    size_t failures = 0;
    size_t pending = 0;  // attempts under way
  };
  using Table = std::map<std::string, Attempts>;

  Admission Judge(const std::string& pair_key, const std::string& address_key);
  bool Closed(const Attempts& attempts, Clock::time_point now) const;
  // The key's entry with its window open at `now`, made when missing.
  Attempts& Entry(Table& table, const std::string& key, Clock::time_point now);
  enum class Outcome { succeeded, failed, withdrawn };
  void End(std::string_view name, std::string_view address, Outcome outcome);
  // Ends an attempt under way of the key's entry, if it has one; an entry
  // left with nothing to count goes.
  void EndIn(Table& table, const std::string& key, Outcome outcome);

  const Limits limits_;
  const std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::condition_variable attempt_ended_;
  Table names_;      // by PairKey
  Table addresses_;  // by AddressKey
};

}  // namespace kx
