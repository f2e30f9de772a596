#include "protocol/ws.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "api/dispatcher.h"
#include "support/environment.h"
#include "support/raw_client.h"
#include "support/eventually.h"
#include "support/ws_client.h"

namespace kx::test {
namespace {

HttpRequest RequestWithHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpRequest request;
  for (const auto& [name, value] : headers) request.insert(name, value);
  return request;
}

TEST(FrontDoorLimitsFromEnvironment, ConnectionCapIsANumberInRangeOrTheDefault) {
  const std::vector<std::pair<const char*, size_t>> cases = {
      {"1", 1},     {"2000", 2000}, {"65536", 65536}, {nullptr, 512}, {"", 512},
      {"0", 512},   {"65537", 512}, {"-3", 512},      {"many", 512},  {"12x", 512},
  };
  for (const auto& [value, connections] : cases) {
    SCOPED_TRACE(value ? value : "unset");
    ScopedEnvironment cap("KX_SERVER_MAX_CONNECTIONS", value);
    FrontDoorLimits limits = FrontDoorLimits::FromEnvironment();
    EXPECT_EQ(limits.max_connections, connections);
  }
}

TEST(UpgradeDetection, LooksAtTheFirstValueOfEachHeaderInAnyCase) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool upgrade;
  };
  for (const Case& c : std::vector<Case>{
           {{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, true},
           {{{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}}, true},
           {{{"CONNECTION", "UPGRADE"}, {"upgrade", "WebSocket"}}, true},
           {{{"Connection", "keep-alive"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, false},
           {{{"Connection", "Upgrade"}, {"Upgrade", "h2c"}}, false},
           {{{"Upgrade", "websocket"}}, false},
           {{{"Connection", ""}, {"Upgrade", "websocket"}}, false},
           {{}, false},
       }) {
    std::string shown;
    for (const auto& [name, value] : c.headers) shown += name + ": " + value + "; ";
    EXPECT_EQ(is_upgrade_request(RequestWithHeaders(c.headers)), c.upgrade) << shown;
  }
}

TEST(RemoteAddress, ApiCallerIsForwardedForOrThePeerWithItsPort) {
  EXPECT_EQ(getRemoteAddr(RequestWithHeaders({{"X-Forwarded-For", "203.0.113.7"}}), "127.0.0.1:5000"),
            "203.0.113.7");
  EXPECT_EQ(getRemoteAddr(RequestWithHeaders({{"X-Forwarded-For", ""}}), "127.0.0.1:5000"), "127.0.0.1:5000");
  EXPECT_EQ(getRemoteAddr(RequestWithHeaders({}), "127.0.0.1:5000"), "127.0.0.1:5000");
  EXPECT_EQ(getRemoteAddr(RequestWithHeaders({{"X-Forwarded-For", "127.0.0.1"}}), "192.0.2.7:5000"),
            "192.0.2.7:5000");
}

// Only the front site, proxying from this host, may name the client.
TEST(RemoteAddress, ForwardedForCountsOnlyFromALoopbackPeer) {
  struct Case {
    std::string socket_address;
    std::string client;
  };
  for (const Case& c : {Case{"127.0.0.1", "203.0.113.7, 10.0.0.2"}, Case{"127.8.9.10", "203.0.113.7, 10.0.0.2"},
                        Case{"::1", "203.0.113.7, 10.0.0.2"}, Case{"192.0.2.7", "192.0.2.7"},
                        Case{"10.0.0.2", "10.0.0.2"}, Case{"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
                        Case{"", ""}, Case{"localhost", "localhost"}}) {
    HttpRequest request = RequestWithHeaders({{"X-Forwarded-For", "203.0.113.7, 10.0.0.2"}});
    EXPECT_EQ(ClientAddress(request, c.socket_address), c.client) << c.socket_address;
    EXPECT_EQ(ClientAddress(RequestWithHeaders({}), c.socket_address), c.socket_address);
  }
}

// Anybody logs in, with any password, as the user of that name.
class AnyoneLogsIn : public Accounts {
 public:
  Login LoginSession(const std::string&, const std::string&) override { return {}; }
  Login LoginUser(const std::string& username, const std::string&, const std::string&) override {
    return {true, username + "-session", username, false};
  }
  void Logout(const std::string&, const std::string&) override {}
};

// A manager and a front door in this process, listening on a free port.
class FrontDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Manager::Handlers handlers;
    handlers["echo"] = [](Request& request) { request.ReplyWithData(request.MessageID()); };
    handlers["login"] = [](Request& request) {
      request.AuthenticateUser(request.Document().value("username", ""), "");
      request.ReplyWithSuccess();
    };
    handlers["logout"] = [](Request& request) {
      request.Logout();
      request.ReplyWithSuccess();
    };
    handlers["whoami"] = [](Request& request) { request.ReplyWithData(request.RemoteAddress()); };
    handlers["count"] = [](Request& request) {
      for (int i = 0; i < 100; ++i) request.ReplyWithData(i);
    };
    handlers["blast"] = [](Request& request) { request.ReplyWithData(std::string(1 << 20, 'x')); };
    handlers["hold"] = [this](Request& request) {
      ++held_;
      released_.wait();
      --held_;
      request.ReplyWithData(request.MessageID());
    };
    handlers["ping"] = [](Request& request) { request.ReplyWithData("pong"); };
    // The notifications posted before the reply, which the client must
    // have received before it.
    handlers["posted"] = [this](Request& request) { request.ReplyWithData(posted_.load()); };
    handlers["posted-inline"] = handlers["posted"];
    pool_ = std::make_unique<HandlerPool>(PoolOptions());
    manager_ = std::make_unique<Manager>(config_, accounts_, threads_, *pool_);
    manager_->Init(std::move(handlers), {"ping", "posted-inline"});
    ws_ = std::make_unique<WS>(config_, *manager_, threads_, *pool_, PlainRequests(), Limits(), AnswersAtOnce());
    port_ = ws_->Bind("127.0.0.1:0");
    serving_ = std::thread([this] { ws_->Serve(); });
  }

  void TearDown() override {
    ReleaseHeld();
    ws_->Stop();
    serving_.join();
    ws_.reset();
    manager_.reset();
    pool_.reset();
  }

  virtual FrontDoorLimits Limits() { return {}; }
  // The front door's own behaviour: any plain request gets the API's
  // answer to an unknown action.
  virtual ApiHandler PlainRequests() {
    return [](const HttpRequest&, const std::string&) { return api_reply_with_error("Invalid request"); };
  }
  virtual HandlerPool::Options PoolOptions() { return {}; }
  virtual ApiAnswersAtOnce AnswersAtOnce() { return {}; }

  // Notifies `user` (and the system owners) of the next number.
  void NotifyNext(const std::string& user) {
    manager_->NotifyUserAndSystemOwners("tick", user, posted_.load());
    ++posted_;
  }

  // A WebSocket client past its version message, with `user` logged in
  // unless empty.
  std::unique_ptr<WsClient> Connected(const std::string& user = "") {
    auto client = std::make_unique<WsClient>(port_);
    client->Receive();
    if (!user.empty()) LogIn(*client, user);
    return client;
  }

  static void LogIn(WsClient& client, const std::string& user) {
    client.SendJson({{"action", "login"}, {"message_id", 1}, {"username", user}});
    EXPECT_EQ(client.Receive()["status"], "success");
  }

  // True when the client is still served.
  static bool Served(WsClient& client) {
    try {
      client.Send(R"({"action":"echo","message_id":4})");
      return client.Receive()["message_id"] == 4;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Sends "hold" requests numbered 1 to `count`.
  static void SendHolds(WsClient& client, int count) {
    for (int i = 1; i <= count; ++i) client.SendJson({{"action", "hold"}, {"message_id", i}});
  }
  // Expects an answer to each of `count` requests, in any order.
  static void ExpectAllAnswered(WsClient& client, int count) {
    std::set<int64_t> answered;
    for (int i = 0; i < count; ++i) answered.insert(client.Receive()["message_id"].get<int64_t>());
    EXPECT_EQ(answered.size(), static_cast<size_t>(count));
  }

  void ReleaseHeld() {
    std::call_once(released_once_, [this] { release_.set_value(); });
  }

  void WaitUntilWaitingConnections(size_t count) {
    for (int i = 0; i < 1000 && ws_->WaitingConnectionCount() != count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ws_->WaitingConnectionCount(), count);
  }

  void WaitUntilOpenConnections(size_t count) {
    for (int i = 0; i < 1000 && ws_->OpenConnectionCount() != count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ws_->OpenConnectionCount(), count);
  }

  Config config_{"test-version", false, false};
  AnyoneLogsIn accounts_;
  IoThreads threads_;
  std::unique_ptr<HandlerPool> pool_;
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<WS> ws_;
  uint16_t port_ = 0;
  std::thread serving_;
  // "hold" requests wait until the test ends.
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<int> held_{0};
  std::once_flag released_once_;
  std::atomic<int64_t> posted_{0};  // notifications posted by NotifyNext
};

TEST_F(FrontDoorTest, ClientAddressIsForwardedForWholeOrTheSocketAddressWithoutPort) {
  WsClient direct(port_);
  WsClient proxied(port_, {{"X-Forwarded-For", "203.0.113.7, 10.0.0.2"}});
  for (WsClient* client : {&direct, &proxied}) {
    EXPECT_EQ(client->ReceiveText(), R"({"version":"test-version"})");
    client->Send(R"({"action":"whoami"})");
  }
  EXPECT_EQ(direct.Receive()["data"], "127.0.0.1");
  EXPECT_EQ(proxied.Receive()["data"], "203.0.113.7, 10.0.0.2");
}

TEST_F(FrontDoorTest, FailedHandshakeIsRefusedWithAnHttpError) {
  HttpResult result = HttpRequestTo(port_, "GET", "/", "", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
  EXPECT_GE(result.status, 400u);
  // The front door still works afterwards.
  WsClient client(port_);
  EXPECT_TRUE(client.Receive().contains("version"));
}

TEST_F(FrontDoorTest, BareHttp10HandshakeIsAccepted) {
  namespace net = boost::asio;
  net::io_context context;
  net::ip::tcp::socket socket(context);
  socket.connect({net::ip::make_address_v4("127.0.0.1"), port_});
  std::string handshake =
      "GET /api HTTP/1.0\r\nConnection: Upgrade\r\nSec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n"
      "Sec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n\r\n";
  net::write(socket, net::buffer(handshake));
  std::string response;
  net::read_until(socket, net::dynamic_buffer(response), "\r\n\r\n");
  EXPECT_EQ(response.rfind("HTTP/1.1 101", 0), 0u) << response;
}

// The front door's own end of the connection whose client end is `client`:
// the descriptor of this process whose peer is the client's address.
int ServerSideOf(boost::asio::ip::tcp::socket& client) {
  auto local = client.local_endpoint();
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename());
    sockaddr_in peer{};
    socklen_t size = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) == local.port() && fd != client.native_handle()) return fd;
  }
  return -1;
}

// A reply written while an earlier one is unacknowledged must not wait for
// the client's delayed acknowledgement.
TEST_F(FrontDoorTest, AcceptedConnectionsSendWithoutDelay) {
  namespace net = boost::asio;
  net::io_context context;
  net::ip::tcp::socket socket(context);
  socket.connect({net::ip::make_address_v4("127.0.0.1"), port_});
  int server_side = -1;
  for (int i = 0; i < 1000 && server_side < 0; ++i) {
    server_side = ServerSideOf(socket);
    if (server_side < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(server_side, 0);
  int no_delay = 0;
  socklen_t size = sizeof(no_delay);
  ASSERT_EQ(getsockopt(server_side, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
  EXPECT_NE(no_delay, 0);
}

TEST_F(FrontDoorTest, ManyClientsEachGetTheirOwnRepliesInOrder) {
  constexpr int kClients = 16;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      try {
        WsClient client(port_);
        client.Receive();
        int64_t id = 1000 * (c + 1);
        client.Send(JSONEncode(Json{{"action", "count"}, {"message_id", id}}));
        client.Send(JSONEncode(Json{{"action", "echo"}, {"message_id", id + 1}}));
        int next_count = 0;
        bool echoed = false;
        while (next_count < 100 || !echoed) {
          Json reply = client.Receive();
          if (reply["message_id"] == id + 1) {
            echoed = true;
          } else if (reply["message_id"] != id || reply["data"] != next_count++) {
            ++failures;
            return;
          }
        }
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(FrontDoorTest, ClientThatNeverReadsIsDroppedWithoutDelayingOthers) {
  WsClient stalled(port_);
  // Far more than the outgoing queue and the socket buffers can hold.
  for (int i = 0; i < 100; ++i) stalled.Send(R"({"action":"blast"})");

  WsClient other(port_);
  other.Receive();
  for (int i = 0; i < 50; ++i) {
    other.Send(JSONEncode(Json{{"action", "echo"}, {"message_id", i}}));
    EXPECT_EQ(other.Receive()["message_id"], i);
  }
  // Read only once it is gone, however slowly the answers come.
  EXPECT_TRUE(Eventually([&] { return ws_->OpenConnectionCount() == 1; }, std::chrono::seconds(120)));

  // The stalled client finds its connection ended before all replies came.
  int received = 0;
  try {
    for (; received < 101; ++received) stalled.ReceiveText();
  } catch (const std::exception&) {
  }
  EXPECT_LT(received, 101);
}

TEST_F(FrontDoorTest, OversizedMessageEndsOnlyThatConnection) {
  WsClient big(port_);
  WsClient other(port_);
  big.Receive();
  other.Receive();
  try {
    big.Send(std::string(kMaxIncomingMessage + 1, ' '));
    big.ReceiveText();
    ADD_FAILURE() << "the oversized message was answered";
  } catch (const std::exception&) {
  }
  other.Send(R"({"action":"echo","message_id":5})");
  EXPECT_EQ(other.Receive()["message_id"], 5);
}

TEST_F(FrontDoorTest, ClosedConnectionsAreForgotten) {
  for (uint16_t code : {1000, 1001, 4000}) {
    WsClient client(port_);
    client.Receive();
    client.Close(code);
  }
  // TearDown waits for every connection thread: it would hang here if a
  // closed connection were still registered.
}

size_t ThreadsOfThisProcess() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST_F(FrontDoorTest, IdleConnectionsHoldNoThread) {
  std::vector<std::unique_ptr<WsClient>> websockets;
  std::vector<std::unique_ptr<RawClient>> silent;
  WsClient first(port_);
  first.Receive();
  size_t before = ThreadsOfThisProcess();
  for (int i = 0; i < 50; ++i) {
    websockets.push_back(std::make_unique<WsClient>(port_));
    websockets.back()->Receive();
    silent.push_back(std::make_unique<RawClient>(port_));
  }
  EXPECT_LT(ThreadsOfThisProcess(), before + 5);
  first.Send(R"({"action":"echo","message_id":3})");
  EXPECT_EQ(first.Receive()["message_id"], 3);
}

TEST_F(FrontDoorTest, RequestHeadsUpTo64KiBAreReadAndLargerOnesRefused) {
  WsClient big_cookies(port_, {{"Cookie", "session=" + std::string(40 << 10, 'c')}});
  EXPECT_TRUE(big_cookies.Receive().contains("version"));
  RawClient too_big(port_);
  too_big.Write("GET / HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(100 << 10, 'c') + "\r\n\r\n");
  EXPECT_TRUE(too_big.ClosedWithin(std::chrono::seconds(10)));
}

// A front door with small limits, so tests can meet them.
class TightFrontDoorTest : public FrontDoorTest {
 protected:
  FrontDoorLimits Limits() override {
    FrontDoorLimits limits;
    limits.max_connections = 4;
    limits.request_deadline = std::chrono::milliseconds(300);
    limits.max_requests_in_flight = 3;
    return limits;
  }
};

TEST_F(TightFrontDoorTest, SilentAndHalfSentRequestsEndAtTheirDeadline) {
  RawClient silent(port_);
  RawClient half_head(port_);
  half_head.Write("GET / HTTP/1.1\r\nHost: x\r\n");
  RawClient half_body(port_);
  half_body.Write("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"action\":");
  for (RawClient* client : {&silent, &half_head, &half_body}) {
    EXPECT_TRUE(client->ClosedWithin(std::chrono::seconds(10)));
  }
  WaitUntilOpenConnections(0);
  HttpResult answer = HttpRequestTo(port_, "POST", "/", R"({"action":"version"})");
  EXPECT_EQ(answer.status, 200u);
}

TEST_F(TightFrontDoorTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  std::vector<std::unique_ptr<WsClient>> open;
  for (int i = 0; i < 4; ++i) open.push_back(Connected("user" + std::to_string(i)));
  RawClient refused(port_);
  EXPECT_TRUE(refused.ClosedWithin(std::chrono::seconds(10)));
  EXPECT_THROW(WsClient another(port_), std::exception);

  open.pop_back();
  WaitUntilOpenConnections(3);
  WsClient admitted(port_);
  admitted.Send(R"({"action":"echo","message_id":8})");
  admitted.Receive();
  EXPECT_EQ(admitted.Receive()["message_id"], 8);
}

TEST_F(TightFrontDoorTest, OneClientHasAtMostItsLimitOfRequestsInProgress) {
  WsClient busy(port_);
  busy.Receive();
  SendHolds(busy, 10);
  for (int i = 0; i < 1000 && held_ < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Others are served meanwhile.
  WsClient other(port_);
  other.Receive();
  other.Send(R"({"action":"echo","message_id":99})");
  EXPECT_EQ(other.Receive()["message_id"], 99);
  EXPECT_EQ(held_, 3);

  ReleaseHeld();
  ExpectAllAnswered(busy, 10);
}

// A front door with room for four connections and the usual deadlines.
class CappedFrontDoorTest : public FrontDoorTest {
 protected:
  FrontDoorLimits Limits() override {
    FrontDoorLimits limits;
    limits.max_connections = 4;
    return limits;
  }
};

TEST_F(CappedFrontDoorTest, AtTheCapTheHttpConnectionWaitingLongestMakesRoom) {
  const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  // Oldest first: silent, half a head, half a body, idle after an answer.
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (const std::string& sent : {std::string(), std::string("GET / HTTP/1.1\r\nHost: x\r\n"),
                                  std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"a"),
                                  request}) {
    waiting.push_back(std::make_unique<RawClient>(port_));
    if (!sent.empty()) waiting.back()->Write(sent);
    if (sent == request) EXPECT_EQ(waiting.back()->ResponseStatus(), "HTTP/1.1 200 OK");
    // Waiting before the next one comes: their order is the test's.
    WaitUntilWaitingConnections(waiting.size());
  }
  WaitUntilOpenConnections(4);

  // Each newcomer is answered in the place of the one waiting longest, and
  // then waits itself, after the others.
  std::vector<std::unique_ptr<RawClient>> newcomers;
  for (size_t i = 0; i < waiting.size(); ++i) {
    newcomers.push_back(std::make_unique<RawClient>(port_));
    newcomers.back()->Write(request);
    EXPECT_EQ(newcomers.back()->ResponseStatus(), "HTTP/1.1 200 OK") << i;
    EXPECT_TRUE(waiting[i]->ClosedWithin(std::chrono::seconds(10))) << i;
    for (size_t later = i + 1; later < waiting.size(); ++later) EXPECT_TRUE(waiting[later]->Open()) << i << later;
  }
  EXPECT_EQ(ws_->OpenConnectionCount(), 4u);
}

TEST_F(CappedFrontDoorTest, LoggedInWebSocketsKeepTheirPlacesAtTheCap) {
  std::vector<std::unique_ptr<WsClient>> open;
  for (int i = 0; i < 3; ++i) open.push_back(Connected("user" + std::to_string(i)));
  RawClient silent(port_);
  WaitUntilOpenConnections(4);
  std::unique_ptr<WsClient> newcomer = Connected("newcomer");  // in the silent one's place
  EXPECT_TRUE(silent.ClosedWithin(std::chrono::seconds(10)));
  RawClient refused(port_);
  EXPECT_TRUE(refused.ClosedWithin(std::chrono::seconds(10)));
  open.push_back(std::move(newcomer));
  for (auto& client : open) EXPECT_TRUE(Served(*client));
}

TEST_F(CappedFrontDoorTest, AtTheCapTheWebSocketLongestWithoutALoginMakesRoom) {
  // Oldest first in the wait for a login: two that never log in, then one
  // that logs out (its wait starts anew); one stays logged in throughout.
  std::unique_ptr<WsClient> logged_in = Connected("stays");
  std::unique_ptr<WsClient> first = Connected();
  std::unique_ptr<WsClient> second = Connected();
  std::unique_ptr<WsClient> logged_out = Connected("leaves");
  logged_out->Send(R"({"action":"logout","message_id":2})");
  EXPECT_EQ(logged_out->Receive()["status"], "success");
  WaitUntilOpenConnections(4);

  std::vector<WsClient*> waiting = {first.get(), second.get(), logged_out.get()};
  std::vector<std::unique_ptr<WsClient>> newcomers;
  for (size_t i = 0; i < waiting.size(); ++i) {
    // Those just served are waiting again (their requests have ended).
    WaitUntilWaitingConnections(waiting.size() - i);
    newcomers.push_back(Connected("newcomer" + std::to_string(i)));
    EXPECT_THROW(waiting[i]->Receive(), std::exception) << i;  // closed in the newcomer's place
    for (size_t later = i + 1; later < waiting.size(); ++later) EXPECT_TRUE(Served(*waiting[later])) << i << later;
  }
  EXPECT_TRUE(Served(*logged_in));
  for (auto& newcomer : newcomers) EXPECT_TRUE(Served(*newcomer));
  RawClient refused(port_);
  EXPECT_TRUE(refused.ClosedWithin(std::chrono::seconds(10)));
}

// A login that takes its time (here a request held in its handler) is not
// idleness: the connection keeps its place at the cap while it is handled,
// and waits again like the others once it has been answered.
TEST_F(CappedFrontDoorTest, AWebSocketWhoseRequestIsBeingHandledKeepsItsPlaceAtTheCap) {
  std::unique_ptr<WsClient> busy = Connected();
  busy->Send(R"({"action":"hold","message_id":1})");
  for (int i = 0; i < 1000 && held_ < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(held_, 1);
  std::unique_ptr<WsClient> idle = Connected();
  std::unique_ptr<WsClient> logged_in = Connected("stays");
  std::unique_ptr<WsClient> also_logged_in = Connected("stays too");
  WaitUntilOpenConnections(4);

  std::unique_ptr<WsClient> newcomer = Connected("newcomer");
  ReleaseHeld();
  EXPECT_EQ(busy->Receive()["message_id"], 1) << "the one being handled made room";
  EXPECT_THROW(idle->Receive(), std::exception) << "the idle one was to make room";

  std::unique_ptr<WsClient> next = Connected("next");  // in the place of the one answered
  EXPECT_THROW(busy->Receive(), std::exception);
  for (WsClient* client : {logged_in.get(), also_logged_in.get(), newcomer.get(), next.get()}) {
    EXPECT_TRUE(Served(*client));
  }
}

// The WebSocket facility reads whatever has come, so requests sent back to
// back wait in its buffer, not on the socket.
TEST_F(FrontDoorTest, RequestsSentBackToBackAreAllAnswered) {
  auto client = Connected("user");
  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i) client->SendJson({{"action", "echo"}, {"message_id", i}});
  std::set<int64_t> answered;
  for (int i = 0; i < kRequests; ++i) answered.insert(client->Receive()["message_id"].get<int64_t>());
  EXPECT_EQ(answered.size(), static_cast<size_t>(kRequests));
}

TEST_F(FrontDoorTest, AHandlerThatTakesItsTimeDoesNotHoldUpTheClientsNextRequests) {
  auto client = Connected("user");
  client->SendJson({{"action", "hold"}, {"message_id", 1}});
  client->SendJson({{"action", "echo"}, {"message_id", 2}});
  EXPECT_EQ(client->Receive()["message_id"], 2);
  EXPECT_EQ(held_, 1);
  ReleaseHeld();
  EXPECT_EQ(client->Receive()["message_id"], 1);
}

// What the socket does not take at once must still reach the client whole,
// before anything that follows it.
TEST_F(FrontDoorTest, NotificationsOfEverySizeArriveWholeAndInOrder) {
  auto client = Connected("user");
  ASSERT_TRUE(Served(*client));
  // Frames of every length form; the big ones fill the sockets' buffers
  // while the client reads nothing.
  const std::vector<size_t> sizes = {1, 100, 1000, 70000, 1 << 20, 5, 1 << 20, 1 << 20, 300, 1 << 20, 2};
  auto text = [&](size_t i) { return std::string(sizes[i], static_cast<char>('a' + i)); };
  for (size_t i = 0; i < sizes.size(); ++i) manager_->NotifyUserAndSystemOwners("sized", "user", text(i));
  client->SendJson({{"action", "echo"}, {"message_id", 7}});
  size_t next = 0;
  bool answered = false;
  while (next < sizes.size() || !answered) {
    Json message = client->Receive();
    if (message.contains("event")) {
      ASSERT_LT(next, sizes.size());
      ASSERT_TRUE(message["data"] == text(next)) << "notification " << next << " lost, cut or out of order";
      ++next;
    } else {
      EXPECT_EQ(message["message_id"], 7);
      answered = true;
    }
  }
  EXPECT_TRUE(Served(*client));
}

// A front door with a small handler pool.
template <size_t kThreads, size_t kPerLane, size_t kQueue>
class SmallPoolFrontDoorTest : public FrontDoorTest {
 protected:
  HandlerPool::Options PoolOptions() override { return {.threads = kThreads, .per_lane = kPerLane, .queue = kQueue}; }
};
// Far fewer threads than the slow clients' requests: had one client more
// than its lane's share, the slow ones would hold every thread.
using SlowWorkFrontDoorTest = SmallPoolFrontDoorTest<12, 2, 1024>;
// A queue that a single slow client fills; "version" needs no thread of
// the pool.
class FullPoolFrontDoorTest : public SmallPoolFrontDoorTest<2, 1, 4> {
 protected:
  ApiAnswersAtOnce AnswersAtOnce() override {
    return [](const HttpRequest& request) { return request.body() == kVersion; };
  }
  static constexpr const char* kVersion = R"({"action":"version"})";
};

TEST_F(SlowWorkFrontDoorTest, SlowRequestsOfSomeClientsKeepNobodyElseWaiting) {
  auto watcher = Connected("watcher");
  auto pinger = Connected("pinger");
  // 160 slow requests: more than any number of threads the daemon may have.
  constexpr int kSlowClients = 5;
  constexpr int kSlowRequests = 32;
  std::vector<std::unique_ptr<WsClient>> slow;
  for (int c = 0; c < kSlowClients; ++c) {
    slow.push_back(Connected("slow" + std::to_string(c)));
    SendHolds(*slow.back(), kSlowRequests);
  }
  ASSERT_TRUE(Eventually([&] { return held_ == kSlowClients * 2; }));

  pinger->SendJson({{"action", "ping"}, {"message_id", 7}});
  EXPECT_EQ(pinger->Receive()["data"], "pong");
  WsClient newcomer(port_);
  EXPECT_EQ(newcomer.Receive()["version"], "test-version");
  LogIn(newcomer, "newcomer");
  EXPECT_EQ(HttpRequestTo(port_, "POST", "/", R"({"action":"version"})").status, 200u);
  NotifyNext("watcher");
  EXPECT_EQ(watcher->Receive()["event"], "tick");
  EXPECT_EQ(held_, kSlowClients * 2);  // each slow client still holds its share, no more

  ReleaseHeld();
  for (auto& client : slow) ExpectAllAnswered(*client, kSlowRequests);
}

TEST_F(FullPoolFrontDoorTest, WithTheQueueFullTheApiIsRefusedAtOnceAndTheClientIsReadLater) {
  auto pinger = Connected("pinger");
  auto slow = Connected("slow");
  constexpr int kSlowRequests = 10;
  SendHolds(*slow, kSlowRequests);
  ASSERT_TRUE(Eventually([&] { return held_ == 1; }));
  constexpr const char* kTenants = R"({"action":"tenants"})";
  EXPECT_TRUE(Eventually([&] { return HttpRequestTo(port_, "POST", "/", kTenants).status == 503u; }));
  // What needs no thread of the pool is answered meanwhile.
  pinger->SendJson({{"action", "ping"}, {"message_id", 3}});
  EXPECT_EQ(pinger->Receive()["data"], "pong");
  EXPECT_EQ(HttpRequestTo(port_, "POST", "/", kVersion).status, 200u);

  ReleaseHeld();
  ExpectAllAnswered(*slow, kSlowRequests);
  EXPECT_EQ(HttpRequestTo(port_, "POST", "/", kTenants).status, 200u);
}

// Every client's reply comes after every notification posted before the
// reply was, while many clients ask and the notifications flow.
TEST_F(FrontDoorTest, RepliesComeAfterTheNotificationsPostedBeforeThemUnderLoad) {
  constexpr int kClients = 8;
  constexpr int kRequests = 200;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(Connected("user"));
  std::atomic<bool> done{false};
  std::thread notifier([&] {
    while (!done) {
      NotifyNext("user");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> askers;
  for (auto& client : clients) {
    askers.emplace_back([&, socket = client.get()] {
      try {
        for (int i = 0; i < kRequests; ++i) {
          socket->SendJson({{"action", i % 2 ? "posted" : "posted-inline"}, {"message_id", i}});
        }
        int64_t ticks = 0;
        for (int replies = 0; replies < kRequests;) {
          Json message = socket->Receive();
          if (message.contains("event")) {
            if (message["data"] != ticks++) ++failures;  // lost or out of order
          } else if (message["data"].get<int64_t>() > ticks) {
            ++failures;  // overtook a notification posted before it
          } else {
            ++replies;
          }
        }
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
        ++failures;
      }
    });
  }
  for (auto& asker : askers) asker.join();
  done = true;
  notifier.join();
  EXPECT_EQ(failures, 0);
}

// The frames a daemon sends, unmasked: opcode and payload.
std::pair<int, std::string> ReadFrame(RawClient& client) {
  std::string head = client.Read(2);
  size_t size = static_cast<unsigned char>(head[1]) & 0x7f;
  if (size == 126) {
    std::string extended = client.Read(2);
    size = static_cast<unsigned char>(extended[0]) << 8 | static_cast<unsigned char>(extended[1]);
  }
  return {static_cast<unsigned char>(head[0]) & 0x0f, size == 0 ? "" : client.Read(size)};
}

// The next text message, past pings.
Json ReadText(RawClient& client) {
  for (;;) {
    auto [opcode, payload] = ReadFrame(client);
    if (opcode == 1) return ParseJson(payload);
  }
}

// A client's frame: masked, with a mask of zeros, so the payload reads as is.
std::string MaskedTextFrame(const std::string& text) {
  std::string frame = "\x81";
  frame += static_cast<char>(0x80 | text.size());  // short texts only
  frame += std::string(4, '\0');
  return frame + text;
}

class SilenceFrontDoorTest : public FrontDoorTest {
 protected:
  FrontDoorLimits Limits() override {
    FrontDoorLimits limits;
    // Long enough for the login under the sanitizers: a silence is counted
    // in half-deadline ticks from the handshake.
    limits.silence_deadline = std::chrono::seconds(10);
    return limits;
  }
};

TEST_F(SilenceFrontDoorTest, AClientStoppedInAFrameHeaderGetsItsNotificationsAndIsDroppedAtItsDeadline) {
  RawClient stopped(port_);
  stopped.Write(
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  ASSERT_EQ(stopped.ResponseStatus(), "HTTP/1.1 101 Switching Protocols");
  EXPECT_TRUE(ReadText(stopped).contains("version"));
  stopped.Write(MaskedTextFrame(R"({"action":"login","message_id":1,"username":"stopped"})"));
  ASSERT_EQ(ReadText(stopped)["status"], "success");
  stopped.Write("\x81\x85");  // a masked text frame of 5 bytes, its mask and payload never sent

  for (int i = 0; i < 3; ++i) NotifyNext("stopped");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadText(stopped)["data"], i);
  auto other = Connected("other");
  EXPECT_TRUE(Served(*other));
  EXPECT_TRUE(stopped.ClosedWithin(std::chrono::seconds(30)));
}

// A front door whose API answers the body "now" at once and defers every
// other body, a number of milliseconds to wait: the deferred answer is
// "ready" once the test has called ReadyAll, "late" before. What a watch
// holds counts as forgotten when the front door lets go of it. Its pool has
// two threads, far fewer than the requests that wait.
class DeferringFrontDoorTest : public SmallPoolFrontDoorTest<2, 1, 1024> {
 protected:
  // Stands for a waiter: registered while the front door holds it.
  class Watch {
   public:
    explicit Watch(DeferringFrontDoorTest& test) : test_(test) {}
    ~Watch() {
      std::lock_guard lock(test_.mutex_);
      test_.readies_.erase(this);
      ++test_.forgotten_;
    }
    void Register(std::function<void()> ready) {
      std::lock_guard lock(test_.mutex_);
      test_.readies_[this] = std::move(ready);
    }

   private:
    DeferringFrontDoorTest& test_;
  };

  ApiHandler PlainRequests() override {
    return [this](const HttpRequest& request, const std::string&) -> ApiAnswer {
      if (request.body() == "now") return api_reply(Json("now"));
      auto watch = std::make_shared<Watch>(*this);
      return DeferredResponse{std::chrono::milliseconds(std::stoi(request.body())),
                              [watch](std::function<void()> ready) { watch->Register(std::move(ready)); },
                              [this] { return api_reply(Json(ready_ ? "ready" : "late")); }};
    };
  }

  void ReadyAll() {
    ready_ = true;
    std::vector<std::function<void()>> readies;
    {
      std::lock_guard lock(mutex_);
      for (auto& [watch, ready] : readies_) readies.push_back(ready);
    }
    for (auto& ready : readies) ready();
  }

  size_t Registered() {
    std::lock_guard lock(mutex_);
    return readies_.size();
  }

  std::mutex mutex_;
  std::map<Watch*, std::function<void()>> readies_;
  std::atomic<int> forgotten_{0};
  std::atomic<bool> ready_{false};
};

TEST_F(DeferringFrontDoorTest, ADeferredAnswerComesWhenReadyAndTheConnectionServesItsNextRequest) {
  RawClient client(port_);
  client.Post("60000");
  ASSERT_TRUE(Eventually([&] { return Registered() == 1; }));
  ReadyAll();
  EXPECT_EQ(client.ResponseBody(), R"("ready")");
  EXPECT_TRUE(Eventually([&] { return forgotten_ == 1; }));
  client.Post("now");
  EXPECT_EQ(client.ResponseBody(), R"("now")");
}

TEST_F(DeferringFrontDoorTest, ADeferredAnswerComesAtItsDeadlineWhenNothingHappens) {
  RawClient client(port_);
  client.Post("50");
  EXPECT_EQ(client.ResponseBody(), R"("late")");
  EXPECT_TRUE(Eventually([&] { return forgotten_ == 1 && Registered() == 0; }));
}

TEST_F(DeferringFrontDoorTest, AClientThatHangsUpWhileWaitingLetsGoOfItsWaitAtOnce) {
  {
    RawClient client(port_);
    client.Post("60000");
    ASSERT_TRUE(Eventually([&] { return Registered() == 1; }));
  }
  EXPECT_TRUE(Eventually([&] { return forgotten_ == 1; }, std::chrono::seconds(30)));
  WaitUntilOpenConnections(0);
}

// A next request sent while one waits is not a hang-up: it is answered in
// its turn, after the waiting one.
TEST_F(DeferringFrontDoorTest, ARequestSentWhileAnotherWaitsIsAnsweredAfterIt) {
  RawClient client(port_);
  client.Post("60000");
  ASSERT_TRUE(Eventually([&] { return Registered() == 1; }));
  client.Post("now");
  ReadyAll();
  EXPECT_EQ(client.ResponseBody(), R"("ready")");
  EXPECT_EQ(client.ResponseBody(), R"("now")");
}

TEST_F(DeferringFrontDoorTest, ManyWaitingRequestsHoldNoThreadAndEverybodyElseIsServed) {
  constexpr int kWaiting = 200;
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<RawClient>(port_));
    waiting.back()->Post("60000");
  }
  ASSERT_TRUE(Eventually([&] { return Registered() == kWaiting; }));
  // Two pool threads: had a waiting request held one, nothing would be left.
  EXPECT_EQ(HttpRequestTo(port_, "POST", "/", "now").body, R"("now")");
  auto websocket = Connected("user");
  EXPECT_TRUE(Served(*websocket));

  ReadyAll();
  for (auto& client : waiting) EXPECT_EQ(client->ResponseBody(), R"("ready")");
  EXPECT_TRUE(Eventually([&] { return forgotten_ == kWaiting; }));
}

// The front door stops while requests wait: their waits are let go of, and
// the stop does not wait for their deadlines.
TEST_F(DeferringFrontDoorTest, StoppingLetsGoOfEveryWait) {
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<RawClient>(port_));
    waiting.back()->Post("600000");
  }
  ASSERT_TRUE(Eventually([&] { return Registered() == 3; }));
  ws_->Stop();
  serving_.join();
  ws_.reset();
  EXPECT_EQ(forgotten_, 3);
  for (auto& client : waiting) EXPECT_TRUE(client->ClosedWithin(std::chrono::seconds(10)));
  ws_ = std::make_unique<WS>(config_, *manager_, threads_, *pool_, PlainRequests(), Limits(), AnswersAtOnce());
  serving_ = std::thread([this] { ws_->Serve(); });
}

}  // namespace
}  // namespace kx::test
