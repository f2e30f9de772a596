// The tenant actions as an operator's browser meets them: the real daemon,
// not in phony mode, with the host simulator behind it, over a real
// WebSocket. What the operations do inside is tested with tests/tenants;
// here it is what a client sends, sees and may do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/util.h"
#include "core/uuid.h"
#include "store/db.h"
#include "store/settings.h"
#include "support/daemon.h"
#include "support/host_simulator.h"
#include "support/operator_client.h"
#include "support/operator_session.h"
#include "support/temp_dir.h"

namespace kx::test {
namespace {

constexpr const char* kPassword = "Reseller-pass-42";

class TenantActionsTest : public ::testing::Test {
 protected:
  TenantActionsTest() {
    for (const char* directory : {"etc/apache2/sites-available", "etc/apache2/sites-enabled", "etc/apache2/includes",
                                  "etc/iptables", "proc"}) {
      std::filesystem::create_directories(root_ / directory);
    }
    std::ofstream(root_ / "proc/meminfo") << "MemTotal:       16777216 kB\n";
    sim_.AddImage({{"aliases", {{{"name", "pbx"}}}},
                   {"sim", {{"family", "centos"}, {"serial", "V7654321"}, {"version", "5.2.1"}, {"extensions", 12}}}});
    daemon_ = std::make_unique<Daemon>(std::vector<std::string>{database_},
                                       std::map<std::string, std::string>{{"KX_SERVER_ROOT", root_.Path().string()},
                                                                          {"PATH", sim_.SearchPath()}});
    SetSetting(db_, "interface", "eth0");
    alice_ = AddReseller("alice");
    bob_ = AddReseller("bob");
    admin_ = std::make_unique<OperatorSession>(daemon_->Port(), "admin", SeededAdminPassword(root_));
  }

  // A reseller written straight into the daemon's database, as the
  // reseller actions come later.
  std::string AddReseller(const std::string& username) {
    std::string id = CreateUUID();
    db_.begin([&](Tx& tx) {
      tx.exec("insert into users (uuid, username, password, is_system_owner, displayname) values (?,?,?,0,?)",
              {id, username, PasswordHash(kPassword), username + " Ltd"});
    });
    return id;
  }

  std::unique_ptr<OperatorSession> LogIn(const std::string& username) {
    return std::make_unique<OperatorSession>(daemon_->Port(), username, kPassword);
  }

  // A creation request for a tenant of `owner`.
  static Json Creation(const std::string& name, const std::string& owner) {
    return {{"action", "create-container"},
            {"item",
             {{"name", "  " + name + " "},
              {"owner", owner},
              {"image", " pbx "},
              {"diskspace", 10.9},
              {"memory", 1},
              {"cpu", 0.5},
              {"company_name", " Acme Ltd "},
              {"email", "it@acme.example"}}},
            {"services", {{{"name", " Admin "}, {"internal_port", 8080}}, {{"name", "Provisioning"}, {"internal_port", 8443}}}},
            {"whitelist", {{{"address", "198.51.100.7"}, {"description", "office"}, {"enabled", {true, false}}}}},
            {"apps", {{"extensions", -1}, {"frontdesk", 5}}}};
  }

  // Creates the tenant through `session` and waits until it runs; its id.
  std::string Create(OperatorSession& session, const std::string& name, const std::string& owner) {
    EXPECT_EQ(session.Ask(Creation(name, owner))["status"], "pending");
    Json created = session.WaitFor("container-created", [&](const Json& data) { return data["name"] == name; });
    return created.value("uuid", "");
  }

  // Waits until every task queued so far has run: tasks run one at a time
  // in order, so a start of a tenant of the admin's own comes after them.
  // A session of its own hears only this start.
  void Drain() {
    OperatorSession session(daemon_->Port(), "admin", SeededAdminPassword(root_));
    if (marker_.empty()) marker_ = Create(session, "marker", "");
    ASSERT_EQ(session.Ask({{"action", "start-container"}, {"uuid", marker_}})["status"], "pending");
    session.WaitFor("container-started", [&](const Json& data) { return data["uuid"] == marker_; });
  }

  // The names the admin sees listed.
  std::set<std::string> Listed() {
    std::set<std::string> names;
    Json reply = admin_->Ask({{"action", "containers"}});
    for (const Json& container : reply["data"]) names.insert(container["name"]);
    return names;
  }

  TempDir root_;
  HostSimulator sim_{root_.Path().string()};
  std::string database_ = root_ / "kx-server.sqlite";
  std::unique_ptr<Daemon> daemon_;
  Config config_;
  DB db_{config_, database_};
  std::string alice_;
  std::string bob_;
  std::unique_ptr<OperatorSession> admin_;
  std::string marker_;
};

TEST_F(TenantActionsTest, ATenantsWholeLifeSeenFromAClient) {
  Json reply = admin_->Ask(Creation("acme", alice_));
  EXPECT_EQ(reply, Json({{"message_id", 2}, {"status", "pending"}})) << "no id in the reply";

  Json creating = admin_->WaitFor("creating-container");
  EXPECT_EQ(creating, Json({{"task_id", creating["task_id"]}, {"name", "acme"}, {"owner", alice_}, {"limit_name", ""}}));
  Json created = admin_->WaitFor("container-created");
  std::string id = created["uuid"];
  // Its values are the tenant operations' (tested with them); a client
  // gets every member, with the trimmed name and the owner's display name.
  std::vector<std::string> members;
  for (const auto& [key, value] : created.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"task_id", "uuid", "name", "owner", "resource_plan", "status",
                                               "system_name", "extensions", "version", "serial", "displayname",
                                               "apps"}));
  EXPECT_EQ(created["task_id"], creating["task_id"]);
  EXPECT_EQ(created["name"], "acme");
  EXPECT_EQ(created["owner"], alice_);
  EXPECT_EQ(created["displayname"], "alice Ltd");
  EXPECT_TRUE(std::filesystem::exists(root_ / "etc/apache2/sites-available/container-acme.conf"));

  // The owner sees it listed, found and in detail, trimmed and with its
  // disk cut to whole gigabytes.
  auto alice = LogIn("alice");
  Json listed = alice->Ask({{"action", "containers"}})["data"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["uuid"], id);
  EXPECT_EQ(listed[0]["owner"], alice_);
  EXPECT_EQ(listed[0]["status"], "running");
  EXPECT_EQ(listed[0]["diskspace"], 10.0);
  EXPECT_EQ(listed[0]["apps"]["frontdesk"], Json({{"usage", 0}, {"max", 5}, {"active", true}}));
  EXPECT_FALSE(listed[0].contains("company_name"));
  EXPECT_EQ(alice->Ask({{"action", "search"}, {"query", "CM"}})["data"],
            Json({{"containers", {{{"uuid", id}, {"name", "acme"}}}}}));
  Json shown = alice->Ask({{"action", "container"}, {"uuid", id}})["data"];
  EXPECT_EQ(shown["container"]["company_name"], "Acme Ltd");
  EXPECT_EQ(shown["container"]["email"], "it@acme.example");
  std::vector<std::string> keys;
  for (const auto& [key, value] : shown["container"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "owner", "resource_plan", "name", "system_name", "serial",
                                            "version", "status", "extensions", "diskspace", "memory", "cpu",
                                            "company_name", "contact_name", "phone", "address", "email", "notes",
                                            "apps"}));
  std::set<std::string> services;
  for (const Json& service : shown["services"]) services.insert(service["name"]);
  EXPECT_EQ(services, (std::set<std::string>{"AMI", "SIP", "SSH", "Web", "Admin", "Provisioning"}))
      << "the global services and its own";
  ASSERT_EQ(shown["whitelist"].size(), 1u);
  EXPECT_EQ(shown["whitelist"][0]["address"], "198.51.100.7");

  // Stop, start and upgrade by the owner, each with its notifications.
  struct Step {
    Json request;
    std::vector<std::string> events;
    std::string status;
  };
  const std::vector<Step> steps = {
      {{{"action", "stop-container"}, {"uuid", id}},
       {"pending-stop-container", "stopping-container", "container-stopped"},
       "stopped"},
      {{{"action", "start-container"}, {"uuid", id}},
       {"pending-start-container", "starting-container", "container-started"},
       "running"},
      {{{"action", "stop-containers"}, {"uuids", {id}}},
       {"pending-stop-container", "stopping-container", "container-stopped"},
       "stopped"},
      {{{"action", "start-containers"}, {"uuids", {id}}},
       {"pending-start-container", "starting-container", "container-started"},
       "running"},
      {{{"action", "upgrade-containers"}, {"uuids", {id}}},
       {"container-upgrade-pending", "upgrading-container", "container-upgraded"},
       "running"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.request.dump());
    alice->Forget();
    EXPECT_EQ(alice->Ask(step.request)["status"], "pending");
    alice->WaitFor(step.events.back());
    EXPECT_EQ(alice->Events(), step.events);
    for (const Json& data : alice->DataOf(step.events.back())) {
      EXPECT_EQ(data, Json({{"task_id", data["task_id"]}, {"uuid", id}, {"name", "acme"}}));
    }
    EXPECT_EQ(sim_.State()["containers"]["acme"]["status"], step.status == "running" ? "Running" : "Stopped");
    EXPECT_EQ(alice->Ask({{"action", "containers"}})["data"][0]["status"], step.status);
  }

  alice->Forget();
  EXPECT_EQ(alice->Ask({{"action", "remove-container"}, {"uuid", id}})["status"], "pending");
  Json removed = alice->WaitFor("container-removed");
  EXPECT_EQ(alice->Events(), (std::vector<std::string>{"removing-container", "container-removed"}));
  EXPECT_EQ(removed, Json({{"task_id", removed["task_id"]}, {"uuid", id}, {"name", "acme"}}));
  EXPECT_EQ(alice->Ask({{"action", "containers"}})["data"], Json::array());
  EXPECT_FALSE(sim_.State()["containers"].contains("acme"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "etc/apache2/sites-available/container-acme.conf"));
}

TEST_F(TenantActionsTest, APlansFiguresMakeTheContainer) {
  std::string plan;
  db_.begin([&](Tx& tx) {
    tx.query("select uuid from resource_limits where name = 'M'", {}, [&](std::string id) { plan = id; });
  });
  Json request = Creation("acme", alice_);
  request["item"]["resource_plan"] = " " + plan + " ";
  request["item"]["diskspace"] = 50;
  EXPECT_EQ(admin_->Ask(request)["status"], "pending");
  EXPECT_EQ(admin_->WaitFor("creating-container")["limit_name"], "M");
  EXPECT_EQ(admin_->WaitFor("container-created")["resource_plan"], "M");
  std::vector<std::vector<std::string>> made;
  for (const auto& line : sim_.CommandLines()) {
    if (line.size() > 1 && line[0] == "/usr/sbin/vorn-lxc" && line[1] == "init") made.push_back(line);
  }
  EXPECT_EQ(made, (std::vector<std::vector<std::string>>{
                      {"/usr/sbin/vorn-lxc", "init", "pbx", "acme", "--cpu", "1.0", "--hd", "4GiB", "--mem", "768MiB"}}));
  Json listed = admin_->Ask({{"action", "containers"}})["data"][0];
  EXPECT_EQ(listed["resource_plan"], plan);
  EXPECT_EQ(listed["diskspace"], 4.0);
  EXPECT_EQ(listed["memory"], 0.75);
}

// A failed creation is undone: the client hears "error" with the tool's
// text, and no tenant is left anywhere.
TEST_F(TenantActionsTest, AFailingCreationStepReportsTheErrorAndLeavesNoTenant) {
  struct Case {
    std::string name;
    std::vector<std::string> program_words;
    std::string image;
  };
  const std::vector<Case> cases = {
      {"LxdRefusesTheContainer", {"vorn-lxc", "init"}, "pbx"},
      {"ConfigurationFails", {"vorn-lxc", "config"}, "pbx"},
      {"UpgradeFails", {"lxc", "exec", "upgrade"}, "pbx"},
      {"UnknownImage", {}, "nosuchimage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admin_->Forget();
    if (!c.program_words.empty()) sim_.Fail(c.program_words, "", "Error: simulated " + c.name + "\n");
    Json request = Creation("acme", alice_);
    request["item"]["image"] = c.image;
    EXPECT_EQ(admin_->Ask(request)["status"], "pending");
    Json error = admin_->WaitFor("error");
    if (!c.program_words.empty()) {
      EXPECT_NE(error.value("reason", "").find("simulated " + c.name), std::string::npos) << error.dump();
    }
    Drain();  // the undo steps run after the notification
    EXPECT_EQ(admin_->DataOf("container-created").size(), 0u);
    EXPECT_EQ(Listed(), std::set<std::string>{"marker"});
    EXPECT_EQ(admin_->Ask({{"action", "search"}, {"query", "acme"}})["data"]["containers"], Json::array());
    EXPECT_FALSE(sim_.State()["containers"].contains("acme"));
    EXPECT_FALSE(std::filesystem::exists(root_ / "etc/apache2/sites-available/container-acme.conf"));
  }
}

TEST_F(TenantActionsTest, AResellerActsOnlyOnItsOwnTenants) {
  std::string acme = Create(*admin_, "acme", alice_);
  auto bob = LogIn("bob");
  std::string bobs = Create(*bob, "bobco", alice_);  // a reseller creates for itself, whatever "owner" says
  EXPECT_EQ(bob->DataOf("creating-container")[0]["owner"], bob_);
  EXPECT_EQ(bob->DataOf("container-created")[0]["owner"], bob_);

  Json listed = bob->Ask({{"action", "containers"}})["data"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["uuid"], bobs);
  EXPECT_EQ(listed[0]["owner"], bob_);
  EXPECT_EQ(bob->Ask({{"action", "search"}, {"query", "co"}})["data"]["containers"],
            Json({{{"uuid", bobs}, {"name", "bobco"}}}));
  EXPECT_EQ(bob->Ask({{"action", "container"}, {"uuid", acme}}),
            Json({{"message", "No such container"}, {"message_id", 5}, {"status", "error"}}));
  for (const char* action : {"start-container", "stop-container"}) {
    EXPECT_EQ(bob->Ask({{"action", action}, {"uuid", acme}})["status"], "rejected") << action;
  }

  // Not his: answered "pending", then nothing at all. His own are queued.
  bob->Forget();
  for (const char* action : {"stop-containers", "upgrade-containers", "start-containers"}) {
    EXPECT_EQ(bob->Ask({{"action", action}, {"uuids", {acme, bobs, "no-such-id"}}})["status"], "pending") << action;
  }
  EXPECT_EQ(bob->Ask({{"action", "remove-container"}, {"uuid", acme}})["status"], "pending");
  bob->WaitFor("container-started");
  Drain();
  for (const Json& notification : bob->DataOf("container-upgrade-pending")) EXPECT_EQ(notification["uuid"], bobs);
  EXPECT_EQ(bob->DataOf("container-upgrade-pending").size(), 1u);
  EXPECT_EQ(bob->DataOf("container-stopped").size(), 1u);
  for (const std::string& event : bob->Events()) {
    for (const Json& data : bob->DataOf(event)) EXPECT_NE(data.value("uuid", ""), acme) << event;
  }
  EXPECT_TRUE(bob->DataOf("removing-container").empty());
  EXPECT_EQ(Listed(), (std::set<std::string>{"acme", "bobco", "marker"}));
  EXPECT_EQ(sim_.State()["containers"]["acme"]["status"], "Running");
  EXPECT_EQ(sim_.State()["containers"]["acme"]["upgrades"], 1) << "only the creation's upgrade";
}

// Requests a client got wrong are answered with an error and queue nothing.
TEST_F(TenantActionsTest, BadRequestsAreRefusedAndLeaveNothing) {
  auto with = [](Json request, const std::string& pointer, Json value) {
    request[Json::json_pointer(pointer)] = std::move(value);
    return request;
  };
  Json good = Creation("acme", alice_);
  struct Case {
    Json request;
    std::string message;  // empty: any decoding error
  };
  const std::vector<Case> cases = {
      {with(good, "/item", "acme"), ""},
      {with(good, "/item/name", 7), ""},
      {with(good, "/item/diskspace", "10"), ""},
      {with(good, "/item/owner", Json::array()), ""},
      {with(good, "/services", Json::object()), ""},
      {with(good, "/services/0/internal_port", "22"), ""},
      {with(good, "/whitelist/0/enabled", "yes"), ""},
      {with(good, "/whitelist/0/enabled/0", 1), ""},
      {with(good, "/apps", Json::array({"frontdesk"})), ""},
      {with(good, "/apps/frontdesk", "5"), ""},
      {with(good, "/apps/frontdesk", 1.5), ""},
      {{{"action", "create-container"}}, "Image name cannot be empty"},
      {with(good, "/item/image", "-pbx"), "Image name cannot begin with -"},
      {with(good, "/item/name", ""), "Tenant hostname cannot be empty. <br/>Hostname can contain only letters and digits"},
      {with(good, "/item/cpu", 64), "Cannot allocate tenant. Not enough free CPU available"},
      {with(good, "/item/memory", 4096), "Cannot allocate tenant. Not enough free memory available"},
      {with(good, "/item/diskspace", 1e6), "Cannot allocate tenant. Not enough free disk space available"},
      {with(good, "/item/resource_plan", "no-such-plan"), "Resource plan invalid"},
      {with(good, "/whitelist/0/enabled", {true, true, true}),
       "Whitelist entry 198.51.100.7 enables more services than there are"},
      {with(good, "/services/0/internal_port", 0), "Whitelist service Admin is defined with port=0"},
      {with(good, "/apps", {{"performance", 1}}), "Performance requires Callvista to be installed."},
      {{{"action", "container"}, {"uuid", 5}}, ""},
      {{{"action", "container"}}, "No such container"},
      {{{"action", "search"}, {"query", Json::array()}}, ""},
      {{{"action", "search"}}, "Query empty"},
      {{{"action", "remove-container"}, {"uuid", true}}, ""},
      {{{"action", "start-container"}, {"uuid", 1}}, ""},
      {{{"action", "stop-container"}, {"uuid", Json::object()}}, ""},
      {{{"action", "start-containers"}, {"uuids", "x"}}, ""},
      {{{"action", "stop-containers"}, {"uuids", {1}}}, ""},
      {{{"action", "upgrade-containers"}, {"uuids", {{"x", 1}}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    Json reply = admin_->Ask(c.request);
    EXPECT_EQ(reply["status"], "error");
    if (c.message.empty()) {
      EXPECT_TRUE(reply["message"].get<std::string>().starts_with("json: cannot decode")) << reply.dump();
    } else {
      EXPECT_EQ(reply["message"], c.message);
    }
  }
  Drain();
  EXPECT_EQ(Listed(), std::set<std::string>{"marker"});
  EXPECT_EQ(admin_->Events(), (std::vector<std::string>{"creating-container", "container-created",
                                                        "pending-start-container", "starting-container",
                                                        "container-started"}))
      << "only the marker's";
  int64_t records = 0;
  db_.begin([&](Tx& tx) { tx.query("select count(1) from containers", {}, [&](int64_t count) { records = count; }); });
  EXPECT_EQ(records, 1);
}

TEST_F(TenantActionsTest, EveryTenantActionNeedsALogin) {
  OperatorSession anonymous(daemon_->Port());
  for (const char* action : {"apps", "containers", "container", "search", "create-container", "remove-container",
                             "start-container", "stop-container", "start-containers", "stop-containers",
                             "upgrade-containers"}) {
    EXPECT_EQ(anonymous.Ask({{"action", action}, {"query", "a"}})["status"], "rejected") << action;
  }
}

TEST_F(TenantActionsTest, AppsListsTheActiveEdition) {
  struct Case {
    std::string ostrel;
    bool osl;
  };
  for (const Case& c : std::vector<Case>{{"", false}, {"no", false}, {"yes", true}}) {
    SCOPED_TRACE(c.ostrel);
    SetSetting(db_, "ostrel", c.ostrel);
    Json apps = admin_->Ask({{"action", "apps"}})["data"];
    EXPECT_EQ(apps.size(), 8u);
    for (const auto& [key, app] : apps.items()) EXPECT_EQ(key.starts_with("osl-"), c.osl) << key;
    std::string base = c.osl ? "osl-basic" : "extensions";
    EXPECT_EQ(apps[base], Json({{"no_max", false}, {"max_default", c.osl ? 0 : -1}, {"force_enable", true}}));
  }
}

}  // namespace
}  // namespace kx::test
