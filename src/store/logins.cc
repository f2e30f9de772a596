#include "store/logins.h"

#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/util.h"
#include "store/events.h"

namespace kx {

namespace {

// As much of a client's user name as a log line or an event keeps.
constexpr size_t kShownNameBytes = 255;

}  // namespace

PasswordLogins::PasswordLogins(DB& db, Limits limits)
    : db_(db), throttle_(limits.throttle), checks_(limits.checks_at_once), check_wait_(limits.check_wait) {}

LoginResult PasswordLogins::LogIn(const std::string& username, const std::string& password,
                                  const std::string& remote_address, const std::string& source) {
  std::string counted = LastListedAddress(source);
  if (!throttle_.Admit(username, counted, LoginThrottle::Clock::now())) throw NewError(kTooManyFailedLogins);
  LoginResult result;
  try {
    result = Check(username, password, remote_address);
  } catch (...) {
    throttle_.Withdraw(username, counted);
    throw;
  }
  if (result.success) {
    throttle_.Succeeded(username, counted);
  } else {
    Failed(username, remote_address);
  }
  return result;
}

LoginResult PasswordLogins::Check(const std::string& username, const std::string& password,
                                  const std::string& remote_address) {
  if (!checks_.try_acquire_for(check_wait_)) throw NewError(kTooManyLogins);
  struct Release {
    std::counting_semaphore<>& checks;
    ~Release() { checks.release(); }
  } release{checks_};
  return LoginUser(db_, username, password, remote_address);
}

void PasswordLogins::Failed(const std::string& username, const std::string& remote_address) {
  // Cut, and quoted so that no byte of it can end or forge a log line.
  std::string name = username.substr(0, kShownNameBytes);
  Logf("Failed login for user {} from {}", JSONEncode(Json(name)), JSONEncode(Json(remote_address)));
  CreateEvent(db_, "client-login-failed", "", remote_address, EventData{{"username", name}});
}

std::string LastListedAddress(std::string_view addresses) {
  size_t comma = addresses.rfind(',');
  return Trim(comma == std::string_view::npos ? addresses : addresses.substr(comma + 1));
}

}  // namespace kx
