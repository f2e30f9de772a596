// A tenant's life after its creation: removal, upgrade, start and stop, and
// who may ask for them.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/users.h"
#include "tenants/tenants_fixture.h"

namespace kx::test {
namespace {

// Removes, upgrades, starts and stops one tenant, acme, and checks what that leaves in the host
// simulator, the store, the notifications, the event log, the Apache files and the firewall. The
// fixture creates acme for each test and then clears the recorded calls and notifications, so the
// exact lists compared below hold what the test itself caused. The operations run as tasks, so a
// test calls Drain() before it looks at their results. Faults are set in the simulator before the
// operation that is to meet them.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class LifecycleTest : public TenantsTest {
 protected:
  LifecycleTest() {
    // The creation comes first because it runs host commands and sends notifications of its own,
    // which the two clearings then drop. Stored events are not cleared, so ExpectOneEvent also
    // counts those that the creation logged.
    id_ = Created(Acme());
    sim_.ClearCalls();
    notifications_.Clear();
  }

  // The notification's data for the tenant acme.
  Json About(int64_t task_id) const { return Json{{"task_id", task_id}, {"uuid", id_}, {"name", "acme"}}; }
  int64_t TaskOf(const std::string& event) const {
    // A missing task_id gives 0. The comparison with About(0) still fails then, because the data
    // lacks the key that About puts in.
    return notifications_.First(event).data.value("task_id", int64_t{0});
  }

  // Stops acme and forgets what that ran and told.
  void Stop() {
    tenants_.StopContainer(id_, owner_, kRemote);
    // The stop runs in a task, so the clearing has to wait for it; otherwise its calls could turn
    // up in the list the test compares.
    Drain();
    sim_.ClearCalls();
    notifications_.Clear();
  }

  // Exactly one event of the type, about acme, by the user from kRemote.
  void ExpectOneEvent(const std::string& type, const std::string& user) {
    std::vector<StoredEvent> events = EventsOf(type);
    // The count is asserted before events[0] is read. A failed assertion leaves this helper only,
    // and the calling test goes on.
    ASSERT_EQ(events.size(), 1u) << type;
    // The log keeps its data as encoded text and without the task_id that the notifications carry,
    // so it is compared as a string.
    EXPECT_EQ(events[0].data, JSONEncode(Json{{"name", "acme"}, {"uuid", id_}}));
    EXPECT_EQ(events[0].user, user);
    EXPECT_EQ(events[0].remote_address, kRemote);
  }

  std::string id_;
};

TEST_F(LifecycleTest, RemovalTakesTheSiteTheContainerTheRecordAndItsRules) {
  tenants_.DeleteContainer(id_, alice_, kRemote);
  Drain();
  // The order is part of the check: Apache is reloaded before the container is deleted, and the
  // firewall is rewritten last.
  EXPECT_EQ(Calls(), (std::vector<Args>{{"/bin/systemctl", "reload", "apache2"},
                                        {"/usr/sbin/vorn-lxc", "delete", "acme"},
                                        {"/usr/bin/env", "iptables-save"},
                                        {"/usr/bin/env", "iptables-restore"}}));
  EXPECT_EQ(notifications_.Events(), (std::vector<std::string>{"removing-container", "container-removed"}));
  int64_t task_id = TaskOf("removing-container");
  // Both notifications carry the same task id, by which a listener can match the end of a removal
  // to its beginning.
  EXPECT_EQ(notifications_.First("removing-container").data, About(task_id));
  EXPECT_EQ(notifications_.First("container-removed").data, About(task_id));
  EXPECT_EQ(notifications_.First("container-removed").user, alice_);

  EXPECT_FALSE(sim_.State()["containers"].contains("acme"));
  EXPECT_FALSE(FetchContainer(db_, apps_, id_));
  EXPECT_EQ(Count("network_mappings"), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "etc/apache2/sites-available"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "etc/apache2/sites-enabled"));
  EXPECT_FALSE(Has(Kernel(), "acme"));
  // The address is looked for as well as the name, since a leftover forwarding rule could hold the
  // address alone.
  EXPECT_FALSE(Has(Kernel(), "10.99.0.10"));
  ExpectOneEvent("container-removed", alice_);
}

// Removal and upgrade answer "pending" whoever asks; the task of somebody
// who may not act, or for a tenant that does not exist, does nothing and
// tells nobody.
TEST_F(LifecycleTest, TasksOfSomebodyWhoMayNotActEndSilently) {
  // One picture serves every case below: each must change nothing, so the state before the first
  // is also the state expected after the last.
  const Snapshot before = Take();
  auto silent = [&](const char* what, const std::function<void()>& ask) {
    SCOPED_TRACE(what);
    ask();
    // The refusal happens inside the task and not in the call, so without Drain() the checks would
    // pass before anything had run.
    Drain();
    EXPECT_TRUE(notifications_.List().empty());
    EXPECT_TRUE(Calls().empty());
    Snapshot after = Take();
    EXPECT_EQ(after.host, before.host);
    EXPECT_EQ(after.sites, before.sites);
    EXPECT_EQ(after.tables, before.tables);
  };
  silent("another reseller removes", [&] { tenants_.DeleteContainer(id_, bob_, kRemote); });
  silent("an unknown user removes", [&] { tenants_.DeleteContainer(id_, "nobody", kRemote); });
  // The system owner may manage any tenant, so here it is the missing tenant, and not a missing
  // right, that ends the task.
  silent("a system owner removes an unknown tenant", [&] { tenants_.DeleteContainer(CreateUUID(), owner_, kRemote); });
  silent("a system owner removes the empty id", [&] { tenants_.DeleteContainer("", owner_, kRemote); });
  silent("another reseller upgrades",
         [&] { tasks_.Create("upgrade-container", bob_, tenants_.upgrade_container(bob_, kRemote, id_))->Start(); });
  silent("another reseller starts", [&] {
    // This case and its neighbours for upgrade and stop build the task from its body instead of
    // calling StartContainer and the like. That tests the permission check within the body itself.
    tasks_
        .Create("start-container", bob_, [&](Task& task) { tenants_.start_container(bob_, kRemote, id_, task.ID()); })
        ->Start();
  });
  silent("another reseller stops", [&] {
    tasks_.Create("stop-container", bob_, [&](Task& task) { tenants_.stop_container(bob_, kRemote, id_, task.ID()); })
        ->Start();
  });
}

TEST_F(LifecycleTest, OnlyASystemOwnerOrTheOwnerMayManage) {
  // The user comes first and the tenant second, the reverse of DeleteContainer and the other
  // requests. Both are strings, so swapped arguments would compile.
  EXPECT_TRUE(tenants_.MayManage(owner_, id_));
  EXPECT_TRUE(tenants_.MayManage(alice_, id_));
  EXPECT_FALSE(tenants_.MayManage(bob_, id_));
  EXPECT_FALSE(tenants_.MayManage("nobody", id_));
  EXPECT_FALSE(tenants_.MayManage("", id_));
}

TEST_F(LifecycleTest, UpgradeIsLoggedAndReported) {
  // With false the upgrade does not keep the snapshot it takes of the tenant beforehand;
  // snapshot_test.cc covers both values.
  tenants_.UpgradeContainer(id_, alice_, kRemote, false);
  Drain();
  EXPECT_EQ(notifications_.Events(),
            (std::vector<std::string>{"container-upgrade-pending", "upgrading-container", "container-upgraded"}));
  int64_t task_id = TaskOf("container-upgrade-pending");
  for (const Notification& notification : notifications_.List()) {
    EXPECT_EQ(notification.data, About(task_id)) << notification.event;
    EXPECT_EQ(notification.user, alice_);
  }
  EXPECT_EQ(sim_.State()["containers"]["acme"]["upgrades"], 2);  // once at creation
  // Two of the three notifications have a stored event of the same type checked here, the start
  // and the end of the upgrade.
  ExpectOneEvent("upgrading-container", alice_);
  ExpectOneEvent("container-upgraded", alice_);
}

TEST_F(LifecycleTest, AFailedUpgradeIsLoggedWithItsReasonAndFailsTheTask) {
  // The text ends in a newline and is expected with it in both the notification and the stored
  // event, so nothing on the way may trim it.
  sim_.Fail({"lxc", "yum", "upgrade"}, "acme", "Error: mirror unreachable\n");
  tenants_.UpgradeContainer(id_, owner_, kRemote, false);
  Drain();
  EXPECT_EQ(notifications_.Events(),
            (std::vector<std::string>{"container-upgrade-pending", "upgrading-container", "error"}));
  EXPECT_EQ(notifications_.First("error").data.at("reason"), "Error: mirror unreachable\n");
  // The failure has two names: listeners get "error", while the log gets
  // "container-upgrade-failed".
  std::vector<StoredEvent> failed = EventsOf("container-upgrade-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].data,
            JSONEncode(Json{{"name", "acme"}, {"reason", "Error: mirror unreachable\n"}, {"uuid", id_}}));
  EXPECT_TRUE(EventsOf("container-upgraded").empty());
}

TEST_F(LifecycleTest, StopStoresTheStatusWithoutTouchingTheFirewall) {
  tenants_.StopContainer(id_, alice_, kRemote);
  Drain();
  // The single call shows that neither iptables nor Apache is touched: a stopped tenant keeps its
  // rules and its site until a start brings them up to date.
  EXPECT_EQ(Calls(), (std::vector<Args>{{"/usr/sbin/vorn-lxc", "stop", "acme"}}));
  EXPECT_EQ(notifications_.Events(),
            (std::vector<std::string>{"pending-stop-container", "stopping-container", "container-stopped"}));
  int64_t task_id = TaskOf("pending-stop-container");
  for (const Notification& notification : notifications_.List()) EXPECT_EQ(notification.data, About(task_id));
  // The store writes the status in lower case and the host with a capital, so the two must not be
  // compared with each other directly.
  EXPECT_EQ(Stored(id_).status, "stopped");
  EXPECT_EQ(sim_.State()["containers"]["acme"]["status"], "Stopped");
  ExpectOneEvent("container-stopped", alice_);
}

TEST_F(LifecycleTest, StartReadsThePbxAgainAndAppliesTheFirewall) {
  Stop();
  // What changed inside while it was down.
  sim_.SetContainer("acme", "ipv4", "10.99.0.77");
  // Each value changed here is read by a different command of the start: the address by the
  // listing, then the version, the extensions and the serial number from inside the container.
  sim_.SetContainer("acme", "version", "5.3.0");
  sim_.SetContainer("acme", "extensions", 40);
  sim_.SetContainer("acme", "serial", "V0000042");

  tenants_.StartContainer(id_, owner_, kRemote);
  Drain();
  // The start has to come first, since commands can be run inside a running container only. The
  // firewall comes last, when the new address is known.
  EXPECT_EQ(Calls(), (std::vector<Args>{
                         {"/usr/sbin/vorn-lxc", "start", "acme"},
                         {"/usr/bin/lxc", "list", "--format", "json", "acme"},
                         {"/usr/bin/lxc", "exec", "acme", "--", "/bin/cat", "/etc/vorn/vorn-version"},
                         {"/usr/bin/lxc", "exec", "acme", "--", "/usr/bin/mysql", "zarocore", "-BNe",
                          "select count(1) from zaro_extensions"},
                         // Configured already: its site is enabled.
                         {"/usr/bin/lxc", "exec", "acme", "--", "/bin/cat", "/etc/vorn/serial"},
                         // The address changed: the site leads to the new one.
                         {"/bin/hostname", "-f"},
                         {"/bin/systemctl", "reload", "apache2"},
                         {"/usr/bin/env", "iptables-save"},
                         {"/usr/bin/env", "iptables-restore"},
                     }));
  EXPECT_EQ(notifications_.Events(),
            (std::vector<std::string>{"pending-start-container", "starting-container", "container-started"}));
  int64_t task_id = TaskOf("pending-start-container");
  for (const Notification& notification : notifications_.List()) EXPECT_EQ(notification.data, About(task_id));
  Container stored = Stored(id_);
  EXPECT_EQ(stored.status, "running");
  EXPECT_EQ(stored.ip4_address, "10.99.0.77");
  EXPECT_NE(ReadBinFile(dir_ / "etc/apache2/sites-available/container-acme.conf").find("\"http://10.99.0.77/\""),
            std::string::npos);
  EXPECT_EQ(stored.version_number, "5.3.0");
  EXPECT_EQ(stored.extensions, 40);
  EXPECT_EQ(stored.serial_number, "V0000042");
  // The newline closes the port; without it a rule leading to port 2222 would match too.
  EXPECT_TRUE(Has(Kernel(), "--to-destination 10.99.0.77:22\n"));
  ExpectOneEvent("container-started", owner_);
}

TEST_F(LifecycleTest, AStartThatFailsAfterStartingKeepsRunningAndSkipsTheRest) {
  Stop();
  // The new version makes the skipped step visible: had the start gone on to read it, the store
  // would hold 5.3.0 below and not 5.2.1.
  sim_.SetContainer("acme", "version", "5.3.0");
  // The fault hits the listing, the second command, so the container itself has started by then.
  sim_.Fail({"lxc", "list"}, "acme", "Error: LXD is busy\n");

  tenants_.StartContainer(id_, owner_, kRemote);
  Drain();
  EXPECT_EQ(Calls(), (std::vector<Args>{{"/usr/sbin/vorn-lxc", "start", "acme"},
                                        {"/usr/bin/lxc", "list", "--format", "json", "acme"}}));
  EXPECT_EQ(notifications_.Events(),
            (std::vector<std::string>{"pending-start-container", "starting-container", "error"}));
  EXPECT_EQ(notifications_.First("error").data.at("reason"), "Error: LXD is busy\n");
  // The status follows the host and not the task's outcome: the container runs although the task
  // failed.
  EXPECT_EQ(Stored(id_).status, "running");
  EXPECT_EQ(Stored(id_).version_number, "5.2.1");
  EXPECT_TRUE(EventsOf("container-started").empty());
}

TEST_F(LifecycleTest, AFailingStartCommandLeavesTheStatusAlone) {
  Stop();
  // Here the start command itself fails, so nothing runs and "stopped" stays true. Its success is
  // the point from which the stored status changes.
  sim_.Fail({"vorn-lxc", "start"}, "acme", "Error: no memory left\n");
  tenants_.StartContainer(id_, owner_, kRemote);
  Drain();
  EXPECT_EQ(notifications_.First("error").data.at("reason"), "Error: no memory left\n");
  EXPECT_EQ(Stored(id_).status, "stopped");
}

}  // namespace
}  // namespace kx::test
