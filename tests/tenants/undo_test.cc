// A failure at each host step of the creation and the removal, one at a
// time: the requester hears the tool's own text, the undo steps run newest
// first, and the host, the rules, the sites and the store are as they were.
#include <gtest/gtest.h>

#include <filesystem>

#include "tenants/tenants_fixture.h"

namespace kx::test {
namespace {

const Args kReload{"/bin/systemctl", "reload", "apache2"};
const Args kHostname{"/bin/hostname", "-f"};
const Args kSaveRules{"/usr/bin/env", "iptables-save"};
const Args kLoadRules{"/usr/bin/env", "iptables-restore"};
const Args kDeleteAcme{"/usr/sbin/vorn-lxc", "delete", "acme"};

struct FailureCase {
  const char* name;
  std::vector<std::string> fault;  // program and words, as the simulator matches them
  Args failing;                    // the command line that fails
  std::vector<Args> afterwards;    // every command after it: the undo steps, newest first
};

class UndoTest : public TenantsTest {
 protected:
  // Fails the step and returns the error's text, after checking that the
  // failing command is followed by exactly the expected ones.
  std::string FailAt(const FailureCase& c, const std::function<void()>& operation) {
    const std::string text = "Error: " + std::string(c.name) + " failed\n";
    sim_.Fail(c.fault, "", text);
    sim_.ClearCalls();
    notifications_.Clear();
    operation();
    Drain();
    std::vector<Args> calls = Calls();
    EXPECT_GT(calls.size(), c.afterwards.size());
    if (calls.size() > c.afterwards.size()) {
      EXPECT_EQ(calls[calls.size() - c.afterwards.size() - 1], c.failing);
      EXPECT_EQ(std::vector<Args>(calls.end() - static_cast<ptrdiff_t>(c.afterwards.size()), calls.end()),
                c.afterwards);
    }
    std::vector<std::string> events = notifications_.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "error"), 1);
    return notifications_.First("error").data.value("reason", "");
  }

  static void ExpectSame(const Snapshot& after, const Snapshot& before) {
    EXPECT_EQ(after.host, before.host);
    EXPECT_EQ(after.rules_file, before.rules_file);
    EXPECT_EQ(after.sites, before.sites);
    EXPECT_EQ(after.tables, before.tables);
  }
};

TEST_F(UndoTest, AFailingCreationStepLeavesEverythingAsItWas) {
  // Another tenant whose site, rules and rows must come through untouched.
  CreateContainerParams other = Acme();
  other.Name = "other";
  other.Whitelist = {{"203.0.113.9", "", {"SSH"}}};
  Created(other);
  const Snapshot before = Take();

  const std::vector<Args> kUndoSite{kReload, kDeleteAcme};
  const std::vector<Args> kUndoRules{kSaveRules, kLoadRules, kReload, kDeleteAcme};
  const std::vector<FailureCase> cases{
      {"create",
       {"vorn-lxc", "init"},
       {"/usr/sbin/vorn-lxc", "init", "pbx", "acme", "--cpu", "1.0", "--hd", "10GiB", "--mem", "2048MiB"},
       {}},
      {"start", {"vorn-lxc", "start"}, {"/usr/sbin/vorn-lxc", "start", "acme"}, {kDeleteAcme}},
      {"configure", {"vorn-lxc", "config"}, {"/usr/sbin/vorn-lxc", "config", "acme"}, {kDeleteAcme}},
      // "acme": the creation's image check lists images first.
      {"address", {"lxc", "list", "acme"}, {"/usr/bin/lxc", "list", "--format", "json", "acme"}, {kDeleteAcme}},
      {"reload", {"systemctl", "reload"}, kReload, kUndoSite},
      {"save rules", {"env", "iptables-save"}, kSaveRules, kUndoSite},
      // The firewall puts the rules it read back itself.
      {"load rules", {"env", "iptables-restore"}, kLoadRules, {kLoadRules, kReload, kDeleteAcme}},
      {"upgrade", {"lxc", "yum", "upgrade"}, {"lxc", "exec", "acme", "--", "yum", "upgrade", "-y"}, kUndoRules},
      {"install",
       {"lxc", "install"},
       {"/usr/bin/lxc", "exec", "acme", "--", "/usr/bin/yum", "-y", "install", "frontdesk"},
       kUndoRules},
      {"system name",
       {"lxc", "set-system-name"},
       {"/usr/bin/lxc", "exec", "acme", "--", "/usr/bin/orvil", "set-system-name", "V7654321"},
       kUndoRules},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailAt(c, [&] { tenants_.CreateContainer(Acme()); }), "Error: " + std::string(c.name) + " failed\n");
    EXPECT_EQ(notifications_.Events(), (std::vector<std::string>{"creating-container", "error"}));
    ExpectSame(Take(), before);
  }
}

TEST_F(UndoTest, AFailingRemovalStepPutsTheTenantBackWhileItStillExists) {
  struct Case {
    FailureCase failure;
    // The step comes after the container and its record are gone: the site
    // cannot be written again, and the firewall keeps the rules it had.
    bool restorable;
  };
  const std::vector<Case> cases{
      {{"reload", {"systemctl", "reload"}, kReload, {kHostname, kReload}}, true},
      {{"delete", {"vorn-lxc", "delete"}, kDeleteAcme, {kHostname, kReload}}, true},
      {{"save rules", {"env", "iptables-save"}, kSaveRules, {kReload}}, false},
      {{"load rules", {"env", "iptables-restore"}, kLoadRules, {kLoadRules, kReload}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.name);
    std::string id = ContainerID(db_, "acme");
    if (id.empty()) id = Created(Acme());
    const Snapshot before = Take();
    EXPECT_EQ(FailAt(c.failure, [&] { tenants_.DeleteContainer(id, owner_, kRemote); }),
              "Error: " + std::string(c.failure.name) + " failed\n");
    EXPECT_EQ(notifications_.Events(), (std::vector<std::string>{"removing-container", "error"}));
    Snapshot after = Take();
    if (c.restorable) {
      ExpectSame(after, before);
      continue;
    }
    EXPECT_FALSE(after.host["containers"].contains("acme"));
    EXPECT_EQ(ContainerID(db_, "acme"), "");
    EXPECT_TRUE(after.sites.empty());
    EXPECT_EQ(after.host["iptables"], before.host["iptables"]);
    EXPECT_EQ(after.rules_file, before.rules_file);
  }
}

// The reload fails in the step and again in its undo step: the older undo
// steps still run, each failure is told, and the task's error names both.
TEST_F(UndoTest, AFailingUndoStepLeavesTheOlderOnesToRun) {
  const std::string text = "Error: reload failed\n";
  const std::string both = "Error: reload failed; undo failed: Error: reload failed";
  {
    SCOPED_TRACE("creation");
    const Snapshot before = Take();
    sim_.Fail({"systemctl", "reload"}, "", text, 1, /*times=*/2);
    sim_.ClearCalls();
    notifications_.Clear();
    int64_t task_id = tenants_.CreateContainer(Acme()).task_id;
    Drain();
    std::vector<Args> calls = Calls();
    ASSERT_GE(calls.size(), 3u);
    // The site's undo step reloads and fails; the container still goes.
    EXPECT_EQ(std::vector<Args>(calls.end() - 3, calls.end()), (std::vector<Args>{kReload, kReload, kDeleteAcme}));
    EXPECT_EQ(notifications_.Events(), (std::vector<std::string>{"creating-container", "error", "error"}));
    EXPECT_EQ(tasks_.Outcome(task_id)->reason, both);
    ExpectSame(Take(), before);
  }
  {
    SCOPED_TRACE("removal");
    std::string id = Created(Acme());
    sim_.Fail({"systemctl", "reload"}, "", text, 1, /*times=*/2);
    sim_.ClearCalls();
    notifications_.Clear();
    int64_t task_id = tenants_.DeleteContainer(id, owner_, kRemote);
    Drain();
    EXPECT_EQ(Calls(), (std::vector<Args>{kReload, kHostname, kReload}));
    EXPECT_EQ(notifications_.Events(), (std::vector<std::string>{"removing-container", "error", "error"}));
    EXPECT_EQ(tasks_.Outcome(task_id)->reason, both);
    EXPECT_EQ(ContainerID(db_, "acme"), id);
  }
}

}  // namespace
}  // namespace kx::test
