// Passwords guessed against the real daemon over both protocols: a burst of
// failures is refused from its address, while the real user elsewhere logs
// in, and every failure is logged and stored as an event without the
// password. Clients pose as others through X-Forwarded-For, as the front
// site passes them on from loopback.
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/daemon.h"
#include "support/operator_client.h"
#include "support/ws_client.h"

namespace kx::test {
namespace {

constexpr char kTooMany[] = "Too many failed logins, try again later";
constexpr char kInvalid[] = "Invalid username and/or password";

std::map<std::string, std::string> From(const std::string& address) { return {{"X-Forwarded-For", address}}; }

// How often each outcome came.
using Tally = std::map<std::string, int>;

class LoginGuessingTest : public ::testing::Test {
 protected:
  std::string AdminPassword() const { return SeededAdminPassword(daemon_.Root()); }

  // An API login's outcome: "success", or the error text.
  std::string ApiLogIn(const std::string& username, const std::string& password, const std::string& address) {
    Json body = {{"action", "authenticate"}, {"username", username}, {"password", password}};
    HttpResult result = HttpRequestTo(daemon_.Port(), "POST", "/", body.dump(), From(address));
    Json reply = ParseJson(result.body);
    return reply["status"] == "success" ? "success" : reply.value("error", reply.dump());
  }

  // A WebSocket login's outcome: the status, or the error message.
  static std::string WsLogIn(OperatorClient& client, const std::string& username, const std::string& password) {
    Json reply = client.LogIn(username, password);
    return reply["status"] == "error" ? reply.value("message", "") : reply.value("status", "");
  }

  // The failed logins of the event log, as an administrator reads them.
  Json FailedLoginEvents() {
    OperatorClient admin(daemon_.Port());
    EXPECT_EQ(admin.LogIn("admin", AdminPassword())["status"], "success");
    Json failed = Json::array();
    Json events = admin.Ask({{"action", "events"}, {"amount", 100}})["data"];
    for (const Json& event : events) {
      if (event["event"] == "client-login-failed") failed.push_back(event);
    }
    return failed;
  }

  static size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }

  Daemon daemon_{{"store.sqlite"}};
};

TEST_F(LoginGuessingTest, AWebSocketBurstIsRefusedAndTheRealUserElsewhereLogsIn) {
  OperatorClient guesser(daemon_.Port(), From("203.0.113.7"));
  Tally tally;
  for (int i = 0; i < 8; ++i) ++tally[WsLogIn(guesser, "admin", "Guess-Secret-" + std::to_string(i))];
  EXPECT_EQ(tally, (Tally{{"rejected", 5}, {kTooMany, 3}}));
  EXPECT_EQ(WsLogIn(guesser, "admin", AdminPassword()), kTooMany);
  // A new connection from the same address is the same client.
  OperatorClient again(daemon_.Port(), From("203.0.113.7"));
  EXPECT_EQ(WsLogIn(again, "admin", AdminPassword()), kTooMany);

  OperatorClient user(daemon_.Port(), From("198.51.100.9"));
  EXPECT_EQ(WsLogIn(user, "admin", AdminPassword()), "success");

  Json failed = FailedLoginEvents();
  ASSERT_EQ(failed.size(), 5u) << failed.dump();
  for (const Json& event : failed) {
    EXPECT_EQ(event["remote_address"], "203.0.113.7") << event.dump();
    EXPECT_EQ(event["data"], Json({{"username", "admin"}})) << event.dump();
  }
  std::string log = daemon_.Stderr();
  EXPECT_EQ(Occurrences(log, R"(Failed login for user "admin" from "203.0.113.7")"), 5u) << log;
  EXPECT_EQ(log.find("Guess-Secret"), std::string::npos) << log;
}

TEST_F(LoginGuessingTest, AnApiBurstIsRefusedAndTheRealUserElsewhereLogsIn) {
  Tally tally;
  for (int i = 0; i < 8; ++i) {
    // Whatever the client puts before it, the front site adds the address
    // it sees last.
    ++tally[ApiLogIn("admin", "Guess-Secret-" + std::to_string(i), "10.0.0." + std::to_string(i) + ", 203.0.113.8")];
  }
  EXPECT_EQ(tally, (Tally{{kInvalid, 5}, {kTooMany, 3}}));
  EXPECT_EQ(ApiLogIn("admin", AdminPassword(), "203.0.113.8"), kTooMany);
  EXPECT_EQ(ApiLogIn("admin", AdminPassword(), "198.51.100.10"), "success");

  Json failed = FailedLoginEvents();
  ASSERT_EQ(failed.size(), 5u) << failed.dump();
  EXPECT_EQ(failed[0]["remote_address"], "10.0.0.4, 203.0.113.8") << failed.dump();
  std::string log = daemon_.Stderr();
  EXPECT_EQ(Occurrences(log, R"(Failed login for user "admin" from "10.0.0.)"), 5u) << log;
  EXPECT_EQ(log.find("Guess-Secret"), std::string::npos) << log;
}

// One address cannot spread its guesses over many names, over either
// protocol, and gets no further with the right password of another user.
TEST_F(LoginGuessingTest, AnAddressSprayingNamesIsRefused) {
  Tally tally;
  OperatorClient guesser(daemon_.Port(), From("203.0.113.9"));
  for (int i = 0; i < 12; ++i) ++tally[WsLogIn(guesser, "user" + std::to_string(i), "Guess")];
  for (int i = 12; i < 25; ++i) ++tally[ApiLogIn("user" + std::to_string(i), "Guess", "203.0.113.9")];
  EXPECT_EQ(tally, (Tally{{"rejected", 12}, {kInvalid, 8}, {kTooMany, 5}}));
  EXPECT_EQ(WsLogIn(guesser, "admin", AdminPassword()), kTooMany);
  EXPECT_EQ(FailedLoginEvents().size(), 20u);
}

// Consoles, provisioning workers and clients coming back after a restart
// log in at once from the front site's address: none failed, so none is
// refused as guessing, though more are under way than failures allowed.
TEST_F(LoginGuessingTest, RightPasswordsSentAtOnceAllLogIn) {
  constexpr int kClients = 10;
  std::vector<std::unique_ptr<OperatorClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<OperatorClient>(daemon_.Port()));
  std::string password = AdminPassword();
  std::latch start(kClients);
  std::vector<std::string> outcomes(kClients);
  std::vector<std::thread> logins;
  for (int i = 0; i < kClients; ++i) {
    logins.emplace_back([&, i] {
      start.arrive_and_wait();
      outcomes[i] = WsLogIn(*clients[i], "admin", password);
    });
  }
  for (std::thread& login : logins) login.join();
  EXPECT_EQ(outcomes, std::vector<std::string>(kClients, "success"));
  EXPECT_EQ(FailedLoginEvents().size(), 0u);
}

// Only the front site, on this host, may say whom it forwards: anybody else's
// X-Forwarded-For is ignored and its own address recorded and counted.
TEST(ForwardedFor, FromAnotherHostIsIgnored) {
  std::string outside;
  ifaddrs* interfaces = nullptr;
  ASSERT_EQ(::getifaddrs(&interfaces), 0);
  for (ifaddrs* entry = interfaces; entry && outside.empty(); entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
    if (!std::string(text).starts_with("127.")) outside = text;
  }
  ::freeifaddrs(interfaces);
  if (outside.empty()) GTEST_SKIP() << "this host has no address but loopback";

  uint16_t port = FreePort();
  Daemon daemon({"store.sqlite"}, {{"KX_SERVER_LISTEN", "0.0.0.0:" + std::to_string(port)}}, port, true);
  auto api_login = [&](const std::string& host, const std::string& forwarded) {
    Json body = {{"action", "authenticate"}, {"username", "admin"}, {"password", "wrong"}};
    return ParseJson(HttpRequestTo(port, "POST", "/", body.dump(), From(forwarded), host).body)["error"];
  };
  // Each claims a fresh address; only the local ones are believed.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(api_login("127.0.0.1", "203.0.113." + std::to_string(i)), kInvalid) << i;
  Tally tally;
  for (int i = 0; i < 8; ++i) ++tally[api_login(outside, "198.51.100." + std::to_string(i))];
  EXPECT_EQ(tally, (Tally{{kInvalid, 5}, {kTooMany, 3}}));

  OperatorClient admin(port);
  ASSERT_EQ(admin.LogIn("admin", SeededAdminPassword(daemon.Root()))["status"], "success");
  std::map<std::string, int> addresses;
  Json events = admin.Ask({{"action", "events"}, {"amount", 100}})["data"];
  for (const Json& event : events) {
    if (event["event"] != "client-login-failed") continue;
    std::string address = event["remote_address"];
    ++addresses[address.starts_with(outside + ":") ? "outside" : address.substr(0, 10)];
  }
  EXPECT_EQ(addresses, (std::map<std::string, int>{{"203.0.113.", 8}, {"outside", 5}}));
}

}  // namespace
}  // namespace kx::test
