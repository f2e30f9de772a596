#include "protocol/manager.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/error.h"
#include "core/log.h"
#include "core/util.h"

namespace kx {

namespace {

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

}  // namespace

struct Manager::Client {
  explicit Client(std::shared_ptr<Connection> connection) : connection(std::move(connection)) {}

  // Handler threads log in and out while the loop picks notification
  // recipients, so the pair is only read and written whole.
  std::pair<std::string, std::string> Login() const {
    std::lock_guard lock(mutex);
    return {user_id, session_id};
  }
  void SetLogin(std::string user, std::string session) {
    std::lock_guard lock(mutex);
    user_id = std::move(user);
    session_id = std::move(session);
  }

  const std::shared_ptr<Connection> connection;

 private:
  mutable std::mutex mutex;
  std::string user_id;
  std::string session_id;
};

// A change waiting for its confirmation, with the timer that reverts it.
class Manager::PendingConfirmation {
 public:
  explicit PendingConfirmation(std::function<void(Request&)> confirm) : confirm(std::move(confirm)) {}

  // Sleeps until the time-out; true when it ran out without Stop.
  bool WaitForTimeout(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return !stopped_changed_.wait_for(lock, timeout, [&] { return stopped_; });
  }
  void Stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    stopped_changed_.notify_all();
  }

  const std::function<void(Request&)> confirm;

 private:
  std::mutex mutex_;
  std::condition_variable stopped_changed_;
  bool stopped_ = false;
};

class RequestImpl : public Request {
 public:
  RequestImpl(Manager& manager, std::shared_ptr<Manager::Client> client, std::string message, Envelope envelope)
      : manager_(manager),
        client_(std::move(client)),
        message_(std::move(message)),
        action_(std::move(envelope.action)),
        message_id_(envelope.message_id) {}

  const std::string& Action() const override { return action_; }
  int64_t MessageID() const override { return message_id_; }
  const std::string& Message() const override { return message_; }

  bool AuthenticateSession(const std::string& session_id) override {
    std::string user_id = manager_.accounts_.LoginSession(session_id, RemoteAddress());
    if (user_id.empty()) return false;
    client_->SetLogin(std::move(user_id), session_id);
    return true;
  }

  bool AuthenticateUser(const std::string& username, const std::string& password_hash) override {
    Accounts::Login login = manager_.accounts_.LoginUser(username, password_hash, RemoteAddress());
    if (!login.success) return false;
    client_->SetLogin(std::move(login.user_id), std::move(login.session_id));
    return true;
  }

  bool Authenticated() const override {
    auto [user_id, session_id] = client_->Login();
    return !user_id.empty() && !session_id.empty();
  }

  void Logout() override {
    manager_.accounts_.Logout(SessionID(), RemoteAddress());
    client_->SetLogin("", "");
  }

  std::string Requester() const override { return client_->Login().first; }
  std::string SessionID() const override { return client_->Login().second; }
  std::string RemoteAddress() const override { return client_->connection->RemoteAddress(); }

  bool FromLocalHost() const override {
    std::string address = RemoteAddress();
    return address == "127.0.0.1" || address == "::1";
  }

  void ConfirmChanges(std::chrono::milliseconds timeout, std::function<void(Request&)> confirm,
                      std::function<void()> revert) override {
    manager_.Post([this, self = shared_from_this(), timeout, confirm = std::move(confirm),
                   revert = std::move(revert)]() mutable {
      manager_.StartConfirmation(self, client_, timeout, std::move(confirm), std::move(revert));
    });
  }

  void Reply(const Json& value) override { Send(JSONEncode(value)); }
  void ReplyWithData(const Json& data) override { Send(DataReply(message_id_, data)); }
  void ReplyWithError(std::string_view message) override { Send(ErrorReply(message_id_, message)); }
  void ReplyWithPending() override { Send(StatusReply(message_id_, "pending")); }
  void ReplyWithRejection() override { Send(StatusReply(message_id_, "rejected")); }
  void ReplyWithSuccess() override { Send(StatusReply(message_id_, "success")); }

 private:
  void Send(std::string message) { manager_.SendReply(client_, std::move(message)); }

  Manager& manager_;
  const std::shared_ptr<Manager::Client> client_;
  const std::string message_;
  const std::string action_;
  const int64_t message_id_;
};

Manager::Manager(const Config& config, Accounts& accounts) : config_(config), accounts_(accounts) {}

Manager::~Manager() {
  events_.Close();
  if (loop_.joinable()) loop_.join();
  // The loop is gone, so the confirmations are ours now.
  for (auto& [token, pending] : confirmations_) pending->Stop();
  workers_.Wait();
}

void Manager::Init(Handlers handlers) {
  handlers_ = std::move(handlers);
  handlers_["confirm-changes"] = [this](Request& request) { ConfirmChangesHandler(request); };
  loop_ = std::thread([this] { RunLoop(); });
}

void Manager::RunLoop() {
  while (auto work = events_.Take()) (*work)();
}

bool Manager::Post(std::function<void()> work) { return events_.Post(std::move(work)); }

void Manager::Spawn(std::function<void()> work) {
  workers_.Spawn([this, work = std::move(work)] {
    try {
      work();
    } catch (...) {
      Debugf(config_, "{}", ErrorText(std::current_exception()));
    }
  });
}

bool Manager::AddConnection(std::shared_ptr<Connection> connection) {
  return Post([this, connection = std::move(connection)] { Register(connection); });
}

bool Manager::RemoveConnection(const std::shared_ptr<Connection>& connection) {
  return Post([this, connection] { Unregister(connection); });
}

bool Manager::ProcessMessage(const std::shared_ptr<Connection>& connection, std::string message) {
  return Post([this, connection, message = std::move(message)]() mutable { Dispatch(connection, std::move(message)); });
}

void Manager::NotifySystemOwners(std::string_view event, const Json& payload) {
  Post([this, message = Notification(event, payload)] { Notify(message, nullptr); });
}

void Manager::NotifyUserAndSystemOwners(std::string_view event, const std::string& user_id, const Json& payload) {
  Post([this, message = Notification(event, payload), user_id] { Notify(message, &user_id); });
}

std::string Manager::generate_confirmation_token() { return Base64Encode(RandomBytes(15)); }

void Manager::Register(const std::shared_ptr<Connection>& connection) {
  clients_[connection.get()] = std::make_shared<Client>(connection);
  Json version;
  version["version"] = config_.Version();
  try {
    connection->Send(JSONEncode(version));
  } catch (...) {
    Debugf(config_, "Error sending version: {}", ErrorText(std::current_exception()));
  }
}

void Manager::Unregister(const std::shared_ptr<Connection>& connection) {
  if (clients_.erase(connection.get()) == 0) return;
  connection->Close();
}

void Manager::Dispatch(const std::shared_ptr<Connection>& connection, std::string message) {
  auto found = clients_.find(connection.get());
  if (found == clients_.end()) return;

  Envelope envelope;
  try {
    JSONDecode(message, envelope);
  } catch (...) {
    Debugf(config_, "Error processing message: {}", ErrorText(std::current_exception()));
    return;
  }
  auto request = std::make_shared<RequestImpl>(*this, found->second, std::move(message), envelope);
  auto handler = handlers_.find(request->Action());
  if (handler != handlers_.end()) {
    Spawn([this, request, &handler = handler->second] { Invoke(request, handler); });
    return;
  }
  Debugf(config_, "No handler for action \"{}\"", request->Action());
  Spawn([request] { request->ReplyWithError("Unhandled request"); });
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
  Post([this, client, message = std::move(message)] { SendIfRegistered(client, message); });
}

void Manager::SendIfRegistered(const std::shared_ptr<Client>& client, const std::string& message) {
  auto found = clients_.find(client->connection.get());
  if (found != clients_.end() && found->second == client) client->connection->Send(message);
}

void Manager::Notify(const std::string& message, const std::string* user_id) {
  std::vector<std::string> owners;
  try {
    owners = accounts_.ListSystemOwners();
  } catch (...) {
    Debugf(config_, "Error notifying {}system owners: {}", user_id ? "user and " : "",
           ErrorText(std::current_exception()));
    return;
  }
  for (const auto& [connection, client] : clients_) {
    std::string user = client->Login().first;
    if (user.empty()) continue;
    bool owner = std::find(owners.begin(), owners.end(), user) != owners.end();
    if (owner || (user_id && user == *user_id)) client->connection->Send(message);
  }
}

void Manager::StartConfirmation(const std::shared_ptr<Request>& request, const std::shared_ptr<Client>& client,
                                std::chrono::milliseconds timeout, std::function<void(Request&)> confirm,
                                std::function<void()> revert) {
  auto registered = clients_.find(client->connection.get());
  if (registered == clients_.end() || registered->second != client) {
    Spawn(std::move(revert));
    return;
  }
  std::string token;
  do {
    token = generate_confirmation_token();
  } while (confirmations_.count(token));

  auto pending = std::make_shared<PendingConfirmation>(std::move(confirm));
  Spawn([this, pending, token, timeout, revert = std::move(revert)] {
    if (!pending->WaitForTimeout(timeout)) return;
    Post([this, pending, token, revert] {
      auto found = confirmations_.find(token);
      if (found == confirmations_.end() || found->second != pending) return;
      confirmations_.erase(found);
      Spawn(revert);
    });
  });
  confirmations_[token] = pending;
  Debugf(config_, "Confirmation pending: {}", token);

  Json ask;
  ask["event"] = "confirm-changes";
  ask["token"] = token;
  client->connection->Send(JSONEncode(ask));
}

void Manager::ConfirmChangesHandler(Request& request) {
  ConfirmRequest decoded;
  request.Decode(decoded);
  Post([this, token = decoded.token, request = request.shared_from_this()] { Confirm(token, request); });
}

void Manager::Confirm(const std::string& token, const std::shared_ptr<Request>& request) {
  auto found = confirmations_.find(token);
  if (found == confirmations_.end()) {
    Debugf(config_, "Change {} timed out", token);
    Spawn([request] { request->ReplyWithError("Request timed out, changes have been reverted"); });
    return;
  }
  std::shared_ptr<PendingConfirmation> pending = found->second;
  pending->Stop();
  confirmations_.erase(found);
  Debugf(config_, "Change {} confirmed", token);
  Spawn([this, pending, request] { Invoke(request, pending->confirm); });
}

}  // namespace kx
