// The debug log shows every WebSocket message, in and out, but none of the
// passwords, tokens and session ids in them.
#include <gtest/gtest.h>

#include <string>

#include "support/daemon.h"
#include "support/operator_client.h"

namespace kx::test {
namespace {

TEST(DebugLogSecrets, MessagesAreLoggedWithoutTheirSecrets) {
  Daemon daemon({"store.sqlite", "-d"});
  std::string admin_password = SeededAdminPassword(daemon.Root());
  ASSERT_FALSE(admin_password.empty());
  const std::string new_password = "Tr0ub4dor&3-horse-Logged";
  const std::string reset_token = "q7LwZp0xRt3vKm9sYb2nHc";
  const std::string reset_password = "Reset-Secret-5521";

  OperatorClient client(daemon.Port());
  Json login = client.LogIn("admin", admin_password);
  ASSERT_EQ(login["status"], "success") << login.dump();
  std::string session_id = login["data"]["session_id"];
  Json changed = client.Ask({{"action", "update-profile"},
                             {"item", {{"username", "admin"}, {"email", ""}, {"password", new_password}}}});
  ASSERT_EQ(changed["status"], "success") << changed.dump();
  EXPECT_EQ(client.Ask({{"action", "validate-password"}, {"password", new_password}})["status"], "success");

  OperatorClient resumed(daemon.Port());
  EXPECT_EQ(resumed.Ask({{"action", "authenticate"}, {"Session_ID", session_id}})["status"], "success");
  // No reply to a reset; the ping after it shows it was read and logged.
  resumed.Socket().SendJson(
      {{"action", "reset-password"}, {"token", reset_token}, {"username", "admin"}, {"password", reset_password}});
  EXPECT_EQ(resumed.Ask({{"action", "ping"}})["data"], "pong");

  std::string log = daemon.Stderr();
  EXPECT_NE(log.find("ws.reader("), std::string::npos);
  EXPECT_NE(log.find("ws.writer("), std::string::npos);
  for (const std::string& secret : {admin_password, new_password, reset_token, reset_password, session_id}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " is in the log";
  }
}

}  // namespace
}  // namespace kx::test
