#include "protocol/ws.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/error.h"
#include "core/event_loop.h"
#include "core/lingering_threads.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/util.h"
#include "protocol/frame_counter.h"

namespace kx {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Threads of their own that busy WebSocket clients may have, beside the
// service threads: bounded, and not asked for again for a while once the
// system has refused one. A thread whose client has gone quiet waits
// `linger` for the next client that gets busy. A watcher looks at each
// connection so served every `tick`, as the connection's own limits need.
class ConnectionThreads {
 public:
  using Clock = std::chrono::steady_clock;

  class Watched {
   public:
    virtual ~Watched() = default;
    virtual void Look(Clock::time_point now) = 0;
  };

  // `crowded` is told when more than `crowd` threads run, and again when
  // no more than half as many are left.
  ConnectionThreads(size_t limit, std::chrono::milliseconds tick, std::chrono::milliseconds linger, size_t crowd,
                    std::function<void(bool)> crowded)
      : limit_(limit), tick_(tick), crowd_(crowd), crowded_(std::move(crowded)), threads_(linger) {}

  ~ConnectionThreads() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    if (watcher_.joinable()) watcher_.join();
  }

  size_t Count() {
    std::lock_guard lock(mutex_);
    return watched_.size();
  }

  // Counts a thread in when one may be started now; the connection is
  // watched from then on.
  bool Reserve(const std::shared_ptr<Watched>& connection) {
    if (Clock::now().time_since_epoch().count() < refused_until_.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(mutex_);
    if (watched_.size() >= limit_ || !StartWatcher()) return false;
    watched_.emplace(connection.get(), connection);
    changed_.notify_all();
    if (!is_crowded_ && watched_.size() > crowd_) TellCrowded(true);
    return true;
  }
  // Serves a connection counted in by Reserve; raises std::system_error
  // when the system refuses a thread.
  void Start(std::function<void()> service) { threads_.Run(std::move(service)); }
  // Ends the threads waiting for a client, for someone else who needs a
  // thread; false when none waited.
  bool LetWaitingGo() { return threads_.LetWaitingGo(); }
  // The system refused the thread.
  void Refused(Watched* connection) {
    RefuseForAWhile();
    Ended(connection);
  }
  // The connection's thread ends.
  void Ended(Watched* connection) {
    std::lock_guard lock(mutex_);
    watched_.erase(connection);
    if (is_crowded_ && watched_.size() <= crowd_ / 2) TellCrowded(false);
  }

 private:
  // Called with the lock held.
  bool StartWatcher() {
    if (watcher_.joinable()) return true;
    try {
      watcher_ = std::thread([this] { Watch(); });
      return true;
    } catch (const std::system_error&) {
      RefuseForAWhile();
      return false;
    }
  }

  // Called with the lock held.
  void TellCrowded(bool crowded) {
    is_crowded_ = crowded;
    crowded_(crowded);
  }

  // Asking a system that has just refused a thread again at once, for every
  // request, would only cost time.
  void RefuseForAWhile() {
    refused_until_ = (Clock::now() + std::chrono::seconds(1)).time_since_epoch().count();
  }

  void Watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      changed_.wait(lock, [&] { return stopping_ || !watched_.empty(); });
      changed_.wait_for(lock, tick_, [&] { return stopping_; });
      std::vector<std::shared_ptr<Watched>> looked_at;
      for (auto& [key, connection] : watched_) {
        if (auto alive = connection.lock()) looked_at.push_back(std::move(alive));
      }
      lock.unlock();
      auto now = Clock::now();
      for (auto& connection : looked_at) connection->Look(now);
      looked_at.clear();
      lock.lock();
    }
  }

  const size_t limit_;
  const std::chrono::milliseconds tick_;
  const size_t crowd_;
  const std::function<void(bool)> crowded_;
  std::atomic<Clock::rep> refused_until_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Watched*, std::weak_ptr<Watched>> watched_;
  bool is_crowded_ = false;
  bool stopping_ = false;
  std::thread watcher_;
  LingeringThreads threads_;
};

namespace {

using WebSocketStream = websocket::stream<CountingStream<beast::tcp_stream>>;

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
  const ApiHandler& api;
  const FrontDoorLimits& limits;
  WorkerPool& api_workers;
  ConnectionThreads& connection_threads;
};

// One upgraded client, served in one of two ways, and moved between them:
// - asynchronously, by two chains of operations on the connection's strand
//   of the service threads (a reader and a writer, which never touch the
//   socket at the same time): an idle client costs no thread;
// - by a thread of its own while the client sends requests: the thread
//   reads a request, handles it and writes the answer, handing nothing to
//   another thread, which is the cheapest round trip there is. After a
//   quiet spell the thread gives the socket back to the strand and ends.
// Whichever way serves the socket, the messages for the client wait in one
// queue, so they leave in the order the manager's loop handed them over.
// One exception saves a wake-up per message: while a thread of its own only
// waits for something to do, a message with nothing queued before it is
// written by whoever hands it over, as far as the socket takes it at once.
class WebSocketConnection : public Connection,
                            public OpenConnections::Closable,
                            public ConnectionThreads::Watched,
                            public std::enable_shared_from_this<WebSocketConnection> {
 public:
  WebSocketConnection(const FrontDoorParts& parts, WebSocketStream socket,
                      OpenConnections::Slot slot, std::string address)
      : parts_(parts), slot_(std::move(slot)), socket_(std::move(socket)), address_(std::move(address)) {}

  ~WebSocketConnection() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // Answers the handshake, then registers with the manager (which sends the
  // version message) and reads until the connection has been closed. A
  // failed handshake gets the WebSocket facility's own HTTP error status.
  void Accept(HttpRequest upgrade) {
    slot_.Attach(weak_from_this());
    upgrade_ = std::move(upgrade);
    socket_.async_accept(upgrade_, [self = shared_from_this()](beast::error_code error) {
      self->upgrade_ = {};
      // Closed meanwhile (the front door stopping): never registered.
      if (error || self->Closed()) return self->Shutdown();
      Debugf(self->parts_.config, "ws.accept({})", self->address_);
      self->slot_.SetWaiting(true);  // for a login
      self->client_ = self->parts_.manager.AddConnection(self);
      self->ReadNext();
    });
  }

  std::string RemoteAddress() const override { return address_; }

  void Send(std::string message) override {
    if (dropped_) return;
    size_t size = message.size();
    size_t waiting = queued_bytes_.fetch_add(size);
    if (waiting > 0 && waiting + size > kMaxOutgoingQueue) {
      queued_bytes_ -= size;
      dropped_ = true;
      Debugf(parts_.config, "ws.writer error: {} is not reading; dropping the connection", address_);
      return Shutdown();
    }
    bool wake = false;
    bool start_writer = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        queued_bytes_ -= size;
        return;
      }
      if (mode_ == Mode::own_thread) {
        if (!WrittenWhileThreadWaits(message)) outgoing_.push_back(std::move(message));
        // A message written whole leaves the thread waiting.
        wake = (!outgoing_.empty() || !unsent_.empty()) && std::exchange(thread_waiting_, false);
      } else {
        outgoing_.push_back(std::move(message));
        if (mode_ == Mode::strand && !writer_called_) start_writer = writer_called_ = true;
      }
    }
    if (wake) EventLoop::WhenFree([self = shared_from_this()] { self->Wake(); });
    // From a service thread (the manager's loop, a handler) that may be
    // about to be free: no other thread need be woken for the write.
    if (start_writer) {
      ServiceThreads::HandOver(socket_.get_executor(), [self = shared_from_this()] { self->WriteQueued(); });
    }
  }

  void Close() override { Shutdown(); }

  // Until a user logs in, the connection waits like an idle HTTP one, and
  // may have to make room for a newcomer at the cap.
  void LoggedIn(bool logged_in) override { slot_.SetWaiting(!logged_in); }

  void Shutdown() override {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->CloseSocket(); });
  }

 private:
  using Clock = ConnectionThreads::Clock;
  enum class Mode { strand, own_thread, ended };

  bool Closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // --- Served by the strand.

  void ReadNext() {
    socket_.async_read(incoming_, [self = shared_from_this()](beast::error_code error, size_t) {
      self->OnRead(error);
    });
  }

  void OnRead(beast::error_code error) {
    if (error) return ReaderDone(ReadFailure(error));
    // A message that came in just as the connection was closed is dropped.
    if (Closed()) return ReaderDone("");
    std::string message = TakeMessage();
    if (!WaitToMove(message)) TakeRequest(std::move(message));
  }

  // On the strand, with a request read: a thread of its own handles it if
  // one can be had, else the service threads do, and reading goes on.
  void TakeRequest(std::string message) {
    Manager::ClientHandle client = client_.lock();
    // The manager has let go of the client, or it closed while the request
    // waited.
    if (!client || Closed()) return ReaderDone("");
    if (MoveToOwnThread(client, message)) return;
    ++in_flight_;
    parts_.manager.ProcessMessage(client, std::move(message), [self = shared_from_this()] { self->RequestEnded(); });
    ResumeReading();
  }

  // A request that comes while the strand writes to the client, or while
  // the client's last thread of its own is on its way out, waits for that
  // to end, and then moves to a thread of its own with the client. Handled
  // here at once, it would have its answer written here too, and a busy
  // client's next request would come during that write: the client would
  // stay on the strand for good, sharing it with every other such client.
  // True when the request waits; reading waits with it.
  bool WaitToMove(std::string& message) {
    std::lock_guard lock(mutex_);
    // A thread whose handler took too long still runs it: the client's
    // requests go on here meanwhile.
    if (in_handler_ || (!writing_ && !thread_alive_)) return false;
    waiting_request_ = std::move(message);
    return true;
  }

  // Called with the lock held as the strand's write or the last thread of
  // its own ends: the request that waited, once nothing is left to wait for.
  std::optional<std::string> RequestFreeToMove() {
    if (writing_ || thread_alive_) return std::nullopt;
    return std::exchange(waiting_request_, std::nullopt);
  }

  std::string TakeMessage() {
    socket_.next_layer().Frames().MessageTaken();
    std::string message = beast::buffers_to_string(incoming_.data());
    incoming_.consume(incoming_.size());
    // Passwords, tokens and session ids never reach the log.
    if (parts_.config.Debug()) Debugf(parts_.config, "ws.reader({})", RedactSecrets(message));
    return message;
  }

  // Called on any thread as each request ends. Only a reader that may have
  // paused needs to hear of it.
  void RequestEnded() {
    if (in_flight_.fetch_sub(1) >= parts_.limits.max_requests_in_flight) {
      net::post(socket_.get_executor(), [self = shared_from_this()] { self->RequestFinished(); });
    }
  }

  void ResumeReading() {
    if (in_flight_ < parts_.limits.max_requests_in_flight) {
      ReadNext();
    } else {
      reading_paused_ = true;
    }
  }

  // A client with too many requests in progress is not read from until one
  // of them finishes; TCP then slows it down.
  void RequestFinished() {
    if (!reading_paused_ || Closed() || in_flight_ >= parts_.limits.max_requests_in_flight) return;
    reading_paused_ = false;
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
    if (!error.empty()) Debugf(parts_.config, "ws.reader error: {}", error);
    Remove();
  }

  // Writes what is queued, one message after the other, while the strand
  // serves the socket.
  void WriteQueued() {
    {
      std::lock_guard lock(mutex_);
      writer_called_ = false;
      if (mode_ != Mode::strand || writing_ || outgoing_.empty()) return;
      if (closed_) return DropQueued();
      writing_ = true;
      writing_now_ = std::move(outgoing_.front());
      outgoing_.pop_front();
    }
    LogWrite(writing_now_);
    socket_.text(true);
    socket_.async_write(net::buffer(writing_now_), [self = shared_from_this()](beast::error_code error, size_t) {
      self->OnWrite(error);
    });
  }

  void OnWrite(beast::error_code error) {
    queued_bytes_ -= writing_now_.size();
    writing_now_.clear();
    bool closed = false;
    std::optional<std::string> request;
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
      closed = closed_;
      if (error || closed) {
        DropQueued();
        request.swap(waiting_request_);
      } else {
        request = RequestFreeToMove();
      }
    }
    if (error || closed) {
      if (request) ReaderDone("");  // the request is dropped, and reading ends
      return WriterDone(closed ? "" : error.message());
    }
    if (request) TakeRequest(std::move(*request));
    // Unless the request took the client to a thread of its own, which
    // writes from now on.
    WriteQueued();
  }

  // Called with the lock held.
  void DropQueued() {
    for (const auto& message : outgoing_) queued_bytes_ -= message.size();
    outgoing_.clear();
    queued_bytes_ -= unsent_.size();
    unsent_.clear();
  }

  void WriterDone(const std::string& error) {
    if (writer_done_.exchange(true)) return;
    if (!error.empty()) Debugf(parts_.config, "ws.writer error: {}", error);
    Remove();
  }

  // The reader and the writer each report their end once; the manager then
  // closes the connection (or already has).
  void Remove() { parts_.manager.RemoveConnection(shared_from_this()); }

  // Closes the socket, which ends a pending read or write; the writer ends
  // here when it has nothing in flight. A socket served by its own thread is
  // only shut down: the thread closes it on its way out.
  void CloseSocket() {
    bool writer_idle = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (mode_ == Mode::own_thread) return EndOwnThreadsSocket();
      closed_ = true;
      if (mode_ == Mode::ended) return;
      writer_idle = !writing_;
      if (writer_idle) DropQueued();
    }
    ShutAndClose();
    if (writer_idle) WriterDone("");
  }

  // From the thread that serves the socket.
  void ShutAndClose() {
    beast::error_code ignored;
    beast::get_lowest_layer(socket_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(socket_).close();
  }

  // Called with the lock held: ends a pending read or write of the own
  // thread, which closes the socket on its way out.
  void EndOwnThreadsSocket() {
    closed_ = true;
    ::shutdown(own_thread_fd_, SHUT_RDWR);
    if (std::exchange(thread_waiting_, false)) Wake();
  }

  // --- Served by a thread of its own.

  // On the strand, with a request just read: hands the socket to a thread
  // of its own, which handles the request, unless no thread can be had now
  // or a write is still in flight. False when the strand keeps the socket.
  bool MoveToOwnThread(const Manager::ClientHandle& client, std::string& message) {
    {
      // A thread whose handler took too long may still run it.
      std::lock_guard lock(mutex_);
      if (writing_ || closed_ || thread_alive_) return false;
    }
    if (!PrepareWaking() || !parts_.connection_threads.Reserve(shared_from_this())) return false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        parts_.connection_threads.Ended(this);
        return false;
      }
      mode_ = Mode::own_thread;
      thread_alive_ = true;
      own_thread_fd_ = beast::get_lowest_layer(socket_).socket().native_handle();
    }
    first_request_ = std::move(message);
    try {
      parts_.connection_threads.Start([self = shared_from_this(), client] { self->ServeOnOwnThread(client); });
      return true;
    } catch (const std::system_error&) {
      parts_.connection_threads.Refused(this);
      message = std::move(first_request_);
      std::lock_guard lock(mutex_);
      mode_ = Mode::strand;
      thread_alive_ = false;
      CallWriterIfQueued();
      return false;
    }
  }

  void OwnThreadEnds() {
    parts_.connection_threads.Ended(this);
    std::optional<std::string> request;
    {
      std::lock_guard lock(mutex_);
      thread_alive_ = false;
      request = RequestFreeToMove();
    }
    if (!request) return;
    net::post(socket_.get_executor(), [self = shared_from_this(), request = std::move(*request)]() mutable {
      self->TakeRequest(std::move(request));
    });
  }

  // Called with the lock held, when the strand serves the socket again.
  void CallWriterIfQueued() {
    if (outgoing_.empty() || writer_called_) return;
    writer_called_ = true;
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->WriteQueued(); });
  }

  // The descriptor that wakes the thread when a message is queued for it.
  bool PrepareWaking() {
    if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return wake_fd_ >= 0;
  }

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  }

  void ServeOnOwnThread(const Manager::ClientHandle& client) {
    // Started by a service thread, which may come first for the processor,
    // and inheriting its place: a thread that serves one client takes the
    // process's place.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())));
    if (!HandleOnOwnThread(client, std::move(first_request_))) return OwnThreadEnds();
    std::string write_error;
    for (;;) {
      if (!WriteQueuedNow(write_error)) break;
      Ready ready = WaitOnOwnThread();
      if (ready == Ready::closed) break;
      if ((ready == Ready::quiet || ready == Ready::give_back) && GiveBackToStrand()) return OwnThreadEnds();
      if (ready != Ready::to_read) continue;
      beast::error_code read_error;
      socket_.read(incoming_, read_error);
      if (read_error) {
        std::string error = ReadFailure(read_error);
        if (!error.empty()) Debugf(parts_.config, "ws.reader error: {}", error);
        break;
      }
      if (!HandleOnOwnThread(client, TakeMessage())) return OwnThreadEnds();
    }
    EndOwnThread(write_error);
  }

  // False when the socket was given back to the strand meanwhile, because
  // the handler took too long: then the thread has nothing more to do.
  bool HandleOnOwnThread(const Manager::ClientHandle& client, std::string message) {
    ++in_flight_;
    {
      std::lock_guard lock(mutex_);
      handler_started_ = Clock::now();
      in_handler_ = true;
    }
    parts_.manager.HandleHere(client, std::move(message));
    bool kept = false;
    {
      std::lock_guard lock(mutex_);
      in_handler_ = false;
      kept = mode_ == Mode::own_thread;
    }
    RequestEnded();
    return kept;
  }

  // The watcher's look: a handler that keeps the thread for longer than the
  // patience makes it give the socket back, so that the client's next
  // messages are read and written meanwhile; a thread that has waited a
  // quiet spell is woken to give it back; a client that has not taken a
  // message by the write deadline is dropped, so that it cannot hold the
  // thread forever.
  void Look(Clock::time_point now) override {
    {
      std::lock_guard lock(mutex_);
      if (mode_ != Mode::own_thread || closed_) return;
      if (writing_on_thread_ && now - write_started_ >= parts_.limits.write_deadline) {
        Debugf(parts_.config, "ws.writer error: {} took no message for {} ms; dropping the connection", address_,
               parts_.limits.write_deadline.count());
        return EndOwnThreadsSocket();
      }
      if (in_handler_ && now - handler_started_ >= parts_.limits.handler_patience) return BackToStrand();
      if (!thread_waiting_ || now - waiting_since_ < parts_.limits.quiet_spell) return;
      thread_waiting_ = false;
    }
    // Woken once the lock is let go: the woken thread takes the lock first
    // thing and may take the watcher's processor at once. Had the watcher
    // kept the lock, the thread would wait for it behind every other thread
    // that wants a processor, seconds in a crowd.
    Wake();
  }

  // Called with the lock held, from the thread that hands the message over.
  // While the thread of its own waits in poll and nothing is queued, the
  // socket is nobody's: the message is framed and written here without
  // waiting. What the socket does not take at once is left to the thread,
  // before anything queued after it. False when nothing was written.
  bool WrittenWhileThreadWaits(const std::string& message) {
    if (!thread_waiting_ || !outgoing_.empty() || !unsent_.empty()) return false;
    std::string header = TextFrameHeader(message.size());
    iovec parts[2] = {{header.data(), header.size()}, {const_cast<char*>(message.data()), message.size()}};
    msghdr frame{};
    frame.msg_iov = parts;
    frame.msg_iovlen = 2;
    ssize_t sent = ::sendmsg(own_thread_fd_, &frame, MSG_DONTWAIT | MSG_NOSIGNAL);
    // The socket's buffer is full, or the socket failed: the thread writes
    // the message, and meets the error, as it would have.
    if (sent <= 0) return false;
    LogWrite(message);
    auto written = static_cast<size_t>(sent);
    queued_bytes_ -= message.size();
    if (written < header.size() + message.size()) {
      unsent_ = written < header.size() ? header.substr(written) + message : message.substr(written - header.size());
      queued_bytes_ += unsent_.size();
    }
    return true;
  }

  // The rest of a message that was written in part while the thread waited.
  // False on a write error, in `error`.
  bool WriteUnsentNow(std::string& error) {
    std::string rest;
    {
      std::lock_guard lock(mutex_);
      if (unsent_.empty() || closed_) return true;
      rest.swap(unsent_);
    }
    return WrittenOnThread(rest.size(), error, [&](beast::error_code& write_error) {
      net::write(beast::get_lowest_layer(socket_).socket(), net::buffer(rest), write_error);
    });
  }

  // False on a write error, in `error`.
  bool WriteQueuedNow(std::string& error) {
    if (!WriteUnsentNow(error)) return false;
    for (;;) {
      std::string message;
      {
        std::lock_guard lock(mutex_);
        if (outgoing_.empty() || closed_) return true;
        message = std::move(outgoing_.front());
        outgoing_.pop_front();
      }
      LogWrite(message);
      bool written = WrittenOnThread(message.size(), error, [&](beast::error_code& write_error) {
        socket_.text(true);
        socket_.write(net::buffer(message), write_error);
      });
      if (!written) return false;
    }
  }

  // A blocking write on the own thread, under the watcher's write deadline;
  // `counted` bytes leave the queue's count. False on a write error, in
  // `error`.
  template <class Write>
  bool WrittenOnThread(size_t counted, std::string& error, Write write) {
    beast::error_code write_error;
    SetWriting(true);
    write(write_error);
    SetWriting(false);
    queued_bytes_ -= counted;
    if (write_error) error = write_error.message();
    return !write_error;
  }

  void LogWrite(const std::string& message) {
    if (parts_.config.Debug()) Debugf(parts_.config, "ws.writer({})", RedactSecrets(message));
  }

  void SetWriting(bool writing) {
    std::lock_guard lock(mutex_);
    writing_on_thread_ = writing;
    if (writing) write_started_ = Clock::now();
  }

  enum class Ready { to_read, to_write, quiet, give_back, closed };

  // Waits, without a time limit (a timer for every wait costs more than
  // the round trip's own work), until the client sends something, a
  // message is queued for it, or the watcher sees a quiet spell.
  Ready WaitOnOwnThread() {
    // What the facility has read ahead, the socket no longer shows: a whole
    // message is read at once; a part of one, or a control frame, is left
    // to the strand, so that the thread never waits inside a read while
    // messages for the client wait for it.
    const FrameCounter& frames = socket_.next_layer().Frames();
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Ready::closed;
      if (frames.MessageAhead()) return Ready::to_read;
      if (!frames.NothingAhead()) return Ready::give_back;
      if (!outgoing_.empty()) return Ready::to_write;
      thread_waiting_ = true;
      waiting_since_ = Clock::now();
    }
    pollfd waiting[2] = {{own_thread_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready = ::poll(waiting, 2, -1);
    bool quiet = false;
    bool unsent = false;
    {
      std::lock_guard lock(mutex_);
      thread_waiting_ = false;
      quiet = Clock::now() - waiting_since_ >= parts_.limits.quiet_spell;
      unsent = !unsent_.empty();
    }
    if (waiting[1].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] auto taken = ::read(wake_fd_, &count, sizeof count);
    }
    // A message written in part goes out whole before anything else is
    // read or handled: the strand, which may take the socket back during a
    // handler, knows nothing of it.
    if (unsent) return Ready::to_write;
    if (ready > 0 && waiting[0].revents != 0) return Ready::to_read;
    return quiet ? Ready::quiet : Ready::to_write;
  }

  // After a quiet spell: the strand serves the socket again, and the thread
  // ends. False when something came meanwhile.
  bool GiveBackToStrand() {
    std::lock_guard lock(mutex_);
    if (closed_ || !outgoing_.empty() || !unsent_.empty()) return false;
    BackToStrand();
    return true;
  }

  // Called with the lock held, while the own thread does not touch the
  // socket: the strand reads and writes from now on.
  void BackToStrand() {
    mode_ = Mode::strand;
    CallWriterIfQueued();
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->ResumeReading(); });
  }

  void EndOwnThread(const std::string& write_error) {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      mode_ = Mode::ended;
      DropQueued();
    }
    ShutAndClose();
    OwnThreadEnds();
    if (!write_error.empty()) Debugf(parts_.config, "ws.writer error: {}", write_error);
    writer_done_ = true;
    Remove();
  }

  const FrontDoorParts& parts_;
  // Given back after the socket is gone (members end in the reverse
  // order): the front door waits for every place before the service threads
  // end, and a socket outliving them would touch what they have destroyed.
  OpenConnections::Slot slot_;
  WebSocketStream socket_;
  const std::string address_;
  HttpRequest upgrade_;  // while the handshake is answered
  // From registration on; the manager owns it, and it owns this connection.
  std::weak_ptr<Manager::Client> client_;

  // Whoever serves the socket touches these.
  beast::flat_buffer incoming_;
  std::string writing_now_;     // being written by the strand
  std::string first_request_;   // handed to the connection's own thread
  bool reading_paused_ = false;  // the strand's reader
  // Requests being handled: raised by the reader, lowered as each ends.
  std::atomic<size_t> in_flight_{0};
  // Written by the manager's loop in Send, lowered by the writer.
  std::atomic<size_t> queued_bytes_{0};
  std::atomic<bool> dropped_{false};
  std::atomic<bool> writer_done_{false};
  int wake_fd_ = -1;

  std::mutex mutex_;
  std::deque<std::string> outgoing_;
  // The rest of a message written in part while the own thread waited
  // (counted in queued_bytes_): the thread, woken for it, writes it first.
  std::string unsent_;
  Mode mode_ = Mode::strand;
  bool writing_ = false;        // the strand has a write in flight
  bool writer_called_ = false;  // WriteQueued is queued on the strand
  bool thread_waiting_ = false;  // the own thread waits for something to do
  ConnectionThreads::Clock::time_point waiting_since_;
  bool thread_alive_ = false;  // an own thread runs, serving the socket or not
  // Read by the strand while it wrote or the last own thread was ending.
  std::optional<std::string> waiting_request_;
  bool writing_on_thread_ = false;  // the own thread writes a message
  ConnectionThreads::Clock::time_point write_started_;
  bool in_handler_ = false;  // the own thread runs a handler
  ConnectionThreads::Clock::time_point handler_started_;
  bool closed_ = false;
  int own_thread_fd_ = -1;  // the socket's descriptor, while its own thread serves it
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
    if (!HandToWorker()) Respond(PlainResponse(http::status::service_unavailable, "Service Unavailable"));
  }

  bool HandToWorker() {
    auto answer = [self = shared_from_this()] { self->Answer(); };
    if (parts_.api_workers.Submit(answer)) return true;
    // Under a process limit, the threads that wait for busy WebSocket
    // clients make way; the system counts them out a moment after they end.
    if (!parts_.connection_threads.LetWaitingGo()) return false;
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (parts_.api_workers.Submit(answer)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // On a worker thread.
  void Answer() {
    HttpRequest request = std::move(request_);
    HttpResponse response;
    try {
      response = parts_.api(request, peer_);
    } catch (...) {
      // Nothing sensible can be answered: end the request without a response.
      Debugf(parts_.config, "http: {}", ErrorText(std::current_exception()));
      return Shutdown();
    }
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    net::post(stream_.get_executor(), [self = shared_from_this(), response = std::move(response)]() mutable {
      self->Respond(std::move(response));
    });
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
    websocket::stream_base::timeout timeouts{parts_.limits.handshake_deadline, websocket::stream_base::none(), false};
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
  HttpRequest request_;  // until a worker takes it
  HttpResponse response_;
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
      if (waiting_.empty()) return std::nullopt;
      making_room = TakeLongestWaiting();
    }
    uint64_t id = ++next_id_;
    open_[id];
    slot.emplace(*this, id);
  }
  if (making_room) making_room->Shutdown();
  return slot;
}

std::shared_ptr<OpenConnections::Closable> OpenConnections::TakeLongestWaiting() {
  auto longest = waiting_.begin();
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

struct WS::Parts : FrontDoorParts {};

FrontDoorLimits FrontDoorLimits::FromEnvironment() {
  FrontDoorLimits limits;
  limits.max_connections = static_cast<size_t>(EnvironmentNumber(
      "KX_SERVER_MAX_CONNECTIONS", 1, static_cast<int64_t>(kMaxConnectionsAllowed),
      static_cast<int64_t>(limits.max_connections)));
  // Fewer threads than busy clients would leave the clients without one to
  // share the service threads, a few threads against many: a crowd of busy
  // clients would see most of them answered a hundred times more slowly
  // than the rest.
  limits.max_connection_threads = limits.max_connections;
  return limits;
}

namespace {

// Descriptors beside the connections' sockets and the wake-up descriptors
// of those with a thread of their own: the store, the listening socket,
// the pipes of the commands the daemon runs.
constexpr rlim_t kDescriptorsBesideConnections = 256;

// Raises the soft limit on open files so that the connection cap, not the
// limit's usual 1024, is what a crowd of clients meets; the hard limit
// stays as the system set it.
void AllowDescriptorsFor(const Config& config, const FrontDoorLimits& limits) {
  size_t connections = limits.max_connections;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  rlim_t wanted = static_cast<rlim_t>(connections + std::min(connections, limits.max_connection_threads)) +
                  kDescriptorsBesideConnections;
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

WS::WS(const Config& config, Manager& manager, ServiceThreads& threads, ApiHandler api, FrontDoorLimits limits)
    : config_(config),
      manager_(manager),
      api_(std::move(api)),
      limits_(limits),
      context_(threads.Context()),
      accept_strand_(net::make_strand(context_)),
      acceptor_(accept_strand_),
      accept_retry_(accept_strand_),
      api_workers_({.max_threads = limits.api_threads}),
      connection_threads_(std::make_unique<ConnectionThreads>(
          limits.max_connection_threads,
          std::min({limits.handler_patience, limits.quiet_spell, limits.write_deadline}), limits.thread_linger,
          limits.crowded_threads,
          [&threads](bool crowded) { threads.ComeFirst(crowded); })),
      parts_(new Parts{{config_, manager_, api_, limits_, api_workers_, *connection_threads_}}) {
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
  // have finished; the service threads keep serving until then.
  open_.WaitUntilNone();
  api_workers_.WaitIdle();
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

size_t WS::ConnectionThreadCount() { return connection_threads_->Count(); }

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
  // Each connection gets a strand of its own on the shared service threads.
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

// The accept loop gets one turn of the service threads at a time, behind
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
