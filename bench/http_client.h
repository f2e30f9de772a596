// One kept-alive HTTP/1.1 connection of a benchmark client to the daemon's
// provisioning API on 127.0.0.1: JSON bodies POSTed to "/" one at a time,
// each step under a deadline, on the client's own asio context (so each
// client can run on a thread of its own).
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kx::bench {

class HttpClient {
 public:
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  // Longest wait for any step; a daemon that stays silent longer fails the run.
  static constexpr auto kDeadline = std::chrono::seconds(10);

  explicit HttpClient(unsigned short port) : port_(port) {
    namespace http = boost::beast::http;
    request_.method(http::verb::post);
    request_.target("/");
    request_.version(11);
    request_.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request_.set(http::field::content_type, "application/json");
    request_.keep_alive(true);
  }

  void Connect() {
    stream_.emplace(context_);
    boost::asio::ip::tcp::endpoint daemon(boost::asio::ip::make_address("127.0.0.1"), port_);
    Await([&](auto done) {
      stream_->async_connect(daemon, [done](boost::beast::error_code error) { done(error, 0); });
    });
  }

  // One round trip; a daemon that ends the connection after its answer gets
  // a new one for the next call. Raises when a step fails or is overdue.
  Response Post(const std::string& body) {
    namespace http = boost::beast::http;
    if (request_.body() != body) {
      request_.body() = body;
      request_.prepare_payload();
    }
    Await([&](auto done) { http::async_write(*stream_, request_, done); });
    Response response;
    Await([&](auto done) { http::async_read(*stream_, buffer_, response, done); });
    if (!response.keep_alive()) Connect();
    return response;
  }

 private:
  // Runs one asynchronous operation to its end under the deadline, and
  // raises its failure.
  template <typename Start>
  void Await(Start start) {
    boost::beast::error_code result;
    stream_->expires_after(kDeadline);
    start([&result](boost::beast::error_code error, size_t) { result = error; });
    context_.restart();
    context_.run();
    if (result) throw boost::beast::system_error(result);
  }

  const unsigned short port_;
  boost::asio::io_context context_;
  std::optional<boost::beast::tcp_stream> stream_;
  boost::beast::flat_buffer buffer_;
  boost::beast::http::request<boost::beast::http::string_body> request_;
};

}  // namespace kx::bench
