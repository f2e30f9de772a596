// The reconciliation scan against the host simulator: a real store, the
// real task runner, LXC and Apache running the simulator's programs. Each
// test changes the host behind the daemon's back and runs one pass.
#include "scan/scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "store/containers.h"
#include "store/did_routes.h"
#include "store/settings.h"
#include "support/mariadb.h"
#include "support/environment.h"
#include "tenants/tenants_fixture.h"

namespace kx::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const Args kListing{"/usr/bin/lxc", "list", "--format", "json"};
const Args kReload{"/bin/systemctl", "reload", "apache2"};
const Args kLoadRules{"/usr/bin/env", "iptables-restore"};

class ScanTest : public TenantsTest {
 protected:
  ScanTest() {
    CreateContainerParams acme = Acme();
    acme.Apps = {{"extensions", -1}, {"frontdesk", 5}, {"callvista", 3}};
    acme_ = Created(acme);
    sim_.ClearCalls();
    notifications_.Clear();
  }

  // One pass on the task runner, as the loop queues it.
  void Scan() { Scan(scanner_); }
  void Scan(Scanner& scanner) {
    scanner.schedule_scan();
    Drain();
  }

  // Every call of the command since the last ClearCalls.
  size_t CountCalls(const Args& command) const {
    std::vector<Args> calls = Calls();
    return std::count(calls.begin(), calls.end(), command);
  }

  std::vector<Notification> Told(const std::string& event) const {
    std::vector<Notification> told;
    for (const Notification& notification : notifications_.List()) {
      if (notification.event == event) told.push_back(notification);
    }
    return told;
  }

  // Another tenant of alice's, with an access rule of its own; its id.
  std::string Other(const std::string& name) {
    CreateContainerParams other = Acme();
    other.Name = name;
    other.Whitelist = {{"203.0.113.9", "", {"SSH"}}};
    std::string id = Created(other);
    sim_.ClearCalls();
    notifications_.Clear();
    return id;
  }

  // The proxy's dial plan, a row a line.
  static std::string DialPlan(const std::string& database) {
    std::string rows;
    for (const std::string& row : MariaDB::Get().DialPlan(database)) rows += row + "\n";
    return rows;
  }

  bool SiteExists(const std::string& name) const {
    return std::filesystem::exists(dir_ / ("etc/apache2/sites-available/container-" + name + ".conf"));
  }

  Scanner scanner_{config_, db_, tasks_, lxc_, apache_, firewall_, kamailio_, apps_, tenants_, notify_};
  std::string acme_;
};

// A tenant whose container LXD no longer lists, while it lists the
// others, is forgotten at the second pass in a row that misses it, and
// leaves the edge with its record: its site, its forwarded ports and its
// dial-plan rows go.
TEST_F(ScanTest, ATenantMissingFromTwoListingsInARowIsForgottenWithItsEdge) {
  std::string dial_plan = UseDialPlan();
  SetSetting(db_, "did_routes_enabled", "1");
  std::string other = Other("other");
  SetContainerDIDRoutes(db_, acme_, {{acme_, "4930*", ""}});
  SetContainerDIDRoutes(db_, other, {{other, "4940", ""}});
  kamailio_.ApplyDID();
  ASSERT_THAT(DialPlan(dial_plan), HasSubstr("4930*"));
  ASSERT_THAT(Kernel(), HasSubstr(":kx-forward-acme -"));
  lxc_.Remove("acme");
  sim_.ClearCalls();
  notifications_.Clear();

  Scan();
  EXPECT_TRUE(FetchContainer(db_, apps_, acme_)) << "one listing that lacks it is not enough";
  EXPECT_TRUE(notifications_.List().empty());
  EXPECT_TRUE(SiteExists("acme"));

  Scan();
  EXPECT_FALSE(FetchContainer(db_, apps_, acme_));
  ASSERT_EQ(notifications_.Events(), std::vector<std::string>{"container-lost"});
  Notification lost = notifications_.List()[0];
  EXPECT_EQ(lost.user, alice_);  // and, as every notification, the system owners
  EXPECT_EQ(lost.data, (Json{{"uuid", acme_}, {"name", "acme"}}));
  EXPECT_FALSE(SiteExists("acme"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "etc/apache2/sites-enabled/container-acme.conf"));
  EXPECT_THAT(Kernel(), Not(HasSubstr("acme")));
  EXPECT_THAT(DialPlan(dial_plan), Not(HasSubstr("4930*")));
  EXPECT_THAT(DialPlan(dial_plan), HasSubstr("4940"));
  EXPECT_TRUE(SiteExists("other"));
  EXPECT_TRUE(FetchContainer(db_, apps_, other));
}

// A listing that lacks every tenant, or most of them (LXD starting, another
// project chosen by hand), is no evidence: however often it comes, nothing
// changes in the store, on the host or at its edge, and the system owners
// are told once.
TEST_F(ScanTest, AListingThatLacksMostTenantsForgetsNobody) {
  for (const char* name : {"b", "c", "d"}) Other(name);
  const Json containers = sim_.State()["containers"];
  struct Case {
    const char* name;
    std::function<void()> list;  // makes LXD list less
  };
  const std::vector<Case> cases{
      {"an empty listing",
       [&] { sim_.AddFault({{"program", "lxc"}, {"words", {"list"}}, {"times", 3}, {"exit", 0}, {"stdout", "[]"}}); }},
      {"a listing that lacks 3 of 4", [&] { sim_.Set("containers", Json{{"d", containers["d"]}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Snapshot before = Take();
    notifications_.Clear();
    c.list();
    for (int pass = 0; pass < 3; ++pass) Scan();
    sim_.Set("containers", containers);
    Snapshot after = Take();
    EXPECT_EQ(after.tables, before.tables);
    EXPECT_EQ(after.sites, before.sites);
    EXPECT_EQ(after.rules_file, before.rules_file);
    EXPECT_EQ(after.host["iptables"], before.host["iptables"]);
    ASSERT_EQ(notifications_.Events(), std::vector<std::string>{"container-listing-incomplete"});
    EXPECT_EQ(notifications_.List()[0].user, "");
    // A whole listing again: the next doubtful one is told again.
    Scan();
  }
}

// The daemon ended between LXD's rename and the record's: the record takes
// the name LXD now lists, with all the tenant's data, instead of being lost
// while the container is adopted as a stranger.
TEST_F(ScanTest, ARenameCutOffBetweenTheHostAndTheStoreIsFinished) {
  SetContainerDIDRoutes(db_, acme_, {{acme_, "4930*", ""}});
  const Container before = Stored(acme_);
  const Snapshot rows_before = Take();
  NoteContainerRename(db_, acme_, "acme2");
  lxc_.Stop("acme");
  // The update took the site down here, but the restart wrote it again
  // under the name the record still bore.
  lxc_.Rename("acme", "acme2");
  sim_.ClearCalls();
  Scan();

  Container after = Stored(acme_);
  EXPECT_EQ(after.name, "acme2");
  EXPECT_EQ(after.reseller_id, before.reseller_id);
  EXPECT_EQ(after.resource_plan_id, before.resource_plan_id);
  EXPECT_EQ(after.company_name, before.company_name);
  EXPECT_EQ(after.status, "stopped");
  // The rules, forwarded ports, routes and applications, all by the
  // tenant's id, are untouched.
  const Snapshot rows_after = Take();
  for (const char* table : {"container_details", "container_apps", "whitelist_services", "container_whitelists",
                            "whitelist_service_mappings", "network_mappings", "did_routing"}) {
    EXPECT_EQ(rows_after.tables.at(table), rows_before.tables.at(table)) << table;
  }
  EXPECT_EQ(rows_after.tables.at("container_whitelists").size(), 1u);
  EXPECT_EQ(rows_after.tables.at("did_routing").size(), 1u);
  EXPECT_EQ(ListContainerNames(db_), (std::map<std::string, std::string>{{acme_, "acme2"}}));
  EXPECT_TRUE(NotedContainerRenames(db_).empty());

  EXPECT_EQ(notifications_.Events(), (std::vector<std::string>{"container-renamed", "container-status-changed"}));
  EXPECT_EQ(notifications_.List()[0].data,
            (Json{{"uuid", acme_}, {"name", "acme"}, {"before", "acme"}, {"after", "acme2"}}));
  EXPECT_EQ(notifications_.List()[0].user, alice_);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "etc/apache2/sites-enabled/container-acme2.conf"));
  EXPECT_FALSE(SiteExists("acme"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "etc/apache2/sites-enabled/container-acme.conf"));
  EXPECT_EQ(CountCalls(kReload), 1u);
  // The forwarding rules go by the new name too.
  EXPECT_EQ(CountCalls(kLoadRules), 1u);
  EXPECT_THAT(Kernel(), HasSubstr(":kx-forward-acme2 -"));
  EXPECT_THAT(Kernel(), Not(HasSubstr(":kx-forward-acme -")));
  EXPECT_THAT(ReadBinFile(dir_ / "etc/iptables/rules.v4"), HasSubstr(":kx-forward-acme2 -"));
}

// A note whose rename never reached LXD, or was taken back, is forgotten.
TEST_F(ScanTest, ARenameNotedButNotDoneIsForgotten) {
  NoteContainerRename(db_, acme_, "acme2");
  sim_.AddContainer("other", {{"status", "Stopped"}});
  Scan();
  EXPECT_EQ(Stored(acme_).name, "acme");
  EXPECT_TRUE(NotedContainerRenames(db_).empty());
  EXPECT_EQ(notifications_.Events(), std::vector<std::string>{"container-found"});
  EXPECT_EQ(CountCalls(kLoadRules), 0u);
}

// Launched by hand, "walkin" has its root disk from the profile, which LXD
// lists only with the expanded devices: its size is read from there.
TEST_F(ScanTest, AContainerAddedBehindTheDaemonsBackIsAdoptedWithoutOwnerOrPlan) {
  sim_.AddContainer("walkin", {{"ipv4", "10.99.0.40"},
                               {"root_from_profile", true},
                               {"serial", "V0000040"},
                               {"system_name", "Walk-in"},
                               {"version", "5.0.9"},
                               {"extensions", 7}});
  sim_.AddContainer("parked", {{"status", "Stopped"}});
  Scan();
  std::string id = ContainerID(db_, "walkin");
  ASSERT_NE(id, "");
  Container walkin = Stored(id);
  EXPECT_EQ(walkin.reseller_id, "");
  EXPECT_EQ(walkin.resource_plan_id, "");
  EXPECT_EQ(walkin.status, "running");
  EXPECT_EQ(walkin.ip4_address, "10.99.0.40");
  EXPECT_EQ(walkin.serial_number, "V0000040");
  EXPECT_EQ(walkin.system_name, "Walk-in");
  EXPECT_EQ(walkin.version_number, "5.0.9");
  EXPECT_EQ(walkin.extensions, 7);
  EXPECT_EQ(walkin.memory, 1);
  EXPECT_EQ(walkin.diskspace, 10);
  EXPECT_EQ(Stored(ContainerID(db_, "parked")).status, "stopped");
  EXPECT_TRUE(SiteExists("walkin"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "etc/apache2/sites-enabled/container-walkin.conf"));
  // Nobody has said who may see it: without a host web whitelist, nobody.
  EXPECT_THAT(ReadBinFile(dir_ / "etc/apache2/sites-available/container-walkin.conf"),
              HasSubstr("\t\tRequire all denied\n"));
  // Stopped, it has no address for a site to proxy to.
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "etc/apache2/sites-enabled/container-parked.conf"));

  std::vector<Notification> found = Told("container-found");
  ASSERT_EQ(found.size(), 2u);
  for (const Notification& notification : found) EXPECT_EQ(notification.user, "");  // the system owners only
  EXPECT_EQ(found[1].data, (Json{{"uuid", id}, {"name", "walkin"}}));
  EXPECT_EQ(notifications_.List().size(), 2u);
  EXPECT_EQ(CountCalls(kReload), 1u);
}

// A second container whose name differs from a tenant's only in case would
// take over that tenant's site: it stays a stranger, said in the log on
// every pass, and the pass goes on with the others.
TEST_F(ScanTest, AContainerNamedLikeATenantButForCaseIsNotAdopted) {
  sim_.AddContainer("ACME", {{"ipv4", "10.99.0.41"}});
  sim_.AddContainer("walkin", {{"ipv4", "10.99.0.40"}});
  const std::string site = ReadBinFile(dir_ / "etc/apache2/sites-available/container-acme.conf");
  Scan();
  EXPECT_EQ(ContainerID(db_, "ACME"), "");
  EXPECT_NE(ContainerID(db_, "walkin"), "");
  EXPECT_EQ(Count("containers"), 2);
  EXPECT_FALSE(SiteExists("ACME"));
  EXPECT_EQ(ReadBinFile(dir_ / "etc/apache2/sites-available/container-acme.conf"), site);
  EXPECT_EQ(Told("container-found").size(), 1u);
  Scan();
  EXPECT_EQ(Count("containers"), 2);
}

TEST_F(ScanTest, AStoppedContainerChangesItsStatusAndNothingElse) {
  sim_.SetContainer("acme", "status", "Stopped");
  sim_.SetContainer("acme", "version", "9.9.9");
  sim_.SetContainer("acme", "ipv4", "10.99.0.99");
  const Container before = Stored(acme_);
  Scan();
  Container after = Stored(acme_);
  EXPECT_EQ(after.status, "stopped");
  EXPECT_EQ(after.version_number, before.version_number);
  EXPECT_EQ(after.ip4_address, before.ip4_address);
  EXPECT_EQ(notifications_.Events(), std::vector<std::string>{"container-status-changed"});
  EXPECT_EQ(notifications_.List()[0].data,
            (Json{{"uuid", acme_}, {"name", "acme"}, {"before", "running"}, {"after", "stopped"}}));
  EXPECT_EQ(notifications_.List()[0].user, alice_);
  EXPECT_EQ(CountCalls(kReload), 0u);
}

// Probing one container at a time or several at once stores and tells the
// same; each container's probes keep their order either way.
class ScanProbesTest : public ScanTest, public ::testing::WithParamInterface<int> {
 protected:
  Scanner probing_{config_, db_, tasks_, lxc_, apache_, firewall_, kamailio_, apps_, tenants_, notify_, {.probe_workers = GetParam()}};
};

INSTANTIATE_TEST_SUITE_P(OneOrSeveralAtOnce, ScanProbesTest, ::testing::Values(1, 4));

TEST_P(ScanProbesTest, EveryChangedFactOfARunningContainerIsStoredAndToldOnce) {
  SetContainerAddress(db_, ContainerID(db_, "acme"), "10.99.0.10");
  CreateContainerParams beta = Acme();
  beta.Name = "beta";
  std::string beta_id = Created(beta);
  sim_.SetContainer("acme", "ipv4", "10.99.0.50");
  sim_.SetContainer("beta", "ipv4", "10.99.0.51");
  sim_.SetContainer("acme", "version", "5.3.0");
  sim_.SetContainer("acme", "extensions", 30);
  sim_.SetContainer("acme", "serial", "V0000099");
  sim_.SetContainer("acme", "metrics", {{"rooms", 4}, {"callvista-agents", 2}, {"desktop", 9}});
  // The management tool fails: the name read is empty, and stored as such.
  sim_.Fail({"lxc", "orvil", "system-name"}, "acme", "orvil: broken\n", 1, 0);
  for (const char* name : {"gamma", "delta", "epsilon"}) sim_.AddContainer(name);
  sim_.ClearCalls();
  notifications_.Clear();
  Scan(probing_);

  // Each container's own commands, in order: the same for every container
  // and every number of workers.
  std::map<std::string, std::vector<Args>> probes;
  for (const Args& call : Calls()) {
    if (call.size() > 4 && call[1] == "exec") probes[call[2]].push_back(Args(call.begin() + 4, call.end()));
  }
  const std::vector<Args> kKnown{{"/usr/bin/orvil", "system-name"},
                                 {"/bin/cat", "/etc/vorn/serial"},
                                 {"/bin/cat", "/etc/vorn/vorn-version"},
                                 {"/usr/bin/mysql", "zarocore", "-BNe", "select count(1) from zaro_extensions"},
                                 {"/usr/bin/orvil", "metric", "rooms"},
                                 {"/usr/bin/orvil", "metric", "wallboard-count"},
                                 {"/usr/bin/orvil", "metric", "callvista-agents"},
                                 {"/usr/bin/orvil", "metric", "supervision-users"},
                                 {"/usr/bin/orvil", "metric", "webdialer"},
                                 {"/usr/bin/orvil", "metric", "desktop"}};
  EXPECT_EQ(probes["acme"], kKnown);
  EXPECT_EQ(probes["beta"], kKnown);
  for (const char* name : {"gamma", "delta", "epsilon"}) {
    EXPECT_EQ(probes[name], std::vector<Args>(kKnown.begin(), kKnown.begin() + 4)) << name;
  }
  EXPECT_EQ(Told("container-found").size(), 3u);

  Container acme = Stored(acme_);
  EXPECT_EQ(acme.ip4_address, "10.99.0.50");
  EXPECT_EQ(Stored(beta_id).ip4_address, "10.99.0.51");
  EXPECT_EQ(acme.version_number, "5.3.0");
  EXPECT_EQ(acme.extensions, 30);
  EXPECT_EQ(acme.serial_number, "V0000099");
  EXPECT_EQ(acme.system_name, "");
  EXPECT_EQ(acme.apps.at("frontdesk").usage, 4);
  EXPECT_EQ(acme.apps.at("callvista").usage, 2);
  EXPECT_EQ(CountCalls(kReload), 1u);  // two addresses, one reload
  // The sites and the forwarded ports lead to the new addresses, with one
  // load of the rules for both.
  EXPECT_THAT(ReadBinFile(dir_ / "etc/apache2/sites-available/container-acme.conf"),
              HasSubstr("ProxyPass \"/\" \"http://10.99.0.50/\""));
  EXPECT_THAT(ReadBinFile(dir_ / "etc/apache2/sites-available/container-beta.conf"),
              HasSubstr("ProxyPass \"/\" \"http://10.99.0.51/\""));
  EXPECT_THAT(Kernel(), HasSubstr("--to-destination 10.99.0.50:22\n"));
  EXPECT_THAT(Kernel(), HasSubstr("--to-destination 10.99.0.51:22\n"));
  EXPECT_THAT(Kernel(), Not(HasSubstr("--to-destination 10.99.0.10:")));
  EXPECT_EQ(CountCalls(kLoadRules), 1u);

  auto about = [&](Json more) {
    Json data{{"uuid", acme_}, {"name", "acme"}};
    data.update(more);
    return data;
  };
  std::vector<Notification> usages = Told("container-app-usage-changed");
  ASSERT_EQ(usages.size(), 1u);  // desktop is no application of acme's
  EXPECT_EQ(usages[0].data, about({{"apps", {{"callvista", 2}, {"frontdesk", 4}}}}));
  EXPECT_EQ(Told("container-version-changed").at(0).data, about({{"before", "5.2.1"}, {"after", "5.3.0"}}));
  EXPECT_EQ(Told("container-extensions-changed").at(0).data, about({{"before", 12}, {"after", 30}}));
  EXPECT_EQ(Told("container-system-name-changed").at(0).data, about({{"before", "V7654321"}, {"after", ""}}));
  EXPECT_EQ(Told("container-serial-changed").at(0).data, about({{"before", "V7654321"}, {"after", "V0000099"}}));
  EXPECT_EQ(Told("container-address-changed").at(0).data, about({{"before", "10.99.0.10"}, {"after", "10.99.0.50"}}));
  EXPECT_EQ(Told("container-address-changed").size(), 2u);
  for (const Notification& notification : notifications_.List()) {
    EXPECT_EQ(notification.user, notification.event == "container-found" ? "" : alice_) << notification.event;
  }
}

TEST_F(ScanTest, APassThatFindsNoDifferenceWritesNotifiesAndReloadsNothing) {
  sim_.SetContainer("acme", "metrics", {{"rooms", 0}});
  const Snapshot before = Take();
  const auto modified = std::filesystem::last_write_time(dir_ / "kx-server.sqlite");
  Scan();
  EXPECT_TRUE(notifications_.List().empty());
  EXPECT_EQ(Take(), before);
  EXPECT_EQ(std::filesystem::last_write_time(dir_ / "kx-server.sqlite"), modified);
  for (const Args& call : Calls()) {
    // Only reading: the listing and the probes inside the running container.
    EXPECT_TRUE(call == kListing || (call.size() > 3 && call[1] == "exec" && call[2] == "acme")) << call[0];
  }
  EXPECT_EQ(CountCalls(kListing), 1u);
}

// A failed listing decides nothing and does not count as a listing that
// lacked the tenant.
TEST_F(ScanTest, AFailingListingEndsThePassAndTheNextOneRuns) {
  Other("other");
  sim_.Fail({"lxc", "list"}, "", "Error: LXD is down\n");
  lxc_.Remove("acme");
  Scan();
  EXPECT_TRUE(FetchContainer(db_, apps_, acme_));
  EXPECT_FALSE(scanner_.scan_pending());
  EXPECT_TRUE(scanner_.scan_performed_recently());
  Scan();
  EXPECT_TRUE(FetchContainer(db_, apps_, acme_));
  Scan();
  EXPECT_FALSE(FetchContainer(db_, apps_, acme_));
}

// A pass may be queued after a creation has stored its record but before
// its task: it must neither forget the record nor, later, adopt the
// container as a stranger's.
TEST_F(ScanTest, APassQueuedBeforeACreationsTaskLeavesItsRecordAlone) {
  std::mutex held;
  std::unique_lock hold(held);
  tasks_.Create("hold", "", [&](Task&) { std::lock_guard wait(held); })->Start();
  scanner_.schedule_scan();
  CreateContainerParams beta = Acme();
  beta.Name = "beta";
  std::string beta_id = tenants_.CreateContainer(beta).id;
  EXPECT_TRUE(tenants_.CreationPending(beta_id));
  hold.unlock();
  Drain();
  Scan();

  Container stored = Stored(beta_id);
  EXPECT_EQ(stored.status, "running");
  EXPECT_EQ(stored.reseller_id, alice_);
  EXPECT_FALSE(tenants_.CreationPending(beta_id));
  std::vector<std::string> events = notifications_.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "container-lost"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "container-found"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "container-created"), 1);
}

TEST_F(ScanTest, AnUninitializedRecordWithoutACreationTaskIsForgotten) {
  struct Case {
    const char* name;
    std::function<std::string()> leave;  // leaves a record behind; returns its id
  };
  const std::vector<Case> cases{
      {"left by a crash",
       [&] {
         std::string id = AddContainer("crashed", alice_);
         SetContainerStatus(db_, id, "uninitialized");
         return id;
       }},
      {"creation cancelled while queued",
       [&] {
         std::mutex held;
         std::unique_lock hold(held);
         tasks_.Create("hold", "", [&](Task&) { std::lock_guard wait(held); })->Start();
         CreateContainerParams gamma = Acme();
         gamma.Name = "gamma";
         std::string id = tenants_.CreateContainer(gamma).id;
         int64_t task_id = notifications_.First("creating-container").data.at("task_id");
         tasks_.Cancel(task_id, owner_);
         hold.unlock();
         Drain();
         return id;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notifications_.Clear();
    std::string id = c.leave();
    EXPECT_FALSE(tenants_.CreationPending(id));
    Scan();
    EXPECT_FALSE(FetchContainer(db_, apps_, id));
    EXPECT_EQ(Told("container-lost").size(), 1u);
  }
}

// The loop, with a clock the test moves: a pass at once, the next once the
// last one is a minute old; in phony mode only the completion is recorded.
class ScanLoopTest : public ScanTest {
 protected:
  Scanner::Options Fast() {
    return {.idle = std::chrono::milliseconds(5), .clock = [this] { return clock_.load(); }};
  }
  // Waits (bounded) until the scanner has recorded a pass done at the
  // clock's time.
  void WaitForCompletion(Scanner& scanner) {
    for (int i = 0; i < 6000 && !(scanner.scan_performed_recently() && !scanner.scan_pending()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(scanner.scan_performed_recently());
  }

  std::atomic<int64_t> clock_{1'800'000'000};
};

TEST_F(ScanLoopTest, TheFirstPassIsQueuedAtOnceAndTheNextAMinuteAfter) {
  Scanner scanner(config_, db_, tasks_, lxc_, apache_, firewall_, kamailio_, apps_, tenants_, notify_, Fast());
  scanner.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Drain();
  EXPECT_EQ(CountCalls(kListing), 0u) << "no pass before the daemon begins";
  scanner.Begin();
  WaitForCompletion(scanner);
  Drain();
  EXPECT_EQ(CountCalls(kListing), 1u);
  clock_ += 60;  // still recent
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Drain();
  EXPECT_EQ(CountCalls(kListing), 1u);
  clock_ += 1;
  WaitForCompletion(scanner);
  Drain();
  EXPECT_EQ(CountCalls(kListing), 2u);
}

TEST_F(ScanLoopTest, PhonyModeNeverScansButTheLoopGoesOn) {
  Config phony("test", false, true);
  Scanner scanner(phony, db_, tasks_, lxc_, apache_, firewall_, kamailio_, apps_, tenants_, notify_, Fast());
  lxc_.Remove("acme");
  sim_.ClearCalls();
  scanner.Start();
  scanner.Begin();
  for (int minute = 0; minute < 3; ++minute) {
    WaitForCompletion(scanner);
    clock_ += 61;
  }
  WaitForCompletion(scanner);
  Drain();
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(FetchContainer(db_, apps_, acme_));
}

TEST(ScanProbeWorkers, TheEnvironmentAsksForOneToThirtyTwoAndAnythingElseGivesOne) {
  const std::vector<std::pair<const char*, int>> cases = {
      {"1", 1}, {"4", 4}, {"32", 32}, {nullptr, 1}, {"", 1}, {"0", 1}, {"33", 1}, {"-1", 1}, {"abc", 1}, {"4x", 1},
  };
  for (const auto& [value, workers] : cases) {
    SCOPED_TRACE(value ? value : "unset");
    ScopedEnvironment probes("KX_SERVER_SCAN_PROBES", value);
    EXPECT_EQ(Scanner::ProbeWorkersFromEnvironment(), workers);
  }
}

}  // namespace
}  // namespace kx::test
