/*
 * Puts password checks through one gate, Throttled: the throttle admits the attempt, a semaphore
 * grants a slot, the caller's check runs, and the outcome goes back to the throttle. LogIn and
 * MatchesOwnPassword differ in the check they hand in and in the address they count against. An
 * admitted attempt must end in Withdraw, Succeeded or Failed, or the throttle would go on holding
 * it as under way.
 */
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
  LoginResult result;
  // The gate only learns right or wrong; the full result leaves through the captured variable.
  Throttled(username, remote_address, source, [&] {
    result = LoginUser(db_, username, password, remote_address);
    return result.success;
  });
  return result;
}

bool PasswordLogins::MatchesOwnPassword(const std::string& user_id, const std::string& password,
                                        const std::string& remote_address) {
  std::optional<User> user = GetUser(db_, user_id);
  // An unknown id is answered before the gate, so it is neither counted nor logged.
  if (!user) return false;
  return Throttled(user->Username, remote_address, remote_address,
                   [&] { return UserPasswordMatch(db_, user_id, password); });
}

template <typename Check>
bool PasswordLogins::Throttled(const std::string& username, const std::string& remote_address,
                               const std::string& source, Check check) {
  std::string counted = LastListedAddress(source);
  // One wait in all, for the throttle and for a check slot.
  auto deadline = LoginThrottle::Clock::now() + check_wait_;
  switch (throttle_.Admit(username, counted, deadline)) {
    case LoginThrottle::Admission::admitted:
      break;
    case LoginThrottle::Admission::locked_out:
      // Refuse always throws, so no case falls through into the next.
      Refuse(NewError(kTooManyFailedLogins));
    case LoginThrottle::Admission::crowded:
      Refuse(NewError(kTooManyLogins));
  }
  bool right = false;
  try {
    // Refused inside the try, so that the handler below withdraws the admission already given.
    if (!checks_.try_acquire_until(deadline)) Refuse(NewError(kTooManyLogins));
    struct Release {
      std::counting_semaphore<>& checks;
      // Built only once a slot is held, and destroyed at the end of the try block: the slot is
      // free again before a failure is logged and stored.
      ~Release() { checks.release(); }
    } release{checks_};
    right = check();
  } catch (...) {
    // A check that raised has judged no password, so the attempt is taken back instead of counting
    // as a failure.
    throttle_.Withdraw(username, counted);
    throw;
  }
  if (right) {
    throttle_.Succeeded(username, counted);
  } else {
    throttle_.Failed(username, counted);
    Failed(username, remote_address);
  }
  return right;
}

void PasswordLogins::Refuse(WrappedError refusal) {
  refused_.Add();
  throw refusal;
}

void PasswordLogins::Failed(const std::string& username, const std::string& remote_address) {
  // Cut, and quoted so that no byte of it can end or forge a log line.
  failed_.Add();
  std::string name = username.substr(0, kShownNameBytes);
  Logf("Failed login for user {} from {}", JSONEncode(Json(name)), JSONEncode(Json(remote_address)));
  CreateEvent(db_, "client-login-failed", "", remote_address, EventData{{"username", name}});
}

std::string LastListedAddress(std::string_view addresses) {
  size_t comma = addresses.rfind(',');
  return Trim(comma == std::string_view::npos ? addresses : addresses.substr(comma + 1));
}

}  // namespace kx
