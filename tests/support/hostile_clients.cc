#include "support/hostile_clients.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace kx::test {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A connected socket to the loopback port, or -1. A connect that the
// daemon's full backlog holds up is given up after a second.
int ConnectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    pollfd writable{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (errno != EINPROGRESS || ::poll(&writable, 1, 1000) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// True when the daemon has closed the connection; whatever it sent before
// is read and thrown away.
bool ClosedByPeer(int fd) {
  char buffer[4096];
  for (;;) {
    pollfd ready{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&ready, 1, 0) != 1) return false;
    if (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return true;
  }
}

// The first `size` bytes the daemon sends, waiting at most `limit`.
std::string ReceiveSome(int fd, size_t size, std::chrono::milliseconds limit) {
  std::string received;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[1024];
  while (received.size() < size && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 50) != 1) continue;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<size_t>(got));
  }
  return received;
}

// A client's text frame, masked as a client must.
std::string MaskedTextFrame(std::string_view payload) {
  const unsigned char mask[4] = {0x3c, 0xa5, 0x0f, 0x71};
  std::string frame = "\x81";
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  }
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

// A socket that has completed the WebSocket handshake, or -1.
int OpenWebSocket(uint16_t port) {
  int fd = ConnectTo(port);
  if (fd < 0) return -1;
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!SendAll(fd, upgrade) || ReceiveSome(fd, 12, 10s).rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Sockets whose threads may be blocked in them: shut down to stop.
class HostileClients::BlockedSockets {
 public:
  void Add(int fd) {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      ::shutdown(fd, SHUT_RDWR);
    } else {
      open_.insert(fd);
    }
  }
  void Remove(int fd) {
    std::lock_guard lock(mutex_);
    open_.erase(fd);
  }
  void ShutdownAll() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  std::mutex mutex_;
  std::set<int> open_;
  bool stopped_ = false;
};

HostileClients::HostileClients(Options options)
    : options_(std::move(options)), blocked_(std::make_unique<BlockedSockets>()) {
  for (int i = 0; i < options_.never_reading; ++i) threads_.emplace_back([this] { NeverRead(); });
  if (options_.byte_at_a_time > 0) threads_.emplace_back([this] { SendFramesByteByByte(); });
  if (options_.idle_connections > 0) {
    threads_.emplace_back([this] { HoldIdle(options_.idle_connections, ConnectTo, nullptr); });
  }
  // A handshake waits for its answer: several threads open them, so that
  // the crowd gathers quickly on a busy daemon.
  constexpr int kWebSocketOpeners = 4;
  for (int i = 0; i < kWebSocketOpeners && options_.idle_websockets > 0; ++i) {
    int share = (options_.idle_websockets + kWebSocketOpeners - 1) / kWebSocketOpeners;
    threads_.emplace_back([this, share] { HoldIdle(share, OpenWebSocket, &counts_.idle_websockets); });
  }
  if (options_.endless_bodies > 0) threads_.emplace_back([this] { SendEndlessBodies(); });
}

HostileClients::~HostileClients() {
  stopping_ = true;
  blocked_->ShutdownAll();
  for (auto& thread : threads_) thread.join();
}

// Logs in, then sends "events" requests (each answered with up to 100
// events) until the daemon drops the connection, and begins again.
void HostileClients::NeverRead() {
  for (int64_t message_id = 1; !Stopping();) {
    net::io_context context;
    websocket::stream<tcp::socket> socket(context);
    beast::error_code error;
    socket.next_layer().connect({net::ip::make_address_v4("127.0.0.1"), options_.port}, error);
    if (!error) socket.handshake("127.0.0.1", "/", error);
    if (error) {
      ++counts_.refused;
      std::this_thread::sleep_for(100ms);
      continue;
    }
    ++counts_.connections;
    int fd = socket.next_layer().native_handle();
    blocked_->Add(fd);
    beast::flat_buffer version;
    socket.read(version, error);
    if (!error && !options_.admin_password.empty()) {
      std::string login = R"({"action":"authenticate","username":"admin","password":")" +
                          options_.admin_password + R"(","message_id":0})";
      socket.write(net::buffer(login), error);
      beast::flat_buffer reply;
      if (!error) socket.read(reply, error);
    }
    while (!error && !Stopping()) {
      std::string request = R"({"action":"events","amount":100,"message_id":)" + std::to_string(message_id++) + "}";
      socket.write(net::buffer(request), error);
      if (!error) ++counts_.requests;
    }
    blocked_->Remove(fd);
    if (!Stopping()) ++counts_.dropped;
  }
}

// Each client's frame is a ping padded to 100 bytes: a frame every two
// seconds, each answered and never read. With the admin password each
// client first logs in, in one frame sent whole, so that it keeps its place
// at the connection cap like any operator.
void HostileClients::SendFramesByteByByte() {
  std::string payload = R"({"action":"ping","message_id":1,"padding":")";
  payload += std::string(100 - payload.size() - 2, 'x') + "\"}";
  const std::string frame = MaskedTextFrame(payload);
  const std::string login = MaskedTextFrame(R"({"action":"authenticate","username":"admin","password":")" +
                                            options_.admin_password + R"(","message_id":0})");
  struct Client {
    int fd = -1;
    size_t next = 0;  // the next byte of the frame
  };
  std::vector<Client> clients(static_cast<size_t>(options_.byte_at_a_time));
  while (!Stopping()) {
    for (Client& client : clients) {
      if (client.fd >= 0 && ClosedByPeer(client.fd)) {
        ::close(client.fd);
        client.fd = -1;
        ++counts_.dropped;
      }
      if (client.fd < 0) {
        client.fd = OpenWebSocket(options_.port);
        client.next = 0;
        ++(client.fd < 0 ? counts_.refused : counts_.connections);
        if (client.fd >= 0 && !options_.admin_password.empty()) SendAll(client.fd, login);
        continue;
      }
      if (!SendAll(client.fd, std::string_view(frame).substr(client.next, 1))) continue;
      if (++client.next == frame.size()) {
        client.next = 0;
        ++counts_.frames;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  for (const Client& client : clients) {
    if (client.fd >= 0) ::close(client.fd);
  }
}

// Keeps up to the given number of connections open; the ones the daemon
// closes (over its cap, or at a deadline) are opened again, at most 50 every
// 50 ms, as a crowd that keeps coming back.
void HostileClients::HoldIdle(int count, int (*open)(uint16_t port), std::atomic<uint64_t>* opened) {
  std::vector<int> held;
  while (!Stopping()) {
    std::vector<int> still_open;
    for (int fd : held) {
      if (ClosedByPeer(fd)) {
        ::close(fd);
        ++counts_.dropped;
      } else {
        still_open.push_back(fd);
      }
    }
    held = std::move(still_open);
    for (int batch = 0; batch < 50 && held.size() < static_cast<size_t>(count); ++batch) {
      int fd = open(options_.port);
      if (fd < 0) {
        ++counts_.refused;
        break;
      }
      ++counts_.connections;
      if (opened) ++*opened;
      held.push_back(fd);
    }
    if (!opened) counts_.idle_open = static_cast<int>(held.size());
    std::this_thread::sleep_for(50ms);
  }
  for (int fd : held) ::close(fd);
}

// Requests that announce a chunked body and send a one-byte chunk every
// 100 ms, forever.
void HostileClients::SendEndlessBodies() {
  const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::vector<int> clients(static_cast<size_t>(options_.endless_bodies), -1);
  while (!Stopping()) {
    for (int& fd : clients) {
      if (fd >= 0 && (ClosedByPeer(fd) || !SendAll(fd, "1\r\n{\r\n"))) {
        ::close(fd);
        fd = -1;
        ++counts_.dropped;
      }
      if (fd < 0) {
        fd = ConnectTo(options_.port);
        if (fd >= 0 && !SendAll(fd, head)) {
          ::close(fd);
          fd = -1;
        }
        ++(fd < 0 ? counts_.refused : counts_.connections);
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  for (int fd : clients) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace kx::test
