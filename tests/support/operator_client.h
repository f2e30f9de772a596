// An operator's WebSocket connection to a test daemon: numbered requests
// and the replies to them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/json.h"
#include "store/db.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace kx::test {

class OperatorClient {
 public:
  // Connects, with any extra headers in the upgrade request, and reads the
  // version message.
  explicit OperatorClient(uint16_t port, const std::map<std::string, std::string>& headers = {});

  // Sends `request` with the next message id and returns the next reply,
  // expecting it to carry that id.
  Json Ask(Json request);
  Json LogIn(const std::string& username, const std::string& password);

  // The connection itself, for messages that get no reply.
  WsClient& Socket() { return socket_; }

 private:
  WsClient socket_;
  int64_t message_id_ = 0;
};

// The administrator password the daemon's first start wrote under `root`.
std::string SeededAdminPassword(const TempDir& root);

// A reseller written straight into the daemon's database, its user name as
// its display name; its id.
std::string AddReseller(DB& db, const std::string& username, const std::string& password);

}  // namespace kx::test
