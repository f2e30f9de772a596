// The hub between WebSocket clients and the rest of the daemon. One event
// loop owns the client table and the pending confirmations and is the only
// one that closes a connection or sends it notifications; everybody else
// posts work to it. Posting never waits, and work runs one item at a time in
// the order it was posted, so the messages to one client leave in the order
// they were handed over. A reply needs the loop only to keep its place
// behind what was posted before it that may send to its client: it takes
// what the notifications posted before it have for its client itself, and
// goes straight to the connection, without waiting for the loop. The
// loop runs on the I/O threads and never waits on anything: not on the
// store (each client's role is known from its login), not on a handler
// (handlers run on the handler pool, in their client's lane, except the
// few actions that touch neither the store nor the host).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/event_loop.h"
#include "core/handler_pool.h"
#include "core/json.h"
#include "core/metrics.h"
#include "protocol/connection.h"
#include "protocol/request.h"

namespace kx {

class IoThreads;

// What the manager needs of the user store: logins and logouts. A login says
// whether the user is a system owner, who receives every notification; a
// user's role does not change while it exists.
class Accounts {
 public:
  struct Login {
    bool success = false;
    std::string session_id;
    std::string user_id;
    bool system_owner = false;
  };
  virtual ~Accounts() = default;
  // The user of a valid session (success), with the same session id.
  virtual Login LoginSession(const std::string& session_id, const std::string& address) = 0;
  // May raise a refusal (too many failed logins), which the client is told.
  virtual Login LoginUser(const std::string& username, const std::string& password,
                          const std::string& address) = 0;
  virtual void Logout(const std::string& session_id, const std::string& address) = 0;
};

// Accounts with nobody in them: every login fails.
class NoAccounts : public Accounts {
 public:
  Login LoginSession(const std::string&, const std::string&) override { return {}; }
  Login LoginUser(const std::string&, const std::string&, const std::string&) override { return {}; }
  void Logout(const std::string&, const std::string&) override {}
};

class Manager {
 public:
  using Handler = std::function<void(Request&)>;
  using Handlers = std::map<std::string, Handler, std::less<>>;
  using ActionNames = std::set<std::string, std::less<>>;

  // Connections one user may be logged in on at once, unless the
  // environment says otherwise.
  static constexpr size_t kMaxUserConnections = 16;
  // KX_SERVER_MAX_USER_CONNECTIONS when it holds a number from 1 to 65536;
  // otherwise a quarter of the connection cap, at least 1 and at most
  // kMaxUserConnections, so that one user's logins leave most places to
  // everybody else.
  static size_t MaxUserConnectionsFromEnvironment(size_t max_connections);

  // The loop runs on the I/O threads, the handlers on the pool. A login that
  // makes `max_user_connections` of its user's connections plus one closes
  // the one of them that has gone longest without a request: a browser that
  // reloads, or lost its network, leaves such connections behind.
  Manager(const Config& config, Accounts& accounts, IoThreads& threads, HandlerPool& pool,
          size_t max_user_connections = kMaxUserConnections);
  // Lets running handlers finish, then stops the event loop. The daemon
  // never does this; tests do.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The action the manager itself serves: a client's answer to a
  // confirmation request (Request::ConfirmChanges).
  static constexpr const char* kConfirmChanges = "confirm-changes";

  // Takes the action table and adds kConfirmChanges. The handlers of
  // `inline_actions` touch neither the store nor the host: they run at once
  // on the thread that read their message.
  void Init(Handlers handlers, ActionNames inline_actions = {});

  struct Client;
  using ClientHandle = std::shared_ptr<Client>;

  // Called by a connection's reader and writer; each only posts the work to
  // the loop. The handle names the client in ProcessMessage.
  ClientHandle AddConnection(std::shared_ptr<Connection> connection);
  void RemoveConnection(const std::shared_ptr<Connection>& connection);
  // Decodes one message of the client and handles it: at once for an
  // inline action, else on the pool in the client's lane. The connection
  // passes only what it read while open; what it asked for runs even if it
  // leaves meanwhile (the replies are dropped). `finished` (optional, called
  // on any thread) tells the connection when the message has been dealt
  // with: its handler has returned, or it was dropped; a reader uses it to
  // bound how many requests one client has in progress. False when the
  // pool's queue is full: the caller reads no more until HandlerPool::WhenRoom.
  bool ProcessMessage(const ClientHandle& client, std::string message, std::function<void()> finished = {});
  // The same for a caller that keeps no handle: the loop finds the client,
  // and drops the message if the connection has left.
  void ProcessMessage(const std::shared_ptr<Connection>& connection, std::string message);

  // Push an event to every logged-in system owner, or to one user and the
  // system owners. Callable from any thread, inside a transaction too.
  void NotifySystemOwners(std::string_view event, const Json& payload);
  void NotifyUserAndSystemOwners(std::string_view event, const std::string& user_id, const Json& payload);

  // Closes every connection on which the user is logged in, but `kept`
  // (null keeps none): its password changed, or it was removed. Callable
  // from any thread; the connections close on the loop, after what was
  // posted before.
  void CloseConnectionsOf(const std::string& user_id, const Connection* kept = nullptr);

  // kx_ws_clients_connected, kx_ws_clients_logged_in,
  // kx_ws_requests_total{action,outcome} and
  // kx_ws_request_duration_seconds{action} (from a message's decoding to
  // its first reply; outcome is that reply's status, "malformed" for a
  // message that is not a request, "none" for a request never answered;
  // an action without a handler counts as "unknown"), and
  // kx_ws_notifications_sent_total (one per client reached).
  MetricFamilies Metrics() const {
    return {&clients_connected_, &clients_logged_in_, &requests_, &request_duration_, &notifications_sent_};
  }

  // 15 secure random bytes in standard Base64 (20 characters).
  static std::string generate_confirmation_token();

  struct PendingConfirmation;

 private:
  friend class RequestImpl;

  // Runs work on the event loop, after everything posted before it.
  void Post(std::function<void()> work);
  // What a sending work has for a client, or null for nothing.
  using MessageFor = std::function<const OutgoingMessage*(const Client&)>;
  // The same for work that may send to clients other than by a reply:
  // `work` runs first, then every client is passed, with what
  // `message_for` has for it, a loop turn's share of clients at a time.
  void PostSending(std::function<void()> work, MessageFor message_for = nullptr);
  // Passes the clients from `from` on in the table (all, when null).
  void PassClients(uint64_t work, const Connection* from, std::shared_ptr<const MessageFor> message_for);
  // A sending work posted and not yet done with every client: a reply held
  // for it takes its client's message at once instead of waiting for its
  // turn, once the work has nothing left to do first.
  struct Round {
    uint64_t work;
    std::shared_ptr<const MessageFor> message_for;
    bool ready;  // its `work` has run, or it has none
  };
  std::vector<Round> RoundsNotDone() const;
  void MarkReady(uint64_t work);
  void EndRound(uint64_t work);
  void PassAgain(Client& client, uint64_t work);
  // Runs work that may block on the pool, in the lane; what it raises is
  // logged.
  void Spawn(const std::shared_ptr<HandlerPool::Lane>& lane, std::function<void()> work);

  // Event loop work items.
  void Register(const ClientHandle& client);
  void Unregister(const std::shared_ptr<Connection>& connection);
  // Takes the client out of the table and closes its connection.
  void Drop(std::map<const Connection*, std::shared_ptr<Client>>::iterator client);
  // The client has logged in: its user keeps at most max_user_connections_.
  void LimitConnectionsOf(const std::shared_ptr<Client>& client);
  // A notification for the system owners and, when given, the user.
  static MessageFor AddressedTo(OutgoingMessage message, std::optional<std::string> user_id);
  void StartConfirmation(const std::shared_ptr<Request>& request, const std::shared_ptr<Client>& client,
                         std::chrono::milliseconds timeout, std::function<void(Request&)> confirm,
                         std::function<void()> revert);
  void Confirm(const std::string& token, const std::shared_ptr<Request>& request);
  void Expire(const std::string& token, const PendingConfirmation* expiring);

  // The request a message makes, or null when it is malformed (logged) or
  // asks for an action nobody handles (answered).
  std::shared_ptr<Request> Decode(const ClientHandle& client, const std::shared_ptr<const std::string>& message);
  // On a pool thread: Decode and Invoke.
  void Handle(const ClientHandle& client, const std::shared_ptr<const std::string>& message);
  void ConfirmChangesHandler(Request& request);
  void Invoke(const std::shared_ptr<Request>& request, const Handler& handler);
  void SendReply(const std::shared_ptr<Client>& client, std::string message);
  const Handler& HandlerOf(const Request& request) const;
  // A handler or callback has ended: the last one lets the destructor go on.
  void SpawnedEnded();

  // First, so that they outlive every request and client that counts.
  const MetricFamily clients_connected_{"kx_ws_clients_connected", "WebSocket clients connected.",
                                        MetricFamily::Type::gauge};
  const MetricFamily clients_logged_in_{"kx_ws_clients_logged_in", "WebSocket clients with a user logged in.",
                                        MetricFamily::Type::gauge};
  const MetricFamily requests_{"kx_ws_requests_total", "WebSocket requests answered, by action and outcome.",
                               MetricFamily::Type::counter, {"action", "outcome"}};
  const MetricFamily request_duration_{"kx_ws_request_duration_seconds",
                                       "Time from a WebSocket request's arrival to its first reply, by action.",
                                       MetricFamily::Type::histogram, {"action"}, kRequestSecondsBuckets};
  const MetricFamily notifications_sent_{"kx_ws_notifications_sent_total",
                                         "Notifications handed to WebSocket clients, one per client reached.",
                                         MetricFamily::Type::counter};

  const Config& config_;
  Accounts& accounts_;
  const size_t max_user_connections_;
  Handlers handlers_;  // fixed once the loop runs; read by every handler
  ActionNames inline_actions_;
  // Messages received from any client; each client keeps the number of its
  // latest, so that the longest quiet of a user's connections is known.
  std::atomic<uint64_t> messages_received_{0};
  // Owned by the event loop.
  std::map<const Connection*, std::shared_ptr<Client>> clients_;
  std::map<std::string, std::shared_ptr<PendingConfirmation>> confirmations_;

  HandlerPool& pool_;
  // For the work of no client: reverting an expired change.
  const std::shared_ptr<HandlerPool::Lane> own_lane_ = HandlerPool::NewLane();
  EventLoop loop_;
  // Loop work that may send to any client (notifications, confirmation
  // requests): how many were posted, and the latest the loop has started. A
  // reply waits with its client for those posted before it, until they have
  // passed the client or it has taken what they have for it.
  std::atomic<uint64_t> sending_posted_{0};
  uint64_t sending_run_ = 0;  // owned by the loop
  // Held while a sending work is numbered and posted, so that the loop runs
  // them in the order of their numbers.
  mutable std::mutex rounds_mutex_;
  std::vector<Round> rounds_;  // in the order of their works
  // Handlers and confirmation callbacks running or queued.
  std::atomic<size_t> spawned_{0};
};

}  // namespace kx
