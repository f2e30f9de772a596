/*
 * Checks the password reset command at two levels: the exact bytes of its WebSocket handshake and
 * frames, then whole runs against a loopback listener. A run test builds a Host from a temporary
 * root and an address, calls RunResetPassword while stderr is captured, and compares what was
 * printed with what the listener received. The listener never replies, so a run succeeds on
 * sending alone. The token comes from the root or from KX_SERVER_RESET_TOKEN, which the fixture
 * overrides for the length of a test.
 */
#include "cmd/reset_password.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/reset_token.h"
#include "core/util.h"
#include "support/environment.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace kx::test {
namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

TEST(Handshake, IsTheFiveHeaderLinesAndAnEmptyLine) {
  // Sixteen bytes, the nonce size WebSocket asks for, encode to 24 characters.
  std::string key = Base64Encode("kx-server-reset!");
  ASSERT_EQ(key.size(), 24u);
  EXPECT_EQ(Handshake(),
            "GET /api HTTP/1.0\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: " + key + "\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Upgrade: websocket\r\n"
            "\r\n");
}

TEST(EncodeFrame, ShortPayloadHasItsLengthInTheSecondByte) {
  std::string payload(125, 'x');
  std::string frame = EncodeFrame(payload);
  // 0xFD is the mask bit 0x80 plus the length 125; four bytes of masking key follow, so the
  // payload starts at 6. The explicit size keeps the literal from ending at its first NUL.
  EXPECT_EQ(frame.substr(0, 6), std::string("\x81\xFD\0\0\0\0", 6));
  EXPECT_EQ(frame.substr(6), payload);
  EXPECT_EQ(EncodeFrame("{}"), std::string("\x81\x82\0\0\0\0{}", 8));
  EXPECT_EQ(EncodeFrame(""), std::string("\x81\x80\0\0\0\0", 6));
}

TEST(EncodeFrame, LongerPayloadHasATwoByteLength) {
  std::string payload(126, 'y');
  std::string frame = EncodeFrame(payload);
  // From 126 on, the second byte holds the marker 126 (0xFE with the mask bit) and the length
  // follows high byte first: 0x007E. The payload then starts at 8.
  EXPECT_EQ(frame.substr(0, 8), std::string("\x81\xFE\x00\x7E\0\0\0\0", 8));
  EXPECT_EQ(frame.substr(8), payload);

  std::string largest(65535, 'z');
  frame = EncodeFrame(largest);
  EXPECT_EQ(frame.substr(0, 8), std::string("\x81\xFE\xFF\xFF\0\0\0\0", 8));
  EXPECT_EQ(frame.size(), 8 + largest.size());
}

TEST(EncodeFrame, PayloadBeyondSixteenBitsRaises) {
  EXPECT_THROW(EncodeFrame(std::string(65536, 'z')), WrappedError);
}

// Accepts one connection on a loopback port and keeps everything sent on it
// until the sender closes.
class Listener {
 public:
  // Port 0 lets the system choose a free port. The acceptor listens before the thread starts, so a
  // client may connect at once.
  Listener() : acceptor_(context_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    received_ = std::async(std::launch::async, [this] {
      tcp::socket socket = acceptor_.accept();
      std::string bytes;
      boost::system::error_code end;
      // Reads until the sender closes; taking the error code makes that end of stream a normal
      // return, not an exception.
      boost::asio::read(socket, boost::asio::dynamic_buffer(bytes), end);
      return bytes;
    });
  }

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // Call it once: get() leaves the future empty.
  std::string Received() {
    EXPECT_EQ(received_.wait_for(10s), std::future_status::ready);
    return received_.get();
  }

 private:
  boost::asio::io_context context_;
  tcp::acceptor acceptor_;
  // Declared last so that it is destroyed first: its destructor waits for the thread, which still
  // uses the acceptor.
  std::future<std::string> received_;
};

class ResetPasswordTest : public ::testing::Test {
 protected:
  Host HostListeningOn(const std::string& address) const { return Host(root_.Path().string(), address); }

  TempDir root_;
  ScopedEnvironment no_override_{"KX_SERVER_RESET_TOKEN", nullptr};
};

TEST_F(ResetPasswordTest, SendsHandshakeAndOneFrameThenPrintsThePassword) {
  Listener listener;
  Host host = HostListeningOn("127.0.0.1:" + std::to_string(listener.Port()));
  std::string token = LoadOrCreateResetToken(host);

  auto started = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunResetPassword(host, "ad\"min", 100ms), 0);
  std::string printed = ::testing::internal::GetCapturedStderr();
  // Two pauses of 100ms at least.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

  // Fourteen characters of password and a newline.
  ASSERT_EQ(printed.size(), 15u) << printed;
  ASSERT_EQ(printed.back(), '\n');
  std::string password = printed.substr(0, 14);
  // Compared byte for byte, so member order and the escaped quote in the username count too.
  std::string request = R"({"action":"reset-password","password":")" + password + R"(","token":")" + token +
                        R"(","username":"ad\"min"})";
  EXPECT_EQ(listener.Received(), Handshake() + EncodeFrame(request));
}

TEST_F(ResetPasswordTest, HostNameIsResolved) {
  Listener listener;
  ScopedEnvironment token("KX_SERVER_RESET_TOKEN", "0123456789abcdef012345");
  ::testing::internal::CaptureStderr();
  // The listener is on IPv4 only, so if the name also yields ::1, the connection must still reach
  // 127.0.0.1.
  EXPECT_EQ(RunResetPassword(HostListeningOn("localhost:" + std::to_string(listener.Port())), "admin", 0ms), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().size(), 15u);
  EXPECT_NE(listener.Received().find(R"("token":"0123456789abcdef012345")"), std::string::npos);
}

TEST_F(ResetPasswordTest, NothingListeningRaisesAndPrintsNoPassword) {
  // With a token at hand, only the connection can fail.
  ScopedEnvironment token("KX_SERVER_RESET_TOKEN", "0123456789abcdef012345");
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(RunResetPassword(HostListeningOn("127.0.0.1:" + std::to_string(FreePort())), "admin", 0ms),
               WrappedError);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ResetPasswordTest, MissingTokenRaisesBeforeConnecting) {
  ::testing::internal::CaptureStderr();
  try {
    RunResetPassword(HostListeningOn("127.0.0.1:" + std::to_string(FreePort())), "admin", 0ms);
    ADD_FAILURE() << "no error";
  } catch (const WrappedError& error) {
    // Nothing listens on the port either, so the message tells which check came first.
    EXPECT_NE(std::string(error.what()).find("reset token"), std::string::npos) << error.what();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kx::test
