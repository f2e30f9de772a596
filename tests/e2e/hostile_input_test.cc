// Requests a careless or malicious client may send to the real daemon:
// documents nested absurdly deep and members of the wrong JSON type.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "store/db.h"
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

  // The stored dismissal of the whitelist notification, "<missing>" when
  // none was ever written.
  std::string StoredDismissal() {
    Config config;
    DB db(config, daemon_.Root() / "store.sqlite");
    return db.begin([](Tx& tx) {
      std::string value = "<missing>";
      tx.query("select value from settings where name = 'system_whitelist_notification_dismissed'", {},
               [&](std::string found) { value = found; });
      return value;
    });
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

TEST_F(HostileInputTest, MemberOfTheWrongTypeIsADecodingError) {
  struct Case {
    Json request;
    std::string message;
  };
  auto wrong = [](std::string found, std::string member, std::string expected) {
    return "json: cannot decode " + found + " into member \"" + member + "\" of type " + expected;
  };
  auto client = LoggedInAdmin();
  for (const Case& c : std::vector<Case>{
           {{{"action", "authenticate"}, {"username", 5}, {"password", "x"}}, wrong("number", "username", "string")},
           {{{"action", "authenticate"}, {"session_id", {1}}}, wrong("array", "session_id", "string")},
           {{{"action", "update-profile"}, {"item", "admin"}}, wrong("string", "item", "object")},
           {{{"action", "update-profile"}, {"item", {{"email", true}}}}, wrong("boolean", "email", "string")},
           {{{"action", "validate-password"}, {"password", 1}}, wrong("number", "password", "string")},
           {{{"action", "check-strength"}, {"string", {{"a", 1}}}}, wrong("object", "string", "string")},
           {{{"action", "set"}, {"values", "x"}}, wrong("string", "values", "object")},
           {{{"action", "set"}, {"Values", {1, 2}}}, wrong("array", "values", "object")},
           {{{"action", "set"}, {"values", 5}}, wrong("number", "values", "object")},
           {{{"action", "set"}, {"values", true}}, wrong("boolean", "values", "object")},
           {{{"action", "cancel"}, {"task_id", "7"}}, wrong("string", "task_id", "integer")},
           {{{"action", "cancel"}, {"task_id", 1.5}}, wrong("number", "task_id", "integer")},
       }) {
    Json reply = client->Ask(c.request);
    EXPECT_EQ(reply["status"], "error") << c.request.dump() << " -> " << reply.dump();
    EXPECT_EQ(reply["message"], c.message) << c.request.dump();
  }
  EXPECT_EQ(StoredDismissal(), "<missing>");
  EXPECT_EQ(client->Ask({{"action", "profile"}})["data"]["username"], "admin");

  Json dismissed = {{"system_whitelist_notification_dismissed", true}};
  EXPECT_EQ(client->Ask({{"action", "set"}, {"values", dismissed}})["status"], "success");
  EXPECT_EQ(StoredDismissal(), "yes");
  // Null, like a missing member, decodes nothing: the dismissal is undone.
  EXPECT_EQ(client->Ask({{"action", "set"}, {"values", nullptr}})["status"], "success");
  EXPECT_EQ(StoredDismissal(), "no");
}

}  // namespace
}  // namespace kx::test
