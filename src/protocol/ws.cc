#include "protocol/ws.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/error.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/util.h"

namespace kx {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

using WebSocketStream = websocket::stream<beast::tcp_stream>;

// The X-Forwarded-For value, when the peer may set it: only the front site,
// which proxies from this host, may. Anybody else could pick any address,
// to pass as a local client or to spread its failed logins.
std::string ForwardedFor(const HttpRequest& request, const std::string& peer_address) {
  auto found = request.find("X-Forwarded-For");
  if (found == request.end()) return "";
  beast::error_code error;
  auto address = net::ip::make_address(peer_address, error);
  return !error && address.is_loopback() ? std::string(found->value()) : "";
}

HttpResponse PlainResponse(http::status status, std::string body) {
  HttpResponse response(status, 11);
  response.set(http::field::content_type, "text/plain");
  response.body() = std::move(body);
  response.keep_alive(false);
  return response;
}

// What every connection of the front door needs.
struct FrontDoorParts {
  const Config& config;
  Manager& manager;
  HandlerPool& pool;
  const ApiHandler& api;
  const ApiAnswersAtOnce& api_at_once;
  const FrontDoorLimits& limits;
};

// One upgraded client, served on its strand of the I/O threads by two
// chains of operations that never touch the socket at the same time: a
// reader and a writer. A quiet client, or one that sends half a frame and
// stops, costs a socket and a timer, never a thread. The messages for the
// client wait in one queue and leave in the order the manager handed them
// over.
class WebSocketConnection : public Connection,
                            public OpenConnections::Closable,
                            public std::enable_shared_from_this<WebSocketConnection> {
 public:
  WebSocketConnection(const FrontDoorParts& parts, WebSocketStream socket, OpenConnections::Slot slot,
                      std::string address)
      : parts_(parts), slot_(std::move(slot)), socket_(std::move(socket)), address_(std::move(address)) {}

  // Answers the handshake, then registers with the manager (which sends the
  // version message) and reads until the connection has been closed. A
  // failed handshake gets the WebSocket facility's own HTTP error status.
  void Accept(HttpRequest upgrade) {
    slot_.Attach(weak_from_this());
    upgrade_ = std::move(upgrade);
    socket_.async_accept(upgrade_, [self = shared_from_this()](beast::error_code error) {
      self->upgrade_ = {};
      // Closed meanwhile (the front door stopping): never registered.
      if (error || self->closed_) return self->CloseSocket();
      Debugf(self->parts_.config, "ws.accept({})", self->address_);
      self->slot_.SetWaiting(true);  // for a login
      self->client_ = self->parts_.manager.AddConnection(self);
      self->ReadNext();
    });
  }

  std::string RemoteAddress() const override { return address_; }

  void Send(OutgoingMessage message) override {
    if (dropped_) return;
    size_t size = message->size();
    size_t waiting = queued_bytes_.fetch_add(size);
    if (waiting > 0 && waiting + size > kMaxOutgoingQueue) {
      queued_bytes_ -= size;
      dropped_ = true;
      Debugf(parts_.config, "ws.writer error: {} is not reading; dropping the connection", address_);
      return Shutdown();
    }
    net::post(socket_.get_executor(), [self = shared_from_this(), message = std::move(message)]() mutable {
      self->Queue(std::move(message));
    });
  }

  void Close() override { Shutdown(); }

  // Until a user logs in, the connection waits like an idle HTTP one, and
  // may have to make room for a newcomer at the cap; not while a request of
  // its own is being handled, so that a login that takes its time (a
  // password check while many log in) is not taken for idleness.
  void LoggedIn(bool logged_in) override {
    logged_in_ = logged_in;
    slot_.SetWaiting(!logged_in);
    // Busy is followed only while nobody is logged in: from now on again.
    if (!logged_in) net::post(socket_.get_executor(), [self = shared_from_this()] { self->UpdateBusy(); });
  }

  void Shutdown() override {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->CloseSocket(); });
  }

 private:
  // Everything below runs on the connection's strand.

  void ReadNext() {
    socket_.async_read(incoming_, [self = shared_from_this()](beast::error_code error, size_t) {
      self->OnRead(error);
    });
  }

  void OnRead(beast::error_code error) {
    if (error) return Finish("ws.reader", ReadFailure(error));
    // A message that came in just as the connection was closed is dropped.
    if (closed_) return Finish("ws.reader", "");
    std::string message = beast::buffers_to_string(incoming_.data());
    incoming_.consume(incoming_.size());
    // Passwords, tokens and session ids never reach the log.
    if (parts_.config.Debug()) Debugf(parts_.config, "ws.reader({})", RedactSecrets(message));
    // The manager has let go of the client.
    Manager::ClientHandle client = client_.lock();
    if (!client) return Finish("ws.reader", "");
    ++in_flight_;
    if (!logged_in_) UpdateBusy();
    reading_paused_ = true;
    bool room = parts_.manager.ProcessMessage(client, std::move(message),
                                              [self = shared_from_this()] { self->RequestEnded(); });
    if (room) return ResumeReading();
    // The pool's queue is full: this client waits, and TCP slows it down.
    parts_.pool.WhenRoom([self = shared_from_this()] {
      net::post(self->socket_.get_executor(), [self] { self->ResumeReading(); });
    });
  }

  // Called on any thread as each request ends. Only a reader that may have
  // paused for its client's requests needs to hear of it.
  void RequestEnded() {
    size_t was_in_flight = in_flight_.fetch_sub(1);
    if (was_in_flight >= parts_.limits.max_requests_in_flight) {
      net::post(socket_.get_executor(), [self = shared_from_this()] { self->ResumeReading(); });
    }
    if (was_in_flight == 1 && !logged_in_) {
      net::post(socket_.get_executor(), [self = shared_from_this()] { self->UpdateBusy(); });
    }
  }

  // On the strand, after every change of the requests in flight, so that
  // the last one to run sees the latest figure.
  void UpdateBusy() { slot_.SetBusy(in_flight_ > 0); }

  // A client with too many requests in progress is not read from until one
  // of them finishes.
  void ResumeReading() {
    if (!reading_paused_ || closed_ || in_flight_ >= parts_.limits.max_requests_in_flight) return;
    reading_paused_ = false;
    ReadNext();
  }

  // Only a close frame with an unusual code counts as an error worth a log
  // line; a normal close, going away, a dropped socket or a missed deadline
  // just end the reader.
  std::string ReadFailure(beast::error_code error) const {
    if (error != websocket::error::closed) return "";
    auto code = socket_.reason().code;
    if (code == websocket::close_code::normal || code == websocket::close_code::going_away ||
        code == websocket::close_code::no_status || code == websocket::close_code::none) {
      return "";
    }
    return fmt::format("websocket: close {} {}", static_cast<int>(code), std::string(socket_.reason().reason));
  }

  void Queue(OutgoingMessage message) {
    if (closed_) {
      queued_bytes_ -= message->size();
      return;
    }
    outgoing_.push_back(std::move(message));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    writing_ = true;
    const std::string& message = *outgoing_.front();
    if (parts_.config.Debug()) Debugf(parts_.config, "ws.writer({})", RedactSecrets(message));
    socket_.text(true);
    socket_.async_write(net::buffer(message), [self = shared_from_this()](beast::error_code error, size_t) {
      self->OnWrite(error);
    });
  }

  void OnWrite(beast::error_code error) {
    writing_ = false;
    queued_bytes_ -= outgoing_.front()->size();
    outgoing_.pop_front();
    if (error || closed_) {
      DropQueued();
      return Finish("ws.writer", closed_ ? "" : error.message());
    }
    if (!outgoing_.empty()) WriteNext();
  }

  void DropQueued() {
    for (const auto& message : outgoing_) queued_bytes_ -= message->size();
    outgoing_.clear();
  }

  // The reader or the writer has ended: the manager takes the client out
  // of its table and closes the connection (or already has).
  void Finish(const char* who, const std::string& error) {
    if (!error.empty()) Debugf(parts_.config, "{} error: {}", who, error);
    if (std::exchange(removed_, true)) return;
    parts_.manager.RemoveConnection(shared_from_this());
  }

  // Closes the socket, which ends a pending read or write; the writer ends
  // here when it has nothing in flight.
  void CloseSocket() {
    if (std::exchange(closed_, true)) return;
    beast::error_code ignored;
    beast::get_lowest_layer(socket_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(socket_).close();
    if (!writing_) DropQueued();
  }

  const FrontDoorParts& parts_;
  // Given back after the socket is gone (members end in the reverse
  // order): the front door waits for every place before the I/O threads
  // end, and a socket outliving them would touch what they have destroyed.
  OpenConnections::Slot slot_;
  WebSocketStream socket_;
  const std::string address_;
  HttpRequest upgrade_;  // while the handshake is answered
  // From registration on; the manager owns it, and it owns this connection.
  std::weak_ptr<Manager::Client> client_;

  beast::flat_buffer incoming_;
  // Waiting to be written; the first one is being written while writing_.
  std::deque<OutgoingMessage> outgoing_;
  bool writing_ = false;
  bool reading_paused_ = false;
  bool closed_ = false;
  bool removed_ = false;  // the manager has been told
  // Requests being handled: raised by the reader, lowered as each ends.
  std::atomic<size_t> in_flight_{0};
  std::atomic<bool> logged_in_{false};  // set by the handler that logs in or out
  // Raised by whoever hands a message over, lowered by the writer.
  std::atomic<size_t> queued_bytes_{0};
  std::atomic<bool> dropped_{false};
};

// One accepted TCP connection speaking HTTP: requests go to the provisioning
// API one after the other, until the client upgrades to a WebSocket, closes,
// or misses a deadline.
class HttpSession : public OpenConnections::Closable, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(const FrontDoorParts& parts, tcp::socket socket, OpenConnections::Slot slot)
      : parts_(parts), slot_(std::move(slot)), stream_(std::move(socket)) {}

  void Start() {
    slot_->Attach(weak_from_this());
    beast::error_code error;
    tcp::endpoint remote = stream_.socket().remote_endpoint(error);
    if (error) return CloseSocket();
    socket_address_ = remote.address().to_string();
    peer_ = fmt::format("{}:{}", socket_address_, remote.port());
    ReadRequest();
  }

  void Shutdown() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->CloseSocket(); });
  }

 private:
  void ReadRequest() {
    slot_->SetWaiting(true);
    parser_.emplace();
    parser_->header_limit(parts_.limits.max_request_head);
    parser_->body_limit(kMaxIncomingMessage);
    stream_.expires_after(parts_.limits.request_deadline);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, size_t) {
      self->OnRequest(error);
    });
  }

  void OnRequest(beast::error_code error) {
    slot_->SetWaiting(false);
    if (error == http::error::end_of_stream) return Finish();
    if (error) {
      bool malformed = error.category() == make_error_code(http::error::bad_target).category();
      return malformed ? Respond(PlainResponse(http::status::bad_request, "Bad Request")) : CloseSocket();
    }
    HttpRequest request = parser_->release();
    if (is_upgrade_request(request)) return UpgradeToWebSocket(std::move(request));
    stream_.expires_never();  // the API may take its time; the response gets a deadline
    request_ = std::move(request);
    if (parts_.api_at_once(request_)) return Answer();
    // With the pool's queue full, an answer at once beats one that comes
    // after everybody else's slow work.
    if (!parts_.pool.TrySubmit(lane_, [self = shared_from_this()] { self->Answer(); })) {
      Respond(PlainResponse(http::status::service_unavailable, "Service Unavailable"));
    }
  }

  // On a pool thread, or at once for a request the API answers so.
  void Answer() {
    HttpRequest request = std::move(request_);
    ApiAnswer answer;
    try {
      answer = parts_.api(request, peer_);
    } catch (...) {
      // Nothing sensible can be answered: end the request without a response.
      Debugf(parts_.config, "http: {}", ErrorText(std::current_exception()));
      return Shutdown();
    }
    request_version_ = request.version();
    request_keep_alive_ = request.keep_alive();
    net::post(stream_.get_executor(), [self = shared_from_this(), answer = std::move(answer)]() mutable {
      if (auto* response = std::get_if<HttpResponse>(&answer)) return self->Reply(std::move(*response));
      self->Defer(std::move(std::get<DeferredResponse>(answer)));
    });
  }

  // The rest runs on the connection's strand.

  void Reply(HttpResponse response) {
    response.version(request_version_);
    response.keep_alive(request_keep_alive_);
    Respond(std::move(response));
  }

  // Holds the request, with no thread, until the deferred response is
  // ready or its time is up. Each wait has its number, so that a callback
  // of an earlier one that comes late finds it over.
  void Defer(DeferredResponse deferred) {
    if (closed_) return;
    deferred_ = std::move(deferred);
    uint64_t wait = ++waits_;
    wait_timer_.expires_after(deferred_->wait);
    wait_timer_.async_wait([self = shared_from_this(), wait](beast::error_code) { self->EndWait(wait); });
    deferred_->watch([self = shared_from_this(), wait] {
      net::post(self->stream_.get_executor(), [self, wait] { self->EndWait(wait); });
    });
    WatchForHangUp(wait);
  }

  // A client that closes its connection while its request waits lets go of
  // the wait at once. Something readable with nothing to read is the end of
  // the stream; a next request sent meanwhile is left for its turn.
  void WatchForHangUp(uint64_t wait) {
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), wait](beast::error_code error) {
      if (error == net::error::operation_aborted || wait != self->waits_ || !self->deferred_) return;
      beast::error_code ignored;
      if (!error && self->stream_.socket().available(ignored) > 0) return;
      self->CloseSocket();
    });
  }

  void EndWait(uint64_t wait) {
    if (wait != waits_ || !deferred_) return;
    DeferredResponse deferred = std::move(*deferred_);
    StopWaiting();
    HttpResponse response;
    try {
      response = deferred.answer();
    } catch (...) {
      Debugf(parts_.config, "http: {}", ErrorText(std::current_exception()));
      return CloseSocket();
    }
    Reply(std::move(response));
  }

  void StopWaiting() {
    deferred_.reset();
    wait_timer_.cancel();
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // the watch for a hang-up
  }

  void Respond(HttpResponse response) {
    response_ = std::move(response);
    response_.prepare_payload();
    stream_.expires_after(parts_.limits.request_deadline);
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code error, size_t) {
      if (error || !self->response_.keep_alive()) return self->Finish();
      self->ReadRequest();
    });
  }

  void UpgradeToWebSocket(HttpRequest request) {
    std::string address = ClientAddress(request, socket_address_);
    // The local reset command speaks HTTP/1.0 without a Host header, which
    // the WebSocket facility would refuse; nothing in the handshake needs them.
    if (request.version() < 11) request.version(11);
    if (request.find(http::field::host) == request.end()) request.set(http::field::host, "localhost");

    stream_.expires_never();  // the WebSocket keeps its own time
    WebSocketStream socket(std::move(stream_));
    socket.read_message_max(kMaxIncomingMessage);
    // Past the handshake, a ping goes out halfway through a silence; a
    // client that answers nothing by its end is dropped.
    websocket::stream_base::timeout timeouts{parts_.limits.handshake_deadline, parts_.limits.silence_deadline,
                                             true};
    socket.set_option(timeouts);
    auto connection = std::make_shared<WebSocketConnection>(parts_, std::move(socket), std::move(*slot_), address);
    slot_.reset();
    connection->Accept(std::move(request));
  }

  void Finish() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    CloseSocket();
  }

  void CloseSocket() {
    closed_ = true;
    StopWaiting();
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  const FrontDoorParts& parts_;
  // Handed to the WebSocket on upgrade; given back after the socket is gone,
  // as a WebSocket's is.
  std::optional<OpenConnections::Slot> slot_;
  beast::tcp_stream stream_;
  std::string socket_address_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRequest request_;  // until a pool thread takes it
  unsigned request_version_ = 11;
  bool request_keep_alive_ = false;
  HttpResponse response_;
  // While a deferred response waits; see Defer.
  std::optional<DeferredResponse> deferred_;
  net::steady_timer wait_timer_{stream_.get_executor()};
  uint64_t waits_ = 0;
  bool closed_ = false;
  // This connection's place in the pool: one request at a time.
  const std::shared_ptr<HandlerPool::Lane> lane_ = HandlerPool::NewLane();
};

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
  std::string forwarded = ForwardedFor(request, PeerHost(peer));
  return forwarded.empty() ? peer : forwarded;
}

std::string ClientAddress(const HttpRequest& request, const std::string& socket_address) {
  std::string forwarded = ForwardedFor(request, socket_address);
  return forwarded.empty() ? socket_address : forwarded;
}

std::string PeerHost(const std::string& peer) { return peer.substr(0, peer.rfind(':')); }

std::optional<OpenConnections::Slot> OpenConnections::Reserve(size_t limit) {
  std::shared_ptr<Closable> making_room;
  std::optional<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    if (open_.size() - making_room_ >= limit) {
      std::optional<std::shared_ptr<Closable>> longest = TakeLongestWaiting();
      if (!longest) return std::nullopt;
      making_room = std::move(*longest);
    }
    uint64_t id = ++next_id_;
    open_[id];
    slot.emplace(*this, id);
  }
  if (making_room) making_room->Shutdown();
  return slot;
}

std::optional<std::shared_ptr<OpenConnections::Closable>> OpenConnections::TakeLongestWaiting() {
  auto longest = std::find_if(waiting_.begin(), waiting_.end(),
                              [&](const auto& place) { return !open_.at(place.second).busy; });
  if (longest == waiting_.end()) return std::nullopt;
  Entry& entry = open_.at(longest->second);
  waiting_.erase(longest);
  entry.waiting = 0;
  entry.making_room = true;
  ++making_room_;
  return entry.holder.lock();
}

void OpenConnections::Attach(uint64_t id, std::weak_ptr<Closable> holder) {
  std::lock_guard lock(mutex_);
  open_[id].holder = std::move(holder);
}

void OpenConnections::SetBusy(uint64_t id, bool busy) {
  std::lock_guard lock(mutex_);
  open_.at(id).busy = busy;
}

void OpenConnections::SetWaiting(uint64_t id, bool waiting) {
  std::lock_guard lock(mutex_);
  Entry& entry = open_.at(id);
  if (entry.making_room || (entry.waiting != 0) == waiting) return;
  if (waiting) {
    entry.waiting = ++next_wait_;
    waiting_[entry.waiting] = id;
  } else {
    waiting_.erase(entry.waiting);
    entry.waiting = 0;
  }
}

void OpenConnections::Release(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = open_.find(id);
  if (found == open_.end()) return;
  if (found->second.waiting != 0) waiting_.erase(found->second.waiting);
  if (found->second.making_room) --making_room_;
  open_.erase(found);
  released_.notify_all();
}

void OpenConnections::ShutdownAll() {
  std::vector<std::shared_ptr<Closable>> open;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : open_) {
      if (auto closable = entry.holder.lock()) open.push_back(std::move(closable));
    }
  }
  for (auto& closable : open) closable->Shutdown();
}

void OpenConnections::WaitUntilNone() {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] { return open_.empty(); });
}

size_t OpenConnections::Count() {
  std::lock_guard lock(mutex_);
  return open_.size() - making_room_;
}

size_t OpenConnections::WaitingCount() {
  std::lock_guard lock(mutex_);
  return std::count_if(waiting_.begin(), waiting_.end(),
                       [&](const auto& place) { return !open_.at(place.second).busy; });
}

struct WS::Parts : FrontDoorParts {};

FrontDoorLimits FrontDoorLimits::FromEnvironment() {
  FrontDoorLimits limits;
  limits.max_connections = static_cast<size_t>(EnvironmentNumber(
      "KX_SERVER_MAX_CONNECTIONS", 1, static_cast<int64_t>(kMaxConnectionsAllowed),
      static_cast<int64_t>(limits.max_connections)));
  return limits;
}

namespace {

// Descriptors beside the connections' sockets: the store, the listening
// socket, the pipes of the commands the daemon runs.
constexpr rlim_t kDescriptorsBesideConnections = 256;

// Raises the soft limit on open files so that the connection cap, not the
// limit's usual 1024, is what a crowd of clients meets; the hard limit
// stays as the system set it.
void AllowDescriptorsFor(const Config& config, const FrontDoorLimits& limits) {
  size_t connections = limits.max_connections;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  rlim_t wanted = static_cast<rlim_t>(connections) + kDescriptorsBesideConnections;
  if (limit.rlim_cur >= wanted) return;
  rlim_t allowed = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  if (allowed > limit.rlim_cur) {
    rlimit raised{allowed, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) allowed = limit.rlim_cur;
  }
  if (allowed < wanted) {
    Logf("http: only {} open files are allowed; fewer than {} connections may be served",
         static_cast<uint64_t>(allowed), connections);
  }
  Debugf(config, "http: open files allowed: {}", static_cast<uint64_t>(allowed));
}

}  // namespace

WS::WS(const Config& config, Manager& manager, IoThreads& threads, HandlerPool& pool, ApiHandler api,
       FrontDoorLimits limits, ApiAnswersAtOnce api_at_once)
    : config_(config),
      manager_(manager),
      api_(std::move(api)),
      api_at_once_(api_at_once ? std::move(api_at_once) : [](const HttpRequest&) { return false; }),
      limits_(limits),
      context_(threads.Context()),
      accept_strand_(net::make_strand(context_)),
      acceptor_(accept_strand_),
      accept_retry_(accept_strand_),
      parts_(new Parts{{config_, manager_, pool, api_, api_at_once_, limits_}}) {
  AllowDescriptorsFor(config_, limits_);
}

WS::~WS() {
  Stop();
  {
    std::unique_lock lock(stop_mutex_);
    stop_changed_.wait(lock, [&] { return accepts_in_flight_ == 0; });
  }
  open_.ShutdownAll();
  // Connections end once the manager has let go of them and their requests
  // have finished; the I/O threads keep serving until then.
  open_.WaitUntilNone();
}

uint16_t WS::Bind(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) throw NewError("listen tcp {}: missing port in address", address);
  try {
    tcp::resolver resolver(context_);
    auto endpoints = resolver.resolve(tcp::v4(), address.substr(0, colon), address.substr(colon + 1));
    tcp::endpoint endpoint = *endpoints.begin();
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(net::socket_base::max_listen_connections);
    acceptor_.non_blocking(true);  // for AcceptWaiting; the accept loop is asynchronous anyway
    return acceptor_.local_endpoint().port();
  } catch (const boost::system::system_error& error) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    throw NewError("listen tcp {}: {}", address, ToLower(error.code().message()));
  }
}

void WS::Serve() {
  AcceptStarted();
  net::post(accept_strand_, [this] {
    AcceptNext();
    AcceptEnded();
  });
  std::unique_lock lock(stop_mutex_);
  stop_changed_.wait(lock, [&] { return stopped_; });
}

void WS::Listen(const std::string& address) {
  Bind(address);
  Serve();
}

void WS::Stop() {
  AcceptStarted();
  net::post(accept_strand_, [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
    AcceptEnded();
  });
  std::lock_guard lock(stop_mutex_);
  stopped_ = true;
  stop_changed_.notify_all();
}

void WS::AcceptStarted() {
  std::lock_guard lock(stop_mutex_);
  ++accepts_in_flight_;
}

void WS::AcceptEnded() {
  std::lock_guard lock(stop_mutex_);
  if (--accepts_in_flight_ == 0) stop_changed_.notify_all();
}

void WS::AcceptNext() {
  if (!acceptor_.is_open()) return;
  AcceptStarted();
  // Each connection gets a strand of its own on the shared I/O threads.
  acceptor_.async_accept(net::make_strand(context_), [this](beast::error_code error, tcp::socket socket) {
    AcceptAnswered(error, std::move(socket));
    AcceptEnded();
  });
}

void WS::AcceptAnswered(beast::error_code error, tcp::socket socket) {
  if (!acceptor_.is_open()) return;
  if (!error) {
    Admit(std::move(socket));
    AcceptWaiting();
    return AcceptNext();
  }
  // Out of descriptors, say: try again a little later rather than spin.
  Debugf(config_, "http: accept error: {}", error.message());
  AcceptStarted();
  accept_retry_.expires_after(std::chrono::milliseconds(100));
  accept_retry_.async_wait([this](beast::error_code cancelled) {
    if (!cancelled) AcceptNext();
    AcceptEnded();
  });
}

// The accept loop gets one turn of the I/O threads at a time, behind
// every request and socket waiting for them. Taking one connection per turn,
// a crowd of clients connecting over and over would keep everybody else
// waiting for their turn in the listening queue; taking the whole queue, up
// to a batch, keeps that queue short.
void WS::AcceptWaiting() {
  constexpr int kBatch = 256;
  for (int i = 0; i < kBatch; ++i) {
    tcp::socket socket(net::make_strand(context_));
    beast::error_code error;
    acceptor_.accept(socket, error);
    if (error) return;  // none waiting, or a failure the accept loop meets next
    Admit(std::move(socket));
  }
}

void WS::Admit(tcp::socket socket) {
  std::optional<OpenConnections::Slot> slot = open_.Reserve(limits_.max_connections);
  if (!slot) {
    Debugf(config_, "http: {} connections are open; closing a new one", limits_.max_connections);
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  // Every message is written whole as soon as it is ready: without this a
  // reply or notification written while an earlier one is unacknowledged
  // waits for the client's delayed acknowledgement.
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<HttpSession>(*parts_, std::move(socket), std::move(*slot))->Start();
}

}  // namespace kx
