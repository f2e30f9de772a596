// The baseline for bench/ws_ping and bench/ws_many: the plainest Boost.Beast
// WebSocket echo server, synchronous, one thread per connection, on
// 127.0.0.1 only.
//
//   ws_echo_server <port>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  kx::bench::RaiseOpenFilesLimit();
  try {
    net::io_context context;
    auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    tcp::acceptor acceptor(context, tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    for (;;) std::thread(Echo, acceptor.accept()).detach();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ws_echo_server: %s\n", error.what());
    return 1;
  }
}
