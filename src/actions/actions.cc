/*
 * Answers the login, profile, password, settings and task-cancelling requests that reach the
 * daemon over the WebSocket. Handlers pairs each action name with a member function, and a request
 * runs through one of them: its message is decoded into a small struct, the store, the logins or
 * the tasks do the work, and the reply goes out through the same Request. Bad input is thrown as
 * an error, while a failed login or password check gets the rejection. The handlers keep no state
 * between requests; what they share are the references given to the constructor.
 */
#include "actions/actions.h"

#include "actions/decoded.h"
#include "core/error.h"
#include "core/reset_token.h"
#include "core/util.h"
#include "store/settings.h"
#include "store/users.h"

namespace kx {

namespace {

// Carries two ways to log in: a session id by itself, or a username with a password.
struct Credentials {
  std::string session_id;
  std::string username;
  std::string password;
};

void DecodeJson(JsonReader& json, Credentials& credentials) {
  json("session_id", credentials.session_id)("username", credentials.username)("password", credentials.password);
}

struct ProfileItem {
  std::string username;
  std::string email;
  std::string password;
};

void DecodeJson(JsonReader& json, ProfileItem& item) {
  json("username", item.username)("email", item.email)("password", item.password);
}

// The profile arrives one level down, as {"item": {"username": ..., "email": ..., "password":
// ...}}. It has no member for a user id, since the login decides whose record changes.
struct ProfileChange {
  ProfileItem item;
};

void DecodeJson(JsonReader& json, ProfileChange& change) { json("item", change.item); }

struct PasswordCheck {
  std::string password;
};

void DecodeJson(JsonReader& json, PasswordCheck& check) { json("password", check.password); }

struct StrengthCheck {
  std::string text;
};

void DecodeJson(JsonReader& json, StrengthCheck& check) { json("string", check.text); }

struct PasswordReset {
  std::string token;
  std::string username;
  std::string password;
};

void DecodeJson(JsonReader& json, PasswordReset& reset) {
  json("token", reset.token)("username", reset.username)("password", reset.password);
}

// Serves both as the member name in the "set" message and as the key of the stored setting, so
// changing it breaks clients and loses the stored choice.
constexpr const char* kWhitelistDismissed = "system_whitelist_notification_dismissed";

struct Flags {
  Json whitelist_dismissed;  // of any type: only true dismisses
};

void DecodeJson(JsonReader& json, Flags& flags) { json(kWhitelistDismissed, flags.whitelist_dismissed); }

struct FlagValues {
  Flags values;
};

void DecodeJson(JsonReader& json, FlagValues& flags) { json("values", flags.values); }

struct TaskReference {
  int64_t task_id = 0;
};

void DecodeJson(JsonReader& json, TaskReference& task) { json("task_id", task.task_id); }

}  // namespace

Manager::Handlers Actions::Handlers() {
  // Turns a member function into a plain handler. The lambda copies the member pointer and this,
  // so the table must not be used after these Actions are gone.
  auto bound = [this](void (Actions::*handler)(Request&)) {
    return [this, handler](Request& request) { (this->*handler)(request); };
  };
  return {
      {"authenticate", bound(&Actions::Authenticate)},
      {"reset-password", bound(&Actions::ResetPassword)},
      {"logout", LoginRequired(bound(&Actions::Logout))},
      {"ping", LoginRequired(bound(&Actions::Ping))},
      {"version", LoginRequired(bound(&Actions::Version))},
      {"profile", LoginRequired(bound(&Actions::Profile))},
      {"update-profile", LoginRequired(bound(&Actions::UpdateProfile))},
      {"validate-password", LoginRequired(bound(&Actions::ValidatePassword))},
      {"check-strength", LoginRequired(bound(&Actions::CheckStrength))},
      {"set", LoginRequired(bound(&Actions::Set))},
      {"cancel", LoginRequired(bound(&Actions::Cancel))},
      {"apps", LoginRequired(bound(&Actions::ListApps))},
      {"containers", LoginRequired(bound(&Actions::ListContainers))},
      {"container", LoginRequired(bound(&Actions::ShowContainer))},
      {"search", LoginRequired(bound(&Actions::Search))},
      {"create-container", LoginRequired(bound(&Actions::CreateContainer))},
      {"update-container", LoginRequired(bound(&Actions::UpdateContainer))},
      {"remove-container", LoginRequired(bound(&Actions::RemoveContainer))},
      {"start-container", LoginRequired(bound(&Actions::StartContainer))},
      {"stop-container", LoginRequired(bound(&Actions::StopContainer))},
      {"start-containers", LoginRequired(bound(&Actions::StartContainers))},
      {"stop-containers", LoginRequired(bound(&Actions::StopContainers))},
      {"upgrade-containers", LoginRequired(bound(&Actions::UpgradeContainers))},
      {"snapshots", LoginRequired(bound(&Actions::ListSnapshots))},
      {"create-snapshot", LoginRequired(bound(&Actions::CreateSnapshot))},
      {"restore-snapshot", LoginRequired(bound(&Actions::RestoreSnapshot))},
      {"remove-snapshot", LoginRequired(bound(&Actions::RemoveSnapshot))},
      {"export-snapshot", LoginRequired(bound(&Actions::ExportSnapshot))},
  };
}

void Actions::Authenticate(Request& request) {
  auto credentials = Decoded<Credentials>(request);
  std::string session_id = Trim(credentials.session_id);
  std::string username = Trim(credentials.username);
  // A session id takes precedence: if it fails, the request is rejected without trying the
  // username and password. One made of blanks is empty after trimming and falls through to them.
  if (!session_id.empty()) {
    if (!request.AuthenticateSession(session_id)) return request.ReplyWithRejection();
    return SendLoginInformation(request);
  }
  if (username.empty()) throw NewError("Username empty");
  if (credentials.password.empty()) throw NewError("Password empty");
  if (!request.AuthenticateUser(username, credentials.password)) return request.ReplyWithRejection();
  SendLoginInformation(request);
}

// The user and the session are read together: another login on the same
// connection must not mix its half into this reply.
void Actions::SendLoginInformation(Request& request) {
  LoginState login = request.Login();
  Json information;
  information["session_id"] = login.session_id;
  information["is_system_owner"] = IsSystemOwner(db_, login.user_id);
  // The member is left out rather than sent as false.
  if (NotifyWhitelistUnconfigured(db_, login.user_id)) information["notify_whitelist_unconfigured"] = true;
  request.ReplyWithData(information);
}

void Actions::Logout(Request& request) { request.Logout(); }

void Actions::Ping(Request& request) { request.ReplyWithData("pong"); }

void Actions::Version(Request& request) {
  request.ReplyWithData(ReadFile(host_.Path("/etc/vornkx/version")));
}

void Actions::Profile(Request& request) {
  std::optional<User> user = GetUser(db_, request.Requester());
  // The login can outlast the user's record, so a missing user is an expected case here.
  if (!user) return request.ReplyWithRejection();
  request.ReplyWithData(ToJson(*user));
}

void Actions::UpdateProfile(Request& request) {
  ProfileItem item = Decoded<ProfileChange>(request).item;
  std::string password = Trim(item.password);
  std::string password_hash;
  // A blank password, such as "  ", leaves the hash empty, which below means that no connections
  // are closed.
  if (!password.empty()) {
    if (!IsStrongPassword(password)) throw NewError("Password is not strong enough");
    password_hash = PasswordHash(password);
  }
  // Only the requester's own record can change, whatever the request says.
  // A new password ends the user's other logins; this one stays.
  LoginState login = request.Login();
  // The user id and session id come from one snapshot of the login, so the session that is spared
  // belongs to the user being updated.
  User user{login.user_id, item.username, item.email};
  user.Update(db_, password_hash, login.session_id);
  // Comes after the update, so that an update that throws leaves the connections open.
  if (!password_hash.empty()) request.CloseConnectionsOf(login.user_id);
  request.ReplyWithSuccess();
}

void Actions::ValidatePassword(Request& request) {
  auto check = Decoded<PasswordCheck>(request);
  if (check.password.empty()) throw NewError("Password is empty");
  if (!logins_.MatchesOwnPassword(request.Requester(), check.password, request.RemoteAddress())) {
    return request.ReplyWithRejection();
  }
  request.ReplyWithSuccess();
}

void Actions::CheckStrength(Request& request) {
  // The kx:: is needed: inside the class the plain name finds this member function, which hides
  // the free one.
  request.ReplyWithData(kx::CheckStrength(Decoded<StrengthCheck>(request).text));
}

// Never answers, so that a caller learns nothing about tokens or users.
void Actions::ResetPassword(Request& request) {
  auto reset = Decoded<PasswordReset>(request);
  if (!SameToken(reset.token, reset_token_) || !request.FromLocalHost()) return;
  std::string user = SetUserPassword(db_, reset.username, PasswordHash(reset.password));
  if (!user.empty()) request.CloseConnectionsOf(user);
}

void Actions::Set(Request& request) {
  // Compares the JSON value itself, without conversion: 1, "true" or null all count as not
  // dismissed and store "no".
  bool dismissed = Decoded<FlagValues>(request).values.whitelist_dismissed == true;
  // Other users get the success reply too, but nothing is stored for them.
  if (IsSystemOwner(db_, request.Requester())) SetSetting(db_, kWhitelistDismissed, dismissed ? "yes" : "no");
  request.ReplyWithSuccess();
}

void Actions::Cancel(Request& request) {
  // The requester goes along with the task id, so that Tasks knows who is asking. Success is sent
  // whenever the call returns without throwing.
  tasks_.Cancel(Decoded<TaskReference>(request).task_id, request.Requester());
  request.ReplyWithSuccess();
}

}  // namespace kx
