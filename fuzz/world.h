// The daemon's objects for the fuzz targets that go through a protocol's
// front door: wired as the daemon wires them, in phony mode, over a store in
// memory, made once per fuzzing process and kept for its life. The store's
// state carries over from one input to the next, as in a daemon that has
// been serving for a while.
//
// Nothing here can touch the machine: phony mode leaves LXD, Apache, the
// firewall and the dial plan alone, the host root is a folder that does not
// exist (every host file is missing, every write fails), and PATH names that
// folder too, so that the few programs phony mode still runs (LXD's image
// listing, the family tests inside a container, a packet capture) cannot
// start. Tasks run for real, one input's tasks before the next input.
//
// The action table is the daemon's without "logout", which would end the
// login the fuzzer works under for every later input.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "actions/action_table.h"
#include "api/dispatcher.h"
#include "check.h"
#include "known_tenants.h"
#include "core/config.h"
#include "core/host.h"
#include "core/handler_pool.h"
#include "core/io_threads.h"
#include "core/system.h"
#include "core/util.h"
#include "edge/apache.h"
#include "edge/firewall.h"
#include "edge/kamailio.h"
#include "lxd/apps.h"
#include "lxd/lxc.h"
#include "protocol/manager.h"
#include "protocol/store_accounts.h"
#include "store/containers.h"
#include "store/db.h"
#include "tasks/tasks.h"
#include "tenants/did_routing.h"
#include "tenants/tenants.h"

namespace kx::fuzz {

// A WebSocket client of the manager: keeps what it is sent, each message
// checked to be a JSON object.
class Client : public Connection, public std::enable_shared_from_this<Client> {
 public:
  Client(Manager& manager, std::string address);

  // Hands the message to the manager and waits until its handler has
  // returned and everything sent to this client until then has arrived;
  // returns what arrived since the previous exchange.
  std::vector<std::string> Exchange(std::string message);

  void Close() override;
  std::string RemoteAddress() const override { return address_; }
  void Send(OutgoingMessage message) override;

  // Waits until the manager has closed the connection; it cannot be used
  // afterwards.
  void WaitClosed();
  // Adds the client to the manager; Exchange needs this first.
  void Connect();

 private:
  Manager& manager_;
  const std::string address_;
  Manager::ClientHandle handle_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> received_;
  bool closed_ = false;
};

class World {
 public:
  static constexpr const char* kAdminPassword = "Fuzz-admin-pass-1";
  static constexpr const char* kReseller = "fuzzreseller";
  static constexpr const char* kResellerPassword = "Fuzz-reseller-pass-1";
  static constexpr const char* kResetToken = "fuzz-reset-token";
  // The host root and the only folder on PATH; it must not exist.
  static constexpr const char* kNoRoot = "/nonexistent/kx-fuzz-root";

  // The one world of this process, made on first use.
  static World& Get();

  // Waits until every task queued so far has ended.
  void DrainTasks();

  // The API's answer to the request; one that would wait for a task is
  // asked for at once, as its deadline would: the fuzzer looks at answers'
  // shapes, not their timing.
  HttpResponse AnswerNow(const HttpRequest& request, const std::string& peer);

  // A client that has not logged in.
  std::shared_ptr<Client> Connect(const std::string& address = "127.0.0.1");
  // A client logged in over the WebSocket with the user's password.
  std::shared_ptr<Client> LogIn(const std::string& username, const std::string& password);
  // A provisioning token (a stored session) for the user.
  std::string Token(const std::string& username, const std::string& password);

  Config config{"fuzz", false, true};
  Host host{kNoRoot};
  DB db{config, ":memory:"};
  Util util{config, host};
  System system{util, host};
  LXC lxc{config, util, host};
  Apps apps;
  Apache apache{config, util, host, db, apps, system};
  Firewall firewall{config, util, host, db};
  Kamailio kamailio{config, util, host, db, lxc};
  RoomyHost capacity;
  PasswordLogins logins{db};
  StoreAccounts accounts{db, logins};
  IoThreads threads;
  HandlerPool handler_pool;
  Manager manager{config, accounts, threads, handler_pool};
  const Tasks::Notifier notify{[this](std::string_view event, const std::string& user_id, const Json& payload) {
    manager.NotifyUserAndSystemOwners(event, user_id, payload);
  }};
  Tasks tasks{config, notify};
  Tenants tenants{db, tasks, host, lxc, apache, firewall, kamailio, apps, capacity, notify};
  Actions actions{host, db, logins, tasks, tenants, apps, kResetToken};
  AdminActions admin_actions{db, system, lxc, firewall, apache, tasks};
  DidRouting did_routing{db, kamailio};
  DidActions did_actions{did_routing};
  Api api{config, db, logins, tenants, tasks, apps, lxc, did_routing};

 private:
  World();
};

}  // namespace kx::fuzz
