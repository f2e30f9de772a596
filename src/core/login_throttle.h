// Failed logins counted against the client, so that passwords cannot be
// guessed at full speed. Failures are counted per user name and source
// address, and per source address whatever the names, each in a fixed window
// that opens at the first failure: once a count reaches its limit, further
// attempts are refused until the window closes, without a password check.
// A real user at another address is never locked out by somebody else's
// guesses, and one address cannot spread its guesses over many names.
//
// Nothing waits: a refusal is an answer at once, so no thread is held.
// Each table keeps at most `max_tracked` entries: when full, windows that
// have closed go first, then the one opened longest ago.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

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

  LoginThrottle() : LoginThrottle(Limits{}) {}
  explicit LoginThrottle(Limits limits) : limits_(limits) {}

  // Counts the attempt as failed before it is checked, so that attempts
  // running at once cannot pass a limit together; false, counting nothing,
  // while the name from the address, or the address, is locked out.
  bool Admit(std::string_view name, std::string_view address, Clock::time_point now);
  // The admitted attempt succeeded: the name's failures from the address are
  // forgotten, and the address's count gets the attempt back.
  void Succeeded(std::string_view name, std::string_view address);
  // The admitted attempt was never checked: both counts get it back.
  void Withdraw(std::string_view name, std::string_view address);

 private:
  struct Failures {
    Clock::time_point since;
    size_t count = 0;
  };
  using Table = std::map<std::string, Failures>;

  // The key's entry with its window open at `now`, made when missing.
  Failures& Entry(Table& table, const std::string& key, Clock::time_point now);
  static void TakeBack(Table& table, const std::string& key);

  const Limits limits_;
  std::mutex mutex_;
  Table names_;      // by PairKey
  Table addresses_;  // by AddressKey
};

}  // namespace kx
