/*
 * Drives the daemon through one WebSocket in strict turns: the greeting is consumed on connecting,
 * and each request is followed by a single read taken as its answer. The two free functions go
 * round the socket, to the password file and the database.
 */
#include "support/operator_client.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/util.h"
#include "core/uuid.h"

namespace kx::test {

OperatorClient::OperatorClient(uint16_t port, const std::map<std::string, std::string>& headers)
    : socket_(port, headers) {
  socket_.Receive();
}

Json OperatorClient::Ask(Json request) {
  request["message_id"] = ++message_id_;
  socket_.SendJson(request);
  // The very next message counts as the reply, so a notification arriving first fails the id
  // check.
  Json reply = socket_.Receive();
  EXPECT_EQ(reply["message_id"], message_id_) << reply.dump();
  return reply;
}

Json OperatorClient::LogIn(const std::string& username, const std::string& password) {
  return Ask({{"action", "authenticate"}, {"username", username}, {"password", password}});
}

std::string SeededAdminPassword(const TempDir& root) {
  std::string password;
  // Extraction stops at whitespace, which leaves out a trailing newline.
  std::ifstream(root / "var/lib/kx-server/init_password") >> password;
  return password;
}

std::string AddReseller(DB& db, const std::string& username, const std::string& password) {
  std::string id = CreateUUID();
  db.begin([&](Tx& tx) {
    tx.exec("insert into users (uuid, username, password, is_system_owner, displayname) values (?,?,?,0,?)",
            {id, username, PasswordHash(password), username});
  });
  return id;
}

}  // namespace kx::test
