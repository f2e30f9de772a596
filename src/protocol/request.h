// One decoded WebSocket request, with its client's login state and the ways
// to answer it. Every action handler works through this interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"

namespace kx {

// A client's login: both empty while not logged in.
struct LoginState {
  std::string user_id;
  std::string session_id;
};

class Request : public std::enable_shared_from_this<Request> {
 public:
  virtual ~Request() = default;

  virtual const std::string& Action() const = 0;
  virtual int64_t MessageID() const = 0;
  // The whole message as received, and as parsed.
  virtual const std::string& Message() const = 0;
  virtual const Json& Document() const = 0;

  // Resumes a stored session for this client; true when it was valid.
  virtual bool AuthenticateSession(const std::string& session_id) = 0;
  // Logs in with a user name and password; raises a refusal such as "Too
  // many failed logins, try again later".
  virtual bool AuthenticateUser(const std::string& username, const std::string& password) = 0;
  // True when the client is logged in.
  virtual bool Authenticated() const = 0;
  virtual void Logout() = 0;
  // The logged-in user's id and session id; empty when not logged in.
  virtual std::string Requester() const = 0;
  virtual std::string SessionID() const = 0;
  // Both at once, from the same login even while another request on the
  // connection logs in or out.
  virtual LoginState Login() const = 0;

  // Closes every other connection on which the user is logged in: its
  // password changed, or it was removed. This client's stays.
  virtual void CloseConnectionsOf(const std::string& user_id) = 0;

  virtual std::string RemoteAddress() const = 0;
  // True when the client connected from 127.0.0.1 or ::1.
  virtual bool FromLocalHost() const = 0;

  // Keeps a risky change only if the client confirms it in time: the client
  // is sent a "confirm-changes" request with a token; `confirm` runs with the
  // confirming request, `revert` when the time runs out first.
  virtual void ConfirmChanges(std::chrono::milliseconds timeout, std::function<void(Request&)> confirm,
                              std::function<void()> revert) = 0;

  // Pushes an event to every logged-in system owner (as
  // Manager::NotifySystemOwners does); it reaches this client after the
  // replies sent before it.
  virtual void NotifySystemOwners(std::string_view event, const Json& payload) = 0;

  // Replies. Each encodes on the caller's thread (an encoding failure is
  // raised) and hands the message to the event loop.
  virtual void Reply(const Json& value) = 0;
  virtual void ReplyWithData(const Json& data) = 0;
  virtual void ReplyWithError(std::string_view message) = 0;
  virtual void ReplyWithPending() = 0;
  virtual void ReplyWithRejection() = 0;
  virtual void ReplyWithSuccess() = 0;

  // Decodes the whole message into a record (see core/json.h).
  template <typename T>
  void Decode(T& target) const {
    JsonReader reader(Document());
    DecodeJson(reader, target);
  }
};

}  // namespace kx
