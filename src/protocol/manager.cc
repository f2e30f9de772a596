#include "protocol/manager.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/io_threads.h"
#include "core/util.h"

namespace kx {

namespace {

// A confirmation token as the debug log shows it: knowing a token is enough
// to confirm its change, so the log gets only a tag that tells apart the
// lines of one confirmation from another's.
std::string TokenTag(const std::string& token) { return "#" + Sha256Hex(token).substr(0, 8); }

struct Envelope {
  std::string action;
  int64_t message_id = 0;
};

void DecodeJson(JsonReader& json, Envelope& envelope) {
  json("action", envelope.action)("message_id", envelope.message_id);
}

struct ConfirmRequest {
  std::string token;
};

void DecodeJson(JsonReader& json, ConfirmRequest& request) { json("token", request.token); }

// Reply shapes; members are put in alphabetical order.
std::string StatusReply(int64_t message_id, std::string_view status) {
  Json reply;
  reply["message_id"] = message_id;
  reply["status"] = status;
  return JSONEncode(reply);
}

std::string DataReply(int64_t message_id, const Json& data) {
  Json reply;
  reply["data"] = data;
  reply["message_id"] = message_id;
  reply["status"] = "success";
  return JSONEncode(reply);
}

std::string ErrorReply(int64_t message_id, std::string_view message) {
  Json reply;
  reply["message"] = message;
  reply["message_id"] = message_id;
  reply["status"] = "error";
  return JSONEncode(reply);
}

std::string Notification(std::string_view event, const Json& payload) {
  Json notification;
  notification["data"] = payload;
  notification["event"] = event;
  return JSONEncode(notification);
}

// A message up to this size is decoded on the thread that read it, so that
// an inline action is answered without a hand-over; a larger one is decoded
// on the pool, so that no I/O thread spends long on it.
constexpr size_t kDecodedOnArrival = 64 << 10;

// Clients a sending work passes in one turn of the loop (tens of
// microseconds each, the send included).
constexpr size_t kClientsPerTurn = 8;

OutgoingMessage Shared(std::string message) { return std::make_shared<const std::string>(std::move(message)); }

}  // namespace

struct Manager::Client {
  Client(std::shared_ptr<Connection> connection, const MetricFamily& logged_in)
      : connection(std::move(connection)), logged_in_(logged_in) {}

  // Handler threads log in and out while the loop picks notification
  // recipients, so a login is only read and written whole.
  Accounts::Login Login() const {
    std::lock_guard lock(mutex);
    return login;
  }
  // Without copying the login: every request asks.
  bool Authenticated() const {
    std::lock_guard lock(mutex);
    return !login.user_id.empty() && !login.session_id.empty();
  }
  void SetLogin(Accounts::Login new_login) {
    std::lock_guard lock(mutex);
    bool was_logged_in = !login.user_id.empty();
    login = std::move(new_login);
    bool logged_in = !login.user_id.empty();
    // A handler may log in a client that has left meanwhile: it is not counted.
    if (!left && logged_in != was_logged_in) logged_in_.Add({}, logged_in ? 1 : -1);
    connection->LoggedIn(logged_in);
  }

  // The loop's work that may send to any client (notifications,
  // confirmation requests) is numbered in the order the loop runs it. A
  // reply comes after the client's version message and after every such
  // work posted before it. Handing a notification to a thousand clients
  // takes a while, and a task sends several in a row, so a reply does not
  // wait for those works' turns to come to its client: it takes what they
  // have for the client at once, and waits only for a work that must run
  // first (a confirmation request). A reply for a client that has left is
  // dropped. Returns the notifications sent on the way.
  size_t ReplyAfter(uint64_t posted, OutgoingMessage message,
                    const std::function<std::vector<Round>()>& rounds_not_done) {
    std::lock_guard lock(sending_mutex);
    if (stage == Stage::gone) return 0;
    if (stage == Stage::registered && held_replies.empty() && passed_by >= posted) {
      connection->Send(std::move(message));
      return 0;
    }
    held_replies.emplace_back(posted, std::move(message));
    // Until the loop has sent the version message, nothing else goes.
    if (stage != Stage::registered) return 0;
    size_t sent = 0;
    for (const Round& round : rounds_not_done()) {
      if (round.work <= passed_by) continue;
      // The works go in order: one that must run first holds the rest.
      if (round.work != passed_by + 1 || passed_by >= posted || !round.ready) break;
      const OutgoingMessage* notification = *round.message_for ? (*round.message_for)(*this) : nullptr;
      // One that fails to go is lost to this client, as when its round
      // fails on it; the reply still goes.
      try {
        if (notification) {
          connection->Send(*notification);
          ++sent;
        }
      } catch (...) {
      }
      passed_by = round.work;
    }
    SendHeld();
    return sent;
  }
  // Called by the loop as it takes the client into its table: the version
  // message goes first. The replies that waited for it go as the loop
  // passes the client.
  void Join(OutgoingMessage version) {
    std::lock_guard lock(sending_mutex);
    stage = Stage::registered;
    connection->Send(std::move(version));
  }
  // Called by the loop as it lets the client go.
  void Leave() {
    {
      std::lock_guard lock(mutex);
      if (!left && !login.user_id.empty()) logged_in_.Add({}, -1);
      left = true;
    }
    std::lock_guard lock(sending_mutex);
    stage = Stage::gone;
    held_replies.clear();
  }
  // Called by the loop as its sending work number `work` has done with this
  // client; `message`, if any, is what that work has for it. Then the
  // replies that waited for the work go. True when the message went.
  bool PassedBy(uint64_t work, const OutgoingMessage* message = nullptr) {
    std::lock_guard lock(sending_mutex);
    // Not when a later work has passed it already (it joined while this one
    // went round, after the message was made), nor when a reply took it.
    bool sending = message && work > passed_by;
    passed_by = std::max(passed_by, work);
    if (sending) connection->Send(*message);
    SendHeld();
    return sending;
  }

  const std::shared_ptr<Connection> connection;
  // Its handlers' place in the pool.
  const std::shared_ptr<HandlerPool::Lane> lane = HandlerPool::NewLane();
  // The number of its latest message among all clients' (messages_received_).
  std::atomic<uint64_t> latest_message{0};

 private:
  mutable std::mutex mutex;
  Accounts::Login login;
  bool left = false;  // the loop has let it go
  const MetricFamily& logged_in_;

  std::mutex sending_mutex;
  // Joining until the loop has sent the version message; gone once the loop
  // has let it go.
  enum class Stage { joining, registered, gone } stage = Stage::joining;
  uint64_t passed_by = 0;  // the loop's sending works done with this client
  // Each with the number of sending works it waits for.
  std::deque<std::pair<uint64_t, OutgoingMessage>> held_replies;

  // With sending_mutex held.
  void SendHeld() {
    while (!held_replies.empty() && held_replies.front().first <= passed_by) {
      connection->Send(std::move(held_replies.front().second));
      held_replies.pop_front();
    }
  }
};

// A change waiting for its confirmation, with the loop's timer that
// reverts it.
struct Manager::PendingConfirmation {
  uint64_t timer = 0;
  std::function<void(Request&)> confirm;
  std::function<void()> revert;
};

class RequestImpl : public Request {
 public:
  // `counted_as` is the action's name in the request figures: the action
  // when it has a handler, else "unknown", so that clients cannot add
  // label values at will.
  RequestImpl(Manager& manager, std::shared_ptr<Manager::Client> client, std::shared_ptr<const std::string> message,
              Json document, Envelope envelope, std::string counted_as)
      : manager_(manager),
        client_(std::move(client)),
        message_(std::move(message)),
        document_(std::move(document)),
        action_(std::move(envelope.action)),
        message_id_(envelope.message_id),
        counted_as_(std::move(counted_as)) {}

  // A request that never replied still counts, as answered by nothing.
  ~RequestImpl() override { Count("none"); }

  const std::string& Action() const override { return action_; }
  int64_t MessageID() const override { return message_id_; }
  const std::string& Message() const override { return *message_; }
  const Json& Document() const override { return document_; }

  bool AuthenticateSession(const std::string& session_id) override {
    return LogIn(manager_.accounts_.LoginSession(session_id, RemoteAddress()));
  }

  bool AuthenticateUser(const std::string& username, const std::string& password) override {
    return LogIn(manager_.accounts_.LoginUser(username, password, RemoteAddress()));
  }

  bool Authenticated() const override { return client_->Authenticated(); }

  void Logout() override {
    manager_.accounts_.Logout(SessionID(), RemoteAddress());
    client_->SetLogin({});
  }

  std::string Requester() const override { return Login().user_id; }
  std::string SessionID() const override { return Login().session_id; }
  LoginState Login() const override {
    Accounts::Login login = client_->Login();
    return {std::move(login.user_id), std::move(login.session_id)};
  }
  std::string RemoteAddress() const override { return client_->connection->RemoteAddress(); }

  void CloseConnectionsOf(const std::string& user_id) override {
    manager_.CloseConnectionsOf(user_id, client_->connection.get());
  }

  bool FromLocalHost() const override {
    std::string address = RemoteAddress();
    return address == "127.0.0.1" || address == "::1";
  }

  void ConfirmChanges(std::chrono::milliseconds timeout, std::function<void(Request&)> confirm,
                      std::function<void()> revert) override {
    manager_.PostSending([this, self = shared_from_this(), timeout, confirm = std::move(confirm),
                          revert = std::move(revert)]() mutable {
      manager_.StartConfirmation(self, client_, timeout, std::move(confirm), std::move(revert));
    });
  }

  void NotifySystemOwners(std::string_view event, const Json& payload) override {
    manager_.NotifySystemOwners(event, payload);
  }

  void Reply(const Json& value) override { Send(JSONEncode(value), "success"); }
  void ReplyWithData(const Json& data) override { Send(DataReply(message_id_, data), "success"); }
  void ReplyWithError(std::string_view message) override { Send(ErrorReply(message_id_, message), "error"); }
  void ReplyWithPending() override { Send(StatusReply(message_id_, "pending"), "pending"); }
  void ReplyWithRejection() override { Send(StatusReply(message_id_, "rejected"), "rejected"); }
  void ReplyWithSuccess() override { Send(StatusReply(message_id_, "success"), "success"); }

 private:
  void Send(std::string message, std::string_view outcome) {
    Count(outcome);
    manager_.SendReply(client_, std::move(message));
  }

  // The first reply is the request's outcome; its time is the request's.
  void Count(std::string_view outcome) {
    if (counted_.exchange(true)) return;
    manager_.requests_.Add({counted_as_, std::string(outcome)});
    manager_.request_duration_.Observe({counted_as_}, SecondsSince(received_));
  }

  bool LogIn(Accounts::Login login) {
    if (!login.success) return false;
    client_->SetLogin(std::move(login));
    manager_.Post([&manager = manager_, client = client_] { manager.LimitConnectionsOf(client); });
    return true;
  }

  Manager& manager_;
  const std::shared_ptr<Manager::Client> client_;
  const std::shared_ptr<const std::string> message_;  // shared, not copied, from the reader
  const Json document_;
  const std::string action_;
  const int64_t message_id_;
  const std::string counted_as_;
  const std::chrono::steady_clock::time_point received_ = std::chrono::steady_clock::now();
  std::atomic<bool> counted_{false};
};

size_t Manager::MaxUserConnectionsFromEnvironment(size_t max_connections) {
  size_t fallback = std::clamp<size_t>(max_connections / 4, 1, kMaxUserConnections);
  return static_cast<size_t>(
      EnvironmentNumber("KX_SERVER_MAX_USER_CONNECTIONS", 1, 65536, static_cast<int64_t>(fallback)));
}

Manager::Manager(const Config& config, Accounts& accounts, IoThreads& threads, HandlerPool& pool,
                 size_t max_user_connections)
    : config_(config),
      accounts_(accounts),
      max_user_connections_(max_user_connections),
      pool_(pool),
      loop_(threads.Context()) {}

Manager::~Manager() {
  // Handlers may still post replies; let them finish while the loop runs.
  // Pending confirmations are dropped without being confirmed or reverted.
  for (size_t running = spawned_.load(); running != 0; running = spawned_.load()) spawned_.wait(running);
  loop_.Stop();
}

void Manager::Init(Handlers handlers, ActionNames inline_actions) {
  handlers_ = std::move(handlers);
  inline_actions_ = std::move(inline_actions);
  handlers_[kConfirmChanges] = [this](Request& request) { ConfirmChangesHandler(request); };
}

void Manager::Post(std::function<void()> work) { loop_.Post(std::move(work)); }

void Manager::PostSending(std::function<void()> work, MessageFor message_for) {
  auto shared = std::make_shared<const MessageFor>(std::move(message_for));
  std::lock_guard lock(rounds_mutex_);
  uint64_t number = sending_posted_.load(std::memory_order_relaxed) + 1;
  rounds_.push_back({number, shared, !work});
  // Counted once its round is there to be taken.
  sending_posted_.store(number, std::memory_order_release);
  loop_.Post([this, number, work = std::move(work), shared = std::move(shared)]() mutable {
    sending_run_ = number;
    if (work) {
      try {
        work();
      } catch (...) {
        Debugf(config_, "{}", ErrorText(std::current_exception()));
      }
      MarkReady(number);
    }
    // Every client is passed, whatever became of the work; its replies that
    // waited go.
    PassClients(number, nullptr, std::move(shared));
  });
}

std::vector<Manager::Round> Manager::RoundsNotDone() const {
  std::lock_guard lock(rounds_mutex_);
  return rounds_;
}

void Manager::MarkReady(uint64_t work) {
  std::lock_guard lock(rounds_mutex_);
  for (Round& round : rounds_) {
    if (round.work == work) round.ready = true;
  }
}

void Manager::EndRound(uint64_t work) {
  std::lock_guard lock(rounds_mutex_);
  std::erase_if(rounds_, [work](const Round& round) { return round.work == work; });
}

void Manager::PassClients(uint64_t work, const Connection* from, std::shared_ptr<const MessageFor> message_for) {
  auto client = from ? clients_.lower_bound(from) : clients_.begin();
  for (size_t passed = 0; client != clients_.end(); ++client, ++passed) {
    // Handing a message to a thousand clients takes a while: the reads and
    // writes of every connection (a ping among them) go in between.
    if (passed == kClientsPerTurn) {
      return loop_.PostNextTurn([this, work, from = client->first, message_for = std::move(message_for)]() mutable {
        PassClients(work, from, std::move(message_for));
      });
    }
    // A client the message fails to reach costs the others nothing.
    try {
      if (client->second->PassedBy(work, *message_for ? (*message_for)(*client->second) : nullptr)) {
        notifications_sent_.Add();
      }
    } catch (...) {
      Debugf(config_, "Error sending a notification: {}", ErrorText(std::current_exception()));
      PassAgain(*client->second, work);
    }
  }
  EndRound(work);
}

// After a message failed to reach the client: its replies that waited for
// the work go all the same.
void Manager::PassAgain(Client& client, uint64_t work) {
  try {
    client.PassedBy(work);
  } catch (...) {
    Debugf(config_, "Error sending a reply: {}", ErrorText(std::current_exception()));
  }
}

void Manager::Spawn(const std::shared_ptr<HandlerPool::Lane>& lane, std::function<void()> work) {
  ++spawned_;
  pool_.Submit(lane, [this, work = std::move(work)]() mutable {
    try {
      work();
    } catch (...) {
      Debugf(config_, "{}", ErrorText(std::current_exception()));
    }
    // What the work captured (a request pointing back here) goes first.
    work = nullptr;
    SpawnedEnded();
  });
}

Manager::ClientHandle Manager::AddConnection(std::shared_ptr<Connection> connection) {
  auto client = std::make_shared<Client>(std::move(connection), clients_logged_in_);
  Post([this, client] { Register(client); });
  return client;
}

void Manager::RemoveConnection(const std::shared_ptr<Connection>& connection) {
  Post([this, connection] { Unregister(connection); });
}

bool Manager::ProcessMessage(const ClientHandle& client, std::string message, std::function<void()> finished) {
  if (!finished) finished = [] {};
  auto text = std::make_shared<const std::string>(std::move(message));
  if (text->size() > kDecodedOnArrival) {
    Spawn(client->lane, [this, client, text, finished = std::move(finished)] {
      Handle(client, text);
      finished();
    });
    return !pool_.Full();
  }
  std::shared_ptr<Request> request = Decode(client, text);
  if (request && inline_actions_.count(request->Action())) {
    Invoke(request, HandlerOf(*request));
  } else if (request) {
    Spawn(client->lane, [this, request, finished = std::move(finished)] {
      Invoke(request, HandlerOf(*request));
      finished();
    });
    return !pool_.Full();
  }
  finished();
  return true;
}

void Manager::SpawnedEnded() {
  if (--spawned_ == 0) spawned_.notify_all();
}

void Manager::ProcessMessage(const std::shared_ptr<Connection>& connection, std::string message) {
  Post([this, connection, message = std::move(message)]() mutable {
    auto found = clients_.find(connection.get());
    if (found != clients_.end()) ProcessMessage(found->second, std::move(message));
  });
}

void Manager::NotifySystemOwners(std::string_view event, const Json& payload) {
  PostSending(nullptr, AddressedTo(Shared(Notification(event, payload)), std::nullopt));
}

void Manager::NotifyUserAndSystemOwners(std::string_view event, const std::string& user_id, const Json& payload) {
  PostSending(nullptr, AddressedTo(Shared(Notification(event, payload)), user_id));
}

std::string Manager::generate_confirmation_token() { return Base64Encode(RandomBytes(15)); }

void Manager::Register(const ClientHandle& client) {
  clients_[client->connection.get()] = client;
  clients_connected_.Set({}, static_cast<double>(clients_.size()));
  Json version;
  version["version"] = config_.Version();
  try {
    client->Join(Shared(JSONEncode(version)));
  } catch (...) {
    Debugf(config_, "Error sending version: {}", ErrorText(std::current_exception()));
  }
  // What the loop has sent so far had nothing for it.
  client->PassedBy(sending_run_);
}

void Manager::Unregister(const std::shared_ptr<Connection>& connection) {
  auto found = clients_.find(connection.get());
  if (found != clients_.end()) Drop(found);
}

void Manager::Drop(std::map<const Connection*, std::shared_ptr<Client>>::iterator client) {
  std::shared_ptr<Connection> connection = client->second->connection;
  client->second->Leave();
  clients_.erase(client);
  clients_connected_.Set({}, static_cast<double>(clients_.size()));
  connection->Close();
}

void Manager::CloseConnectionsOf(const std::string& user_id, const Connection* kept) {
  Post([this, user_id, kept] {
    for (auto client = clients_.begin(); client != clients_.end();) {
      auto next = std::next(client);
      if (client->first != kept && client->second->Login().user_id == user_id) Drop(client);
      client = next;
    }
  });
}

void Manager::LimitConnectionsOf(const std::shared_ptr<Client>& client) {
  auto registered = clients_.find(client->connection.get());
  if (registered == clients_.end() || registered->second != client) return;
  std::string user_id = client->Login().user_id;
  if (user_id.empty()) return;
  // The user's other connections by their latest message, the newest login
  // left out: it stays, whatever its connection's age.
  std::vector<std::pair<uint64_t, decltype(registered)>> others;
  for (auto other = clients_.begin(); other != clients_.end(); ++other) {
    if (other != registered && other->second->Login().user_id == user_id) {
      others.emplace_back(other->second->latest_message.load(), other);
    }
  }
  if (others.size() < max_user_connections_) return;
  size_t excess = others.size() + 1 - max_user_connections_;
  std::partial_sort(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(excess), others.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  Debugf(config_, "User {} logged in on more than {} connections: closing {}", user_id, max_user_connections_,
         excess);
  for (size_t i = 0; i < excess; ++i) Drop(others[i].second);
}

void Manager::Handle(const ClientHandle& client, const std::shared_ptr<const std::string>& message) {
  if (std::shared_ptr<Request> request = Decode(client, message)) Invoke(request, HandlerOf(*request));
}

std::shared_ptr<Request> Manager::Decode(const ClientHandle& client,
                                         const std::shared_ptr<const std::string>& message) {
  client->latest_message = ++messages_received_;
  Json document;
  Envelope envelope;
  try {
    document = ParseJson(*message);
    JsonReader reader(document);
    DecodeJson(reader, envelope);
  } catch (...) {
    Debugf(config_, "Error processing message: {}", ErrorText(std::current_exception()));
    requests_.Add({"unknown", "malformed"});
    return nullptr;
  }
  bool handled = handlers_.count(envelope.action) != 0;
  std::string counted_as = handled ? envelope.action : "unknown";
  auto request = std::make_shared<RequestImpl>(*this, client, message, std::move(document), std::move(envelope),
                                               std::move(counted_as));
  if (!handled) {
    Debugf(config_, "No handler for action \"{}\"", request->Action());
    request->ReplyWithError("Unhandled request");
    return nullptr;
  }
  return request;
}

const Manager::Handler& Manager::HandlerOf(const Request& request) const {
  return handlers_.find(request.Action())->second;
}

void Manager::Invoke(const std::shared_ptr<Request>& request, const Handler& handler) {
  Debugf(config_, "request.invoke({})", request->Action());
  try {
    handler(*request);
  } catch (const WrappedError& error) {
    Debugf(config_, "{}:{}: {}", error.Filename(), error.Line(), error.what());
    request->ReplyWithError(error.what());
  } catch (...) {
    std::string text = ErrorText(std::current_exception());
    Debugf(config_, "Error invoking action \"{}\": {}", request->Action(), text);
    request->ReplyWithError(text);
  }
}

void Manager::SendReply(const std::shared_ptr<Client>& client, std::string message) {
  // The loop runs its sending works in the order of their numbers, so the
  // reply waits for as many as have been posted by now, and for nothing
  // else: under load the loop always has other work, other clients' among
  // it.
  size_t caught_up = client->ReplyAfter(sending_posted_.load(std::memory_order_acquire), Shared(std::move(message)),
                                       [this] { return RoundsNotDone(); });
  if (caught_up > 0) notifications_sent_.Add({}, static_cast<double>(caught_up));
}

Manager::MessageFor Manager::AddressedTo(OutgoingMessage message, std::optional<std::string> user_id) {
  return [message = std::move(message), user_id = std::move(user_id)](const Client& client) -> const OutgoingMessage* {
    Accounts::Login login = client.Login();
    bool addressed = !login.user_id.empty() && (login.system_owner || (user_id && login.user_id == *user_id));
    return addressed ? &message : nullptr;
  };
}

void Manager::StartConfirmation(const std::shared_ptr<Request>& request, const std::shared_ptr<Client>& client,
                                std::chrono::milliseconds timeout, std::function<void(Request&)> confirm,
                                std::function<void()> revert) {
  auto registered = clients_.find(client->connection.get());
  if (registered == clients_.end() || registered->second != client) {
    Spawn(client->lane, std::move(revert));
    return;
  }
  std::string token;
  do {
    token = generate_confirmation_token();
  } while (confirmations_.count(token));

  auto pending = std::make_shared<PendingConfirmation>();
  pending->confirm = std::move(confirm);
  pending->revert = std::move(revert);
  // The timer names its confirmation without owning it, so a confirmation
  // taken out of the table is gone at once.
  pending->timer = loop_.PostAfter(timeout, [this, token, expiring = pending.get()] { Expire(token, expiring); });
  confirmations_[token] = pending;
  Debugf(config_, "Confirmation pending: {}", TokenTag(token));

  Json ask;
  ask["event"] = kConfirmChanges;
  ask["token"] = token;
  client->connection->Send(Shared(JSONEncode(ask)));
}

void Manager::Expire(const std::string& token, const PendingConfirmation* expiring) {
  auto found = confirmations_.find(token);
  if (found == confirmations_.end() || found->second.get() != expiring) return;
  Spawn(own_lane_, found->second->revert);
  confirmations_.erase(found);
}

void Manager::ConfirmChangesHandler(Request& request) {
  ConfirmRequest decoded;
  request.Decode(decoded);
  Post([this, token = decoded.token, request = request.shared_from_this()] { Confirm(token, request); });
}

void Manager::Confirm(const std::string& token, const std::shared_ptr<Request>& request) {
  auto found = confirmations_.find(token);
  if (found == confirmations_.end()) {
    Debugf(config_, "Change {} timed out", TokenTag(token));
    request->ReplyWithError("Request timed out, changes have been reverted");
    return;
  }
  std::shared_ptr<PendingConfirmation> pending = found->second;
  loop_.Cancel(pending->timer);
  confirmations_.erase(found);
  Debugf(config_, "Change {} confirmed", TokenTag(token));
  Spawn(own_lane_, [this, pending, request] { Invoke(request, pending->confirm); });
}

}  // namespace kx
