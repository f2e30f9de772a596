// The manager's logins, kept in the store.
#pragma once

#include "protocol/manager.h"
#include "store/db.h"

namespace kx {

class StoreAccounts : public Accounts {
 public:
  explicit StoreAccounts(DB& db) : db_(db) {}

  Login LoginSession(const std::string& session_id, const std::string& address) override;
  Login LoginUser(const std::string& username, const std::string& password_hash,
                  const std::string& address) override;
  void Logout(const std::string& session_id, const std::string& address) override;

 private:
  DB& db_;
};

}  // namespace kx
