// Password logins, as both protocols take them: counted against guessing
// (LoginThrottle), every failure logged and stored as the event
// "client-login-failed" (never with the password), and only a few password
// checks at once, as each holds a hash's memory for a while.
#pragma once

#include <chrono>
#include <semaphore>
#include <string>

#include "core/error.h"
#include "core/login_throttle.h"
#include "core/metrics.h"
#include "store/db.h"
#include "store/users.h"

namespace kx {

inline constexpr char kTooManyFailedLogins[] = "Too many failed logins, try again later";
inline constexpr char kTooManyLogins[] = "Too many logins at once, try again later";

class PasswordLogins {
 public:
  struct Limits {
    LoginThrottle::Limits throttle;
    // Password checks running at once, and how long a login waits in all,
    // for one of them or for attempts under way at its name or address to
    // end, before it is refused.
    std::ptrdiff_t checks_at_once = 8;
    std::chrono::milliseconds check_wait = std::chrono::seconds(5);
  };

  // `db` must outlive the PasswordLogins.
  explicit PasswordLogins(DB& db) : PasswordLogins(db, Limits{}) {}
  PasswordLogins(DB& db, Limits limits);

  // LoginUser for the client at `remote_address` (as events record it).
  // Failures count against `source`, the address the client is known by:
  // of a list of forwarding addresses the last, which the front site added.
  // Raises kTooManyFailedLogins while the name from that address, or the
  // address, is locked out by failures, and kTooManyLogins when no check,
  // or no room among the attempts under way there, is free in time.
  LoginResult LogIn(const std::string& username, const std::string& password, const std::string& remote_address,
                    const std::string& source);
  // Whether the password is the logged-in user's own: a guess like a
  // login's, so counted, logged and refused as LogIn does, under the user's
  // name. A stolen session must not become a way to guess the password.
  bool MatchesOwnPassword(const std::string& user_id, const std::string& password, const std::string& remote_address);

  // kx_failed_logins_total (wrong passwords, as logged and stored) and
  // kx_refused_logins_total (attempts refused unchecked: too many failures
  // or too many checks at once).
  MetricFamilies Metrics() const { return {&failed_, &refused_}; }

 private:
  // Runs `check` (true when the password was right) under the throttle and
  // in one of the few check slots.
  template <typename Check>
  bool Throttled(const std::string& username, const std::string& remote_address, const std::string& source,
                 Check check);
  [[noreturn]] void Refuse(WrappedError refusal);
  void Failed(const std::string& username, const std::string& remote_address);

  DB& db_;
  LoginThrottle throttle_;
  std::counting_semaphore<> checks_;
  const std::chrono::milliseconds check_wait_;
  const MetricFamily failed_{"kx_failed_logins_total", "Password logins that failed.", MetricFamily::Type::counter};
  const MetricFamily refused_{"kx_refused_logins_total",
                              "Password logins refused without a check: too many failures, or too many at once.",
                              MetricFamily::Type::counter};
};

// The last element of a comma-separated list of addresses, trimmed.
std::string LastListedAddress(std::string_view addresses);

}  // namespace kx
