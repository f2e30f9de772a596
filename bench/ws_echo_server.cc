// The baselines for bench/ws_ping and bench/ws_many, on 127.0.0.1 only.
//
//   ws_echo_server <port>                  the plainest Boost.Beast WebSocket
//                                          echo server: synchronous, one
//                                          thread per connection
//   ws_echo_server <port> async <threads>  the same echo served the way the
//                                          daemon serves its sockets:
//                                          asynchronously, each connection
//                                          on a strand, by the given number
//                                          of threads, each with a context of
//                                          its own (connections are dealt out
//                                          in turn)
//
// The second is how the daemon serves quiet clients (a busy one gets a thread
// of its own, as in the first): what that could reach with no work at all
// between reading a request and writing its answer.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
void Echo(tcp::socket socket) {
  try {
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept();
    beast::flat_buffer buffer;
    for (;;) {
      ws.read(buffer);
      ws.text(ws.got_text());
      ws.write(buffer.data());
      buffer.consume(buffer.size());
    }
  } catch (const std::exception&) {
    // A closed or broken connection just ends its thread.
  }
}

void ServeSynchronously(tcp::acceptor& acceptor) {
  for (;;) std::thread(Echo, acceptor.accept()).detach();
}

// The same echo as a chain of asynchronous operations.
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
  bool async = argc == 4 && std::strcmp(argv[2], "async") == 0;
  if (argc != 2 && !async) {
    std::fprintf(stderr, "usage: %s <port> [async <threads>]\n", argv[0]);
    return 2;
  }
  kx::bench::RaiseOpenFilesLimit();
  try {
    net::io_context context;
    auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    tcp::acceptor acceptor(context, tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    if (async) {
      ServeAsynchronously(acceptor, std::max(1, std::atoi(argv[3])));
    } else {
      ServeSynchronously(acceptor);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ws_echo_server: %s\n", error.what());
    return 1;
  }
}
