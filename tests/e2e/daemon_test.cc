// The real kx-server binary, started in phony mode on a free port and
// spoken to over real sockets.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <regex>

#include "core/config.h"
#include "core/util.h"
#include "store/db.h"
#include "support/daemon.h"
#include "support/operator_client.h"
#include "support/ws_client.h"

namespace kx::test {
namespace {

class DaemonTest : public ::testing::Test {
 protected:
  Daemon daemon_;
};

TEST_F(DaemonTest, VersionMessageArrivesFirst) {
  WsClient client(daemon_.Port());
  Json version = client.Receive();
  ASSERT_TRUE(version.contains("version"));
  EXPECT_EQ(version.size(), 1u);
  EXPECT_FALSE(version["version"].get<std::string>().empty());
}

TEST_F(DaemonTest, UnknownActionIsUnhandledWithItsMessageId) {
  WsClient client(daemon_.Port());
  client.Receive();
  client.Send(R"({"action":"no-such-action","message_id":7})");
  EXPECT_EQ(client.ReceiveText(), R"({"message":"Unhandled request","message_id":7,"status":"error"})");
}

TEST_F(DaemonTest, MissingMessageIdIsAnsweredWithZero) {
  WsClient client(daemon_.Port());
  client.Receive();
  client.Send(R"({"action":"no-such-action"})");
  EXPECT_EQ(client.Receive()["message_id"], 0);
}

TEST_F(DaemonTest, UndecodableEnvelopeGetsNoReplyAndConnectionStaysUsable) {
  WsClient client(daemon_.Port());
  client.Receive();
  client.Send(R"({"action":"a","message_id":"7"})");
  client.Send(R"({"action":"a","message_id":7.5})");
  client.Send("not json");
  client.Send(R"({"action":"a","message_id":8})");
  // Messages of one connection are dispatched in order, so a reply to any of
  // the bad ones would come no later than this one.
  EXPECT_EQ(client.Receive()["message_id"], 8);
}

TEST_F(DaemonTest, PlainRequestsReachTheProvisioningApi) {
  struct Case {
    std::string method, target, body, error;
  };
  for (const Case& c : std::vector<Case>{
           {"POST", "/", R"({"action":"no-such-action"})", "Invalid request"},
           {"POST", "/any/path", R"({"action":"Version"})", "Invalid request"},
           {"POST", "/", "[1,2]", "Parse error"},
           {"POST", "/", R"({"action":7})", "Parse error"},
           {"GET", "/", "", "Parse error"},
       }) {
    HttpResult result = HttpRequestTo(daemon_.Port(), c.method, c.target, c.body);
    EXPECT_EQ(result.status, 200u) << c.body;
    EXPECT_EQ(result.content_type, "application/json") << c.body;
    EXPECT_EQ(result.body, R"({"status":"error","error":")" + c.error + R"("})") << c.body;
  }
}

TEST_F(DaemonTest, UpgradeToAnotherProtocolIsAnApiRequest) {
  HttpResult result = HttpRequestTo(daemon_.Port(), "GET", "/", "", {{"Connection", "Upgrade"}, {"Upgrade", "h2c"}});
  EXPECT_EQ(result.body, R"({"status":"error","error":"Parse error"})");
}

TEST_F(DaemonTest, SecondDaemonOnTheSamePortFailsClearly) {
  Daemon second({"-n"}, {}, daemon_.Port(), /*wait=*/false);
  EXPECT_NE(second.WaitForExit(), 0);
  EXPECT_NE(second.Stderr().find("address already in use"), std::string::npos) << second.Stderr();
  // The first one still serves.
  WsClient client(daemon_.Port());
  EXPECT_TRUE(client.Receive().contains("version"));
}

TEST(DaemonStart, LogsTheVersionLineWithTimestamp) {
  Daemon daemon({"a.db", "-d", "b.db"});
  WsClient client(daemon.Port());
  std::string version = client.Receive()["version"];
  std::string log = daemon.Stderr();
  // "2026/12/15 11:58:33 Version: 0.1.0-abc1234"
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Version: )" + version)))
      << log;
  // -d turned debug on: the accepted connection is traced.
  EXPECT_NE(log.find("ws.accept(127.0.0.1)"), std::string::npos) << log;
}

TEST(DaemonStart, ResetPasswordWithoutUserDoesNothing) {
  Daemon daemon({"reset-password"}, {}, FreePort(), /*wait=*/false);
  EXPECT_EQ(daemon.WaitForExit(), 0);
  EXPECT_EQ(daemon.Stderr(), "");
}

// Logged in, the two clients keep their places; a third finds none. (They
// are two users: at this cap one user may hold a single connection.)
TEST(DaemonStart, ConnectionCapComesFromTheEnvironment) {
  Daemon daemon({"store.sqlite"}, {{"KX_SERVER_MAX_CONNECTIONS", "2"}});
  const std::string password = SeededAdminPassword(daemon.Root());
  Config config;
  DB(config, daemon.Root() / "store.sqlite").begin([&](Tx& tx) {
    tx.exec("insert into users (uuid, username, password) values ('rita-id', 'rita', ?)", {PasswordHash(password)});
  });
  OperatorClient first(daemon.Port());
  OperatorClient second(daemon.Port());
  EXPECT_EQ(first.LogIn("admin", password)["status"], "success");
  EXPECT_EQ(second.LogIn("rita", password)["status"], "success");
  EXPECT_THROW(WsClient third(daemon.Port()), std::exception);
}

// The usual soft limit of 1024 open files would close connections long
// before a larger cap; the daemon raises it as far as the hard limit allows.
TEST(DaemonStart, OpenFilesLimitMakesRoomForTheConnectionCap) {
  rlimit ours{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
  // The cap and room for everything else.
  constexpr rlim_t kWanted = 3000 + 256;
  if (ours.rlim_max != RLIM_INFINITY && ours.rlim_max < kWanted) GTEST_SKIP() << "hard limit too low";
  rlimit lowered{1024, ours.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::optional<Daemon> daemon;
  try {
    daemon.emplace(std::vector<std::string>{"-n"},
                   std::map<std::string, std::string>{{"KX_SERVER_MAX_CONNECTIONS", "3000"}});
  } catch (...) {
    setrlimit(RLIMIT_NOFILE, &ours);
    throw;
  }
  setrlimit(RLIMIT_NOFILE, &ours);
  EXPECT_EQ(daemon->OpenFilesLimit(), kWanted);
}

}  // namespace
}  // namespace kx::test
