// The debug log shows every WebSocket message, in and out, but none of the
// passwords, tokens and session ids in them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/host_simulator.h"
#include "support/operator_client.h"
#include "support/temp_dir.h"

namespace kx::test {
namespace {

// Drives the real daemon with debug logging on, sends it passwords, session ids and tokens over
// WebSockets, then reads its standard error and searches it for those exact values. Both tests
// keep the secrets they used in variables as they go, because some of them are issued by the
// daemon and known only from its replies. The log is read once the last reply has arrived, so the
// exchanges under test are already over. Lines that must be present are checked before the secrets
// that must be absent, since an empty log would pass the second kind of check.
TEST(DebugLogSecrets, MessagesAreLoggedWithoutTheirSecrets) {
  Daemon daemon({"store.sqlite", "-d"});
  std::string admin_password = SeededAdminPassword(daemon.Root());
  ASSERT_FALSE(admin_password.empty());
  const std::string new_password = "Tr0ub4dor&3-horse-Logged";
  const std::string reset_token = "q7LwZp0xRt3vKm9sYb2nHc";
  const std::string reset_password = "Reset-Secret-5521";
  const std::string wrong_password = "Wrong-Secret-3318";

  // The wrong password goes through its own connection. It leaves the failed-login line looked for
  // below, which may name the user and the address but not the password tried.
  OperatorClient guesser(daemon.Port());
  EXPECT_EQ(guesser.LogIn("admin", wrong_password)["status"], "rejected");

  OperatorClient client(daemon.Port());
  Json login = client.LogIn("admin", admin_password);
  ASSERT_EQ(login["status"], "success") << login.dump();
  // The session id travels out in this login reply and comes back in under another key,
  // Session_ID, when the resumed client authenticates, so both spellings are exercised.
  std::string session_id = login["data"]["session_id"];
  Json changed = client.Ask({{"action", "update-profile"},
                             {"item", {{"username", "admin"}, {"email", ""}, {"password", new_password}}}});
  ASSERT_EQ(changed["status"], "success") << changed.dump();
  // Sends the new password a second time, now at the top level of the message instead of nested in
  // an item, and shows that the change took effect.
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
  EXPECT_NE(log.find(R"(Failed login for user "admin" from "127.0.0.1")"), std::string::npos) << log;
  for (const std::string& secret :
       {admin_password, new_password, reset_token, reset_password, session_id, wrong_password}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " is in the log";
  }
  // Encoded Argon2id hashes begin with this marker, so one search catches any stored hash without
  // knowing its value.
  EXPECT_EQ(log.find("$argon2id$"), std::string::npos) << "a stored password is in the log";
}

// Whoever knows a confirmation token can confirm its change.
TEST(DebugLogSecrets, ConfirmationTokensStayOutOfTheLog) {
  // Declared before the simulator and the daemon, so it is destroyed after them and the directory
  // exists for as long as they use it.
  TempDir root;
  HostSimulator sim(root.Path().string());
  PrepareHostRoot(root.Path().string());
  Daemon daemon({"store.sqlite", "-d"}, {{"KX_SERVER_ROOT", root.Path().string()}, {"PATH", sim.SearchPath()}});
  OperatorClient client(daemon.Port());
  ASSERT_EQ(client.LogIn("admin", SeededAdminPassword(root))["status"], "success");

  std::vector<std::string> tokens;
  // Two rounds yield two tokens. The first is sent again after the loop, when it has already been
  // used, and must then be answered with an error.
  for (int round = 0; round < 2; ++round) {
    client.Socket().SendJson({{"action", "update-settings"},
                              {"message_id", 100 + round},
                              {"settings",
                               {{"cpu_overprovision", 150},
                                {"memory_overprovision", 120},
                                {"interface", "eth0"},
                                {"pbx_image", "pbx"}}},
                              {"whitelist", Json::array()}});
    // The next message on the socket has to be the request for confirmation, which is why the
    // settings are sent with SendJson and not with Ask.
    Json asked = client.Socket().Receive();
    ASSERT_EQ(asked["event"], "confirm-changes") << asked.dump();
    tokens.push_back(asked["token"]);
    EXPECT_EQ(client.Ask({{"action", "confirm-changes"}, {"token", tokens.back()}})["status"], "success");
  }
  // A late or unknown token is logged too.
  EXPECT_EQ(client.Ask({{"action", "confirm-changes"}, {"token", tokens[0]}})["status"], "error");

  std::string log = daemon.Stderr();
  EXPECT_NE(log.find("Confirmation pending: #"), std::string::npos) << log;
  EXPECT_NE(log.find(" confirmed"), std::string::npos) << log;
  EXPECT_NE(log.find(" timed out"), std::string::npos) << log;
  for (const std::string& token : tokens) EXPECT_EQ(log.find(token), std::string::npos) << token << " is in the log";
}

}  // namespace
}  // namespace kx::test
