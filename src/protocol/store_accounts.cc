/*
 * Answers the manager's login calls from the store, adding to each successful login whether the
 * user is a system owner.
 */
#include "protocol/store_accounts.h"

#include "store/users.h"

namespace kx {

Accounts::Login StoreAccounts::LoginSession(const std::string& session_id, const std::string& address) {
  std::string user_id = kx::LoginSession(db_, session_id, address);
  // An empty user id is the store's sign that no session was resumed.
  if (user_id.empty()) return {};
  return {true, session_id, user_id, IsSystemOwner(db_, user_id)};
}

Accounts::Login StoreAccounts::LoginUser(const std::string& username, const std::string& password,
                                         const std::string& address) {
  LoginResult result = logins_.LogIn(username, password, address, address);
  if (!result.success) return {};
  return {true, result.session_id, result.user_id, IsSystemOwner(db_, result.user_id)};
}

void StoreAccounts::Logout(const std::string& session_id, const std::string& address) {
  // Without the qualifier the name would find this two-argument member and not compile.
  kx::Logout(db_, session_id, address);
}

}  // namespace kx
