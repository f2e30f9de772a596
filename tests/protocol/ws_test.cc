#include "protocol/ws.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "api/dispatcher.h"
#include "support/ws_client.h"

namespace kx::test {
namespace {

HttpRequest RequestWithHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpRequest request;
  for (const auto& [name, value] : headers) request.insert(name, value);
  return request;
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
}

// A manager and a front door in this process, listening on a free port.
class FrontDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Manager::Handlers handlers;
    handlers["echo"] = [](Request& request) { request.ReplyWithData(request.MessageID()); };
    handlers["whoami"] = [](Request& request) { request.ReplyWithData(request.RemoteAddress()); };
    handlers["count"] = [](Request& request) {
      for (int i = 0; i < 100; ++i) request.ReplyWithData(i);
    };
    handlers["blast"] = [](Request& request) { request.ReplyWithData(std::string(1 << 20, 'x')); };
    manager_.Init(std::move(handlers));
    port_ = ws_.Bind("127.0.0.1:0");
    serving_ = std::thread([this] { ws_.Serve(); });
  }

  void TearDown() override {
    ws_.Stop();
    serving_.join();
  }

  Config config_{"test-version", false, false};
  NoAccounts accounts_;
  Manager manager_{config_, accounts_};
  Api api_{config_};
  WS ws_{config_, manager_, [this](const HttpRequest& request, const std::string& peer) {
           return api_.Handle(request, peer);
         }};
  uint16_t port_ = 0;
  std::thread serving_;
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

}  // namespace
}  // namespace kx::test
