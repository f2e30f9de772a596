// The tenant operations wired as the daemon wires them, against the host
// simulator under the test's root: a real store file, a real task runner
// whose notifications are recorded, and LXC, Apache and the firewall running
// the simulator's programs (the firewall's iptables tools included).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/system.h"
#include "core/util.h"
#include "edge/apache.h"
#include "edge/firewall.h"
#include "edge/kamailio.h"
#include "lxd/apps.h"
#include "lxd/lxc.h"
#include "store/containers.h"
#include "store/settings.h"
#include "store/store_fixture.h"
#include "support/environment.h"
#include "support/host_simulator.h"
#include "support/mariadb.h"
#include "tasks/tasks.h"
#include "tenants/tenants.h"

namespace kx::test {

using Args = std::vector<std::string>;

// 8 cores, 16 GB of memory and 100 GiB of disk.
class RoomyHost : public HostCapacity {
 public:
  int Processors() const override { return 8; }
  int64_t MemoryKilobytes() const override { return 16 * 1024 * 1024; }
  int64_t DiskBytes() const override { return int64_t{100} << 30; }
};

struct Notification {
  std::string event;
  std::string user;
  Json data;
};

// Everything the task runner and the operations tell users, in order.
class Notifications {
 public:
  void Add(std::string_view event, const std::string& user, const Json& data) {
    std::lock_guard lock(mutex_);
    list_.push_back({std::string(event), user, data});
    changed_.notify_all();
  }
  std::vector<Notification> List() const {
    std::lock_guard lock(mutex_);
    return list_;
  }
  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    for (const Notification& notification : List()) events.push_back(notification.event);
    return events;
  }
  // The first notification of the event; fails the test when there is none.
  Notification First(const std::string& event) const {
    for (const Notification& notification : List()) {
      if (notification.event == event) return notification;
    }
    ADD_FAILURE() << "no notification " << event;
    return {};
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    list_.clear();
  }
  // Waits until the event has been notified; a generous bound keeps a broken
  // task from hanging the suite.
  void WaitFor(const std::string& event) {
    std::unique_lock lock(mutex_);
    bool seen = changed_.wait_for(lock, std::chrono::minutes(2), [&] {
      for (const Notification& notification : list_) {
        if (notification.event == event) return true;
      }
      return false;
    });
    if (!seen) ADD_FAILURE() << "gave up waiting for " << event;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Notification> list_;
};

// What a failed task must leave as it found it: the simulated host, the
// kernel's rules and their boot copy, the Apache sites and the store.
struct Snapshot {
  Json host;
  std::string rules_file;                                  // without blank lines
  std::map<std::string, std::string> sites;                // path under etc/apache2 -> content or link target
  std::map<std::string, std::vector<std::string>> tables;  // table -> rows, sorted

  bool operator==(const Snapshot&) const = default;
};

class TenantsTest : public StoreTest {
 protected:
  static constexpr const char* kRemote = "198.51.100.1";

  TenantsTest() {
    for (const char* directory : {"etc/apache2/sites-available", "etc/apache2/sites-enabled", "etc/iptables"}) {
      std::filesystem::create_directories(dir_ / directory);
    }
    SetSetting(db_, "interface", "eth0");
    sim_.AddImage({{"aliases", {{{"name", "pbx"}}}},
                   {"sim",
                    {{"family", "centos"},
                     {"serial", "V7654321"},
                     {"system_name", "V7654321"},
                     {"version", "5.2.1"},
                     {"extensions", 12}}}});
    owner_ = AddSystemOwner("boss");
    alice_ = AddReseller("alice");
    bob_ = AddReseller("bob");
    tasks_.Init();
  }

  // A request from the system owner for alice's tenant "acme".
  CreateContainerParams Acme() const {
    CreateContainerParams params;
    params.Requester = owner_;
    params.Owner = alice_;
    params.RemoteAddress = kRemote;
    params.Name = "acme";
    params.Image = "pbx";
    params.Diskspace = 10;
    params.Memory = 2;
    params.CPU = 1;
    params.CompanyName = "Acme Ltd";
    params.Services = {{"SSH", 22}, {"Admin", 8080}};
    params.Whitelist = {{"198.51.100.7", "office", {"SSH", "Web", "Admin"}}};
    params.Apps = {{"extensions", -1}, {"frontdesk", 5}};
    return params;
  }

  // Waits until every task queued so far has run, its undo steps included:
  // a task on no tenant runs after every task queued before it.
  void Drain() {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    tasks_
        .Create("drain", "",
                [&](Task&) {
                  std::lock_guard lock(mutex);
                  finished = true;
                  done.notify_all();
                })
        ->Start();
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, std::chrono::minutes(5), [&] { return finished; })) {
      ADD_FAILURE() << "tasks did not finish";
    }
  }

  // Creates acme (or the given tenant) and waits for its task; returns the id.
  std::string Created(const CreateContainerParams& params) {
    std::string id = tenants_.CreateContainer(params).id;
    Drain();
    EXPECT_EQ(Stored(id).status, "running");
    return id;
  }

  // Starts the test's MariaDB (once per program) and gives the proxy a
  // fresh dial plan; returns the database's name.
  std::string UseDialPlan() {
    MariaDB& server = MariaDB::Get();
    EXPECT_EQ(server.Failure(), "") << "the test MariaDB server could not start";
    std::string database = server.NewDialPlanDatabase();
    proxy_host_ = Host(dir_.Path().string(), std::string(Host::kDefaultListen), server.Source(database));
    return database;
  }

  Container Stored(const std::string& id) { return FetchContainer(db_, apps_, id).value_or(Container{}); }

  // The stored events of the type, oldest first.
  std::vector<StoredEvent> EventsOf(const std::string& type) {
    std::vector<StoredEvent> found;
    for (const StoredEvent& event : StoredEvents()) {
      if (event.type == type) found.push_back(event);
    }
    return found;
  }

  // The command lines since the last ClearCalls.
  std::vector<Args> Calls() const { return sim_.CommandLines(); }

  std::string Kernel() const { return sim_.State().value("iptables", ""); }

  Snapshot Take() {
    Snapshot snapshot;
    snapshot.host = sim_.State();
    // Bookkeeping of the simulator, not of the host.
    for (const char* key : {"faults", "reloads", "next_address"}) snapshot.host.erase(key);
    // The boot copy as the loader reads it: a failed load saves back the
    // rules as the kernel printed them, which lack the generated text's
    // closing blank line.
    if (std::filesystem::exists(dir_ / "etc/iptables/rules.v4")) {
      for (const std::string& line : Explode(ReadBinFile(dir_ / "etc/iptables/rules.v4"), "\n")) {
        if (!line.empty()) snapshot.rules_file += line + "\n";
      }
    }
    for (const char* directory : {"sites-available", "sites-enabled"}) {
      for (const auto& entry : std::filesystem::directory_iterator(dir_ / (std::string("etc/apache2/") + directory))) {
        std::string key = std::string(directory) + "/" + entry.path().filename().string();
        snapshot.sites[key] = entry.is_symlink() ? "-> " + std::filesystem::read_symlink(entry.path()).string()
                                                 : ReadBinFile(entry.path().string());
      }
    }
    for (const char* table :
         {"containers", "container_details", "container_apps", "whitelist_services", "container_whitelists",
          "whitelist_service_mappings", "network_mappings", "did_routing", "events", "settings"}) {
      snapshot.tables[table] = Rows(table);
    }
    return snapshot;
  }

  // Every row of the table as one text of quoted values; `table` is a
  // constant of the test.
  std::vector<std::string> Rows(const std::string& table) {
    return db_.begin([&](Tx& tx) {
      std::string columns;
      tx.query("select group_concat('quote(\"' || name || '\")', ' || ''|'' || ') from pragma_table_info(?)", {table},
               [&](std::string joined) { columns = joined; });
      std::vector<std::string> rows;
      tx.query("select " + columns + " from " + table, {}, [&](std::string row) { rows.push_back(row); });
      std::sort(rows.begin(), rows.end());
      return rows;
    });
  }

  std::string owner_;
  std::string alice_;
  std::string bob_;

  HostSimulator sim_{dir_.Path().string()};
  ScopedEnvironment path_{"PATH", sim_.SearchPath().c_str()};
  Util util_{config_, host_};
  System system_{util_, host_};
  LXC lxc_{config_, util_, host_};
  Apps apps_;
  Apache apache_{config_, util_, host_, db_, apps_, system_};
  Firewall firewall_{config_, util_, host_, db_};
  RoomyHost capacity_;
  Notifications notifications_;
  Tasks::Notifier notify_ = [this](std::string_view event, const std::string& user, const Json& data) {
    notifications_.Add(event, user, data);
  };
  Tasks tasks_{config_, notify_};
  // The SIP proxy's dial plan lives in a database of the test's MariaDB,
  // started by the first test that calls UseDialPlan; until then any use of
  // it fails to connect.
  Host proxy_host_{dir_.Path().string(), std::string(Host::kDefaultListen),
                   "root@unix(" + (dir_ / "no-mariadb.sock") + ")/kamailio"};
  Kamailio kamailio_{config_, util_, proxy_host_, db_, lxc_};
  Tenants tenants_{db_, tasks_, host_, lxc_, apache_, firewall_, kamailio_, apps_, capacity_, notify_};
};

}  // namespace kx::test
