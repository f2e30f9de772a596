// The front door: one HTTP listener for both protocols. A WebSocket upgrade
// becomes a connection registered with the manager; every other request goes
// to the provisioning API.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "core/config.h"
#include "core/threads.h"
#include "protocol/manager.h"

namespace kx {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
// Answers a request that is not a WebSocket upgrade. `peer` is the socket's
// remote address with its port.
using ApiHandler = std::function<HttpResponse(const HttpRequest& request, const std::string& peer)>;

// Largest incoming WebSocket message and HTTP body; larger ones end the
// connection, so one client cannot exhaust the daemon's memory.
inline constexpr size_t kMaxIncomingMessage = 16 << 20;
// Most bytes waiting to be written to one WebSocket client. A client that
// stops reading is dropped once its queue would grow past this, so it never
// holds up the event loop or other clients. A single larger message still
// goes out when nothing else is waiting.
inline constexpr size_t kMaxOutgoingQueue = 16 << 20;

// True when the first header called `name` (any case) has a first value
// containing `value` (any case).
bool header_exists(const HttpRequest& request, std::string_view name, std::string_view value);
// Connection contains "upgrade" and Upgrade contains "websocket".
bool is_upgrade_request(const HttpRequest& request);
// The caller's address for the provisioning API: X-Forwarded-For when set,
// else the peer with its port.
std::string getRemoteAddr(const HttpRequest& request, const std::string& peer);

class WS {
 public:
  WS(const Config& config, Manager& manager, ApiHandler api);
  // Stops accepting and waits for every connection to end.
  ~WS();
  WS(const WS&) = delete;
  WS& operator=(const WS&) = delete;

  // Opens the IPv4 listening socket on "address:port" and returns the port
  // (useful with port 0); raises when it cannot.
  uint16_t Bind(const std::string& address);
  // Accepts connections, each handled on a thread of its own, until Stop.
  void Serve();
  // Bind, then Serve: never returns while the daemon runs.
  void Listen(const std::string& address);
  // Stops accepting (tests only; the daemon serves forever).
  void Stop();

 private:
  void AcceptNext();
  void HandleConnection(const std::shared_ptr<boost::asio::io_context>& context,
                        boost::asio::ip::tcp::socket socket);

  const Config& config_;
  Manager& manager_;
  ApiHandler api_;
  boost::asio::io_context accept_context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<boost::asio::io_context> next_context_;
  ThreadGroup connections_;
};

}  // namespace kx
