// The front door: one HTTP listener for both protocols. A WebSocket upgrade
// becomes a connection registered with the manager; every other request goes
// to the provisioning API.
//
// Every socket is served asynchronously on the I/O threads, which never
// block; requests that may block (WebSocket handlers, provisioning requests)
// run on the handler pool in their connection's lane. So an idle, slow or
// half-silent client costs memory and a descriptor, never a thread, and a
// slow request never keeps another client's socket unserved. A provisioning
// request that waits for something (DeferredResponse) costs a timer. What one
// client can hold is bounded by FrontDoorLimits and the pool's lanes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http.hpp>

#include "core/config.h"
#include "core/io_threads.h"
#include "core/handler_pool.h"
#include "protocol/manager.h"

namespace kx {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A response that waits for something (a task's end) without holding a
// thread: the connection asks for `answer` on its I/O strand once the
// callback given to `watch` has been called or `wait` has passed, whichever
// comes first. The connection lets go of both functions then, or as soon as
// its client goes away; whatever they hold should forget the watch as they
// go.
struct DeferredResponse {
  std::chrono::milliseconds wait{0};
  // Calls its argument once, from any thread (at once, perhaps), when the
  // awaited thing has happened. Must not block.
  std::function<void(std::function<void()> ready)> watch;
  // Must not block; a raise ends the request without a response.
  std::function<HttpResponse()> answer;
};
using ApiAnswer = std::variant<HttpResponse, DeferredResponse>;

// Answers a request that is not a WebSocket upgrade, now or later. `peer` is
// the socket's remote address with its port.
using ApiHandler = std::function<ApiAnswer(const HttpRequest& request, const std::string& peer)>;
// True for a request whose answer touches neither the store nor the host:
// the handler answers it on the I/O thread that read it, without waiting
// for a thread of the pool. Must not block.
using ApiAnswersAtOnce = std::function<bool(const HttpRequest& request)>;

// Largest incoming WebSocket message and HTTP body; larger ones end the
// connection, so one client cannot exhaust the daemon's memory.
inline constexpr size_t kMaxIncomingMessage = 16 << 20;
// Most bytes waiting to be written to one WebSocket client. A client that
// stops reading is dropped once its queue would grow past this, so it never
// holds up the event loop or other clients. A single larger message still
// goes out when nothing else is waiting.
inline constexpr size_t kMaxOutgoingQueue = 16 << 20;

struct FrontDoorLimits {
  // Connections open at once, HTTP and WebSocket together. One more takes
  // the place of the connection that has waited longest: an HTTP connection
  // for a request, a WebSocket for a login; with none waiting, it is closed
  // as soon as it is accepted.
  size_t max_connections = 512;
  // For one HTTP request's head and body to arrive (and for the next
  // request on a kept-alive connection), and for its response to be taken.
  std::chrono::milliseconds request_deadline = std::chrono::seconds(30);
  // For the WebSocket handshake's answer to be written.
  std::chrono::milliseconds handshake_deadline = std::chrono::seconds(30);
  // Longest a WebSocket may send nothing at all. The silence is counted in
  // ticks of half this: a tick with nothing received since the last sends a
  // ping, which a browser answers by itself; the next such tick drops the
  // client (gone, or stopped in the middle of a frame).
  std::chrono::milliseconds silence_deadline = std::chrono::seconds(60);
  // Largest HTTP request head: browsers behind a proxy send big cookies.
  size_t max_request_head = 64 << 10;
  // Requests of one WebSocket client being handled at once; its next
  // message is read when one of them finishes.
  size_t max_requests_in_flight = 32;
  // The defaults, with the connection cap taken from KX_SERVER_MAX_CONNECTIONS
  // when it holds a number from 1 to kMaxConnectionsAllowed.
  static FrontDoorLimits FromEnvironment();
};
inline constexpr size_t kMaxConnectionsAllowed = 65536;

// True when the first header called `name` (any case) has a first value
// containing `value` (any case).
bool header_exists(const HttpRequest& request, std::string_view name, std::string_view value);
// Connection contains "upgrade" and Upgrade contains "websocket".
bool is_upgrade_request(const HttpRequest& request);
// The caller's address for the provisioning API: X-Forwarded-For when set
// and the peer is a loopback address (the front site), else the peer with
// its port.
std::string getRemoteAddr(const HttpRequest& request, const std::string& peer);
// A client's address: X-Forwarded-For, whole, when set and the socket's
// address is a loopback address, else the socket's address.
std::string ClientAddress(const HttpRequest& request, const std::string& socket_address);
// The address of a peer given as address:port.
std::string PeerHost(const std::string& peer);

// Every open connection of the front door, so that the cap can be kept and
// Stop can end them all. A connection waiting for a request (its head or
// body still arriving, or idle between kept-alive requests), and a WebSocket
// on which nobody is logged in, holds its place only until the cap is met:
// then the one that has waited longest makes room for the newcomer, so that
// idle and slow connections cannot keep new clients out. WebSockets with a
// user logged in and requests being answered keep their places.
class OpenConnections {
 public:
  // Something that can be ended from any thread.
  class Closable {
   public:
    virtual ~Closable() = default;
    virtual void Shutdown() = 0;
  };

  // A connection's place, given back when the last holder lets it go.
  class Slot {
   public:
    Slot(OpenConnections& owner, uint64_t id) : owner_(&owner), id_(id) {}
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->Release(id_);
    }
    // Names who is to be shut down on Stop, or to make room.
    void Attach(std::weak_ptr<Closable> holder) { owner_->Attach(id_, std::move(holder)); }
    // Whether the connection is waiting (for a request, or for a login):
    // then it may be shut down to make room. Only an attached connection
    // waits.
    void SetWaiting(bool waiting) { owner_->SetWaiting(id_, waiting); }
    // A waiting connection whose request is being handled keeps its place
    // in the line but does not make room meanwhile.
    void SetBusy(bool busy) { owner_->SetBusy(id_, busy); }

   private:
    OpenConnections* owner_;
    uint64_t id_;
  };

  // A place for one more connection. When `limit` are open, the connection
  // that has waited longest for a request is shut down to make room (it
  // counts no more, though its socket closes a moment later); nothing when
  // none is waiting.
  std::optional<Slot> Reserve(size_t limit);
  void ShutdownAll();
  void WaitUntilNone();
  // Open connections, those shut down to make room and not yet gone left out.
  size_t Count();
  // Of those, the ones waiting and not busy, which may have to make room.
  size_t WaitingCount();

 private:
  struct Entry {
    std::weak_ptr<Closable> holder;
    uint64_t waiting = 0;  // its place in waiting_, 0 when not waiting
    bool busy = false;
    bool making_room = false;
  };

  void Attach(uint64_t id, std::weak_ptr<Closable> holder);
  void SetWaiting(uint64_t id, bool waiting);
  void SetBusy(uint64_t id, bool busy);
  void Release(uint64_t id);
  // The longest waiting connection that is not busy, taken out of the
  // count; none when none such waits. Called with the lock held.
  std::optional<std::shared_ptr<Closable>> TakeLongestWaiting();

  std::mutex mutex_;
  std::condition_variable released_;
  std::map<uint64_t, Entry> open_;
  // Connections waiting for a request, in the order they began to wait.
  std::map<uint64_t, uint64_t> waiting_;
  size_t making_room_ = 0;  // entries of open_ shut down to make room
  uint64_t next_id_ = 0;
  uint64_t next_wait_ = 0;
};

class WS {
 public:
  // The sockets are served by the I/O threads, the provisioning requests
  // by the pool, but those `api_at_once` picks.
  WS(const Config& config, Manager& manager, IoThreads& threads, HandlerPool& pool, ApiHandler api,
     FrontDoorLimits limits = {}, ApiAnswersAtOnce api_at_once = {});
  // Stops accepting, ends every connection and waits until they are gone.
  ~WS();
  WS(const WS&) = delete;
  WS& operator=(const WS&) = delete;

  // Opens the IPv4 listening socket on "address:port" and returns the port
  // (useful with port 0); raises when it cannot.
  uint16_t Bind(const std::string& address);
  // Accepts and serves connections until Stop.
  void Serve();
  // Bind, then Serve: never returns while the daemon runs.
  void Listen(const std::string& address);
  // Stops accepting; Serve returns (tests only: the daemon serves forever).
  void Stop();

  // Connections open now, and those of them waiting (tests).
  size_t OpenConnectionCount() { return open_.Count(); }
  size_t WaitingConnectionCount() { return open_.WaitingCount(); }

 private:
  struct Parts;  // what every connection needs of this front door

  void AcceptNext();
  void AcceptAnswered(boost::system::error_code error, boost::asio::ip::tcp::socket socket);
  // Accepts, without waiting, connections already waiting, up to a batch.
  void AcceptWaiting();
  void Admit(boost::asio::ip::tcp::socket socket);
  // The accept loop's operations in flight, so that the destructor can
  // wait for the last one: they point at this object.
  void AcceptStarted();
  void AcceptEnded();

  const Config& config_;
  Manager& manager_;
  const ApiHandler api_;
  const ApiAnswersAtOnce api_at_once_;
  const FrontDoorLimits limits_;
  boost::asio::io_context& context_;
  boost::asio::strand<boost::asio::io_context::executor_type> accept_strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer accept_retry_;
  OpenConnections open_;
  std::unique_ptr<Parts> parts_;

  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  bool stopped_ = false;
  size_t accepts_in_flight_ = 0;
};

}  // namespace kx
