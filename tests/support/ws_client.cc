/*
 * Runs a WebSocket connection or a single HTTP exchange with blocking Boost.Beast calls on the
 * caller's thread, so neither io_context is ever run. The constructors connect and send the
 * opening request, and later calls read from the same socket. HttpRequestTo joins the two HTTP
 * steps into one call.
 */
#include "support/ws_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace kx::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

void SetReceiveTimeout(tcp::socket& socket, int seconds) {
  timeval limit{seconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

tcp::endpoint Loopback(uint16_t port) { return {net::ip::make_address_v4("127.0.0.1"), port}; }

}  // namespace

struct WsClient::State {
  // The socket is built from the context, so the context comes first and is destroyed last.
  net::io_context context;
  websocket::stream<tcp::socket> socket{context};
};

WsClient::WsClient(uint16_t port, const std::map<std::string, std::string>& headers)
    : state_(std::make_unique<State>()) {
  state_->socket.next_layer().connect(Loopback(port));
  // The decorator must be set before the handshake builds its request. It copies headers because
  // the stream keeps it.
  state_->socket.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  state_->socket.read_message_max(64 << 20);
  state_->socket.handshake("127.0.0.1", "/");
}

WsClient::~WsClient() {
  // Drops the TCP connection without sending a close frame; the error code keeps a failed close
  // from throwing.
  beast::error_code ignored;
  state_->socket.next_layer().close(ignored);
}

void WsClient::Send(const std::string& text) {
  state_->socket.text(true);
  state_->socket.write(net::buffer(text));
}

std::string WsClient::ReceiveText(int timeout_seconds) {
  SetReceiveTimeout(state_->socket.next_layer(), timeout_seconds);
  beast::flat_buffer buffer;
  state_->socket.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

bool WsClient::WaitForEnd(int timeout_seconds) {
  SetReceiveTimeout(state_->socket.next_layer(), timeout_seconds);
  // Checked between messages, so a peer that keeps sending cannot prolong the loop; with 0 seconds
  // nothing is read and the result is false.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    beast::flat_buffer buffer;
    beast::error_code error;
    state_->socket.read(buffer, error);
    // These two errors count as time run out; any other, such as a close frame or a reset, counts
    // as the end.
    if (error == net::error::would_block || error == net::error::try_again) return false;
    if (error) return true;
  }
  return false;
}

void WsClient::Close(uint16_t code) {
  state_->socket.close(websocket::close_reason(code));
}

struct PendingHttpRequest::State {
  net::io_context context;
  tcp::socket socket{context};
};

PendingHttpRequest::PendingHttpRequest(uint16_t port, const std::string& method, const std::string& target,
                                       const std::string& body, const std::map<std::string, std::string>& headers,
                                       const std::string& address)
    : state_(std::make_unique<State>()) {
  state_->socket.connect({net::ip::make_address_v4(address), port});
  http::request<http::string_body> request(http::string_to_verb(method), target, 11);
  // A later set replaces a field of the same name, so a Host entry in headers wins over this one.
  request.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  // Derives Content-Length from the body, so it has to come after the body is assigned.
  request.prepare_payload();
  http::write(state_->socket, request);
}

PendingHttpRequest::~PendingHttpRequest() = default;

HttpResult PendingHttpRequest::Response(int timeout_seconds) {
  SetReceiveTimeout(state_->socket, timeout_seconds);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(state_->socket, buffer, response);
  return {response.result_int(), std::string(response[http::field::content_type]), response.body()};
}

HttpResult HttpRequestTo(uint16_t port, const std::string& method, const std::string& target,
                         const std::string& body, const std::map<std::string, std::string>& headers,
                         const std::string& address) {
  return PendingHttpRequest(port, method, target, body, headers, address).Response(10);
}

uint16_t FreePort() {
  net::io_context context;
  // Port 0 lets the kernel choose. The acceptor closes on return, which leaves the port free to
  // bind but not reserved.
  tcp::acceptor acceptor(context, Loopback(0));
  return acceptor.local_endpoint().port();
}

}  // namespace kx::test
