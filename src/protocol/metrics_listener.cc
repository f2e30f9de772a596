#include "protocol/metrics_listener.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/error.h"
#include "core/util.h"

namespace kx {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

using Response = http::response<http::string_body>;

// The exposition format's own content type.
constexpr const char* kPageType = "text/plain; version=0.0.4; charset=utf-8";

Response PlainResponse(http::status status, std::string body, const char* type = "text/plain") {
  Response response(status, 11);
  response.set(http::field::content_type, type);
  response.body() = std::move(body);
  response.keep_alive(false);
  return response;
}

class MetricsSession;

// What the listener and its connections share; the connections may
// outlive the listener object by a moment, never its destructor.
struct ListenerState {
  ListenerState(IoThreads& threads, HandlerPool& pool, MetricsListener::PageWriter page, MetricsListenerLimits limits)
      : context(threads.Context()),
        strand(net::make_strand(context)),
        acceptor(strand),
        retry(strand),
        pool(pool),
        page(std::move(page)),
        limits(limits) {}

  net::io_context& context;
  net::strand<net::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  net::steady_timer retry;  // after a failed accept (out of descriptors, say)
  HandlerPool& pool;
  const MetricsListener::PageWriter page;
  const MetricsListenerLimits limits;

  struct Entry {
    std::weak_ptr<MetricsSession> session;
    // Still reading its request. Apart from the session, so that looking
    // at it never holds the last reference, whose end takes the lock.
    std::shared_ptr<std::atomic<bool>> waiting = std::make_shared<std::atomic<bool>>(true);
    bool making_room = false;  // shut down for a newcomer, not yet gone
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::map<uint64_t, Entry> open;  // by age, oldest first
  size_t making_room = 0;          // entries of open shut down for a newcomer
  uint64_t next_id = 0;
  size_t in_flight = 0;  // accepts and retry waits
  bool stopped = false;
  bool closed = false;  // the acceptor, on its strand
};

// One connection, one request, served on its strand.
class MetricsSession : public std::enable_shared_from_this<MetricsSession> {
 public:
  MetricsSession(std::shared_ptr<ListenerState> state, tcp::socket socket, uint64_t id,
                 std::shared_ptr<std::atomic<bool>> waiting)
      : state_(std::move(state)), stream_(std::move(socket)), id_(id), waiting_(std::move(waiting)) {}

  ~MetricsSession() {
    std::lock_guard lock(state_->mutex);
    auto found = state_->open.find(id_);
    if (found != state_->open.end() && found->second.making_room) --state_->making_room;
    state_->open.erase(id_);
    state_->changed.notify_all();
  }

  void Start() {
    parser_.header_limit(static_cast<uint32_t>(state_->limits.max_request_head));
    stream_.expires_after(state_->limits.deadline);
    http::async_read(stream_, buffer_, parser_, [self = shared_from_this()](beast::error_code error, size_t) {
      self->OnRequest(error);
    });
  }

  void Shutdown() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  void OnRequest(beast::error_code error) {
    *waiting_ = false;
    // Late, too large, with a body, malformed or gone: nothing to answer.
    if (error) return Close();
    const auto& request = parser_.get();
    std::string_view target = request.target();
    if (target.substr(0, target.find('?')) != "/metrics") {
      return Respond(PlainResponse(http::status::not_found, "Not Found\n"));
    }
    if (request.method() != http::verb::get) {
      Response refused = PlainResponse(http::status::method_not_allowed, "Method Not Allowed\n");
      refused.set(http::field::allow, "GET");
      return Respond(std::move(refused));
    }
    stream_.expires_never();  // the page gets its time on the pool; the answer gets a deadline
    if (!state_->pool.TrySubmit(lane_, [self = shared_from_this()] { self->WritePage(); })) {
      Respond(PlainResponse(http::status::service_unavailable, "Service Unavailable\n"));
    }
  }

  // On a pool thread.
  void WritePage() {
    Response response;
    try {
      response = PlainResponse(http::status::ok, state_->page(), kPageType);
    } catch (...) {
      response = PlainResponse(http::status::internal_server_error, ErrorText(std::current_exception()) + "\n");
    }
    net::post(stream_.get_executor(), [self = shared_from_this(), response = std::move(response)]() mutable {
      self->Respond(std::move(response));
    });
  }

  void Respond(Response response) {
    response_ = std::move(response);
    response_.prepare_payload();
    stream_.expires_after(state_->limits.deadline);
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code, size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->Close();
    });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  const std::shared_ptr<ListenerState> state_;
  beast::tcp_stream stream_;
  const uint64_t id_;
  beast::flat_buffer buffer_;
  // An empty body: a request that brings one is an error, so nothing
  // beyond the head is ever read.
  http::request_parser<http::empty_body> parser_;
  Response response_;
  const std::shared_ptr<HandlerPool::Lane> lane_ = HandlerPool::NewLane();
  const std::shared_ptr<std::atomic<bool>> waiting_;
};

// At the cap, the connection that has waited longest for its request is
// shut down to make room: hanging scrapers, however many, cannot keep the
// real one out. Null when every open connection is being answered. Called
// with the lock held.
std::shared_ptr<MetricsSession> TakeLongestWaiting(ListenerState& state) {
  for (auto& [id, entry] : state.open) {
    if (entry.making_room || !*entry.waiting) continue;
    std::shared_ptr<MetricsSession> session = entry.session.lock();
    if (!session) continue;
    entry.making_room = true;
    ++state.making_room;
    return session;
  }
  return nullptr;
}

void AcceptNext(const std::shared_ptr<ListenerState>& state);

// "address:port" with an IPv4 address in dotted form and a port from 0 to
// 65535 in digits; nothing for anything else.
std::optional<tcp::endpoint> ParseEndpoint(const std::string& value) {
  auto colon = value.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string port = value.substr(colon + 1);
  bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (port.empty() || port.size() > 5 || !digits || std::stoi(port) > 65535) return std::nullopt;
  beast::error_code error;
  net::ip::address_v4 address = net::ip::make_address_v4(value.substr(0, colon), error);
  if (error) return std::nullopt;
  return tcp::endpoint(address, static_cast<uint16_t>(std::stoi(port)));
}

WrappedError BadAddress(const std::string& value) {
  return NewError("KX_SERVER_METRICS must be an IPv4 address and a port, such as 127.0.0.1:9108, not \"{}\"", value);
}

void Admit(const std::shared_ptr<ListenerState>& state, tcp::socket socket) {
  std::shared_ptr<MetricsSession> session, making_room;
  {
    std::lock_guard lock(state->mutex);
    bool full = state->open.size() - state->making_room >= state->limits.max_connections;
    if (full) making_room = TakeLongestWaiting(*state);
    if (state->stopped || (full && !making_room)) {
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
    uint64_t id = ++state->next_id;
    ListenerState::Entry& entry = state->open[id];
    session = std::make_shared<MetricsSession>(state, std::move(socket), id, entry.waiting);
    entry.session = session;
  }
  if (making_room) making_room->Shutdown();
  session->Start();
}

// Counts one accept or retry wait ending; true when the loop goes on.
bool EndInFlight(ListenerState& state) {
  std::lock_guard lock(state.mutex);
  --state.in_flight;
  state.changed.notify_all();
  return !state.stopped;
}

void Accepted(const std::shared_ptr<ListenerState>& state, beast::error_code error, tcp::socket socket) {
  if (!EndInFlight(*state)) return;
  if (!error) {
    Admit(state, std::move(socket));
    return AcceptNext(state);
  }
  // Out of descriptors, say: try again a little later rather than spin.
  {
    std::lock_guard lock(state->mutex);
    ++state->in_flight;
  }
  state->retry.expires_after(std::chrono::milliseconds(100));
  state->retry.async_wait([state](beast::error_code) {
    if (EndInFlight(*state)) AcceptNext(state);
  });
}

// On the strand.
void AcceptNext(const std::shared_ptr<ListenerState>& state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->stopped) return;
    ++state->in_flight;
  }
  state->acceptor.async_accept(net::make_strand(state->context),
                               [state](beast::error_code error, tcp::socket socket) {
                                 Accepted(state, error, std::move(socket));
                               });
}

}  // namespace

struct MetricsListener::State : ListenerState {
  using ListenerState::ListenerState;
};

MetricsListener::MetricsListener(IoThreads& threads, HandlerPool& pool, PageWriter page, MetricsListenerLimits limits)
    : state_(std::make_shared<State>(threads, pool, std::move(page), limits)) {}

MetricsListener::~MetricsListener() {
  std::vector<std::shared_ptr<MetricsSession>> open;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    for (auto& [id, entry] : state_->open) {
      if (auto alive = entry.session.lock()) open.push_back(std::move(alive));
    }
  }
  net::post(state_->strand, [state = state_] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
    state->retry.cancel();
    std::lock_guard lock(state->mutex);
    state->closed = true;
    state->changed.notify_all();
  });
  for (auto& session : open) session->Shutdown();
  open.clear();
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->closed && state_->in_flight == 0 && state_->open.empty(); });
}

uint16_t MetricsListener::Listen(const std::string& address) {
  std::optional<tcp::endpoint> endpoint = ParseEndpoint(address);
  if (!endpoint) throw BadAddress(address);
  tcp::acceptor& acceptor = state_->acceptor;
  try {
    acceptor.open(endpoint->protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(*endpoint);
    acceptor.listen(net::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& error) {
    beast::error_code ignored;
    acceptor.close(ignored);
    throw NewError("listen tcp {}: {}", address, ToLower(error.code().message()));
  }
  uint16_t port = acceptor.local_endpoint().port();
  net::post(state_->strand, [state = std::static_pointer_cast<ListenerState>(state_)] { AcceptNext(state); });
  return port;
}

std::string CheckMetricsAddress(const std::string& value) {
  std::optional<tcp::endpoint> endpoint = ParseEndpoint(value);
  if (!endpoint || endpoint->port() == 0) throw BadAddress(value);
  return value;
}

std::optional<std::string> MetricsAddressFromEnvironment() {
  const char* value = std::getenv("KX_SERVER_METRICS");
  if (!value || !*value) return std::nullopt;
  return CheckMetricsAddress(value);
}

}  // namespace kx
