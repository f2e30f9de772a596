// The hub between WebSocket clients and the rest of the daemon. One event
// loop thread owns the client table and the pending confirmations and is the
// only one that sends to or closes a connection; everybody else posts work to
// it and waits until the loop has taken the work.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/json.h"
#include "core/rendezvous.h"
#include "core/threads.h"
#include "protocol/connection.h"
#include "protocol/request.h"

namespace kx {

// What the manager needs of the user store: logins, logouts and the list of
// system owners who receive every notification.
class Accounts {
 public:
  struct Login {
    bool success = false;
    std::string session_id;
    std::string user_id;
  };
  virtual ~Accounts() = default;
  // The user id of a valid session, or empty.
  virtual std::string LoginSession(const std::string& session_id, const std::string& address) = 0;
  virtual Login LoginUser(const std::string& username, const std::string& password_hash,
                          const std::string& address) = 0;
  virtual void Logout(const std::string& session_id, const std::string& address) = 0;
  virtual std::vector<std::string> ListSystemOwners() = 0;
};

// Accounts with nobody in them: every login fails and there are no system
// owners.
class NoAccounts : public Accounts {
 public:
  std::string LoginSession(const std::string&, const std::string&) override { return ""; }
  Login LoginUser(const std::string&, const std::string&, const std::string&) override { return {}; }
  void Logout(const std::string&, const std::string&) override {}
  std::vector<std::string> ListSystemOwners() override { return {}; }
};

class Manager {
 public:
  using Handler = std::function<void(Request&)>;
  using Handlers = std::map<std::string, Handler, std::less<>>;

  Manager(const Config& config, Accounts& accounts);
  // Stops the event loop and waits for every thread the manager started.
  // The daemon never does this; tests do.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Takes the action table, adds "confirm-changes" and starts the event loop.
  void Init(Handlers handlers);

  // Called by a connection's threads; each returns once the loop has taken
  // the work, true, or false when the loop has stopped.
  bool AddConnection(std::shared_ptr<Connection> connection);
  bool RemoveConnection(const std::shared_ptr<Connection>& connection);
  bool ProcessMessage(const std::shared_ptr<Connection>& connection, std::string message);

  // Push an event to every logged-in system owner, or to one user and the
  // system owners. Callable from any thread, but never inside a database
  // transaction (the loop reads the system owners from the store).
  void NotifySystemOwners(std::string_view event, const Json& payload);
  void NotifyUserAndSystemOwners(std::string_view event, const std::string& user_id, const Json& payload);

  // 15 secure random bytes in standard Base64 (20 characters).
  static std::string generate_confirmation_token();

  struct Client;
  class PendingConfirmation;

 private:
  friend class RequestImpl;

  // Runs work on the event loop; false once the loop has stopped.
  bool Post(std::function<void()> work);
  // Starts work on a new thread of its own; what it raises is logged.
  void Spawn(std::function<void()> work);
  void RunLoop();

  // Event loop work items.
  void Register(const std::shared_ptr<Connection>& connection);
  void Unregister(const std::shared_ptr<Connection>& connection);
  void Dispatch(const std::shared_ptr<Connection>& connection, std::string message);
  void SendIfRegistered(const std::shared_ptr<Client>& client, const std::string& message);
  void Notify(const std::string& message, const std::string* user_id);
  void StartConfirmation(const std::shared_ptr<Request>& request, const std::shared_ptr<Client>& client,
                         std::chrono::milliseconds timeout, std::function<void(Request&)> confirm,
                         std::function<void()> revert);
  void Confirm(const std::string& token, const std::shared_ptr<Request>& request);

  void ConfirmChangesHandler(Request& request);
  void Invoke(const std::shared_ptr<Request>& request, const Handler& handler);
  void SendReply(const std::shared_ptr<Client>& client, std::string message);

  const Config& config_;
  Accounts& accounts_;
  Handlers handlers_;
  // Owned by the event loop.
  std::map<const Connection*, std::shared_ptr<Client>> clients_;
  std::map<std::string, std::shared_ptr<PendingConfirmation>> confirmations_;

  Rendezvous<std::function<void()>> events_;
  ThreadGroup workers_;  // handlers, callbacks and confirmation timers
  std::thread loop_;
};

}  // namespace kx
