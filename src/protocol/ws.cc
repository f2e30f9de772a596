#include "protocol/ws.h"

#include <deque>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/error.h"
#include "core/log.h"
#include "core/util.h"

namespace kx {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

std::string ForwardedFor(const HttpRequest& request) {
  auto found = request.find("X-Forwarded-For");
  return found == request.end() ? "" : std::string(found->value());
}

// One upgraded client. Its reader and writer are two chains of asynchronous
// operations on the connection's own thread, so they never touch the socket
// at the same time; the manager's loop reaches them only by posting.
class WebSocketConnection : public Connection, public std::enable_shared_from_this<WebSocketConnection> {
 public:
  WebSocketConnection(const Config& config, Manager& manager, std::shared_ptr<net::io_context> context,
                      websocket::stream<beast::tcp_stream> socket, std::string address)
      : config_(config),
        manager_(manager),
        context_(std::move(context)),
        socket_(std::move(socket)),
        address_(std::move(address)),
        keep_running_(net::make_work_guard(*context_)) {}

  // Registers with the manager (which sends the version message), then
  // reads and writes until the connection has been closed.
  void Run() {
    if (!manager_.AddConnection(shared_from_this())) Shutdown();
    ReadNext();
    context_->run();
  }

  std::string RemoteAddress() const override { return address_; }

  void Send(std::string message) override {
    if (dropped_) return;
    size_t size = message.size();
    size_t waiting = queued_bytes_.fetch_add(size);
    if (waiting > 0 && waiting + size > kMaxOutgoingQueue) {
      queued_bytes_ -= size;
      dropped_ = true;
      Debugf(config_, "ws.writer error: {} is not reading; dropping the connection", address_);
      net::post(*context_, [self = shared_from_this()] { self->Shutdown(); });
      return;
    }
    net::post(*context_, [self = shared_from_this(), message = std::move(message)]() mutable {
      self->Enqueue(std::move(message));
    });
  }

  void Close() override {
    net::post(*context_, [self = shared_from_this()] { self->Shutdown(); });
  }

 private:
  void ReadNext() {
    socket_.async_read(incoming_, [self = shared_from_this()](beast::error_code error, size_t) {
      self->OnRead(error);
    });
  }

  void OnRead(beast::error_code error) {
    if (error) return ReaderDone(ReadFailure(error));
    std::string message = beast::buffers_to_string(incoming_.data());
    incoming_.consume(incoming_.size());
    Debugf(config_, "ws.reader({})", message);
    if (!manager_.ProcessMessage(shared_from_this(), std::move(message))) return ReaderDone("");
    ReadNext();
  }

  // Only a close frame with an unusual code counts as an error worth a log
  // line; a normal close, going away or a dropped socket just end the reader.
  std::string ReadFailure(beast::error_code error) const {
    if (error != websocket::error::closed) return "";
    auto code = socket_.reason().code;
    if (code == websocket::close_code::normal || code == websocket::close_code::going_away ||
        code == websocket::close_code::no_status || code == websocket::close_code::none) {
      return "";
    }
    return fmt::format("websocket: close {} {}", static_cast<int>(code), std::string(socket_.reason().reason));
  }

  void ReaderDone(const std::string& error) {
    if (!error.empty()) Debugf(config_, "ws.reader error: {}", error);
    Remove();
  }

  void Enqueue(std::string message) {
    if (closed_) {
      queued_bytes_ -= message.size();
      return;
    }
    outgoing_.push_back(std::move(message));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    writing_ = true;
    Debugf(config_, "ws.writer({})", outgoing_.front());
    socket_.text(true);
    socket_.async_write(net::buffer(outgoing_.front()), [self = shared_from_this()](beast::error_code error, size_t) {
      self->OnWrite(error);
    });
  }

  void OnWrite(beast::error_code error) {
    queued_bytes_ -= outgoing_.front().size();
    outgoing_.pop_front();
    if (error || closed_) {
      writing_ = false;
      for (const auto& message : outgoing_) queued_bytes_ -= message.size();
      outgoing_.clear();
      return WriterDone(closed_ ? "" : error.message());
    }
    if (outgoing_.empty()) {
      writing_ = false;
    } else {
      WriteNext();
    }
  }

  void WriterDone(const std::string& error) {
    if (writer_done_) return;
    writer_done_ = true;
    if (!error.empty()) Debugf(config_, "ws.writer error: {}", error);
    Remove();
  }

  // The reader and the writer each report their end once; the manager then
  // closes the connection (or already has).
  void Remove() {
    if (!manager_.RemoveConnection(shared_from_this())) Shutdown();
  }

  // Closes the socket, which ends a pending read or write; the writer ends
  // here when it has nothing in flight.
  void Shutdown() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(socket_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(socket_).close();
    keep_running_.reset();
    if (!writing_) WriterDone("");
  }

  const Config& config_;
  Manager& manager_;
  std::shared_ptr<net::io_context> context_;
  websocket::stream<beast::tcp_stream> socket_;
  const std::string address_;
  // Keeps the connection's thread alive until the manager has closed it.
  net::executor_work_guard<net::io_context::executor_type> keep_running_;

  beast::flat_buffer incoming_;
  // The connection's own thread alone touches these.
  std::deque<std::string> outgoing_;
  bool writing_ = false;
  bool closed_ = false;
  bool writer_done_ = false;
  // Written by the manager's loop in Send, lowered by the writer.
  std::atomic<size_t> queued_bytes_{0};
  std::atomic<bool> dropped_{false};
};

void ServeWebSocket(const Config& config, Manager& manager, const std::shared_ptr<net::io_context>& context,
                    beast::tcp_stream stream, const HttpRequest& request, const std::string& socket_address) {
  websocket::stream<beast::tcp_stream> socket(std::move(stream));
  socket.read_message_max(kMaxIncomingMessage);
  // The local reset command speaks HTTP/1.0 without a Host header, which
  // the WebSocket facility would refuse; nothing in the handshake needs them.
  HttpRequest upgrade = request;
  if (upgrade.version() < 11) upgrade.version(11);
  if (upgrade.find(http::field::host) == upgrade.end()) upgrade.set(http::field::host, "localhost");
  beast::error_code error;
  // On a bad handshake the facility answers with its own HTTP error status.
  socket.accept(upgrade, error);
  if (error) return;

  std::string address = ForwardedFor(request);
  if (address.empty()) address = socket_address;
  Debugf(config, "ws.accept({})", address);
  std::make_shared<WebSocketConnection>(config, manager, context, std::move(socket), address)->Run();
}

HttpResponse BadRequest(unsigned version) {
  HttpResponse response(http::status::bad_request, version);
  response.set(http::field::content_type, "text/plain");
  response.body() = "Bad Request";
  response.keep_alive(false);
  return response;
}

}  // namespace

bool header_exists(const HttpRequest& request, std::string_view name, std::string_view value) {
  for (const auto& field : request) {
    if (ToLower(field.name_string()) != name) continue;
    return !field.value().empty() && Contains(ToLower(field.value()), value);
  }
  return false;
}

bool is_upgrade_request(const HttpRequest& request) {
  return header_exists(request, "connection", "upgrade") && header_exists(request, "upgrade", "websocket");
}

std::string getRemoteAddr(const HttpRequest& request, const std::string& peer) {
  std::string forwarded = ForwardedFor(request);
  return forwarded.empty() ? peer : forwarded;
}

WS::WS(const Config& config, Manager& manager, ApiHandler api)
    : config_(config), manager_(manager), api_(std::move(api)), acceptor_(accept_context_) {}

WS::~WS() {
  Stop();
  connections_.Wait();
}

uint16_t WS::Bind(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) throw NewError("listen tcp {}: missing port in address", address);
  try {
    tcp::resolver resolver(accept_context_);
    auto endpoints = resolver.resolve(tcp::v4(), address.substr(0, colon), address.substr(colon + 1));
    tcp::endpoint endpoint = *endpoints.begin();
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(net::socket_base::max_listen_connections);
    return acceptor_.local_endpoint().port();
  } catch (const boost::system::system_error& error) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    throw NewError("listen tcp {}: {}", address, ToLower(error.code().message()));
  }
}

void WS::Serve() {
  AcceptNext();
  accept_context_.run();
}

void WS::Listen(const std::string& address) {
  Bind(address);
  Serve();
}

void WS::Stop() {
  net::post(accept_context_, [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
  });
}

void WS::AcceptNext() {
  // Each connection gets an I/O context of its own, run by its own thread.
  next_context_ = std::make_shared<net::io_context>(1);
  acceptor_.async_accept(*next_context_, [this](beast::error_code error, tcp::socket socket) {
    if (error == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (!error) {
      auto accepted = std::make_shared<tcp::socket>(std::move(socket));
      connections_.Spawn([this, context = next_context_, accepted] { HandleConnection(context, std::move(*accepted)); });
    } else {
      Debugf(config_, "http: accept error: {}", error.message());
    }
    AcceptNext();
  });
}

void WS::HandleConnection(const std::shared_ptr<net::io_context>& context, tcp::socket socket) {
  beast::error_code error;
  tcp::endpoint remote = socket.remote_endpoint(error);
  if (error) return;
  std::string socket_address = remote.address().to_string();
  std::string peer = fmt::format("{}:{}", socket_address, remote.port());

  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxIncomingMessage);
    http::read(stream, buffer, parser, error);
    if (error == http::error::end_of_stream) break;
    if (error) {
      if (error.category() == make_error_code(http::error::bad_target).category()) {
        http::write(stream, BadRequest(11), error);
      }
      break;
    }
    HttpRequest request = parser.release();
    if (is_upgrade_request(request)) {
      return ServeWebSocket(config_, manager_, context, std::move(stream), request, socket_address);
    }

    HttpResponse response;
    try {
      response = api_(request, peer);
    } catch (...) {
      // Nothing sensible can be answered: end the request without a response.
      Debugf(config_, "http: {}", ErrorText(std::current_exception()));
      break;
    }
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    http::write(stream, response, error);
    if (error || !response.keep_alive()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, error);
}

}  // namespace kx
