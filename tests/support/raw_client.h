// A raw TCP connection to a listener of the daemon, for clients that
// misbehave.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace kx::test {

class RawClient {
 public:
  explicit RawClient(uint16_t port) : socket_(context_) {
    socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  }
  void Write(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  std::string Read(size_t size) {
    std::string bytes(size, '\0');
    boost::asio::read(socket_, boost::asio::buffer(bytes));
    return bytes;
  }
  // True when the daemon ends the connection within the time: every byte it
  // sent is read and then the end of the stream comes.
  bool ClosedWithin(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{socket_.native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      ssize_t got = ::recv(socket_.native_handle(), buffer, sizeof buffer, 0);
      if (got <= 0) return true;
    }
    return false;
  }
  // The status line of the next response, its head read whole.
  std::string ResponseStatus() {
    std::string head;
    boost::asio::read_until(socket_, boost::asio::dynamic_buffer(head), "\r\n\r\n");
    return head.substr(0, head.find("\r\n"));
  }
  // Sends a POST with the body, on this connection.
  void Post(const std::string& body) {
    Write("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // The body of the next response.
  std::string ResponseBody() {
    boost::beast::http::response<boost::beast::http::string_body> response;
    boost::beast::http::read(socket_, buffer_, response);
    return response.body();
  }
  // False once the daemon has ended the connection.
  bool Open() {
    pollfd ended{socket_.native_handle(), POLLRDHUP, 0};
    return ::poll(&ended, 1, 0) == 0;
  }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace kx::test
