// Slow and hostile clients against the real daemon, all at once: clients
// that never read, send a frame a byte at a time, hold thousands of
// connections, hold WebSockets without ever logging in, or send an HTTP body
// that never ends. Meanwhile a logged-in
// operator pings, a new operator logs in and a provisioning client calls the
// API on a fresh connection each time; every one of their requests must be
// answered within kAnswerBound.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/daemon.h"
#include "support/hostile_clients.h"
#include "support/operator_client.h"
#include "support/ws_client.h"

namespace kx::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A liveness bound, not a speed: what a well-behaved client may wait for
// an answer while the hostile clients act, on a loaded machine under the
// sanitizers. Unhindered, the answers take milliseconds.
constexpr auto kAnswerBound = 5s;
constexpr int kAnswerBoundSeconds = 5;

// The reply to the request with this id, passing over notifications.
Json ReplyTo(WsClient& client, int64_t message_id) {
  for (;;) {
    Json message = client.Receive(kAnswerBoundSeconds);
    if (!message.contains("event")) {
      EXPECT_EQ(message["message_id"], message_id) << message.dump();
      return message;
    }
  }
}

class HostileClientsTest : public ::testing::TestWithParam<int> {
 protected:
  std::string Password() { return SeededAdminPassword(daemon_.Root()); }

  // An operator logged in as admin, the version message read.
  std::unique_ptr<WsClient> LoggedInOperator() {
    auto client = std::make_unique<WsClient>(daemon_.Port());
    client->Receive(kAnswerBoundSeconds);
    client->SendJson({{"action", "authenticate"}, {"message_id", 1}, {"username", "admin"}, {"password", Password()}});
    EXPECT_EQ(ReplyTo(*client, 1)["status"], "success");
    return client;
  }

  // One provisioning call on a fresh connection: a token, then the tenant
  // listing with it.
  void CallApi() {
    HttpResult login = HttpRequestTo(daemon_.Port(), "POST", "/",
                                     Json{{"action", "authenticate"}, {"username", "admin"}, {"password", Password()}}.dump());
    std::string token = Json::parse(login.body).value("token", "");
    ASSERT_FALSE(token.empty()) << login.body;
    HttpResult tenants = HttpRequestTo(daemon_.Port(), "POST", "/", Json{{"action", "tenants"}, {"token", token}}.dump());
    EXPECT_EQ(Json::parse(tenants.body)["status"], "success") << tenants.body;
  }

  Daemon daemon_{{"store.sqlite"}};
};

// The crowd of idle TCP connections under the connection cap (512), and
// four times over it: then it connects again as fast as the daemon closes
// them. 600 WebSockets that never log in come on top, over the cap alone.
INSTANTIATE_TEST_SUITE_P(IdleCrowds, HostileClientsTest, ::testing::Values(400, 2000));

TEST_P(HostileClientsTest, WellBehavedClientsAreAnsweredWithinTheBoundWhileEveryKindActsAtOnce) {
  auto pinger = LoggedInOperator();
  HostileClients::Options options{.port = daemon_.Port(),
                                  .admin_password = Password(),
                                  .idle_connections = GetParam(),
                                  .idle_websockets = 600};
  HostileClients hostile(options);
  // Until both crowds have come: the WebSockets alone would fill every place.
  const auto crowd = static_cast<uint64_t>(GetParam() + options.idle_websockets);
  const auto websockets = static_cast<uint64_t>(options.idle_websockets);
  auto gathered = [&] { return hostile.Done().connections >= crowd && hostile.Done().idle_websockets >= websockets; };
  for (int i = 0; i < 1200 && !gathered(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(gathered()) << hostile.Done().connections << " connections, " << hostile.Done().idle_websockets
                          << " idle WebSockets: the crowds could not come";

  // The provisioning client and a newcomer take turns on a thread of their
  // own, each timed from its connect to its last answer.
  std::atomic<bool> pinging{true};
  int turns = 0;
  std::thread provisioning([&] {
    for (; pinging; ++turns) {
      try {
        Clock::time_point start = Clock::now();
        CallApi();
        EXPECT_LT(Clock::now() - start, kAnswerBound) << "API call " << turns;
        start = Clock::now();
        LoggedInOperator();
        EXPECT_LT(Clock::now() - start, kAnswerBound) << "operator login " << turns;
      } catch (const std::exception& error) {
        ADD_FAILURE() << "turn " << turns << ": " << error.what();
      }
    }
  });

  Clock::time_point end = Clock::now() + 6s;
  for (int64_t message_id = 100; Clock::now() < end; ++message_id) {
    Clock::time_point start = Clock::now();
    pinger->SendJson({{"action", "ping"}, {"message_id", message_id}});
    EXPECT_EQ(ReplyTo(*pinger, message_id)["data"], "pong");
    EXPECT_LT(Clock::now() - start, kAnswerBound) << "ping " << message_id;
    std::this_thread::sleep_for(10ms);
  }
  pinging = false;
  provisioning.join();
  EXPECT_GT(turns, 0);

  // The other kinds did act: frames came in whole, byte by byte, and the
  // never-reading clients' requests were taken.
  EXPECT_GT(hostile.Done().frames, 0u);
  EXPECT_GT(hostile.Done().requests, 0u);
}

}  // namespace
}  // namespace kx::test
