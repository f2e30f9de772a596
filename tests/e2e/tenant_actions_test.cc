// The tenant actions as an operator's browser meets them: the real daemon,
// not in phony mode, with the host simulator behind it, over a real
// WebSocket. What the operations do inside is tested with tests/tenants;
// here it is what a client sends, sees and may do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/util.h"
#include "core/uuid.h"
#include "store/db.h"
#include "store/did_routes.h"
#include "store/events.h"
#include "store/settings.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/host_simulator.h"
#include "support/mariadb.h"
#include "support/operator_client.h"
#include "support/operator_session.h"
#include "support/simulated_host.h"
#include "support/temp_dir.h"
#include "tasks/tasks.h"

namespace kx::test {
namespace {

// Sends tenant requests through logged-in WebSocket sessions and compares the replies and
// notifications with the daemon's database and the host simulator's state. The base fixture starts
// the daemon with two resellers and an admin session; derived fixtures change its environment to
// limit the event log or to name a MariaDB dial plan. A "pending" reply says only that a request
// was taken, so tests wait for a notification, or for a later task of the same user, before they
// assert effects. Sessions collect notifications until Forget, so checks of whole event lists
// depend on where it is called.
constexpr const char* kPassword = "Reseller-pass-42";

// The request with the member at `pointer` set to `value`.
Json With(Json request, const std::string& pointer, Json value) {
  // Indexing with a JSON pointer creates what is missing, and an index one past the end of an
  // array appends: "/whitelist/1" adds a second entry to the one that Creation makes. The request
  // is taken by value, so the caller's copy stays good for the next case.
  request[Json::json_pointer(pointer)] = std::move(value);
  return request;
}

// An error reply with the message; an empty one stands for any decoding
// error.
void ExpectError(const Json& reply, const std::string& message) {
  EXPECT_EQ(reply["status"], "error");
  if (message.empty()) {
    // Only the prefix is compared, as the rest of a decoding message depends on the member that
    // was wrong.
    EXPECT_TRUE(reply["message"].get<std::string>().starts_with("json: cannot decode")) << reply.dump();
  } else {
    EXPECT_EQ(reply["message"], message);
  }
}

// Builds the whole scene in the constructor, so a test body begins with a running daemon, two
// resellers without tenants and an admin who is logged in. The environment is a constructor
// parameter because the daemon reads it when it starts, which happens before a derived fixture's
// own constructor body runs.
class TenantActionsTest : public SimulatedHostTest {
 protected:
  // `env` adds to the daemon's environment.
  explicit TenantActionsTest(const std::map<std::string, std::string>& env = {}) {
    // The alias is what a request names as its image. Creation asks for "pbx", so it has to be
    // listed here for a creation to get past the image check.
    sim_.AddImage({{"aliases", {{{"name", "pbx"}}}},
                   {"sim", {{"family", "centos"}, {"serial", "V7654321"}, {"version", "5.2.1"}, {"extensions", 12}}}});
    StartDaemon(env);
    SetSetting(db_, "interface", "eth0");
    alice_ = AddReseller("alice");
    bob_ = AddReseller("bob");
    // The admin account is seeded by the daemon's first start, so this log-in has to follow
    // StartDaemon.
    admin_ = std::make_unique<OperatorSession>(daemon_->Port(), "admin", SeededAdminPassword(root_));
  }

  // A reseller written straight into the daemon's database, as the
  // reseller actions come later.
  std::string AddReseller(const std::string& username) {
    std::string id = CreateUUID();
    db_.begin([&](Tx& tx) {
      // The 0 for is_system_owner makes the user a reseller. The hash has to be of kPassword,
      // since LogIn sends that, and the display name, such as "alice Ltd", is what notifications
      // later show for the owner.
      tx.exec("insert into users (uuid, username, password, is_system_owner, displayname) values (?,?,?,0,?)",
              {id, username, PasswordHash(kPassword), username + " Ltd"});
    });
    return id;
  }

  // For users made by AddReseller, who share one password; the admin's is a different one, seeded
  // by the daemon.
  std::unique_ptr<OperatorSession> LogIn(const std::string& username) {
    return std::make_unique<OperatorSession>(daemon_->Port(), username, kPassword);
  }

  // A creation request for a tenant of `owner`.
  static Json Creation(const std::string& name, const std::string& owner) {
    // Several values are given in a form the daemon has to tidy: "  acme " is expected back as
    // "acme", " Acme Ltd " as "Acme Ltd" and a disk of 10.9 as 10. The two flags in "enabled"
    // match the two services below in number; a third flag would be refused. Tests that break one
    // member rely on the rest of this request being valid.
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

  // An update of tenant `id` that names what Creation(name, owner) made.
  static Json Update(const std::string& id, const std::string& name, const std::string& owner) {
    // An update carries the tenant's full set of values, so it starts from the creation request
    // and replaces what is stored, contact data included. The image belongs to creation alone and
    // is dropped; the empty route list leaves the tenant with no routes unless a test fills it in.
    Json request = Creation(name, owner);
    request["action"] = "update-container";
    request["item"]["uuid"] = id;
    request["item"].erase("image");
    request["did_routes"] = Json::array();
    return request;
  }

  // Creates the tenant through `session` and waits until it runs; its id.
  std::string Create(OperatorSession& session, const std::string& name, const std::string& owner) {
    // The reply holds no id, so the uuid is taken from the notification that carries this name; a
    // name should therefore be used once per session. The check is EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    EXPECT_EQ(session.Ask(Creation(name, owner))["status"], "pending");
    Json created = session.WaitFor("container-created", [&](const Json& data) { return data["name"] == name; });
    return created.value("uuid", "");
  }

  // Waits until every task the admin queued so far has run, and those of
  // others that run or wait alone: a user's tasks run in order, so a start
  // of a tenant of the admin's own comes after them. A session of its own
  // hears only this start.
  void Drain() {
    OperatorSession session(daemon_->Port(), "admin", SeededAdminPassword(root_));
    // The first call creates the marker and later calls reuse it. A test that drains therefore
    // finds "marker" in the admin's listing and in the stored containers, and the admin's other
    // session hears its events too.
    if (marker_.empty()) marker_ = Create(session, "marker", "");
    // A failure here leaves only Drain; the test that called it goes on.
    ASSERT_EQ(session.Ask({{"action", "start-container"}, {"uuid", marker_}})["status"], "pending");
    session.WaitFor("container-started", [&](const Json& data) { return data["uuid"] == marker_; });
  }

  // The tenant as the admin sees it in detail.
  Json Shown(const std::string& id) {
    // Asked as the admin, who sees a tenant whoever owns it. A reseller would get "No such
    // container" for another's.
    return admin_->Ask({{"action", "container"}, {"uuid", id}})["data"]["container"];
  }

  // The patterns the daemon has stored for the tenant.
  std::set<std::string> StoredPatterns(const std::string& id) {
    std::set<std::string> patterns;
    // A set makes the comparison independent of the order in which the routes come back.
    for (const DIDRoute& route : GetContainerDIDRouting(db_, id)) patterns.insert(route.Pattern);
    return patterns;
  }

  // The names the admin sees listed.
  std::set<std::string> Listed() {
    std::set<std::string> names;
    Json reply = admin_->Ask({{"action", "containers"}});
    for (const Json& container : reply["data"]) names.insert(container["name"]);
    return names;
  }

  // The resellers' uuids, not their names, since requests and replies name an owner by uuid.
  std::string alice_;
  std::string bob_;
  // Held by pointer because it can connect only once the constructor has started the daemon. As a
  // system owner's session it also hears the tasks of resellers, which several tests use to follow
  // them.
  std::unique_ptr<OperatorSession> admin_;
  // The uuid of Drain's tenant, empty until the first Drain.
  std::string marker_;
};

// The admin creates the tenant for alice, and from then on alice works on it in her own session.
// So the test also shows that the owner named in the request is the one who can list, change and
// remove it.
TEST_F(TenantActionsTest, ATenantsWholeLifeSeenFromAClient) {
  Json reply = admin_->Ask(Creation("acme", alice_));
  // The log-in was message 1 of this session, so the first request after it is answered as 2.
  EXPECT_EQ(reply, Json({{"message_id", 2}, {"status", "pending"}})) << "no id in the reply";

  Json creating = admin_->WaitFor("creating-container");
  // The task id cannot be known beforehand, so it is copied from the notification into the
  // expected value. The comparison still fixes the other values and rules out further members.
  EXPECT_EQ(creating, Json({{"task_id", creating["task_id"]}, {"name", "acme"}, {"owner", alice_}, {"limit_name", ""}}));
  Json created = admin_->WaitFor("container-created");
  std::string id = created["uuid"];
  // Its values are the tenant operations' (tested with them); a client
  // gets every member, with the trimmed name and the owner's display name.
  std::vector<std::string> members;
  for (const auto& [key, value] : created.items()) members.push_back(key);
  // The expected list is not alphabetical: Json keeps members in the order they were sent, so this
  // fixes their order as well as their names.
  EXPECT_EQ(members, (std::vector<std::string>{"task_id", "uuid", "name", "owner", "resource_plan", "status",
                                               "system_name", "extensions", "version", "serial", "displayname",
                                               "apps"}));
  // The same task id in both notifications lets a client match the end of a creation to its
  // beginning, which matters because the first one has no uuid.
  EXPECT_EQ(created["task_id"], creating["task_id"]);
  EXPECT_EQ(created["name"], "acme");
  EXPECT_EQ(created["owner"], alice_);
  EXPECT_EQ(created["displayname"], "alice Ltd");
  EXPECT_TRUE(std::filesystem::exists(root_ / "etc/apache2/sites-available/container-acme.conf"));

  // The owner sees it listed, found and in detail, trimmed and with its
  // disk cut to whole gigabytes.
  auto alice = LogIn("alice");
  Json listed = alice->Ask({{"action", "containers"}})["data"];
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["uuid"], id);
  EXPECT_EQ(listed[0]["owner"], alice_);
  EXPECT_EQ(listed[0]["status"], "running");
  EXPECT_EQ(listed[0]["diskspace"], 10.0);
  // The 5 is the "frontdesk" figure from the creation request; usage starts at 0.
  EXPECT_EQ(listed[0]["apps"]["frontdesk"], Json({{"usage", 0}, {"max", 5}, {"active", true}}));
  // Contact data is left to the detailed view, which is checked for it below.
  EXPECT_FALSE(listed[0].contains("company_name"));
  // "CM" finds "acme": the search matches inside a name and ignores case.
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
  // The order matters, as each step starts from the state the one before it left: a start follows
  // a stop, and the upgrade finds the tenant running. The forms for one tenant and for a list are
  // expected to send the same notifications.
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
    // Without this, Events would still hold the notifications of earlier steps and the comparison
    // of the whole list would fail.
    alice->Forget();
    EXPECT_EQ(alice->Ask(step.request)["status"], "pending");
    // The reply comes when the task is queued. The simulator's state and the listing can be
    // checked only after the step's last notification.
    alice->WaitFor(step.events.back());
    EXPECT_EQ(alice->Events(), step.events);
    for (const Json& data : alice->DataOf(step.events.back())) {
      EXPECT_EQ(data, Json({{"task_id", data["task_id"]}, {"uuid", id}, {"name", "acme"}}));
    }
    // The host spells the status with a capital while clients get it in lower case, hence the
    // translation.
    EXPECT_EQ(sim_.State()["containers"]["acme"]["status"], step.status == "running" ? "Running" : "Stopped");
    EXPECT_EQ(alice->Ask({{"action", "containers"}})["data"][0]["status"], step.status);
  }

  alice->Forget();
  EXPECT_EQ(alice->Ask({{"action", "remove-container"}, {"uuid", id}})["status"], "pending");
  Json removed = alice->WaitFor("container-removed");
  // Unlike a stop or a start, a removal sends no notification while it waits; the first comes when
  // it begins.
  EXPECT_EQ(alice->Events(), (std::vector<std::string>{"removing-container", "container-removed"}));
  EXPECT_EQ(removed, Json({{"task_id", removed["task_id"]}, {"uuid", id}, {"name", "acme"}}));
  EXPECT_EQ(alice->Ask({{"action", "containers"}})["data"], Json::array());
  EXPECT_FALSE(sim_.State()["containers"].contains("acme"));
  // The counterpart of the check after creation: the tenant's Apache site file goes with the
  // tenant.
  EXPECT_FALSE(std::filesystem::exists(root_ / "etc/apache2/sites-available/container-acme.conf"));
}

// The plan's figures replace those in the request. The request asks for 50 of disk, 1 of memory
// and 0.5 of cpu, but the seeded plan M holds 4, 0.75 and 1. The tool therefore gets 4GiB, 768MiB
// (0.75 times 1024) and 1.0.
TEST_F(TenantActionsTest, APlansFiguresMakeTheContainer) {
  std::string plan;
  db_.begin([&](Tx& tx) {
    // Requests name a plan by uuid, so the seeded plan is looked up by its name first.
    // Notifications show the name, while the listing shows the uuid.
    tx.query("select uuid from resource_limits where name = 'M'", {}, [&](std::string id) { plan = id; });
  });
  Json request = Creation("acme", alice_);
  request["item"]["resource_plan"] = " " + plan + " ";
  request["item"]["diskspace"] = 50;
  EXPECT_EQ(admin_->Ask(request)["status"], "pending");
  EXPECT_EQ(admin_->WaitFor("creating-container")["limit_name"], "M");
  EXPECT_EQ(admin_->WaitFor("container-created")["resource_plan"], "M");
  std::vector<std::vector<std::string>> made;
  // Other commands run during a creation as well. The size check keeps line[1] valid for a command
  // without arguments.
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
  // The three commands fail at successive stages, when the container is made, configured and
  // upgraded, so a later case leaves more to undo.
  const std::vector<Case> cases = {
      {"LxdRefusesTheContainer", {"vorn-lxc", "init"}, "pbx"},
      {"ConfigurationFails", {"vorn-lxc", "config"}, "pbx"},
      {"UpgradeFails", {"lxc", "exec", "upgrade"}, "pbx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admin_->Forget();
    // The first Drain below creates the marker with the same commands, so this failure has to be
    // used up by the creation of "acme"; otherwise the marker could not be made.
    sim_.Fail(c.program_words, "", "Error: simulated " + c.name + "\n");
    Json request = Creation("acme", alice_);
    request["item"]["image"] = c.image;
    // Still "pending": the failure happens inside the task, so the client learns of it from a
    // notification and not from the reply.
    EXPECT_EQ(admin_->Ask(request)["status"], "pending");
    Json error = admin_->WaitFor("error");
    EXPECT_NE(error.value("reason", "").find("simulated " + c.name), std::string::npos) << error.dump();
    Drain();  // the undo steps run after the notification
    EXPECT_EQ(admin_->DataOf("container-created").size(), 0u);
    EXPECT_EQ(Listed(), std::set<std::string>{"marker"});
    EXPECT_EQ(admin_->Ask({{"action", "search"}, {"query", "acme"}})["data"]["containers"], Json::array());
    EXPECT_FALSE(sim_.State()["containers"].contains("acme"));
    EXPECT_FALSE(std::filesystem::exists(root_ / "etc/apache2/sites-available/container-acme.conf"));
  }
  // An image the host does not list is refused before anything is stored.
  Json request = Creation("acme", alice_);
  request["item"]["image"] = "nosuchimage";
  // Here the reply itself is the error, because the image is checked while the request is handled
  // and no task is queued.
  Json refused = admin_->Ask(request);
  EXPECT_EQ(refused["status"], "error");
  EXPECT_EQ(refused["message"], "Image nosuchimage is not available");
  EXPECT_EQ(Listed(), std::set<std::string>{"marker"});
}

// Bob has one tenant of his own and knows the uuid of alice's. The test sends that uuid through
// the requests that take one and checks that neither his replies nor his notifications show
// anything of it.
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
  // The same message as for a request without a uuid, so the reply does not tell bob that the
  // tenant exists.
  EXPECT_EQ(bob->Ask({{"action", "container"}, {"uuid", acme}}),
            Json({{"message", "No such container"}, {"message_id", 5}, {"status", "error"}}));
  // The forms for a single tenant refuse at once, while the list forms below answer "pending" and
  // leave out what is not his.
  for (const char* action : {"start-container", "stop-container"}) {
    EXPECT_EQ(bob->Ask({{"action", action}, {"uuid", acme}})["status"], "rejected") << action;
  }

  // Not his: answered "pending", then nothing at all. His own are queued.
  bob->Forget();
  for (const char* action : {"stop-containers", "upgrade-containers", "start-containers"}) {
    // Three ids: alice's tenant, his own and one that does not exist. Only his own may lead to a
    // task, which the counts below check.
    EXPECT_EQ(bob->Ask({{"action", action}, {"uuids", {acme, bobs, "no-such-id"}}})["status"], "pending") << action;
  }
  EXPECT_EQ(bob->Ask({{"action", "remove-container"}, {"uuid", acme}})["status"], "pending");
  // A user's tasks run in order: once bob's last start has run, so has the
  // removal before it.
  bob->WaitFor("container-started");
  EXPECT_EQ(bob->Ask({{"action", "start-container"}, {"uuid", bobs}})["status"], "pending");
  // The start from the list also ends in "container-started", so the name of the event is not
  // enough. The task id of the newest pending start picks out the one asked for after the removal.
  bob->WaitFor("container-started", [&](const Json& data) {
    return data["task_id"] == bob->DataOf("pending-start-container").back()["task_id"];
  });
  for (const Json& notification : bob->DataOf("container-upgrade-pending")) EXPECT_EQ(notification["uuid"], bobs);
  EXPECT_EQ(bob->DataOf("container-upgrade-pending").size(), 1u);
  EXPECT_EQ(bob->DataOf("container-stopped").size(), 1u);
  // Goes through every kind of event bob heard, so a notification about alice's tenant is found
  // even if no line here names its type.
  for (const std::string& event : bob->Events()) {
    for (const Json& data : bob->DataOf(event)) EXPECT_NE(data.value("uuid", ""), acme) << event;
  }
  EXPECT_TRUE(bob->DataOf("removing-container").empty());
  EXPECT_EQ(Listed(), (std::set<std::string>{"acme", "bobco"}));
  EXPECT_EQ(sim_.State()["containers"]["acme"]["status"], "Running");
  EXPECT_EQ(sim_.State()["containers"]["acme"]["upgrades"], 1) << "only the creation's upgrade";
}

// Requests a client got wrong are answered with an error and queue nothing.
TEST_F(TenantActionsTest, BadRequestsAreRefusedAndLeaveNothing) {
  // The cases made with With break one member of this valid request, so the error can be put down
  // to that member.
  Json good = Creation("acme", alice_);
  struct Case {
    Json request;
    std::string message;  // empty: any decoding error
  };
  // The first cases have a member of the wrong JSON type and fail in decoding. Later ones decode
  // but break a rule, such as a cpu of 64 that the host cannot give, or an image that begins with
  // "-" and would reach a command line as an option.
  const std::vector<Case> cases = {
      {With(good, "/item", "acme"), ""},
      {With(good, "/item/name", 7), ""},
      {With(good, "/item/diskspace", "10"), ""},
      {With(good, "/item/owner", Json::array()), ""},
      {With(good, "/services", Json::object()), ""},
      {With(good, "/services/0/internal_port", "22"), ""},
      {With(good, "/whitelist/0/enabled", "yes"), ""},
      {With(good, "/whitelist/0/enabled/0", 1), ""},
      {With(good, "/apps", Json::array({"frontdesk"})), ""},
      {With(good, "/apps/frontdesk", "5"), ""},
      {With(good, "/apps/frontdesk", 1.5), ""},
      {{{"action", "create-container"}}, "Image name cannot be empty"},
      {With(good, "/item/image", "-pbx"), "Image name cannot begin with -"},
      {With(good, "/item/name", ""), "Tenant hostname cannot be empty. <br/>Hostname can contain only letters and digits"},
      {With(good, "/item/cpu", 64), "Cannot allocate tenant. Not enough free CPU available"},
      {With(good, "/item/memory", 4096), "Cannot allocate tenant. Not enough free memory available"},
      {With(good, "/item/diskspace", 1e6), "Cannot allocate tenant. Not enough free disk space available"},
      {With(good, "/item/resource_plan", "no-such-plan"), "Resource plan invalid"},
      {With(good, "/whitelist/0/enabled", {true, true, true}),
       "Whitelist entry 198.51.100.7 enables more services than there are"},
      {With(good, "/services/0/internal_port", 0), "Whitelist service Admin is defined with port=0"},
      {With(good, "/apps", {{"performance", 1}}), "Performance requires Callvista to be installed."},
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
    ExpectError(admin_->Ask(c.request), c.message);
  }
  Drain();
  EXPECT_EQ(Listed(), std::set<std::string>{"marker"});
  // The admin's session hears the marker's events although Drain uses a session of its own,
  // because both belong to the same user. The request made by Listed has read in what arrived
  // before its reply.
  EXPECT_EQ(admin_->Events(), (std::vector<std::string>{"creating-container", "container-created",
                                                        "pending-start-container", "starting-container",
                                                        "container-started"}))
      << "only the marker's";
  int64_t records = 0;
  // Counts the rows themselves, so a record that was stored but not listed would show up here.
  db_.begin([&](Tx& tx) { tx.query("select count(1) from containers", {}, [&](int64_t count) { records = count; }); });
  EXPECT_EQ(records, 1);
}

TEST_F(TenantActionsTest, EveryTenantActionNeedsALogin) {
  OperatorSession anonymous(daemon_->Port());
  for (const char* action : {"apps", "containers", "container", "search", "create-container", "update-container",
                             "remove-container", "start-container", "stop-container", "start-containers",
                             "stop-containers", "upgrade-containers"}) {
    // The query is there for "search", which has its own error for an empty one. With it, the
    // rejection can come only from the missing log-in.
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
    // Written into the database while the daemon runs, so the next request has to pick the setting
    // up without a restart. An empty value counts as "no".
    SetSetting(db_, "ostrel", c.ostrel);
    Json apps = admin_->Ask({{"action", "apps"}})["data"];
    EXPECT_EQ(apps.size(), 8u);
    // The two editions must not mix: either every key has the prefix or none has.
    for (const auto& [key, app] : apps.items()) EXPECT_EQ(key.starts_with("osl-"), c.osl) << key;
    std::string base = c.osl ? "osl-basic" : "extensions";
    EXPECT_EQ(apps[base], Json({{"no_max", false}, {"max_default", c.osl ? 0 : -1}, {"force_enable", true}}));
  }
}

// Requests to change a tenant that a client got wrong are answered with an
// error and queue nothing; the connection goes on.
TEST_F(TenantActionsTest, BadUpdatesAreRefusedAndChangeNothing) {
  std::string acme = Create(*admin_, "acme", alice_);
  std::string beta = Create(*admin_, "beta", bob_);
  // Stored directly, to give another tenant a pattern that one of the cases below collides with.
  SetContainerDIDRoutes(db_, beta, {{beta, "4430*", ""}});
  Json good = Update(acme, "acme", alice_);
  // A copy of the valid whitelist entry. Appended as "/whitelist/1" it repeats the address and is
  // otherwise correct.
  Json office = good["whitelist"][0];
  struct Case {
    Json request;
    std::string message;  // empty: any decoding error
  };
  // Several cases sit just past a limit. "acmetelecomsouth12" has 18 characters once trimmed, and
  // a name of 17 is accepted in a later test; the ports 0 and 65536 lie on either side of the
  // valid range. "1" and "1 " become equal when trimmed, so they count as duplicates.
  const std::vector<Case> cases = {
      {With(good, "/item", "acme"), ""},
      {With(good, "/item/uuid", 5), ""},
      {With(good, "/item/diskspace", "10"), ""},
      {With(good, "/apps", Json::array({"frontdesk"})), ""},
      {With(good, "/did_routes", {{"pattern", "4420"}}), ""},
      {With(good, "/did_routes", Json::array({"4420"})), ""},
      {With(good, "/did_routes", {{{"pattern", 4420}}}), ""},
      {With(good, "/services", Json::object()), ""},
      {With(good, "/whitelist/0/enabled", "yes"), ""},
      {With(good, "/item/name", " acmetelecomsouth12 "), "Tenant name must be less than 18 characters long"},
      {With(good, "/apps", {{"performance", 1}, {"extensions", -1}}),
       "Performance requires Callvista to be installed."},
      {With(good, "/did_routes", {{{"uuid", acme}, {"pattern", " 4430* "}}}), "Duplicate DID Route pattern 4430*"},
      {With(good, "/did_routes", {{{"pattern", "1"}}, {{"pattern", "1 "}}}), "Duplicate DID Route pattern 1"},
      {With(good, "/did_routes", {{{"pattern", "44 20"}}}), "DID Route pattern is invalid 44 20"},
      {With(good, "/services/0/internal_port", 0), "Invalid internal port number 0"},
      {With(good, "/services/1/internal_port", 65536), "Invalid internal port number 65536"},
      {With(good, "/whitelist/0/address", "198.51.100.300"), "Invalid IP Address 198.51.100.300"},
      {With(good, "/whitelist/1", office), "Duplicate IP Address 198.51.100.7"},
      {With(good, "/whitelist/0/enabled", {false, false}), "No services enabled for 198.51.100.7"},
      {With(good, "/whitelist/0/enabled", {true, true, true}),
       "Whitelist entry 198.51.100.7 enables more services than there are"},
      {With(good, "/item/name", " "),
       "Tenant hostname cannot be empty. <br/>Hostname can contain only letters and digits"},
      {With(good, "/item/resource_plan", "no-such-plan"), "Resource plan invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    ExpectError(admin_->Ask(c.request), c.message);
    // A second request after each error shows that the same connection still answers.
    EXPECT_EQ(admin_->Ask({{"action", "ping"}})["data"], "pong");
  }
  Drain();
  // An update announces itself with this event when its task begins. After the drain, an empty
  // list means that none of the cases was queued.
  EXPECT_TRUE(admin_->DataOf("updating-container").empty());
  Json shown = Shown(acme);
  EXPECT_EQ(shown["name"], "acme");
  EXPECT_EQ(shown["company_name"], "Acme Ltd");
  EXPECT_EQ(StoredPatterns(acme), std::set<std::string>{});
  EXPECT_EQ(StoredPatterns(beta), std::set<std::string>{"4430*"});
}

// Alice's start of her running tenant, held running by the host for a
// while, so that whatever is asked meanwhile waits in the queue. The hold
// is only a wait, never a bound on anything a test asserts.
void HoldTheQueueWithAStart(HostSimulator& sim, OperatorSession& alice, const std::string& tenant) {
  // The name is written out here, so the tenant passed in has to be one created as "alicepbx" for
  // the hold to apply.
  sim.Hang({"vorn-lxc", "start"}, "alicepbx", 8.0);
  EXPECT_EQ(alice.Ask({{"action", "start-container"}, {"uuid", tenant}})["status"], "pending");
  // Once this is heard the start has left the queue and is running, so whatever alice asks next
  // has to wait behind it.
  alice.WaitFor("starting-container");
}

// Alice's start of her tenant, queued behind her other tasks; returns once
// it has run, and with it everything she queued before.
void AfterAlicesTasks(OperatorSession& alice, const std::string& tenant) {
  EXPECT_EQ(alice.Ask({{"action", "start-container"}, {"uuid", tenant}})["status"], "pending");
  // The newest pending start is the one just asked for. Its task id tells its end apart from that
  // of the held start, which also reports "container-started".
  int64_t last = alice.DataOf("pending-start-container").back()["task_id"];
  alice.WaitFor("container-started", [&](const Json& data) { return data["task_id"] == last; });
}

TEST_F(TenantActionsTest, ATenantRepeatedInAListOrAskedForAgainWhileWaitingIsUpgradedOnce) {
  std::string tenant = Create(*admin_, "alicepbx", alice_);
  // The creation runs an upgrade of its own, so the count is compared with this value and not with
  // 0.
  int upgrades_before = sim_.State()["containers"]["alicepbx"].value("upgrades", 0);
  auto alice = LogIn("alice");
  // The hold is what makes merging possible. Without it the first upgrade could begin before the
  // next was asked for, and that one would rightly be queued as a new task.
  HoldTheQueueWithAStart(sim_, *alice, tenant);

  // 200 copies in one request and three requests after it ask for the same upgrade 203 times, and
  // a single task has to come of it.
  std::vector<std::string> repeated(200, tenant);
  EXPECT_EQ(alice->Ask({{"action", "upgrade-containers"}, {"uuids", repeated}})["status"], "pending");
  for (int again = 0; again < 3; ++again) {
    EXPECT_EQ(alice->Ask({{"action", "upgrade-containers"}, {"uuids", {tenant}}})["status"], "pending");
  }
  AfterAlicesTasks(*alice, tenant);

  EXPECT_EQ(alice->DataOf("container-upgrade-pending").size(), 1u);
  EXPECT_EQ(alice->DataOf("container-upgraded").size(), 1u);
  EXPECT_EQ(sim_.State()["containers"]["alicepbx"].value("upgrades", 0), upgrades_before + 1);
}

// Alice fills her share of the queue with requests that cannot be merged
// (a stop and a start in turn); the next is refused, whichever form it
// takes, while bob's stop is queued and runs right after her running task.
TEST_F(TenantActionsTest, AResellerPastItsShareIsRefusedWhileAnotherResellersStopRunsInItsTurn) {
  std::string alices = Create(*admin_, "alicepbx", alice_);
  std::string bobs = Create(*admin_, "bobpbx", bob_);
  auto alice = LogIn("alice");
  auto bob = LogIn("bob");
  // Drops the events of the two creations, so that the order checked at the end begins with
  // alice's held start.
  admin_->Forget();
  HoldTheQueueWithAStart(sim_, *alice, alices);

  // The held start is running and no longer waiting, so kMaxWaiting more requests still fit. A
  // stop follows each start and the other way round, which keeps neighbouring tasks from being
  // merged.
  for (size_t i = 0; i < Tasks::kMaxWaiting; ++i) {
    const char* action = i % 2 == 0 ? "stop-container" : "start-container";
    ASSERT_EQ(alice->Ask({{"action", action}, {"uuid", alices}})["status"], "pending") << i;
  }
  // This is the last task of her share as long as kMaxWaiting is even, since the loop then ends on
  // an odd i, which is a start.
  int64_t alices_last = alice->DataOf("pending-start-container").back()["task_id"];
  // The share covers every kind of task: a stop, a list, a removal and a creation. The list
  // repeats one tenant 200 times and is refused as a whole.
  for (const Json& request : {Json{{"action", "stop-container"}, {"uuid", alices}},
                              Json{{"action", "upgrade-containers"}, {"uuids", std::vector<std::string>(200, alices)}},
                              Json{{"action", "remove-container"}, {"uuid", alices}},
                              Json{{"action", "create-container"},
                                   {"item", {{"name", "more"}, {"image", "pbx"}, {"diskspace", 10}, {"memory", 1},
                                             {"cpu", 0.5}}}}}) {
    Json reply = alice->Ask(request);
    EXPECT_EQ(reply["status"], "error") << request["action"];
    EXPECT_EQ(reply["message"], Tasks::kTooManyWaiting) << request["action"];
  }
  EXPECT_EQ(bob->Ask({{"action", "stop-container"}, {"uuid", bobs}})["status"], "pending");
  // Bob's stop is expected long before this, so once alice's last start has finished, every task
  // of the test has run.
  admin_->WaitFor("container-started", [&](const Json& data) { return data["task_id"] == alices_last; });

  // The order the tasks began in, as the admin heard it: alice's held
  // start, then bob's stop, then her share.
  std::vector<std::string> began;
  for (const std::string& event : admin_->Events()) {
    if (event == "starting-container" || event == "stopping-container") began.push_back(event);
  }
  // The two beyond her share are the held start and bob's stop. Fatal, because the next lines
  // index the list.
  ASSERT_EQ(began.size(), Tasks::kMaxWaiting + 2);
  EXPECT_EQ(began[0], "starting-container");
  EXPECT_EQ(began[1], "stopping-container");
  // Both users' stops have the same event name, so the uuid shows whose came first.
  EXPECT_EQ(admin_->DataOf("stopping-container").at(0)["uuid"], bobs) << "bob's stop waited behind alice's share";
  EXPECT_EQ(sim_.State()["containers"]["bobpbx"]["status"], "Stopped");
  EXPECT_TRUE(alice->DataOf("container-upgrade-pending").empty());
  EXPECT_TRUE(alice->DataOf("removing-container").empty());
  Json listed = admin_->Ask({{"action", "containers"}})["data"];
  EXPECT_EQ(listed.size(), 2u) << "the refused creation stored nothing";
}

// More events than a listing gives, written straight into the store.
void AddEvents(DB& db, int64_t count) {
  db.begin([&](Tx& tx) {
    // The recursive query counts inside SQLite, so one statement writes all the rows. With a count
    // of 3 it yields 1, 2 and 3, which also become the timestamps. The first row comes before the
    // test of the limit, so a count of 0 would still add one event.
    tx.exec(
        "insert into events (type, timestamp, data, user, remote_address)"
        " with recursive n(i) as (select 1 union all select i + 1 from n where i < ?)"
        " select 'client-authenticated', i, 'null', '', '' from n",
        {count});
  });
}

// Reads the table itself, because the "events" action caps what it lists and could not show how
// many are stored.
int64_t StoredEvents(DB& db) {
  return db.begin([](Tx& tx) {
    int64_t count = 0;
    tx.query("select count(*) from events", {}, [&](int64_t n) { count = n; });
    return count;
  });
}

TEST_F(TenantActionsTest, EventsGivesAtMostTheBoundWhateverTheAmount) {
  // With 50 more than the bound in store, a full listing can be told apart from a capped one.
  AddEvents(db_, kEventsListedAtMost + 50);
  struct Case {
    Json amount;
    size_t listed;
  };
  // A negative amount gives as many as the bound allows, and so does one above it, out to both
  // ends of int64_t. Zero and null give none, and 3 gives exactly 3.
  for (const Case& c : {Case{-1, kEventsListedAtMost}, Case{std::numeric_limits<int64_t>::min(), kEventsListedAtMost},
                        Case{std::numeric_limits<int64_t>::max(), kEventsListedAtMost},
                        Case{kEventsListedAtMost + 1, kEventsListedAtMost}, Case{0, 0}, Case{nullptr, 0},
                        Case{3, 3}}) {
    Json reply = admin_->Ask({{"action", "events"}, {"amount", c.amount}});
    EXPECT_EQ(reply["status"], "success") << c.amount;
    EXPECT_EQ(reply["data"].size(), c.listed) << c.amount;
  }
  // Amounts of the wrong kind are refused as any malformed member is.
  for (const Json& amount : {Json("all"), Json(1e300), Json(2.5), Json::array({-1}), Json(18446744073709551615u)}) {
    // 18446744073709551615 is 2 to the power of 64 less 1, too large for int64_t. It is refused,
    // and not capped like the largest int64_t above; 2.5 is refused as well and not rounded.
    Json reply = admin_->Ask({{"action", "events"}, {"amount", amount}});
    EXPECT_EQ(reply["status"], "error") << amount;
  }
}

class EventRetentionTest : public TenantActionsTest {
 protected:
  // The limit goes through the constructor because the daemon gets its environment when the base
  // fixture starts it.
  EventRetentionTest() : TenantActionsTest({{"KX_SERVER_EVENTS_KEPT", "100"}}) {}
};

TEST_F(EventRetentionTest, TheDaemonKeepsTheLogToTheNewestEventsItIsToldToKeep) {
  AddEvents(db_, 1000);
  // Read before the restart, so that the check at the end knows which event had to survive.
  int64_t newest = db_.begin([](Tx& tx) {
    int64_t id = 0;
    tx.query("select max(id) from events", {}, [&](int64_t max) { id = max; });
    return id;
  });
  // The log is pruned as the daemon starts, and every minute after.
  daemon_->Restart();
  // Polled, because the daemon may still be pruning when Restart returns. The figure is an upper
  // limit, so fewer than 100 also passes.
  EXPECT_TRUE(Eventually([&] { return StoredEvents(db_) <= 100; })) << StoredEvents(db_) << " events kept";
  bool newest_kept = db_.begin([&](Tx& tx) {
    bool found = false;
    tx.query("select id from events where id = ?", {newest}, [&](int64_t) { found = true; });
    return found;
  });
  // The count alone would also hold if the wrong end of the log had been deleted; this shows that
  // the newest part is kept.
  EXPECT_TRUE(newest_kept);
}

// Updates that run: the daemon's SIP proxy dial plan is a database of its
// own in the test program's MariaDB, as every update writes it.
class TenantUpdateTest : public TenantActionsTest {
 protected:
  // Delegates so that NewDialPlan runs once and its result serves both the daemon's environment
  // and dialplan_. Two calls would give the daemon one database and the test another.
  TenantUpdateTest() : TenantUpdateTest(NewDialPlan()) {}

  // A fatal failure in SetUp keeps the test body from running, so the tests can take the server
  // for granted.
  void SetUp() override { ASSERT_EQ(MariaDB::Get().Failure(), "") << "the test MariaDB server could not start"; }

  std::vector<std::string> DialPlan() const { return MariaDB::Get().DialPlan(dialplan_); }

  const std::string dialplan_;

 private:
  // The name has to be a parameter: the base fixture is constructed first and starts the daemon
  // with it, when dialplan_ does not exist yet.
  explicit TenantUpdateTest(const std::string& dialplan)
      : TenantActionsTest({{"KX_SERVER_MYSQL", MariaDB::Get().Source(dialplan)}}), dialplan_(dialplan) {}

  // None when the server did not start; SetUp then fails the test.
  static std::string NewDialPlan() {
    MariaDB& server = MariaDB::Get();
    return server.Failure().empty() ? server.NewDialPlanDatabase() : "";
  }
};

// Alice's update names bob as the new owner and is accepted, but the tenant stays hers while her
// other changes are made. The same owner in the admin's update does move it.
TEST_F(TenantUpdateTest, AResellerKeepsItsTenantAndASystemOwnerMovesIt) {
  std::string id = Create(*admin_, "acme", alice_);
  auto alice = LogIn("alice");

  // The owner named is not the reseller's to give; the rest is changed.
  Json update = Update(id, "acmetelecomsouth1", bob_);  // 17 characters once trimmed
  // Tabs and newlines around a value are trimmed like spaces.
  update["item"]["company_name"] = "\t Acme South \n";
  update["item"]["contact_name"] = " Ann Smith ";
  update["item"]["phone"] = " +44 20 7946 0000 ";
  update["item"]["address"] = " 1 High Street ";
  update["item"]["email"] = " ann@acme.example ";
  update["item"]["notes"] = " moved  ";
  update["item"]["memory"] = 2;
  EXPECT_EQ(alice->Ask(update), Json({{"message_id", 2}, {"status", "pending"}}));
  Json updating = alice->WaitFor("updating-container");
  // The task is announced under the new name. The rename event further down still carries the old
  // one in "name".
  EXPECT_EQ(updating, Json({{"task_id", updating["task_id"]}, {"uuid", id}, {"name", "acmetelecomsouth1"}}));
  EXPECT_EQ(alice->WaitFor("container-updated"), updating);
  // The whole list is compared, so the absence of "container-owner-changed" shows that the owner
  // alice named was ignored.
  EXPECT_EQ(alice->Events(),
            (std::vector<std::string>{"updating-container", "container-renamed", "container-updated"}));
  EXPECT_EQ(alice->DataOf("container-renamed")[0],
            Json({{"uuid", id}, {"name", "acme"}, {"before", "acme"}, {"after", "acmetelecomsouth1"}}));

  Json shown = alice->Ask({{"action", "container"}, {"uuid", id}})["data"]["container"];
  EXPECT_EQ(shown["owner"], alice_);
  EXPECT_EQ(shown["name"], "acmetelecomsouth1");
  EXPECT_EQ(shown["company_name"], "Acme South");
  EXPECT_EQ(shown["contact_name"], "Ann Smith");
  EXPECT_EQ(shown["phone"], "+44 20 7946 0000");
  EXPECT_EQ(shown["address"], "1 High Street");
  EXPECT_EQ(shown["email"], "ann@acme.example");
  EXPECT_EQ(shown["notes"], "moved");
  EXPECT_EQ(shown["memory"], 2.0);
  EXPECT_EQ(shown["diskspace"], 10.0);
  EXPECT_EQ(shown["status"], "running");
  EXPECT_FALSE(sim_.State()["containers"].contains("acme"));
  EXPECT_EQ(sim_.State()["containers"]["acmetelecomsouth1"]["status"], "Running") << "stopped to rename, started again";

  // A system owner gives it to another reseller.
  admin_->WaitFor("container-updated");  // alice's, which it hears too
  admin_->Forget();
  // The name is the one the tenant already has, so no rename is expected among the events. The
  // request also puts the contact data back to Creation's, which is checked at the end.
  EXPECT_EQ(admin_->Ask(Update(id, "acmetelecomsouth1", bob_))["status"], "pending");
  admin_->WaitFor("container-updated");
  EXPECT_EQ(admin_->Events(),
            (std::vector<std::string>{"updating-container", "container-owner-changed", "container-updated"}));
  EXPECT_EQ(admin_->DataOf("container-owner-changed")[0],
            Json({{"uuid", id}, {"name", "acmetelecomsouth1"}, {"owner", bob_}, {"before", "alice Ltd"},
                  {"after", "bob Ltd"}}));
  auto bob = LogIn("bob");
  EXPECT_EQ(bob->Ask({{"action", "container"}, {"uuid", id}})["data"]["container"]["owner"], bob_);
  // Alice's session is still open from before the move, and yet she no longer finds the tenant:
  // access follows the current owner.
  EXPECT_EQ(alice->Ask({{"action", "container"}, {"uuid", id}})["message"], "No such container");
  EXPECT_EQ(Shown(id)["company_name"], "Acme Ltd") << "the second update named the first contact data";
}

TEST_F(TenantUpdateTest, TheUpdatesRoutesReachTheDialPlanAsTheTenants) {
  SetSetting(db_, "did_routes_enabled", "1");
  // Links the tenants' names to their DIDs. The expected dial plan rows end in these values, so
  // the links have to be there before the first update writes the plan.
  MariaDB::Get().Sql(dialplan_, "INSERT INTO domain (domain, did) VALUES ('acme', 'did-acme'), ('beta', 'did-beta')");
  std::string acme = Create(*admin_, "acme", alice_);
  std::string beta = Create(*admin_, "beta", bob_);
  SetContainerDIDRoutes(db_, beta, {{beta, "4430*", ""}});

  // Trimmed, and the tenant's whichever tenant a route names.
  Json update = Update(acme, "acme", alice_);
  // The second route names beta, but the request updates acme, so both patterns are expected under
  // acme and beta keeps its own. The tab and newline around "4431?" are trimmed.
  update["did_routes"] = {{{"uuid", acme}, {"pattern", " 4420* "}, {"name", "acme"}},
                          {{"uuid", beta}, {"pattern", "\t4431?\n"}, {"name", "beta"}}};
  EXPECT_EQ(admin_->Ask(update)["status"], "pending");
  admin_->WaitFor("container-updated");
  EXPECT_EQ(StoredPatterns(acme), (std::set<std::string>{"4420*", "4431?"}));
  EXPECT_EQ(StoredPatterns(beta), std::set<std::string>{"4430*"});
  std::vector<std::string> plan = DialPlan();
  // Beta's row is expected too, although its route went straight into the store and beta was never
  // updated: an update of one tenant writes the plan for the others as well.
  EXPECT_EQ(std::set<std::string>(plan.begin(), plan.end()),
            (std::set<std::string>{"1\t997\t2\t4420*\t0\t\t\tdid-acme", "1\t997\t2\t4431?\t0\t\t\tdid-acme",
                                   "1\t997\t2\t4430*\t0\t\t\tdid-beta"}));

  // The routes given are the tenant's whole set; its own pattern is no
  // duplicate of itself.
  admin_->Forget();
  // A route may leave out its uuid, as it goes to the updated tenant anyway. "4431?" is not
  // repeated here, so it has to vanish from the store and from the plan.
  update["did_routes"] = {{{"pattern", "4420*"}}};
  EXPECT_EQ(admin_->Ask(update)["status"], "pending");
  admin_->WaitFor("container-updated");
  EXPECT_EQ(StoredPatterns(acme), std::set<std::string>{"4420*"});
  plan = DialPlan();
  EXPECT_EQ(std::set<std::string>(plan.begin(), plan.end()),
            (std::set<std::string>{"1\t997\t2\t4420*\t0\t\t\tdid-acme", "1\t997\t2\t4430*\t0\t\t\tdid-beta"}));
}

// A reseller's pattern that some number of another reseller's tenant would
// match is refused however it is written; the other's route stays, and a
// pattern beside it is taken.
TEST_F(TenantUpdateTest, AResellersPatternCannotReachAnotherResellersNumbers) {
  std::string aaa = Create(*admin_, "aaa", alice_);
  std::string victim = Create(*admin_, "victim", bob_);
  auto bob = LogIn("bob");
  Json owned = Update(victim, "victim", bob_);
  // One exact number, without wildcards, so the patterns below can be checked against it by hand.
  owned["did_routes"] = {{{"pattern", "15551234"}}};
  ASSERT_EQ(bob->Ask(owned)["status"], "pending");
  bob->WaitFor("container-updated");

  auto alice = LogIn("alice");
  Json update = Update(aaa, "aaa", alice_);
  for (const char* pattern : {"*", "1555*", "*4", "1?5[0-5]1234", "155512[^0-2]4", "15551234", "???????[4]"}) {
    SCOPED_TRACE(pattern);
    update["did_routes"] = {{{"uuid", aaa}, {"pattern", pattern}}, {{"uuid", victim}, {"pattern", "4420"}}};
    // The identical pattern is reported as a duplicate, not as an overlap, so that check comes
    // first.
    ExpectError(alice->Ask(update), pattern == std::string("15551234")
                                        ? "Duplicate DID Route pattern 15551234"
                                        : "DID Route pattern " + std::string(pattern) +
                                              " overlaps pattern 15551234 of another tenant");
  }
  // Neither matches 15551234: the first needs a last digit from 5 to 9 and the second a final 5.
  // They overlap each other, as 15551235 matches both, which is allowed within one tenant.
  update["did_routes"] = {{{"pattern", "1555123[5-9]"}}, {{"pattern", "1555*5"}}};
  ASSERT_EQ(alice->Ask(update)["status"], "pending");
  alice->WaitFor("container-updated");
  EXPECT_EQ(StoredPatterns(victim), std::set<std::string>{"15551234"});
  EXPECT_EQ(StoredPatterns(aaa), (std::set<std::string>{"1555123[5-9]", "1555*5"}));
}

// The task works from the tenant as its requester sees it: a reseller's
// update of another's tenant is queued and then does nothing.
TEST_F(TenantUpdateTest, AnUpdateOfAnotherResellersTenantChangesNothing) {
  std::string acme = Create(*admin_, "acme", alice_);
  auto bob = LogIn("bob");
  Json update = Update(acme, "bobsacme", bob_);
  update["item"]["company_name"] = "Bob's";
  update["did_routes"] = {{{"pattern", "4420"}}};
  EXPECT_EQ(bob->Ask(update)["status"], "pending");
  // The announcement comes before the task finds that bob has no such tenant. It repeats the uuid
  // and the name he sent and shows nothing of the real tenant.
  Json updating = bob->WaitFor("updating-container");
  EXPECT_EQ(updating, Json({{"task_id", updating["task_id"]}, {"uuid", acme}, {"name", "bobsacme"}}));
  Drain();
  // Whatever the task sent was sent before the marker started; a ping
  // reads it.
  EXPECT_EQ(bob->Ask({{"action", "ping"}})["data"], "pong");
  // Neither a success nor an error follows, so bob's client gets no sign of how the task ended.
  EXPECT_EQ(bob->Events(), std::vector<std::string>{"updating-container"});
  Json shown = Shown(acme);
  EXPECT_TRUE(admin_->DataOf("container-updated").empty());
  EXPECT_TRUE(admin_->DataOf("error").empty());
  EXPECT_EQ(shown["name"], "acme");
  EXPECT_EQ(shown["owner"], alice_);
  EXPECT_EQ(shown["company_name"], "Acme Ltd");
  EXPECT_EQ(StoredPatterns(acme), std::set<std::string>{});
  EXPECT_TRUE(sim_.State()["containers"].contains("acme"));
  // A dial plan without rows reads as one empty string, so the task did not write the pattern
  // there either.
  EXPECT_EQ(DialPlan(), std::vector<std::string>{""});
}

}  // namespace
}  // namespace kx::test
