#include "world.h"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <utility>

#include "core/util.h"
#include "store/settings.h"
#include "store/users.h"
#include "known_tenants.h"

namespace kx::fuzz {

Client::Client(Manager& manager, std::string address) : manager_(manager), address_(std::move(address)) {}

void Client::Connect() { handle_ = manager_.AddConnection(shared_from_this()); }

std::vector<std::string> Client::Exchange(std::string message) {
  auto handled = std::make_shared<std::promise<void>>();
  manager_.ProcessMessage(handle_, std::move(message), [handled] { handled->set_value(); });
  handled->get_future().wait();
  // The loop runs its work in order: once a client added and removed after
  // the handler returned is closed, every reply of the handler was sent.
  auto probe = std::make_shared<Client>(manager_, "127.0.0.1");
  probe->Connect();
  manager_.RemoveConnection(probe);
  probe->WaitClosed();
  std::lock_guard lock(mutex_);
  return std::exchange(received_, {});
}

void Client::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void Client::Send(OutgoingMessage message) {
  // Unbounded parsing: a reply may nest deeper than a request may.
  Json parsed = Json::parse(*message, nullptr, false);
  if (!parsed.is_object()) Fail("a client was sent something other than a JSON object: " + *message);
  std::lock_guard lock(mutex_);
  received_.push_back(*message);
}

void Client::WaitClosed() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_; });
  // The manager's record of this client holds this connection: let both go.
  handle_.reset();
}

World& World::Get() {
  static World* world = new World();  // never destroyed: threads use it until the process ends
  return *world;
}

World::World() {
  if (std::filesystem::exists(kNoRoot)) Fail(std::string(kNoRoot) + " exists; the fuzz targets need it missing");
  ::setenv("PATH", kNoRoot, 1);
  db.Init(host);
  // Creating and updating tenants needs the external interface.
  SetSetting(db, "interface", "eth0");
  SetUserPassword(db, "admin", PasswordHash(kAdminPassword));
  Reseller reseller{.Name = kReseller, .Displayname = "Fuzz Reseller", .CompanyName = "Fuzz Ltd"};
  std::string reseller_id = reseller.Create(db, ListSystemOwners(db).front(), PasswordHash(kResellerPassword));
  AddKnownTenants(db, reseller_id);

  Manager::Handlers handlers = ActionTable(actions, admin_actions, did_actions);
  handlers.erase("logout");
  manager.Init(std::move(handlers), Actions::InlineActions());
  tasks.Init();
}

void World::DrainTasks() {
  // A task on no tenant runs after every task queued before it.
  auto drained = std::make_shared<std::promise<void>>();
  std::shared_ptr<Task> last = tasks.Create("fuzz-drain", "", [drained](Task&) { drained->set_value(); });
  last->Start();
  drained->get_future().wait();
}

std::shared_ptr<Client> World::Connect(const std::string& address) {
  auto client = std::make_shared<Client>(manager, address);
  client->Connect();
  return client;
}

std::shared_ptr<Client> World::LogIn(const std::string& username, const std::string& password) {
  std::shared_ptr<Client> client = Connect();
  Json authenticate{{"action", "authenticate"}, {"message_id", 1}, {"username", username}, {"password", password}};
  for (const std::string& reply : client->Exchange(JSONEncode(authenticate))) {
    if (ParseJson(reply).value("status", "") == "success") return client;
  }
  Fail("cannot log in as " + username);
}

std::string World::Token(const std::string& username, const std::string& password) {
  LoginResult login = LoginUser(db, username, password, "127.0.0.1");
  if (!login.success) Fail("cannot open a session for " + username);
  return login.session_id;
}

HttpResponse World::AnswerNow(const HttpRequest& request, const std::string& peer) {
  ApiAnswer answer = api.Handle(request, peer);
  if (auto* deferred = std::get_if<DeferredResponse>(&answer)) return deferred->answer();
  return std::get<HttpResponse>(std::move(answer));
}

}  // namespace kx::fuzz
