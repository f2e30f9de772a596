// The baseline for bench/ws_ping and bench/ws_many, on 127.0.0.1 only: a
// bare Boost.Beast WebSocket echo served the way the daemon serves its
// sockets, asynchronously, each connection on a strand, by the given number
// of threads (default 1), each with a context of its own (connections are
// dealt out in turn). What the daemon's spine could reach with no work at
// all between reading a request and writing its answer.
//
//   ws_echo_server <port> [threads]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "open_files.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Echoes every message back as it came until the client goes away.
class AsyncEcho : public std::enable_shared_from_this<AsyncEcho> {
 public:
  explicit AsyncEcho(tcp::socket socket) : ws_(std::move(socket)) {}

  void Start() {
    ws_.async_accept([self = shared_from_this()](beast::error_code error) {
      if (!error) self->Read();
    });
  }

 private:
  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, size_t) {
      if (!error) self->Write();
    });
  }

  void Write() {
    ws_.text(ws_.got_text());
    ws_.async_write(buffer_.data(), [self = shared_from_this()](beast::error_code error, size_t) {
      self->buffer_.consume(self->buffer_.size());
      if (!error) self->Read();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

void ServeAsynchronously(tcp::acceptor& acceptor, int threads) {
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    auto& context = *contexts.emplace_back(std::make_unique<net::io_context>(1));
    running.emplace_back([&context, guard = net::make_work_guard(context)] { context.run(); });
  }
  for (size_t next = 0;; ++next) {
    tcp::socket socket(net::make_strand(*contexts[next % contexts.size()]));
    acceptor.accept(socket);
    socket.set_option(tcp::no_delay(true));
    // Started on its own strand, not from this thread.
    auto executor = socket.get_executor();
    net::post(executor, [echo = std::make_shared<AsyncEcho>(std::move(socket))] { echo->Start(); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <port> [threads]\n", argv[0]);
    return 2;
  }
  kx::bench::RaiseOpenFilesLimit();
  try {
    net::io_context context;
    auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    tcp::acceptor acceptor(context, tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ServeAsynchronously(acceptor, argc == 3 ? std::max(1, std::atoi(argv[2])) : 1);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ws_echo_server: %s\n", error.what());
    return 1;
  }
}
