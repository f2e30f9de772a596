// Requests a careless or malicious client may send to the real daemon:
// documents nested absurdly deep and members of the wrong JSON type.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/daemon.h"
#include "support/operator_client.h"
#include "support/ws_client.h"

namespace kx::test {
namespace {

class HostileInputTest : public ::testing::Test {
 protected:
  std::unique_ptr<OperatorClient> LoggedInAdmin() {
    auto client = std::make_unique<OperatorClient>(daemon_.Port());
    Json login = client->LogIn("admin", SeededAdminPassword(daemon_.Root()));
    EXPECT_EQ(login["status"], "success") << login.dump();
    return client;
  }

  // Whether the daemon's log came to contain `text` within 30 seconds.
  bool LogShows(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (daemon_.Stderr().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // Debug logging shows when a message without a reply has been handled.
  Daemon daemon_{{"store.sqlite", "-d"}};
};

// A "set" whose values are 200,000 arrays one inside the other: about
// 400 KB, well within the message size limit.
std::string DeeplyNestedSet() {
  const size_t levels = 200000;
  return R"({"action":"set","message_id":99,"values":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST_F(HostileInputTest, DeeplyNestedDocumentIsUndecodableAndTheDaemonLives) {
  auto client = LoggedInAdmin();
  client->Socket().Send(DeeplyNestedSet());
  // Undecodable messages get no reply, so the next one is the ping's.
  EXPECT_TRUE(LogShows("invalid JSON: nested deeper than"));
  EXPECT_EQ(client->Ask({{"action", "ping"}})["data"], "pong");
  EXPECT_EQ(LoggedInAdmin()->Ask({{"action", "ping"}})["data"], "pong");

  HttpResult result = HttpRequestTo(daemon_.Port(), "POST", "/", DeeplyNestedSet());
  EXPECT_EQ(result.body, R"({"status":"error","error":"Parse error"})");
}

}  // namespace
}  // namespace kx::test
