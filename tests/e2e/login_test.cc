// Operators logging in over WebSocket against the real daemon, with the
// administrator the first start seeded.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/util.h"
#include "store/db.h"
#include "support/daemon.h"
#include "support/environment.h"
#include "support/ws_client.h"

namespace kx::test {
namespace {

// Runs logins, sessions, profile changes and password resets against a live daemon and checks both
// its replies and what it stored. GoogleTest builds a new fixture for each test, so every test has
// its own daemon, database and seeded admin password, and failed logins counted in one test cannot
// throttle another. Tests open connections with Connect and send requests through Ask, or LogIn on
// top of it, while Store looks into the same SQLite file from the test process. ResetPasswordTest
// adds the reset command, run as a child process against the same daemon.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream file(daemon_.Root() / "var/lib/kx-server/init_password");
    std::getline(file, admin_password_);
    // A file that could not be opened leaves the string empty, so this also stops the test when no
    // password was seeded.
    ASSERT_EQ(admin_password_.size(), 14u);
  }

  // A fresh connection, its version message already read.
  std::unique_ptr<WsClient> Connect() {
    auto client = std::make_unique<WsClient>(daemon_.Port());
    // Ask takes the next message as its reply, so an unread version message would be mistaken for
    // the answer to the first request.
    client->Receive();
    return client;
  }

  // Sends one request and takes exactly one message as its reply, so no other reply may be
  // outstanding on the connection. The request is passed by value because the id is added to it.
  // Ids go on counting across all connections of a test, so a late reply to an earlier Ask shows
  // up as a mismatch.
  Json Ask(WsClient& client, Json request) {
    request["message_id"] = ++message_id_;
    client.SendJson(request);
    Json reply = client.Receive();
    EXPECT_EQ(reply["message_id"], message_id_) << reply.dump();
    return reply;
  }

  Json LogIn(WsClient& client, const std::string& username, const std::string& password) {
    return Ask(client, {{"action", "authenticate"}, {"username", username}, {"password", password}});
  }

  // Runs statements on the daemon's database from the outside.
  template <typename Body>
  auto Store(Body&& body) {
    // Each call opens its own handle on the daemon's file, runs the body in one transaction and
    // passes on whatever the body returns.
    Config config;
    DB db(config, daemon_.Root() / "store.sqlite");
    return db.begin(std::forward<Body>(body));
  }

  // The insert leaves is_system_owner to the column's default; the tests rely on such a user not
  // being a system owner. The password is stored as a hash, as the daemon checks logins against
  // it.
  void AddReseller(const std::string& name, const std::string& password) {
    Store([&](Tx& tx) {
      tx.exec("insert into users (uuid, username, password, displayname, company_name) values (?, ?, ?, ?, 'Co')",
              {"reseller-" + name, name, PasswordHash(password), name});
    });
  }

  Daemon daemon_{{"store.sqlite"}};
  std::string admin_password_;
  int64_t message_id_ = 0;
};

TEST_F(LoginTest, AdministratorLogsInAndResumesTheSessionOnANewConnection) {
  auto first = Connect();
  // The blanks and the tab around the name are trimmed before the user is looked up.
  Json login = LogIn(*first, "  admin\t", admin_password_);
  ASSERT_EQ(login["status"], "success") << login.dump();
  std::string session = login["data"]["session_id"];
  EXPECT_EQ(session.size(), 32u);
  EXPECT_EQ(login["data"]["is_system_owner"], true);
  EXPECT_EQ(login["data"]["notify_whitelist_unconfigured"], true);
  EXPECT_EQ(Ask(*first, {{"action", "ping"}})["data"], "pong");

  auto second = Connect();
  // A login belongs to its connection: the session opened on the first one gives this one nothing
  // until it presents the session id.
  EXPECT_EQ(Ask(*second, {{"action", "ping"}})["status"], "rejected");
  // A valid session id is enough: the wrong password sent with it does not spoil the login, and
  // blanks around the id are trimmed.
  Json resumed = Ask(*second, {{"action", "authenticate"}, {"session_id", " " + session + "\n"}, {"password", "wrong"}});
  ASSERT_EQ(resumed["status"], "success") << resumed.dump();
  EXPECT_EQ(resumed["data"]["session_id"], session);
  EXPECT_EQ(Ask(*second, {{"action", "profile"}})["data"]["username"], "admin");
}

// Two logins sent together on one connection: each reply describes one
// login whole, its session with that session's user's role.
TEST_F(LoginTest, LoginRepliesNeverMixTwoLogins) {
  AddReseller("rita", "rita-password");
  auto client = Connect();
  std::vector<Json> replies;
  for (int round = 0; round < 20; ++round) {
    // Sent with SendJson because Ask would wait for the first reply and the two logins would never
    // overlap.
    client->SendJson({{"action", "authenticate"}, {"message_id", 1}, {"username", "admin"}, {"password", admin_password_}});
    client->SendJson({{"action", "authenticate"}, {"message_id", 2}, {"username", "rita"}, {"password", "rita-password"}});
    for (int i = 0; i < 2; ++i) replies.push_back(client->Receive());
  }
  for (const Json& reply : replies) {
    ASSERT_EQ(reply["status"], "success") << reply.dump();
    std::string session = reply["data"]["session_id"];
    // The two replies may come in either order, so the expected role is looked up from the session
    // each one carries, not from its message id or position.
    bool owner = Store([&](Tx& tx) {
      bool found = false;
      tx.query("select is_system_owner from users join sessions on sessions.user = users.uuid where sessions.id = ?",
               {session}, [&](bool is_owner) { found = is_owner; });
      return found;
    });
    EXPECT_EQ(reply["data"]["is_system_owner"], owner) << reply.dump();
  }
}

TEST_F(LoginTest, WrongOrMissingCredentials) {
  auto client = Connect();
  // Unlike the username, the password is taken as typed: one trailing space makes it wrong.
  EXPECT_EQ(LogIn(*client, "admin", admin_password_ + " ")["status"], "rejected");
  EXPECT_EQ(LogIn(*client, "admin", "wrong")["status"], "rejected");
  EXPECT_EQ(LogIn(*client, " ", "x")["message"], "Username empty");
  EXPECT_EQ(LogIn(*client, "admin", "")["message"], "Password empty");
  // A session id that is blank after trimming counts as none, so the username and password decide.
  // The two wrong passwords above stay below the five failures after which even the right one is
  // refused.
  EXPECT_EQ(Ask(*client, {{"action", "authenticate"}, {"session_id", "   "}, {"username", "admin"},
                          {"password", admin_password_}})["status"],
            "success");
}

TEST_F(LoginTest, ActionsNeedALogin) {
  auto client = Connect();
  for (const char* action : {"logout", "ping", "version", "profile", "update-profile", "validate-password",
                             "check-strength", "set", "cancel"}) {
    // The requests carry none of their other members, yet the answer is "rejected" and not a
    // complaint about them: the login is checked first.
    EXPECT_EQ(Ask(*client, {{"action", action}})["status"], "rejected") << action;
  }
}

TEST_F(LoginTest, LogoutEndsTheLoginWithoutAReply) {
  auto client = Connect();
  ASSERT_EQ(LogIn(*client, "admin", admin_password_)["status"], "success");
  client->SendJson({{"action", "logout"}, {"message_id", 100}});
  // Handlers of one connection run side by side, so a ping sent at once may
  // still see the login; before long every ping is rejected. Each answer is
  // a ping's (Ask checks the message id): the logout itself gets no reply.
  std::string status;
  for (int attempt = 0; attempt < 100 && status != "rejected"; ++attempt) {
    status = Ask(*client, {{"action", "ping"}})["status"];
  }
  EXPECT_EQ(status, "rejected");
  EXPECT_EQ(Ask(*client, {{"action", "ping"}})["status"], "rejected");
}

TEST_F(LoginTest, UpdateProfileChecksStrengthAndTrimsThePassword) {
  auto client = Connect();
  ASSERT_EQ(LogIn(*client, "admin", admin_password_)["status"], "success");
  EXPECT_EQ(Ask(*client, {{"action", "update-profile"},
                          {"item", {{"username", "admin"}, {"email", "a@example.com"}, {"password", "short"}}}})["message"],
            "Password is not strong enough");

  std::string strong = "Tr0ub4dor&3-horse";
  // The uuid in the item does not choose whose profile changes: the update goes to the logged-in
  // user, whose name becomes "root".
  Json changed = Ask(*client, {{"action", "update-profile"},
                               {"item", {{"uuid", "someone-else"}, {"username", "root"}, {"email", "a@example.com"},
                                         {"password", "  " + strong + " "}}}});
  ASSERT_EQ(changed["status"], "success") << changed.dump();
  Json profile = Ask(*client, {{"action", "profile"}})["data"];
  EXPECT_EQ(profile["username"], "root");
  EXPECT_EQ(profile["email"], "a@example.com");

  auto other = Connect();
  // The password was trimmed when it was saved but is not trimmed at login, so the padded form no
  // longer matches.
  EXPECT_EQ(LogIn(*other, "root", "  " + strong + " ")["status"], "rejected");
  EXPECT_EQ(LogIn(*other, "root", strong)["status"], "success");
  EXPECT_EQ(Ask(*other, {{"action", "validate-password"}, {"password", strong}})["status"], "success");
  EXPECT_EQ(Ask(*other, {{"action", "validate-password"}, {"password", "nope"}})["status"], "rejected");
  EXPECT_EQ(Ask(*other, {{"action", "validate-password"}})["message"], "Password is empty");
  EXPECT_EQ(Ask(*other, {{"action", "check-strength"}, {"string", ""}})["data"], 0);
  EXPECT_EQ(Ask(*other, {{"action", "check-strength"}, {"string", "abcdefghijklmn"}})["data"], 56);

  // An empty password keeps the current one.
  ASSERT_EQ(Ask(*other, {{"action", "update-profile"}, {"item", {{"username", "root"}, {"email", ""}}}})["status"],
            "success");
  EXPECT_EQ(LogIn(*Connect(), "root", strong)["status"], "success");
}

// A session is no licence to guess its user's password: wrong answers to
// "validate-password" count as that user's failed logins from that address.
TEST_F(LoginTest, GuessingTheOwnPasswordIsThrottledLikeLoggingIn) {
  auto client = Connect();
  ASSERT_EQ(LogIn(*client, "admin", admin_password_)["status"], "success");
  for (int i = 0; i < 5; ++i) {
    Json reply = Ask(*client, {{"action", "validate-password"}, {"password", "guess-" + std::to_string(i)}});
    EXPECT_EQ(reply["status"], "rejected") << reply.dump();
  }
  const std::string refused = "Too many failed logins, try again later";
  // Five failures use up the allowance, so the sixth attempt is refused although its password is
  // right.
  EXPECT_EQ(Ask(*client, {{"action", "validate-password"}, {"password", admin_password_}})["message"], refused);
  // A new connection does not help, as the count is kept by user and address.
  EXPECT_EQ(LogIn(*Connect(), "admin", admin_password_)["message"], refused);
  // The data is compared as a whole, so the event holds the username and nothing of the guess.
  // Seven attempts were made, but the two refused ones leave no event, hence five.
  int64_t failures = Store([](Tx& tx) {
    int64_t count = 0;
    tx.query("select count(1) from events where type = 'client-login-failed' and data = '{\"username\":\"admin\"}'",
             {}, [&](int64_t found) { count = found; });
    return count;
  });
  EXPECT_EQ(failures, 5);
}

TEST_F(LoginTest, SetStoresTheDismissalForSystemOwnersOnly) {
  AddReseller("reseller", "reseller-password");
  auto stored = [&] {
    return Store([](Tx& tx) {
      std::string value = "<missing>";
      tx.query("select value from settings where name = 'system_whitelist_notification_dismissed'", {},
               [&](std::string found) { value = found; });
      return value;
    });
  };
  auto reseller = Connect();
  ASSERT_EQ(LogIn(*reseller, "reseller", "reseller-password")["status"], "success");
  Json values = {{"system_whitelist_notification_dismissed", true}};
  // The reseller is told "success" although nothing is written, so only the database shows the
  // difference.
  EXPECT_EQ(Ask(*reseller, {{"action", "set"}, {"values", values}})["status"], "success");
  EXPECT_EQ(stored(), "<missing>");

  auto admin = Connect();
  ASSERT_EQ(LogIn(*admin, "admin", admin_password_)["status"], "success");
  EXPECT_EQ(Ask(*admin, {{"action", "set"}, {"values", values}})["status"], "success");
  EXPECT_EQ(stored(), "yes");
  // Only the JSON boolean true dismisses: the string "true" is accepted but stored as "no".
  EXPECT_EQ(Ask(*admin, {{"action", "set"}, {"values", {{"system_whitelist_notification_dismissed", "true"}}}})["status"],
            "success");
  EXPECT_EQ(stored(), "no");
}

TEST_F(LoginTest, VersionIsTheInstalledProductVersion) {
  auto client = Connect();
  ASSERT_EQ(LogIn(*client, "admin", admin_password_)["status"], "success");
  // The version file does not exist yet. Once it is written the same daemon answers with it, so
  // the file is read on request, and its newline is dropped.
  EXPECT_EQ(Ask(*client, {{"action", "version"}})["status"], "error");
  WriteTestFile(daemon_.Root() / "etc/vornkx/version", "5.2.1\n");
  EXPECT_EQ(Ask(*client, {{"action", "version"}})["data"], "5.2.1");
}

TEST_F(LoginTest, CancelAnswersSuccessWhateverTheTask) {
  auto client = Connect();
  ASSERT_EQ(LogIn(*client, "admin", admin_password_)["status"], "success");
  EXPECT_EQ(Ask(*client, {{"action", "cancel"}, {"task_id", 12345}})["status"], "success");
}

// The reset command as an administrator runs it on the host: against this
// daemon, with the token the daemon wrote into its state directory.
class ResetPasswordTest : public LoginTest {
 protected:
  // Everything the command printed (the new password goes to standard error).
  std::string RunReset(const std::string& username) {
    std::string root = daemon_.Root().Path().string();
    std::string listen = "127.0.0.1:" + std::to_string(daemon_.Port());
    // The child process inherits these two variables, which point the command at this daemon's
    // directory and port.
    ScopedEnvironment root_variable("KX_SERVER_ROOT", root.c_str());
    ScopedEnvironment listen_variable("KX_SERVER_LISTEN", listen.c_str());
    Host host;
    Util util(config_, host);
    // With -c, the shell takes the arguments after the script as $0 and $1, here the binary and
    // the username; quoted, they are not split or expanded.
    return util.Execute("/bin/sh", {"-c", "exec \"$0\" reset-password \"$1\" 2>&1", KX_SERVER_BINARY, username});
  }

  std::string StoredHash(const std::string& username) {
    // The hash stays empty when there is no such user.
    return Store([&](Tx& tx) {
      std::string hash;
      tx.query("select password from users where username = ?", {username}, [&](std::string found) { hash = found; });
      return hash;
    });
  }

  Config config_;
};

TEST_F(ResetPasswordTest, NewPasswordLogsIn) {
  std::string printed = RunReset("admin");
  // Fourteen characters of password and a newline; any further output, such as an error message,
  // would make it longer.
  ASSERT_EQ(printed.size(), 15u) << printed;
  std::string password = printed.substr(0, 14);
  EXPECT_EQ(LogIn(*Connect(), "admin", password)["status"], "success");
  EXPECT_EQ(LogIn(*Connect(), "admin", admin_password_)["status"], "rejected");
}

TEST_F(ResetPasswordTest, UnknownUserOrWrongTokenChangesNothing) {
  std::string before = StoredHash("admin");
  EXPECT_EQ(RunReset("nobody").size(), 15u);

  // The command now reads a token that the running daemon does not accept.
  WriteTestFile(daemon_.Root() / "var/lib/kx-server/reset_token", "00000000000000000000aa\n", 0600);
  EXPECT_EQ(RunReset("admin").size(), 15u);  // the command cannot tell
  EXPECT_EQ(StoredHash("admin"), before);
  EXPECT_EQ(LogIn(*Connect(), "admin", admin_password_)["status"], "success");
}

TEST_F(ResetPasswordTest, RemoteClientCannotResetEvenWithTheToken) {
  std::string token;
  // Reading with >> stops at white space, so a newline at the end of the file does not get into
  // the token.
  std::ifstream(daemon_.Root() / "var/lib/kx-server/reset_token") >> token;
  ASSERT_EQ(token.size(), 22u);
  std::string before = StoredHash("admin");
  // The connection itself comes from loopback; the header makes the daemon see a remote client.
  // The token is the right one, so only the address can be the reason for the refusal.
  WsClient remote(daemon_.Port(), {{"X-Forwarded-For", "203.0.113.7"}});
  remote.Receive();
  remote.SendJson({{"action", "reset-password"}, {"token", token}, {"username", "admin"}, {"password", "x"}});
  // No reply either way; a later request shows the first one was handled.
  EXPECT_EQ(Ask(remote, {{"action", "ping"}})["status"], "rejected");
  EXPECT_EQ(StoredHash("admin"), before);
}

}  // namespace
}  // namespace kx::test
