// An operator's WebSocket connection that keeps the notifications pushed
// between replies: requests get their reply by message id, and the
// notifications seen so far (or still to come) can be waited for and read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/ws_client.h"

namespace kx::test {

class OperatorSession {
 public:
  // Connects, reads the version message and logs in; fails the test when
  // the login is refused.
  OperatorSession(uint16_t port, const std::string& username, const std::string& password);
  // Connects without logging in.
  explicit OperatorSession(uint16_t port);

  // Sends the request with the next message id; the reply to it, keeping
  // every notification that arrives first.
  Json Ask(Json request);

  // The first notification of the event (and, when given, matching the
  // test) among those kept or still to come; fails the test and returns
  // null when none arrives within the time limit.
  Json WaitFor(const std::string& event, const std::function<bool(const Json& data)>& matches = {},
               int timeout_seconds = 120);
  // The events of the notifications kept so far, in order.
  std::vector<std::string> Events() const;
  // The data of every kept notification of the event.
  std::vector<Json> DataOf(const std::string& event) const;
  void Forget() { notifications_.clear(); }

  // The connection itself, to see it end.
  WsClient& Socket() { return socket_; }

 private:
  // The next message; notifications are kept and returned too.
  Json Next(int timeout_seconds);

  WsClient socket_;
  int64_t message_id_ = 0;
  std::vector<Json> notifications_;
};

}  // namespace kx::test
