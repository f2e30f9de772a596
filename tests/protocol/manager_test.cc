#include "protocol/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "core/error.h"
#include "core/handler_pool.h"
#include "core/io_threads.h"
#include "core/host.h"
#include "core/util.h"
#include "core/uuid.h"
#include "protocol/store_accounts.h"
#include "store/db.h"
#include "support/environment.h"
#include "support/eventually.h"
#include "support/fake_connection.h"
#include "support/temp_dir.h"

namespace kx::test {
namespace {

using namespace std::chrono_literals;

// A user store with two users: "owner" (a system owner) and "reseller";
// anybody else who logs in is a reseller too.
class TwoUsers : public Accounts {
 public:
  Login LoginSession(const std::string& session_id, const std::string&) override {
    if (session_id == "owner-session") return {true, session_id, "owner", true};
    if (session_id == "reseller-session") return {true, session_id, "reseller", false};
    return {};
  }
  Login LoginUser(const std::string& username, const std::string& hash, const std::string&) override {
    if (hash != "right") return {};
    return {true, username + "-session", username, username == "owner"};
  }
  void Logout(const std::string& session_id, const std::string&) override { ++logouts; }
  std::atomic<int> logouts{0};
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Manager::Handlers handlers;
    handlers["echo"] = [](Request& request) { request.ReplyWithData(request.Action()); };
    handlers["fail"] = [](Request&) { throw NewError("Displayname must be unique"); };
    handlers["fail-plain"] = [](Request&) { throw std::runtime_error("plain failure"); };
    handlers["login"] = [](Request& request) {
      struct {
        std::string username, password;
      } params;
      JsonReader(ParseJson(request.Message()))("username", params.username)("password", params.password);
      if (request.AuthenticateUser(params.username, params.password)) {
        request.ReplyWithSuccess();
      } else {
        request.ReplyWithRejection();
      }
    };
    handlers["close-resellers"] = [](Request& request) {
      request.CloseConnectionsOf("reseller");
      request.ReplyWithSuccess();
    };
    handlers["resume"] = [](Request& request) {
      request.AuthenticateSession("reseller-session") ? request.ReplyWithSuccess() : request.ReplyWithRejection();
    };
    handlers["logout"] = [](Request& request) {
      request.Logout();
      request.ReplyWithData(request.Authenticated());
    };
    handlers["shapes"] = [](Request& request) {
      request.ReplyWithPending();
      request.ReplyWithRejection();
      request.ReplyWithSuccess();
      request.Reply(Json{{"z", 1}, {"a", 2}});
    };
    handlers["risky"] = [this](Request& request) {
      request.ConfirmChanges(
          timeout_, [this](Request& confirming) {
            ++confirmed_;
            confirming.ReplyWithSuccess();
          },
          [this] { ++reverted_; });
    };
    manager_.Init(std::move(handlers));
  }

  // Registers a connection and returns it once its version message is in.
  std::shared_ptr<FakeConnection> Connect(std::string address = "127.0.0.1") {
    auto connection = std::make_shared<FakeConnection>(std::move(address));
    manager_.AddConnection(connection);
    connection->WaitForMessages(1);
    return connection;
  }

  Json Ask(const std::shared_ptr<FakeConnection>& connection, const Json& request) {
    size_t before = connection->Sent().size();
    manager_.ProcessMessage(connection, JSONEncode(request));
    return connection->Message(before);
  }

  void LogIn(const std::shared_ptr<FakeConnection>& connection, const std::string& user) {
    ASSERT_EQ(Ask(connection, {{"action", "login"}, {"username", user}, {"password", "right"}})["status"], "success");
  }

  Config config_{"1.2.3", false, false};
  TwoUsers accounts_;
  std::chrono::milliseconds timeout_ = 5s;
  std::atomic<int> confirmed_{0};
  std::atomic<int> reverted_{0};
  IoThreads threads_;
  HandlerPool pool_;
  // Low, so that tests meet the bound on one user's connections.
  static constexpr size_t kUserConnections = 3;
  Manager manager_{config_, accounts_, threads_, pool_, kUserConnections};
};

TEST_F(ManagerTest, VersionMessageComesFirst) {
  auto connection = Connect();
  EXPECT_EQ(connection->Sent().at(0), R"({"version":"1.2.3"})");
}

TEST_F(ManagerTest, ReplyShapesHaveMembersInAlphabeticalOrder) {
  auto connection = Connect();
  EXPECT_EQ(JSONEncode(Ask(connection, {{"message_id", 3}, {"action", "echo"}})),
            R"({"data":"echo","message_id":3,"status":"success"})");
  EXPECT_EQ(JSONEncode(Ask(connection, {{"action", "fail"}, {"message_id", 4}})),
            R"({"message":"Displayname must be unique","message_id":4,"status":"error"})");

  manager_.ProcessMessage(connection, R"({"action":"shapes","message_id":5})");
  auto sent = connection->WaitForMessages(7);
  EXPECT_EQ(sent[3], R"({"message_id":5,"status":"pending"})");
  EXPECT_EQ(sent[4], R"({"message_id":5,"status":"rejected"})");
  EXPECT_EQ(sent[5], R"({"message_id":5,"status":"success"})");
  EXPECT_EQ(sent[6], R"({"z":1,"a":2})");
}

TEST_F(ManagerTest, EnvelopeDecoding) {
  auto connection = Connect();
  struct Case {
    std::string message;
    std::string reply;  // empty: no reply at all
  };
  for (const Case& c : std::vector<Case>{
           {R"({"action":"nothing","message_id":7})", R"({"message":"Unhandled request","message_id":7,"status":"error"})"},
           {R"({"action":"nothing"})", R"({"message":"Unhandled request","message_id":0,"status":"error"})"},
           {R"({"ACTION":"echo","Message_ID":9})", R"({"data":"echo","message_id":9,"status":"success"})"},
           {R"({"action":"Echo","message_id":1})", R"({"message":"Unhandled request","message_id":1,"status":"error"})"},
           {R"({"action":"echo","message_id":"7"})", ""},
           {R"({"action":"echo","message_id":7.5})", ""},
           {R"({"action":"echo","message_id":1e2})", ""},
           {R"({"action":5})", ""},
           {R"([1,2])", ""},
           {R"(not json)", ""},
       }) {
    size_t before = connection->Sent().size();
    manager_.ProcessMessage(connection, c.message);
    // A marker request after it: its reply arrives after any reply to the
    // message under test would have been queued.
    manager_.ProcessMessage(connection, R"({"action":"nothing","message_id":424242})");
    auto sent = connection->WaitForMessages(before + (c.reply.empty() ? 1 : 2));
    std::vector<std::string> replies(sent.begin() + before, sent.end());
    std::erase_if(replies, [](const std::string& reply) { return reply.find("424242") != std::string::npos; });
    if (c.reply.empty()) {
      EXPECT_TRUE(replies.empty()) << c.message;
    } else {
      ASSERT_EQ(replies.size(), 1u) << c.message;
      EXPECT_EQ(replies[0], c.reply) << c.message;
    }
  }
}

TEST_F(ManagerTest, RaisedErrorsBecomeErrorRepliesWithTheirText) {
  auto connection = Connect();
  EXPECT_EQ(Ask(connection, {{"action", "fail-plain"}, {"message_id", 2}})["message"], "plain failure");
}

TEST_F(ManagerTest, RepliesForARemovedConnectionAreDropped) {
  auto connection = Connect();
  auto other = Connect();
  manager_.RemoveConnection(connection);
  manager_.RemoveConnection(connection);  // the second call finds nothing
  manager_.ProcessMessage(connection, R"({"action":"echo","message_id":1})");
  Ask(other, {{"action", "echo"}});
  EXPECT_EQ(connection->Sent().size(), 1u);
  EXPECT_EQ(connection->Closes(), 1);
}

TEST_F(ManagerTest, NotificationsReachOnlyTheUserAndSystemOwners) {
  auto anonymous = Connect();
  auto owner = Connect();
  auto reseller = Connect();
  auto other_reseller = Connect();
  LogIn(owner, "owner");
  LogIn(reseller, "reseller");
  LogIn(other_reseller, "someone-else");

  manager_.NotifyUserAndSystemOwners("container-started", "reseller", Json{{"name", "acme"}});
  manager_.NotifySystemOwners("reseller-created", Json{{"id", "r1"}});
  manager_.NotifyUserAndSystemOwners("container-lost", "", Json::array());
  // One more round trip on each, so everything posted before has been sent.
  for (auto& connection : {anonymous, owner, reseller, other_reseller}) Ask(connection, {{"action", "echo"}});

  auto events_of = [](const std::shared_ptr<FakeConnection>& connection) {
    std::vector<std::string> events;
    for (const auto& message : connection->Sent()) {
      if (message.find("\"event\"") != std::string::npos) events.push_back(message);
    }
    return events;
  };
  EXPECT_TRUE(events_of(anonymous).empty());
  EXPECT_TRUE(events_of(other_reseller).empty());
  EXPECT_EQ(events_of(reseller),
            std::vector<std::string>{R"({"data":{"name":"acme"},"event":"container-started"})"});
  EXPECT_EQ(events_of(owner), (std::vector<std::string>{R"({"data":{"name":"acme"},"event":"container-started"})",
                                                        R"({"data":{"id":"r1"},"event":"reseller-created"})",
                                                        R"({"data":[],"event":"container-lost"})"}));
}

TEST_F(ManagerTest, LoginBelongsToTheConnectionAndLogoutEndsNotifications) {
  auto first = Connect();
  auto second = Connect();
  EXPECT_EQ(Ask(first, {{"action", "login"}, {"username", "reseller"}, {"password", "wrong"}})["status"], "rejected");
  LogIn(first, "reseller");
  EXPECT_EQ(Ask(second, {{"action", "resume"}})["status"], "success");

  EXPECT_EQ(Ask(first, {{"action", "logout"}})["data"], false);
  EXPECT_EQ(accounts_.logouts, 1);
  manager_.NotifyUserAndSystemOwners("container-started", "reseller", Json::object());
  Ask(first, {{"action", "echo"}});
  Ask(second, {{"action", "echo"}});
  auto has_event = [](const std::shared_ptr<FakeConnection>& connection) {
    for (const auto& message : connection->Sent()) {
      if (message.find("container-started") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_FALSE(has_event(first));
  EXPECT_TRUE(has_event(second));
}

// A user whose password changed or who was removed loses every connection
// but the asking one; nobody else loses any.
TEST_F(ManagerTest, ClosingAUsersConnectionsKeepsTheAskingOneAndEverybodyElses) {
  auto anonymous = Connect();
  auto owner = Connect();
  auto first = Connect();
  auto second = Connect();
  auto asking = Connect();
  LogIn(owner, "owner");
  LogIn(first, "reseller");
  EXPECT_EQ(Ask(second, {{"action", "resume"}})["status"], "success");
  LogIn(asking, "reseller");

  EXPECT_EQ(Ask(asking, {{"action", "close-resellers"}})["status"], "success");
  ASSERT_TRUE(Eventually([&] { return first->Closes() == 1 && second->Closes() == 1; }));
  for (const auto& open : {anonymous, owner, asking}) EXPECT_EQ(open->Closes(), 0);
  EXPECT_EQ(Ask(asking, {{"action", "echo"}})["data"], "echo");
}

// The bound on one user's connections: a further login closes that user's
// connection that has gone longest without a message, never the new one and
// never another user's.
TEST_F(ManagerTest, ALoginPastTheUsersBoundClosesItsLongestQuietConnection) {
  auto owner = Connect();
  LogIn(owner, "owner");
  std::vector<std::shared_ptr<FakeConnection>> reseller;
  for (size_t i = 0; i < kUserConnections; ++i) {
    reseller.push_back(Connect());
    LogIn(reseller.back(), "reseller");
  }
  // The first speaks again: the second is now the quietest.
  Ask(reseller[0], {{"action", "echo"}});

  auto by_password = Connect();
  LogIn(by_password, "reseller");
  ASSERT_TRUE(Eventually([&] { return reseller[1]->Closes() == 1; }));
  auto by_session = Connect();
  EXPECT_EQ(Ask(by_session, {{"action", "resume"}})["status"], "success");
  ASSERT_TRUE(Eventually([&] { return reseller[2]->Closes() == 1; }));

  // Still within the bound: the owner's login closes nothing.
  LogIn(Connect(), "owner");
  EXPECT_EQ(Ask(by_session, {{"action", "echo"}})["data"], "echo");
  for (const auto& open : {owner, reseller[0], by_password, by_session}) EXPECT_EQ(open->Closes(), 0);
}

TEST(ManagerLimits, UsersConnectionsFitTheConnectionCap) {
  struct Case {
    const char* variable;
    size_t cap;
    size_t expected;
  };
  for (const Case& test : {Case{nullptr, 512, 16}, Case{nullptr, 65536, 16}, Case{nullptr, 8, 2},
                           Case{nullptr, 2, 1}, Case{nullptr, 1, 1}, Case{"40", 8, 40}, Case{"1", 512, 1},
                           Case{"0", 8, 2}, Case{"65537", 512, 16}, Case{"-3", 512, 16}, Case{"lots", 512, 16}}) {
    ScopedEnvironment variable("KX_SERVER_MAX_USER_CONNECTIONS", test.variable);
    EXPECT_EQ(Manager::MaxUserConnectionsFromEnvironment(test.cap), test.expected)
        << (test.variable ? test.variable : "unset") << " with cap " << test.cap;
  }
}

TEST_F(ManagerTest, ConfirmedChangeRunsConfirmOnly) {
  auto connection = Connect();
  manager_.ProcessMessage(connection, R"({"action":"risky","message_id":1})");
  Json ask = connection->Message(1);
  ASSERT_EQ(ask["event"], "confirm-changes");
  ASSERT_EQ(ask.size(), 2u);
  std::string token = ask["token"];
  EXPECT_EQ(token.size(), 20u);

  EXPECT_EQ(Ask(connection, {{"action", "confirm-changes"}, {"token", token}, {"message_id", 2}}),
            (Json{{"message_id", 2}, {"status", "success"}}));
  EXPECT_EQ(Ask(connection, {{"action", "confirm-changes"}, {"token", token}, {"message_id", 3}})["message"],
            "Request timed out, changes have been reverted");
  EXPECT_EQ(confirmed_, 1);
  EXPECT_EQ(reverted_, 0);
}

TEST_F(ManagerTest, ExpiredChangeIsRevertedAndCannotBeConfirmed) {
  timeout_ = 50ms;
  auto connection = Connect();
  manager_.ProcessMessage(connection, R"({"action":"risky","message_id":1})");
  std::string token = connection->Message(1)["token"];
  for (int i = 0; i < 500 && reverted_ == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(reverted_, 1);
  EXPECT_EQ(Ask(connection, {{"action", "confirm-changes"}, {"token", token}})["message"],
            "Request timed out, changes have been reverted");
  EXPECT_EQ(Ask(connection, {{"action", "confirm-changes"}, {"token", "unknown"}})["status"], "error");
  EXPECT_EQ(confirmed_, 0);
}

TEST_F(ManagerTest, ChangeOfADepartedClientIsRevertedAtOnce) {
  Config config{"v", false, false};
  NoAccounts nobody;
  IoThreads threads;
  HandlerPool pool;
  Manager manager(config, nobody, threads, pool);
  std::promise<void> client_left;
  std::atomic<int> reverted{0};
  Manager::Handlers handlers;
  handlers["risky"] = [&, left = client_left.get_future().share()](Request& request) {
    left.wait();
    request.ConfirmChanges(1h, [](Request&) { FAIL() << "nobody could confirm"; }, [&] { ++reverted; });
  };
  manager.Init(std::move(handlers));

  auto connection = std::make_shared<FakeConnection>();
  manager.AddConnection(connection);
  manager.ProcessMessage(connection, R"({"action":"risky","message_id":1})");
  manager.RemoveConnection(connection);
  client_left.set_value();
  for (int i = 0; i < 1000 && reverted == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(reverted, 1);
  EXPECT_EQ(connection->Sent().size(), 1u);  // the version message only
}

TEST_F(ManagerTest, ConfirmationRacingTheTimeoutRunsExactlyOneSide) {
  for (int round = 0; round < 30; ++round) {
    confirmed_ = 0;
    reverted_ = 0;
    timeout_ = std::chrono::milliseconds(round % 5);
    auto connection = Connect();
    manager_.ProcessMessage(connection, R"({"action":"risky","message_id":1})");
    std::string token = connection->Message(1)["token"];
    Ask(connection, {{"action", "confirm-changes"}, {"token", token}, {"message_id", 2}});
    for (int i = 0; i < 500 && confirmed_ + reverted_ == 0; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(confirmed_ + reverted_, 1) << "round " << round;
    manager_.RemoveConnection(connection);
  }
}

TEST_F(ManagerTest, RepliesOfOneHandlerArriveInOrder) {
  Config config{"v", false, false};
  NoAccounts nobody;
  IoThreads threads;
  HandlerPool pool;
  Manager manager(config, nobody, threads, pool);
  Manager::Handlers handlers;
  handlers["count"] = [](Request& request) {
    for (int i = 0; i < 200; ++i) request.ReplyWithData(i);
  };
  manager.Init(std::move(handlers));
  std::vector<std::shared_ptr<FakeConnection>> connections;
  for (int i = 0; i < 8; ++i) {
    connections.push_back(std::make_shared<FakeConnection>());
    manager.AddConnection(connections.back());
  }
  for (auto& connection : connections) manager.ProcessMessage(connection, R"({"action":"count"})");
  for (auto& connection : connections) {
    auto sent = connection->WaitForMessages(201);
    ASSERT_EQ(sent.size(), 201u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(ParseJson(sent[i + 1])["data"], i);
  }
}

// A connection that holds the loop in the send of one message, once armed,
// until the test lets it go (at the latest when the test ends).
class HoldingConnection : public FakeConnection {
 public:
  void HoldNextMessage() { armed_ = true; }
  void Send(OutgoingMessage message) override {
    if (armed_.exchange(false)) {
      entered_.set_value();
      release_.get_future().wait();
    }
    FakeConnection::Send(std::move(message));
  }
  void WaitUntilHeld() { entered_.get_future().wait(); }
  void Release() {
    if (!released_.exchange(true)) release_.set_value();
  }

  // Lets the connection go as it leaves scope, so that a failed assertion
  // does not leave the loop held while the manager waits for it.
  struct ReleasedAtEnd {
    HoldingConnection& connection;
    ~ReleasedAtEnd() { connection.Release(); }
  };

 private:
  std::atomic<bool> armed_{false};
  std::atomic<bool> released_{false};
  std::promise<void> entered_;
  std::promise<void> release_;
};

// A manager with two I/O threads: one for the loop, which a test holds, and
// one for the connections' own work.
class ManagerReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    Manager::Handlers handlers;
    handlers["echo"] = [](Request& request) { request.ReplyWithData(request.MessageID()); };
    handlers["close-resellers"] = [](Request& request) {
      request.CloseConnectionsOf("reseller");
      request.ReplyWithSuccess();
    };
    handlers["resume"] = [](Request& request) {
      request.AuthenticateSession("owner-session") ? request.ReplyWithSuccess() : request.ReplyWithRejection();
    };
    handlers["ask-then-echo"] = [](Request& request) {
      request.ConfirmChanges(1h, [](Request&) {}, [] {});
      request.ReplyWithData(request.MessageID());
    };
    manager.Init(std::move(handlers));
  }

  // Registers the connection, logged in as a system owner.
  Manager::ClientHandle ConnectOwner(const std::shared_ptr<FakeConnection>& connection) {
    Manager::ClientHandle handle = manager.AddConnection(connection);
    manager.ProcessMessage(handle, R"({"action":"resume","message_id":1})");
    EXPECT_EQ(connection->Message(1)["status"], "success");
    return handle;
  }

  Config config{"v", false, false};
  TwoUsers accounts;
  IoThreads threads{2};
  HandlerPool pool;
  Manager manager{config, accounts, threads, pool};
};

// Under load the loop always has work; a reply must not wait for work that
// cannot send to its client, and must still come after work that can.
TEST_F(ManagerReplies, PassTheLoopsOtherWorkButNotANotificationPostedBefore) {
  auto owner = std::make_shared<FakeConnection>();
  Manager::ClientHandle handle = ConnectOwner(owner);

  // Its version message holds the loop.
  auto newcomer = std::make_shared<HoldingConnection>();
  HoldingConnection::ReleasedAtEnd release_at_end{*newcomer};
  newcomer->HoldNextMessage();
  manager.AddConnection(newcomer);
  newcomer->WaitUntilHeld();
  manager.ProcessMessage(handle, R"({"action":"echo","message_id":2})");
  EXPECT_EQ(owner->WaitForMessages(3).size(), 3u) << "the reply waited for another client's registration";

  manager.NotifySystemOwners("container-found", Json{{"n", 1}});
  manager.ProcessMessage(handle, R"({"action":"echo","message_id":3})");
  std::this_thread::sleep_for(50ms);  // time enough for a reply that would jump the queue
  newcomer->Release();
  auto sent = owner->WaitForMessages(5);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(ParseJson(sent[3])["event"], "container-found");
  EXPECT_EQ(ParseJson(sent[4])["data"], 3);
  EXPECT_EQ(newcomer->WaitForMessages(1).size(), 1u);
}

// A request can be handled before the loop has taken its client in: the
// reply still comes after the version message.
TEST_F(ManagerReplies, ComeAfterTheVersionMessage) {
  auto first = std::make_shared<HoldingConnection>();
  HoldingConnection::ReleasedAtEnd release_at_end{*first};
  first->HoldNextMessage();
  manager.AddConnection(first);
  first->WaitUntilHeld();
  auto second = std::make_shared<FakeConnection>();
  Manager::ClientHandle handle = manager.AddConnection(second);
  manager.ProcessMessage(handle, R"({"action":"echo","message_id":2})");
  std::this_thread::sleep_for(50ms);  // time enough for a reply that would jump the queue
  EXPECT_TRUE(second->Sent().empty()) << "a reply came before the version message";
  first->Release();
  auto sent = second->WaitForMessages(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(ParseJson(sent[0]).contains("version"));
  EXPECT_EQ(ParseJson(sent[1])["data"], 2);
}

// A notification takes the loop a while to hand to a thousand clients: the
// replies of those it has reached already need not wait for the rest, and
// every reply still comes after what was posted before it.
TEST_F(ManagerReplies, PassANotificationThatHasReachedTheirClient) {
  // The loop hands a notification to the clients in the order of their
  // connections' addresses: `reached` before `held`.
  auto first = std::make_shared<HoldingConnection>();
  auto second = std::make_shared<HoldingConnection>();
  auto [reached, held] = first < second ? std::pair(first, second) : std::pair(second, first);
  Manager::ClientHandle reached_client = ConnectOwner(reached);
  Manager::ClientHandle held_client = ConnectOwner(held);

  HoldingConnection::ReleasedAtEnd release_at_end{*held};
  held->HoldNextMessage();
  manager.NotifySystemOwners("container-found", Json{{"n", 1}});
  held->WaitUntilHeld();
  manager.ProcessMessage(reached_client, R"({"action":"echo","message_id":2})");
  auto sent = reached->WaitForMessages(4);
  ASSERT_EQ(sent.size(), 4u) << "the reply waited for a notification its client had already";
  EXPECT_EQ(ParseJson(sent[2])["event"], "container-found");
  EXPECT_EQ(ParseJson(sent[3])["data"], 2);

  manager.ProcessMessage(held_client, R"({"action":"echo","message_id":2})");
  manager.NotifySystemOwners("container-found", Json{{"n", 2}});
  manager.ProcessMessage(reached_client, R"({"action":"echo","message_id":3})");
  sent = reached->WaitForMessages(6);
  ASSERT_EQ(sent.size(), 6u) << "the reply waited for the second notification's turn";
  EXPECT_EQ(ParseJson(sent[4])["data"]["n"], 2) << "a reply passed a notification posted before it";
  EXPECT_EQ(ParseJson(sent[5])["data"], 3);
  std::this_thread::sleep_for(50ms);  // time enough for a reply that would jump the queue
  EXPECT_EQ(held->Sent().size(), 2u) << "a reply passed a notification its client had not yet";
  held->Release();
  // Its reply and the second notification may come in either order.
  sent = held->WaitForMessages(5);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(ParseJson(sent[2])["data"]["n"], 1);
  EXPECT_TRUE(ParseJson(sent[3])["data"] == 2 || ParseJson(sent[4])["data"] == 2);
}

// Handing a notification to many clients goes a few clients a turn, so the
// loop's other work (here a newcomer's registration) runs in between; a
// client that joins meanwhile is not sent what was posted before it came.
TEST_F(ManagerReplies, ANotificationGoingRoundManyClientsLetsOtherWorkIn) {
  // The loop goes round the clients in the order of their addresses: the
  // newcomer comes after every owner, `last` after every other owner.
  std::vector<std::shared_ptr<HoldingConnection>> owners;
  for (size_t i = 0; i <= Manager::kMaxUserConnections; ++i) owners.push_back(std::make_shared<HoldingConnection>());
  std::sort(owners.begin(), owners.end());
  std::shared_ptr<HoldingConnection> newcomer = owners.back();
  owners.pop_back();
  for (const auto& owner : owners) ConnectOwner(owner);
  HoldingConnection& last = *owners.back();
  HoldingConnection::ReleasedAtEnd release_last_at_end{last};
  // A connection's version message holds the loop while the notification
  // and the newcomer's registration queue up behind it, in that order.
  auto gate = std::make_shared<HoldingConnection>();
  HoldingConnection::ReleasedAtEnd release_gate_at_end{*gate};
  gate->HoldNextMessage();
  manager.AddConnection(gate);
  gate->WaitUntilHeld();
  manager.NotifySystemOwners("container-found", Json{{"n", 1}});
  Manager::ClientHandle newcomer_client = manager.AddConnection(newcomer);
  last.HoldNextMessage();
  gate->Release();
  last.WaitUntilHeld();
  auto sent = newcomer->WaitForMessages(1);
  ASSERT_EQ(sent.size(), 1u) << "the newcomer waited for the whole notification";
  EXPECT_TRUE(ParseJson(sent[0]).contains("version"));
  manager.ProcessMessage(newcomer_client, R"({"action":"resume","message_id":1})");
  EXPECT_EQ(newcomer->Message(1)["status"], "success");
  last.Release();
  for (const auto& owner : owners) {
    sent = owner->WaitForMessages(3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(ParseJson(sent[2])["event"], "container-found");
  }
  manager.NotifySystemOwners("container-found", Json{{"n", 2}});
  sent = newcomer->WaitForMessages(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(ParseJson(sent[2])["data"]["n"], 2) << "the newcomer got a notification posted before it came";
}

// A reply does not wait for the notifications posted before it to reach its
// client, neither the one going round nor those still waiting for the
// loop: the client takes them then and there, the reply after them, and
// their rounds do not send them again.
TEST_F(ManagerReplies, TakeTheNotificationsPostedBeforeThemWithoutWaitingForTheirTurns) {
  // The loop goes round in the order of the connections' addresses: it
  // reaches `last` after every other owner.
  std::vector<std::shared_ptr<HoldingConnection>> owners;
  for (size_t i = 0; i < Manager::kMaxUserConnections; ++i) owners.push_back(std::make_shared<HoldingConnection>());
  std::sort(owners.begin(), owners.end());
  std::vector<Manager::ClientHandle> clients;
  for (const auto& owner : owners) clients.push_back(ConnectOwner(owner));
  HoldingConnection& first = *owners.front();
  HoldingConnection& last = *owners.back();
  HoldingConnection::ReleasedAtEnd release_first_at_end{first};

  first.HoldNextMessage();
  manager.NotifySystemOwners("container-found", Json{{"n", 1}});
  first.WaitUntilHeld();  // the loop is handing the first owner the notification
  manager.NotifySystemOwners("container-found", Json{{"n", 2}});
  manager.NotifySystemOwners("container-found", Json{{"n", 3}});
  manager.ProcessMessage(clients.back(), R"({"action":"echo","message_id":7})");
  auto sent = last.WaitForMessages(6);
  ASSERT_EQ(sent.size(), 6u) << "the reply waited for a notification's turn";
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(ParseJson(sent[1 + n])["data"]["n"], n);
  EXPECT_EQ(ParseJson(sent[5])["data"], 7);

  first.Release();
  manager.NotifySystemOwners("container-found", Json{{"n", 4}});
  for (const auto& owner : owners) {
    size_t expected = owner.get() == &last ? 7 : 6;
    sent = owner->WaitForMessages(expected);
    ASSERT_EQ(sent.size(), expected);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(ParseJson(sent[1 + n])["data"]["n"], n);
    EXPECT_EQ(ParseJson(sent.back())["data"]["n"], 4) << "a notification went twice, or not at all";
  }
}

// A confirmation request goes out as the loop runs its work, so a reply
// after it waits for the loop: it does not overtake the request.
TEST_F(ManagerReplies, WaitForAConfirmationRequestPostedBeforeThem) {
  auto first = std::make_shared<HoldingConnection>();
  auto second = std::make_shared<HoldingConnection>();
  if (second < first) std::swap(first, second);
  ConnectOwner(first);
  Manager::ClientHandle asking = ConnectOwner(second);
  HoldingConnection::ReleasedAtEnd release_at_end{*first};

  first->HoldNextMessage();
  manager.NotifySystemOwners("container-found", Json{{"n", 1}});
  first->WaitUntilHeld();
  manager.ProcessMessage(asking, R"({"action":"ask-then-echo","message_id":7})");
  pool.WaitIdle();  // the reply has been handed over
  first->Release();
  auto sent = second->WaitForMessages(5);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(ParseJson(sent[2])["data"]["n"], 1);
  EXPECT_EQ(ParseJson(sent[3])["event"], "confirm-changes");
  EXPECT_EQ(ParseJson(sent[4])["data"], 7);
}

// A connection whose next message, once armed, fails to go.
class FailingConnection : public FakeConnection {
 public:
  void FailNextMessage() { armed_ = true; }
  void Send(OutgoingMessage message) override {
    if (armed_.exchange(false)) throw std::runtime_error("send failed");
    FakeConnection::Send(std::move(message));
  }

 private:
  std::atomic<bool> armed_{false};
};

// A notification that fails on one client still reaches the others, and
// lets their replies that waited for it go.
TEST_F(ManagerReplies, GoAfterANotificationThatFailedOnAnotherClient) {
  auto first = std::make_shared<FailingConnection>();
  auto second = std::make_shared<FailingConnection>();
  Manager::ClientHandle first_client = ConnectOwner(first);
  Manager::ClientHandle second_client = ConnectOwner(second);
  for (const auto& [failing, other] : {std::pair(first, second_client), std::pair(second, first_client)}) {
    failing->FailNextMessage();
    manager.NotifySystemOwners("container-found", Json::object());
    manager.ProcessMessage(other, R"({"action":"echo","message_id":7})");
  }
  for (const auto& connection : {first, second}) {
    auto sent = connection->WaitForMessages(4);
    ASSERT_EQ(sent.size(), 4u) << "a reply waited for good";
    EXPECT_EQ(ParseJson(sent[3])["data"], 7);
  }
}

// A task body notifies while it holds the store's lock. Posting must not wait
// for the loop, and the loop must not wait for the store, or the two would
// wait on each other for ever.
TEST(ManagerWithStore, NotificationsLeaveWhileTheStoreIsLocked) {
  TempDir dir;
  Host host(dir.Path().string());
  Config config("v", false, false);
  DB db(config, dir / "kx-server.sqlite");
  db.Init(host);
  db.begin([&](Tx& tx) {
    tx.exec("insert into users (uuid, username, password, is_system_owner) values (?, 'boss', ?, 1)",
            {CreateUUID(), PasswordHash("pw")});
  });
  PasswordLogins logins(db);
  StoreAccounts accounts(db, logins);
  IoThreads threads;
  HandlerPool pool;
  Manager manager(config, accounts, threads, pool);
  Manager::Handlers handlers;
  handlers["login"] = [](Request& request) {
    request.AuthenticateUser("boss", "pw") ? request.ReplyWithSuccess() : request.ReplyWithRejection();
  };
  manager.Init(std::move(handlers));
  auto owner = std::make_shared<FakeConnection>();
  manager.AddConnection(owner);
  manager.ProcessMessage(owner, R"({"action":"login"})");
  ASSERT_EQ(owner->Message(1)["status"], "success");

  auto delivered = std::async(std::launch::async, [&] {
    return db.begin([&](Tx&) {
      for (int i = 0; i < 3; ++i) manager.NotifySystemOwners("container-found", Json{{"n", i}});
      // Still inside the transaction.
      return owner->WaitForMessages(5, 20s).size();
    });
  });
  ASSERT_EQ(delivered.wait_for(30s), std::future_status::ready) << "the notifier and the loop wait on each other";
  EXPECT_EQ(delivered.get(), 5u);
}

}  // namespace
}  // namespace kx::test
