/*
 * Sends one password change to the running daemon over a plain TCP socket, with the WebSocket
 * handshake and frame written by hand. The token, connection, password and frame are all prepared
 * before the first byte goes out. Then the handshake and the frame are written with a pause after
 * each, and the password is printed last. Each failure is raised as an error, which leaves the
 * password unprinted.
 */
#include "cmd/reset_password.h"

#include <cstdio>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include "core/error.h"
#include "core/json.h"
#include "core/reset_token.h"
#include "core/util.h"

namespace kx {

namespace {

using boost::asio::ip::tcp;

constexpr size_t kPasswordLength = 14;

// The command never checks the daemon's answer to the handshake, so the key
// need not be fresh: any 16 bytes serve.
constexpr std::string_view kHandshakeKeyBytes = "kx-server-reset!";

// Splits at the last colon, so "localhost:8080" gives host "localhost" and port "8080". A failed
// lookup skips the connection attempt and is reported by the same throw as a refused one.
tcp::socket Connect(boost::asio::io_context& context, const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) throw NewError("dial tcp {}: missing port in address", address);
  boost::system::error_code error;
  tcp::resolver resolver(context);
  auto endpoints = resolver.resolve(tcp::v4(), address.substr(0, colon), address.substr(colon + 1), error);
  tcp::socket socket(context);
  if (!error) boost::asio::connect(socket, endpoints, error);
  if (error) throw NewError("dial tcp {}: {}", address, ToLower(error.message()));
  return socket;
}

void Send(tcp::socket& socket, std::string_view bytes) {
  boost::system::error_code error;
  boost::asio::write(socket, boost::asio::buffer(bytes.data(), bytes.size()), error);
  if (error) throw NewError("write: {}", ToLower(error.message()));
}

std::string Request(const std::string& username, const std::string& password, const std::string& token) {
  Json request = Json::object();
  request["action"] = "reset-password";
  request["password"] = password;
  request["token"] = token;
  request["username"] = username;
  return JSONEncode(request);
}

}  // namespace

std::string Handshake() {
  return "GET /api HTTP/1.0\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Key: " +
         Base64Encode(kHandshakeKeyBytes) +
         "\r\n"
         "Sec-WebSocket-Version: 13\r\n"
         "Upgrade: websocket\r\n"
         "\r\n";
}

// A 5-byte payload gives 0x81, 0x85, four key bytes and the payload, 11 bytes in all. Lengths up
// to 125 fit in the second byte; from 126 on, 0xFE announces a separate length.
std::string EncodeFrame(std::string_view payload) {
  if (payload.size() > 0xFFFF) throw NewError("message too long: {} bytes", payload.size());
  std::string frame(1, '\x81');  // final fragment, text
  if (payload.size() <= 125) {
    frame += static_cast<char>(0x80 | payload.size());  // mask bit and length
  } else {
    frame += '\xFE';  // mask bit, 16-bit length follows
    // High byte first: a length of 300 is 0x012C and is written as 0x01, 0x2C.
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  // The mask bit set above promises these four bytes. Without them the receiver would take the
  // start of the payload as the key.
  frame.append(4, '\0');  // masking key
  frame += payload;
  return frame;
}

int RunResetPassword(const Host& host, const std::string& username, std::chrono::milliseconds pause) {
  std::string token = ReadResetToken(host);
  boost::asio::io_context context;
  tcp::socket socket = Connect(context, host.Listen());
  std::string password = GeneratePassword(kPasswordLength);
  // Built before anything is sent, so that a username too long for one frame raises while the
  // daemon has still received nothing.
  std::string frame = EncodeFrame(Request(username, password, token));
  Send(socket, Handshake());
  std::this_thread::sleep_for(pause);
  Send(socket, frame);
  // Closing at once could cut the request off before the daemon has read it.
  std::this_thread::sleep_for(pause);
  fmt::print(stderr, "{}\n", password);
  return 0;
}

}  // namespace kx
