// The WebSocket actions: what an operator's browser may ask the daemon to
// do. The manager looks each request's action up in the table Handlers
// returns and runs the handler on a thread of its own.
#pragma once

#include <string>

#include "core/config.h"
#include "core/host.h"
#include "protocol/manager.h"
#include "store/db.h"
#include "tasks/tasks.h"

namespace kx {

class Actions {
 public:
  // `reset_token` is the secret the local reset command must present.
  Actions(const Host& host, DB& db, Tasks& tasks, std::string reset_token)
      : host_(host), db_(db), tasks_(tasks), reset_token_(std::move(reset_token)) {}

  // The action table. Every action but "authenticate" and "reset-password"
  // needs a login and is rejected without one.
  Manager::Handlers Handlers();

 private:
  void Authenticate(Request& request);
  void SendLoginInformation(Request& request);
  void Logout(Request& request);
  void Ping(Request& request);
  void Version(Request& request);
  void Profile(Request& request);
  void UpdateProfile(Request& request);
  void ValidatePassword(Request& request);
  void CheckStrength(Request& request);
  void ResetPassword(Request& request);
  void Set(Request& request);
  void Cancel(Request& request);

  const Host& host_;
  DB& db_;
  Tasks& tasks_;
  const std::string reset_token_;
};

}  // namespace kx
