// The manager's logins, kept in the store.
#pragma once

#include "protocol/manager.h"
#include "store/db.h"
#include "store/logins.h"

namespace kx {

class StoreAccounts : public Accounts {
 public:
  // Both must outlive the StoreAccounts.
  StoreAccounts(DB& db, PasswordLogins& logins) : db_(db), logins_(logins) {}

  Login LoginSession(const std::string& session_id, const std::string& address) override;
  Login LoginUser(const std::string& username, const std::string& password, const std::string& address) override;
  void Logout(const std::string& session_id, const std::string& address) override;

 private:
  DB& db_;
  PasswordLogins& logins_;
};

}  // namespace kx
