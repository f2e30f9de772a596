// Sudden death: operators and a provisioning system send a stream of tenant
// creations, updates (access rules with forwarded ports, DID routes,
// renames), removals, starts, stops, logins and reads to the real daemon
// with the host simulator behind it, and the daemon is killed with SIGKILL
// at random moments, together with the host programs it was running. After
// each restart on the same store and host, the store must be whole; once
// the restarted daemon's first scan has run, the store and the host must
// agree on which tenants exist and what state they are in, and every
// tenant's site and forwarded ports must lead to its address.
//
// A task cut off by the kill is undone by nobody. What the daemon promises
// instead: every store operation is one transaction, so the file never
// holds half of one; the start removes contact data and port mappings left
// without a tenant, and writes the host's edge (sites, forwarding rules, DID
// plan) again from the store; and the first scan forgets records whose
// container is gone (a creation that never reached the host, a removal cut
// off after the host's delete), finishes a rename cut off between the host
// and the store (the record takes the name the host shows), forgets every
// note of a rename or removal under way, and adopts containers the store
// does not know.
//
// KX_CRASH_KILLS sets the number of kills (5 by default); KX_CRASH_SEED
// replays the stream of a run, whose seed the test prints. The timing of
// the kills follows the clock, so a replay repeats the requests, not every
// moment of death.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/host.h"
#include "core/util.h"
#include "core/uuid.h"
#include "store/db.h"
#include "store/settings.h"
#include "support/daemon.h"
#include "support/host_simulator.h"
#include "support/mariadb.h"
#include "support/operator_client.h"
#include "support/operator_session.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace kx::test {
namespace {

using Clock = std::chrono::steady_clock;
using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kPassword = "Reseller-pass-42";

// The names tenants are created and renamed with: few, so that requests
// meet each other's tenants, and their records left behind by a kill.
const std::vector<std::string> kNames = {"ant", "bee", "cat", "dog", "eel", "fox"};
const std::vector<std::string> kPatterns = {"4420*", "4421*", "4430?", "+442079", "5550[0-4]"};
// The services a request may name, by name and port inside the tenant:
// the built-in ones (Web is not forwarded) and some of the tenant's own.
const std::vector<std::pair<std::string, int>> kServices = {
    {"SSH", 22}, {"SIP", 5060}, {"AMI", 5038}, {"Web", 0}, {"Admin", 8080}, {"Prov", 8443}, {"Fax", 8088}};
constexpr size_t kMostTenants = 4;

int64_t NumberFromEnvironment(const char* name, int64_t otherwise) {
  const char* value = std::getenv(name);
  return value && *value ? std::stoll(value) : otherwise;
}

// The store file opened read-only beside the daemon, as an operator's
// sqlite3 shell would.
class ReadOnlyStore {
 public:
  explicit ReadOnlyStore(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~ReadOnlyStore() { sqlite3_close_v2(db_); }
  ReadOnlyStore(const ReadOnlyStore&) = delete;
  ReadOnlyStore& operator=(const ReadOnlyStore&) = delete;

  // Every row of the query, each column as text ("NULL" for null).
  Rows Query(const std::string& sql) const {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + ": " + sql);
    }
    Rows rows;
    int result;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      rows.push_back(std::move(row));
    }
    std::string error = result == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    if (!error.empty()) throw std::runtime_error(error + ": " + sql);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string Shown(const Rows& rows) {
  std::string text;
  for (const auto& row : rows) {
    for (const std::string& column : row) text += column + " | ";
    text += "\n";
  }
  return text;
}

// What the store must hold at any moment, whatever was cut off: each query
// lists the rows that break the rule.
struct Invariant {
  const char* rule;
  const char* offenders;
};

const std::vector<Invariant> kInvariants = {
    {"every tenant has its details",
     "select name from containers c where not exists (select 1 from container_details d where d.uuid = c.uuid)"},
    {"details belong to a tenant",
     "select uuid from container_details where uuid not in (select uuid from containers)"},
    {"external ports are unique",
     "select external_port, count(*) from network_mappings group by external_port having count(*) > 1"},
    {"external ports lie in the forwarding range",
     "select external_port from network_mappings where external_port not between 10000 and 14999"},
    {"a tenant's internal port is forwarded once",
     "select container, internal_port from network_mappings group by container, internal_port having count(*) > 1"},
    {"port mappings belong to a tenant",
     "select container, external_port from network_mappings where container not in (select uuid from containers)"},
    {"whitelist mappings have their entry and their service",
     "select whitelist, service from whitelist_service_mappings where whitelist not in (select uuid from "
     "container_whitelists) or service not in (select uuid from whitelist_services)"},
    {"whitelist entries belong to a tenant",
     "select uuid from container_whitelists where container not in (select uuid from containers)"},
    {"a tenant's own services belong to a tenant",
     "select uuid from whitelist_services where container != '' and container not in (select uuid from containers)"},
    {"no DID pattern twice", "select pattern, count(*) from did_routing group by pattern having count(*) > 1"},
    {"DID routes belong to a tenant",
     "select pattern from did_routing where uuid not in (select uuid from containers)"},
    {"applications belong to a tenant",
     "select container, name from container_apps where container not in (select uuid from containers)"},
    {"rename notes belong to a tenant",
     "select uuid from container_renames where uuid not in (select uuid from containers)"},
    {"removal notes belong to a tenant",
     "select uuid from container_removals where uuid not in (select uuid from containers)"},
};

// What `pragma integrity_check` finds wrong.
Rows IntegrityProblems(const ReadOnlyStore& store) {
  Rows problems;
  for (auto& row : store.Query("pragma integrity_check")) {
    if (row[0] != "ok") problems.push_back(std::move(row));
  }
  return problems;
}

// Every process whose environment holds `entry`: the daemon and the
// programs it runs, which inherit its environment.
std::vector<pid_t> ProcessesWith(const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    std::string name = process.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::ifstream environment(process.path() / "environ", std::ios::binary);
    for (std::string variable; std::getline(environment, variable, '\0');) {
      if (variable == entry) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// Kills them all with SIGKILL, again until none is left: one that the
// daemon started just before it died is found on the next look. False when
// some outlive it all the same.
bool KillAll(const std::string& entry) {
  auto deadline = Clock::now() + std::chrono::seconds(30);
  for (std::vector<pid_t> left = ProcessesWith(entry); !left.empty(); left = ProcessesWith(entry)) {
    if (Clock::now() > deadline) return false;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct StoredTenant {
  std::string id;
  std::string name;
  std::string owner;
};

class CrashConsistencyTest : public ::testing::Test {
 protected:
  CrashConsistencyTest() : seed_(NumberFromEnvironment("KX_CRASH_SEED", Clock::now().time_since_epoch().count())) {
    ::signal(SIGPIPE, SIG_IGN);
    random_.seed(seed_);
    PrepareHostRoot(root_.Path().string());
    sim_.AddImage({{"aliases", {{{"name", "pbx"}}}},
                   {"sim", {{"family", "centos"}, {"version", "5.2.1"}, {"extensions", 12}}}});
    PrepareStore();
  }

  void SetUp() override {
    std::cout << "crash consistency seed: KX_CRASH_SEED=" << seed_ << std::endl;
    MariaDB& server = MariaDB::Get();
    ASSERT_EQ(server.Failure(), "") << "the test MariaDB server could not start";
    daemon_ = std::make_unique<Daemon>(
        std::vector<std::string>{database_},
        std::map<std::string, std::string>{{"KX_SERVER_ROOT", root_.Path().string()},
                                           {"PATH", sim_.SearchPath()},
                                           {"KX_SERVER_MYSQL", server.Source(server.NewDialPlanDatabase())}});
    admin_token_ = Token("admin", admin_password_);
    alice_token_ = Token("alice", kPassword);
  }

  // The store before the first start: a reseller, the settings creations
  // need, and room for every tenant the stream can make.
  void PrepareStore() {
    Config config;
    DB db(config, database_);
    db.Init(Host(root_.Path().string()));
    admin_password_ = SeededAdminPassword(root_);
    db.begin([&](Tx& tx) {
      tx.exec("insert into users (uuid, username, password, is_system_owner, displayname) values (?,?,?,0,?)",
              {CreateUUID(), "alice", PasswordHash(kPassword), "alice"});
    });
    SetSetting(db, "interface", "eth0");
    SetSetting(db, "pbx_image", "pbx");
    SetSetting(db, "cpu_overprovision", "10000");
  }

  template <typename T>
  const T& Pick(const std::vector<T>& choices) {
    return choices[std::uniform_int_distribution<size_t>(0, choices.size() - 1)(random_)];
  }
  bool Chance(double probability) { return std::bernoulli_distribution(probability)(random_); }
  int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // ---------------------------------------------------------------- store

  std::vector<StoredTenant> StoredTenants() const {
    std::vector<StoredTenant> tenants;
    for (const auto& row : ReadOnlyStore(database_).Query("select uuid, name, owner from containers order by name")) {
      tenants.push_back({row[0], row[1], row[2]});
    }
    return tenants;
  }

  // The file opens, SQLite finds it whole, and every invariant holds.
  void CheckStore(const std::string& when) {
    SCOPED_TRACE(when);
    ReadOnlyStore store(database_);
    EXPECT_EQ(Shown(IntegrityProblems(store)), "");
    for (const Invariant& invariant : kInvariants) {
      EXPECT_EQ(Shown(store.Query(invariant.offenders)), "") << invariant.rule;
    }
  }

  // After a scan: the same tenants in the store as on the host, in the
  // state the host shows, and for a running one what its PBX says.
  void CheckAgreement(const std::string& when) {
    SCOPED_TRACE(when);
    std::map<std::string, std::vector<std::string>> stored;
    for (auto& row : ReadOnlyStore(database_).Query(
             "select name, status, ip4_address, serial, version, extensions, system_name from containers")) {
      stored[row[0]] = row;
    }
    Json hosted = sim_.State()["containers"];
    std::set<std::string> stored_names, hosted_names;
    for (const auto& [name, row] : stored) stored_names.insert(name);
    for (const auto& [name, container] : hosted.items()) hosted_names.insert(name);
    EXPECT_EQ(stored_names, hosted_names);
    EXPECT_EQ(ReadOnlyStore(database_).Query("select uuid, name from container_renames"), Rows{});
    EXPECT_EQ(ReadOnlyStore(database_).Query("select uuid from container_removals"), Rows{});
    for (const auto& [name, container] : hosted.items()) {
      if (!stored.contains(name)) continue;
      const std::vector<std::string>& row = stored[name];
      std::string status = ToLower(container["status"].get<std::string>());
      EXPECT_EQ(row[1], status) << name;
      if (status != "running") continue;
      std::vector<std::string> found = {
          name,
          status,
          container["ipv4"].get<std::string>(),
          container["serial"].get<std::string>(),
          container["version"].get<std::string>(),
          std::to_string(container["extensions"].get<int64_t>()),
          container["system_name"].is_null() ? "" : container["system_name"].get<std::string>()};
      EXPECT_EQ(row, found) << name;
    }
    CheckEdge();
  }

  // The host's edge follows the store: every tenant with an address has
  // its site, enabled and leading there, and each of its forwarded ports
  // leads there too. (The rules and the site of a tenant the scan forgot
  // may stay behind, as the scan leaves them.)
  void CheckEdge() {
    ReadOnlyStore store(database_);
    for (const auto& row : store.Query("select name, ip4_address from containers where ip4_address != ''")) {
      const std::string& name = row[0];
      std::filesystem::path site = root_ / ("etc/apache2/sites-available/container-" + name + ".conf");
      EXPECT_TRUE(std::filesystem::is_symlink(root_ / ("etc/apache2/sites-enabled/container-" + name + ".conf")))
          << name;
      std::string text = std::filesystem::exists(site) ? ReadBinFile(site) : "";
      EXPECT_NE(text.find("ProxyPass \"/\" \"http://" + row[1] + "/\""), std::string::npos) << name << "\n" << text;
    }
    std::string kernel = sim_.State().value("iptables", "");
    for (const auto& row : store.Query(
             "select c.name, c.ip4_address, m.external_port, m.internal_port from network_mappings m "
             "join containers c on c.uuid = m.container where c.ip4_address != ''")) {
      EXPECT_NE(kernel.find(":kx-forward-" + row[0] + " -"), std::string::npos) << row[0] << "\n" << kernel;
      std::string forwarding = "-A kx-nat -p tcp -m tcp --dport " + row[2] + " -j DNAT --to-destination " + row[1] +
                               ":" + row[3] + "\n";
      EXPECT_NE(kernel.find(forwarding), std::string::npos) << forwarding << kernel;
    }
  }

  // ------------------------------------------------------------------ API

  Json Post(const Json& request) {
    return ParseJson(HttpRequestTo(daemon_->Port(), "POST", "/", request.dump()).body);
  }

  std::string Token(const std::string& username, const std::string& password) {
    Json reply = Post({{"action", "authenticate"}, {"username", username}, {"password", password}});
    EXPECT_EQ(reply["status"], "success") << reply.dump();
    return reply.value("token", "");
  }

  // Waits until the restarted daemon's first scan, its first task, has
  // run; nothing else is queued before it ends.
  void AwaitFirstScan() {
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
      Json reply = Post({{"action", "task"}, {"token", admin_token_}, {"task_id", 1}});
      if (reply["status"] == "success" && reply["task"]["state"] == "done") {
        ASSERT_EQ(reply["task"]["name"], "scan-containers");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the first scan did not end within two minutes";
  }

  // --------------------------------------------------------------- stream

  // Some services, and entries of distinct addresses each enabling at
  // least one of them: as the operators' client sends them.
  std::pair<Json, Json> OperatorAccessRules() {
    Json services = Json::array();
    for (const auto& [name, port] : kServices) {
      if (Chance(0.5)) services.push_back({{"name", name}, {"internal_port", port}});
    }
    if (services.empty()) services.push_back({{"name", "SSH"}, {"internal_port", 22}});
    Json whitelist = Json::array();
    for (int entry = 0, entries = Between(0, 2); entry < entries; ++entry) {
      Json enabled = Json::array();
      for (size_t i = 0; i < services.size(); ++i) enabled.push_back(Chance(0.5));
      enabled[Between(0, static_cast<int>(services.size()) - 1)] = true;
      whitelist.push_back({{"address", "198.51.100." + std::to_string(entry + 1)},
                           {"description", "site " + std::to_string(entry)},
                           {"enabled", enabled}});
    }
    return {services, whitelist};
  }

  // The same as a provisioning system sends them: the tenant's own
  // services, and entries naming any service.
  std::pair<Json, Json> ProvisioningAccessRules() {
    Json services = Json::array();
    Json whitelist = Json::array();
    for (const auto& [name, port] : kServices) {
      if (port > 8000 && Chance(0.5)) services.push_back({{"name", name}, {"internal_port", port}});
    }
    for (int entry = 0, entries = Between(0, 2); entry < entries; ++entry) {
      Json names = Json::array({Pick(kServices).first});
      if (Chance(0.5)) names.push_back(Pick(kServices).first);
      whitelist.push_back({{"address", "203.0.113." + std::to_string(entry * 16) + "/28"}, {"services", names}});
    }
    return {services, whitelist};
  }

  Json Patterns() {
    Json patterns = Json::array();
    for (const std::string& pattern : kPatterns) {
      if (Chance(0.25)) patterns.push_back(pattern);
    }
    return patterns;
  }

  Json Apps() {
    Json apps = {{"extensions", -1}};
    if (Chance(0.3)) apps["frontdesk"] = 5;
    return apps;
  }

  // Mostly a name no stored tenant has, so that creations and renames get
  // through; now and then any name, which the store or LXD may refuse.
  std::string NewName(const std::vector<StoredTenant>& tenants) {
    std::vector<std::string> free;
    for (const std::string& name : kNames) {
      auto has_it = [&](const StoredTenant& tenant) { return tenant.name == name; };
      if (std::none_of(tenants.begin(), tenants.end(), has_it)) free.push_back(name);
    }
    return free.empty() || Chance(0.2) ? Pick(kNames) : Pick(free);
  }

  // A stored tenant, or now and then one that does not exist.
  StoredTenant Target(const std::vector<StoredTenant>& tenants) {
    if (tenants.empty() || Chance(0.1)) return {CreateUUID(), Pick(kNames), ""};
    return Pick(tenants);
  }

  OperatorSession& Operator() {
    bool as_alice = Chance(0.25);
    std::unique_ptr<OperatorSession>& session = as_alice ? alice_ : admin_;
    if (!session) {
      session = as_alice ? std::make_unique<OperatorSession>(daemon_->Port(), "alice", kPassword)
                         : std::make_unique<OperatorSession>(daemon_->Port(), "admin", admin_password_);
    }
    return *session;
  }

  const std::string& ApiToken() { return Chance(0.25) ? alice_token_ : admin_token_; }

  void CreateFromOperator(const std::vector<StoredTenant>& tenants) {
    auto [services, whitelist] = OperatorAccessRules();
    Operator().Ask({{"action", "create-container"},
                    {"item",
                     {{"name", NewName(tenants)},
                      {"image", "pbx"},
                      {"diskspace", 4},
                      {"memory", 0.5},
                      {"cpu", 0.1},
                      {"company_name", "Company " + std::to_string(Between(1, 99))}}},
                    {"services", services},
                    {"whitelist", whitelist},
                    {"apps", Apps()}});
  }

  void CreateFromProvisioning(const std::vector<StoredTenant>& tenants) {
    auto [services, whitelist] = ProvisioningAccessRules();
    Post({{"action", "create-tenant"},
          {"token", ApiToken()},
          {"name", NewName(tenants)},
          {"diskspace", 4},
          {"memory", 0.5},
          {"cpu", 0.1},
          {"contact", {{"company", "Provisioned " + std::to_string(Between(1, 99))}}},
          {"services", services},
          {"whitelist", whitelist}});
  }

  void UpdateFromOperator(const std::vector<StoredTenant>& tenants) {
    StoredTenant tenant = Target(tenants);
    auto [services, whitelist] = OperatorAccessRules();
    Json routes = Json::array();
    for (const Json& pattern : Patterns()) routes.push_back({{"pattern", pattern}});
    Operator().Ask({{"action", "update-container"},
                    {"item",
                     {{"uuid", tenant.id},
                      {"name", Chance(0.5) ? NewName(tenants) : tenant.name},
                      {"owner", tenant.owner},
                      {"diskspace", Between(4, 5)},
                      {"memory", Chance(0.5) ? 0.5 : 1.0},
                      {"cpu", 0.1},
                      {"company_name", "Company " + std::to_string(Between(1, 99))}}},
                    {"services", services},
                    {"whitelist", whitelist},
                    {"apps", Apps()},
                    {"did_routes", routes}});
  }

  void UpdateFromProvisioning(const std::vector<StoredTenant>& tenants) {
    auto [services, whitelist] = ProvisioningAccessRules();
    Post({{"action", "update-tenant"},
          {"token", ApiToken()},
          {"id", Target(tenants).id},
          {"diskspace", 4},
          {"memory", Chance(0.5) ? 0.5 : 1.0},
          {"cpu", 0.1},
          {"contact", {{"name", "Contact " + std::to_string(Between(1, 99))}}},
          {"services", services},
          {"whitelist", whitelist},
          {"did_patterns", Patterns()}});
  }

  // The whole set of routes at once, each pattern to some stored tenant.
  void ReplaceRoutes(const std::vector<StoredTenant>& tenants) {
    Json routes = Json::array();
    for (const Json& pattern : Patterns()) routes.push_back({{"uuid", Target(tenants).id}, {"pattern", pattern}});
    Post({{"action", "update-did-routes"}, {"token", ApiToken()}, {"did-routes", routes}});
  }

  void Remove(const std::vector<StoredTenant>& tenants) {
    if (Chance(0.5)) {
      Operator().Ask({{"action", "remove-container"}, {"uuid", Target(tenants).id}});
    } else {
      Post({{"action", "delete-tenant"}, {"token", ApiToken()}, {"id", Target(tenants).id}});
    }
  }

  void StartOrStop(const std::vector<StoredTenant>& tenants) {
    Operator().Ask({{"action", Chance(0.5) ? "start-container" : "stop-container"}, {"uuid", Target(tenants).id}});
  }

  void LogInOrRead() {
    switch (Between(0, 3)) {
      case 0: OperatorSession(daemon_->Port(), "alice", kPassword).Ask({{"action", "containers"}}); break;
      case 1: Token("alice", kPassword); break;
      case 2: Post({{"action", "tenants"}, {"token", ApiToken()}}); break;
      default: Operator().Ask({{"action", "search"}, {"query", Pick(kNames)}}); break;
    }
  }

  // One request of the stream; creations give way to removals once the
  // host holds enough tenants.
  void OneRequest() {
    std::vector<StoredTenant> tenants = StoredTenants();
    int choice = Between(0, 15);
    if (choice < 4 && tenants.size() >= kMostTenants) choice = 9;
    switch (choice) {
      case 0:
      case 1: CreateFromOperator(tenants); break;
      case 2:
      case 3: CreateFromProvisioning(tenants); break;
      case 4:
      case 5:
      case 6: UpdateFromOperator(tenants); break;
      case 7:
      case 8: UpdateFromProvisioning(tenants); break;
      case 9:
      case 10: Remove(tenants); break;
      case 11: ReplaceRoutes(tenants); break;
      case 12: StartOrStop(tenants); break;
      default: LogInOrRead(); break;
    }
  }

  // Sends requests a few hundred milliseconds apart while another thread
  // waits for a random moment and kills the daemon with every program it
  // runs; now and then the kill comes right after a request's answer
  // instead, before the work it queued has begun. A request the kill cuts
  // off fails, which is what it would do. Says what it sent.
  std::string StreamUntilKilled() {
    auto death = Clock::now() + std::chrono::milliseconds(Between(300, 5000));
    std::mutex mutex;
    std::condition_variable wake;
    bool now = false;
    bool all_dead = false;
    std::thread killer([&] {
      std::unique_lock lock(mutex);
      wake.wait_until(lock, death, [&] { return now; });
      all_dead = KillAll("KX_SERVER_ROOT=" + root_.Path().string());
    });
    int sent = 0;
    std::string how = "at a random moment";
    while (Clock::now() < death) {
      try {
        ++sent;
        OneRequest();
      } catch (const std::exception&) {
        how = "during the last request";
        break;
      }
      if (Chance(0.1)) {
        how = "right after the last answer";
        std::lock_guard lock(mutex);
        now = true;
        wake.notify_one();
        break;
      }
      std::this_thread::sleep_until(std::min(death, Clock::now() + std::chrono::milliseconds(Between(100, 900))));
    }
    killer.join();
    EXPECT_TRUE(all_dead) << "the daemon or a program it runs outlives SIGKILL";
    admin_.reset();
    alice_.reset();
    return std::to_string(sent) + " requests, killed " + how;
  }

  // What the kills have met so far: the events of finished tasks, and the
  // records of creations that had not finished.
  std::string Progress() const {
    ReadOnlyStore store(database_);
    std::string progress;
    for (const auto& row : store.Query(
             "select type, count(*) from events where type in ('container-created', 'container-removed', "
             "'container-renamed') group by type order by type")) {
      progress += row[0] + " " + row[1] + ", ";
    }
    return progress + store.Query("select count(*) from containers where status = 'uninitialized'")[0][0] +
           " uninitialized";
  }

  TempDir root_;
  HostSimulator sim_{root_.Path().string()};
  std::string database_ = root_ / "kx-server.sqlite";
  const int64_t seed_;
  std::mt19937_64 random_;
  std::string admin_password_;
  std::unique_ptr<Daemon> daemon_;
  std::string admin_token_;
  std::string alice_token_;
  std::unique_ptr<OperatorSession> admin_;
  std::unique_ptr<OperatorSession> alice_;
};

TEST_F(CrashConsistencyTest, RandomKillsLeaveAWholeStoreThatTheScanBringsInLineWithTheHost) {
  const int64_t kills = NumberFromEnvironment("KX_CRASH_KILLS", 5);
  SCOPED_TRACE("KX_CRASH_SEED=" + std::to_string(seed_));
  for (int64_t kill = 1; kill <= kills; ++kill) {
    std::string sent = StreamUntilKilled();
    daemon_->Restart();
    std::string when = "after kill " + std::to_string(kill);
    std::cout << "kill " << kill << ": " << sent << "; " << Progress() << std::endl;
    CheckStore(when);
    // Now and then the next kill comes while the first scan still runs.
    if (kill < kills && Chance(0.3)) continue;
    AwaitFirstScan();
    CheckAgreement(when + ", once scanned");
    if (HasFailure()) break;
  }

  // The daemon still does its work after all that.
  OperatorSession admin(daemon_->Port(), "admin", admin_password_);
  ASSERT_EQ(admin.Ask({{"action", "create-container"},
                       {"item", {{"name", "last"}, {"image", "pbx"}, {"diskspace", 4}, {"memory", 0.5}, {"cpu", 0.1}}},
                       {"services", {{{"name", "Admin"}, {"internal_port", 8080}}}},
                       {"whitelist", {{{"address", "198.51.100.9"}, {"enabled", {true}}}}},
                       {"apps", {{"extensions", -1}}}})["status"],
            "pending");
  admin.WaitFor("container-created", [](const Json& data) { return data["name"] == "last"; });
  CheckStore("after the last creation");
}

}  // namespace
}  // namespace kx::test
