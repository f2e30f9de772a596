#include "protocol/store_accounts.h"

#include "store/users.h"

namespace kx {

std::string StoreAccounts::LoginSession(const std::string& session_id, const std::string& address) {
  return kx::LoginSession(db_, session_id, address);
}

Accounts::Login StoreAccounts::LoginUser(const std::string& username, const std::string& password_hash,
                                         const std::string& address) {
  LoginResult result = kx::LoginUser(db_, username, password_hash, address);
  return {result.success, result.session_id, result.user_id};
}

void StoreAccounts::Logout(const std::string& session_id, const std::string& address) {
  kx::Logout(db_, session_id, address);
}

std::vector<std::string> StoreAccounts::ListSystemOwners() { return kx::ListSystemOwners(db_); }

}  // namespace kx
