// The host's administration actions as an operator's browser meets them:
// the real daemon, not in phony mode, with the host simulator behind it,
// over a real WebSocket. The store's own rules (validation, who may see
// what) are tested with the store; here it is what a client sends, sees and
// may do, and what reaches the host.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/util.h"
#include "core/uuid.h"
#include "store/access.h"
#include "store/db.h"
#include "store/settings.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/host_simulator.h"
#include "support/operator_client.h"
#include "support/operator_session.h"
#include "support/simulated_host.h"
#include "support/temp_dir.h"

namespace kx::test {
namespace {

// Runs each test against a started daemon and judges an action in up to three places: the reply or
// event on the socket, the rows in the database, and the commands and files on the simulated host.
// The fixture prepares the host, starts the daemon, writes two resellers into its database and
// logs in an admin whose session collects events. Tests then send JSON requests through that
// session, or through a bare client where the daemon answers with a question before a reply. Host
// commands are counted from a call log, so a test that counts them clears the log just before the
// step it measures.
constexpr const char* kPassword = "Reseller-pass-42";
// The answer to a token that cannot be confirmed, whatever the cause: late, already used, unknown
// or absent altogether.
constexpr const char* kTimedOut = "Request timed out, changes have been reverted";
// Relative on purpose: it is joined to the test's root directory, and a leading slash would make
// the path operator drop that root and name the real file.
constexpr const char* kIncludeFile = "etc/apache2/includes/000-vorn-whitelist.conf";

// An error reply with the message; an empty one stands for any decoding
// error.
void ExpectError(const Json& reply, const std::string& message) {
  EXPECT_EQ(reply["status"], "error") << reply.dump();
  // The default of an empty string makes a reply without a message fail the check instead of
  // throwing.
  if (message.empty()) {
    EXPECT_TRUE(reply.value("message", "").starts_with("json: cannot decode")) << reply.dump();
  } else {
    EXPECT_EQ(reply["message"], message);
  }
}

// Builds one whitelist entry as a client sends it, without an "id", because the store gives out
// ids itself.
Json HostEntry(const std::string& address, bool ssh, bool web, const std::string& description = "") {
  return {{"description", description}, {"address", address}, {"ssh", ssh}, {"web", web}};
}

// An "update-settings" request.
Json SettingsChange(const Json& whitelist, const std::string& interface_name = "eth0", double cpu = 150,
                    double memory = 120, const std::string& image = "pbx") {
  // The two over-provision values are doubles, so 150 travels as 150.0 and is later found in the
  // store as "150.0". The snapshot members are left out here, and requests without them are
  // accepted; tests that need them add them to the result.
  return {{"action", "update-settings"},
          {"settings",
           {{"cpu_overprovision", cpu},
            {"memory_overprovision", memory},
            {"interface", interface_name},
            {"pbx_image", image}}},
          {"whitelist", whitelist}};
}

// The text of the host web whitelist file for these addresses.
std::string IncludeText(const std::vector<std::string>& addresses) {
  // The tests compare this text with the file as a whole, so tabs, line ends and the order of
  // addresses all count. Pass just the addresses with web access, since entries with ssh alone do
  // not belong in the file.
  std::string text = "<Location \"/\">\n\t<RequireAny>\n";
  for (const std::string& address : addresses) text += "\t\tRequire ip " + address + "\n";
  return text + "\t</RequireAny>\n</Location>\n";
}

// Polls until `done`; false when it never is within a minute.
std::string LocalTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  // Each field has a fixed width and the largest unit comes first, so comparing two of these
  // strings as text also compares their times. The capture test depends on that. The result is 19
  // characters long and fits the buffer.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// Gives each test a running daemon with an admin logged in and the resellers alice and bob stored.
// The simulator, database handle, root directory and daemon come from the base class. The helpers
// either act as a client would or go round the daemon to set up and inspect its store and host.
class AdminActionsTest : public SimulatedHostTest {
 protected:
  AdminActionsTest() {
    // The image has the alias "pbx", the default image of SettingsChange, and HostViews expects
    // exactly this description and version back under that alias.
    sim_.AddImage({{"aliases", {{{"name", "pbx"}}}}, {"properties", {{"description", "Vorn PBX"}, {"version", "7.1"}}}});
    StartDaemon();
    // Matches the default interface of SettingsChange, so a change built with the defaults keeps
    // the interface and only a test that names another one, such as eth1, alters the firewall.
    SetSetting(db_, "interface", "eth0");
    alice_ = AddReseller("alice");
    bob_ = AddReseller("bob");
    // The login needs the daemon's port and the seeded password, so it can only come after the
    // daemon has started.
    admin_ = std::make_unique<OperatorSession>(daemon_->Port(), "admin", AdminPassword());
    // Kept so that tests can recognise the admin as the author of log entries and can try to
    // remove that very account.
    admin_id_ = admin_->Ask({{"action", "profile"}})["data"]["uuid"];
  }

  std::string AdminPassword() const { return SeededAdminPassword(root_); }

  // A reseller written straight into the daemon's database.
  std::string AddReseller(const std::string& username) {
    std::string id = CreateUUID();
    db_.begin([&](Tx& tx) {
      // The 0 for is_system_owner is what makes this user a reseller. The names are derived from
      // the username, "alice" giving "alice Ltd", and later checks rely on that to see that
      // nothing was changed. As the daemon's own action is bypassed, no "reseller-created" event
      // is logged, which lets tests count such events from zero.
      tx.exec("insert into users (uuid, username, password, is_system_owner, displayname, company_name) "
              "values (?,?,?,0,?,?)",
              {id, username, PasswordHash(kPassword), username + " Ltd", username + " Telecom"});
    });
    return id;
  }

  // A running tenant written straight into the store, and its container
  // into the simulated host, so that the scan keeps it.
  std::string AddTenant(const std::string& name, const std::string& plan, double cpu, double memory, double disk) {
    // The plan is stored as the plain text given: a plan's id, or an empty string for a tenant
    // without one. The limits are separate columns and are not taken from the plan.
    std::string id = CreateUUID();
    db_.begin([&](Tx& tx) {
      tx.exec("insert into containers (uuid, name, status, resource_plan, cpu, memory, diskspace) "
              "values (?,?,'running',?,?,?,?)",
              {id, name, plan, cpu, memory, disk});
      // The details row shares the id and the transaction of the container row, so the daemon
      // cannot read one without the other.
      tx.exec("insert into container_details (uuid) values (?)", {id});
    });
    sim_.AddContainer(name);
    return id;
  }

  // The default password fits the users made by AddReseller; the admin needs AdminPassword()
  // instead. Each call opens a connection of its own, so a session's events are not mixed with
  // another's.
  std::unique_ptr<OperatorSession> LogIn(const std::string& username, const std::string& password = kPassword) {
    return std::make_unique<OperatorSession>(daemon_->Port(), username, password);
  }

  // The status of a fresh login's reply.
  std::string LoginStatus(const std::string& username, const std::string& password) {
    // A client of its own, gone when the method returns, so trying a wrong password does not touch
    // the sessions a test already holds.
    OperatorClient client(daemon_->Port());
    return client.LogIn(username, password)["status"];
  }

  // Sends "update-settings" and returns the token of the confirmation
  // request the daemon answers with.
  static std::string AskToConfirm(OperatorClient& client, const Json& request) {
    // Ask is not used, because the next thing to arrive is the daemon's question rather than a
    // reply. Receive takes whatever message comes next, so the client must have nothing else
    // waiting; that is why tests use a fresh AdminClient for this and not the shared admin
    // session.
    client.Socket().SendJson(With(request, 1000));
    Json asked = client.Socket().Receive();
    EXPECT_EQ(asked["event"], "confirm-changes") << asked.dump();
    // Just the event name and the token: the question carries no message_id linking it to the
    // request.
    EXPECT_EQ(asked.size(), 2u) << asked.dump();
    return asked.value("token", "");
  }

  // Takes the request by value, so the caller's copy stays without a message_id and can be sent
  // again.
  static Json With(Json request, int64_t message_id) {
    request["message_id"] = message_id;
    return request;
  }

  // An admin connection that answers confirmation requests itself.
  std::unique_ptr<OperatorClient> AdminClient() {
    auto client = std::make_unique<OperatorClient>(daemon_->Port());
    // EXPECT and not ASSERT, because the fatal form returns without a value and so cannot be used
    // in a method that returns one.
    EXPECT_EQ(client->LogIn("admin", AdminPassword())["status"], "success");
    return client;
  }

  // The stored host whitelist's addresses, in order.
  std::vector<std::string> HostAddresses() {
    std::vector<std::string> addresses;
    // Entries for ssh and for web are both listed, so this can be longer than the list of
    // addresses in the Apache file.
    for (const HostService& entry : ListHostServices(db_)) addresses.push_back(entry.Address);
    return addresses;
  }

  std::string IncludeFile() const {
    // A file that does not exist reads as empty text here. A test that must prove the file was not
    // written has to ask the filesystem instead.
    std::ifstream file(root_ / kIncludeFile);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // How often Apache was reloaded since the call log was last cleared.
  size_t Reloads() const {
    size_t reloads = 0;
    for (const auto& line : sim_.CommandLines()) {
      // The whole command must match. A reload that the simulator was told to fail is counted as
      // well, since the log records the call and not its result.
      if (line == std::vector<std::string>{"/bin/systemctl", "reload", "apache2"}) ++reloads;
    }
    return reloads;
  }

  // Whether the firewall's tools ran since the call log was last cleared.
  bool FirewallTouched() const {
    for (const auto& line : sim_.CommandLines()) {
      // The tool's name is sought in the first argument, not in the program itself, so a command
      // without arguments is skipped. Comparing just the start of the name also catches longer
      // names that begin with it.
      if (line.size() > 1 && line[1].starts_with("iptables")) return true;
    }
    return false;
  }

  int64_t Count(const std::string& sql) {
    int64_t count = 0;
    // The callback runs once per row and overwrites the count, so the query should yield a single
    // number, as "select count(1)" does.
    db_.begin([&](Tx& tx) { tx.query(sql, {}, [&](int64_t n) { count = n; }); });
    return count;
  }

  // These hold the ids that AddReseller returned, not the usernames.
  std::string alice_;
  std::string bob_;
  // One session for the whole test. Its events pile up until Forget is called, so a test that
  // expects none from a certain step must forget the earlier ones first.
  std::unique_ptr<OperatorSession> admin_;
  std::string admin_id_;
};

// Resellers.

TEST_F(AdminActionsTest, AResellersLifeWithItsEventsAndNotifications) {
  // Alice is connected before the first change, otherwise hearing nothing at the end would prove
  // nothing.
  auto alice = LogIn("alice");
  // The "uuid" sent here must be ignored in favour of one the daemon makes, and the blanks around
  // the password must be cut off.
  Json item = {{"uuid", "not-taken"},        {"name", "carol"},           {"displayname", "Carol Ltd"},
               {"company_name", "Carol Co"}, {"contact_name", "Carol Ng"}, {"phone", "+44 1"},
               {"address", "1 Main St"},     {"email", "c@carol.example"}, {"notes", "new"},
               {"password", " Strong-pass-1234 "}};
  admin_->Forget();
  Json reply = admin_->Ask({{"action", "create-reseller"}, {"item", item}});
  // Comparing the whole object shows that the reply does not carry the new id. The test has to
  // learn it from the notification.
  EXPECT_EQ(reply, Json({{"message_id", reply["message_id"]}, {"status", "success"}}));
  EXPECT_TRUE(admin_->Events().empty()) << "the reply comes before the notification";
  Json created = admin_->WaitFor("reseller-created");
  std::string id = created.value("uuid", "");
  EXPECT_EQ(created, Json({{"name", "carol"}, {"uuid", id}}));
  EXPECT_EQ(id.size(), 36u);

  // The view must give back each member as sent except two: the password is not shown at all, and
  // the id is the daemon's own.
  Json expected = item;
  expected.erase("password");
  expected["uuid"] = id;
  EXPECT_EQ(admin_->Ask({{"action", "reseller"}, {"uuid", id}})["data"], expected);
  Json listed = admin_->Ask({{"action", "resellers"}})["data"];
  // Alice, bob and carol; the admin is a user too but is not listed as a reseller.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["name"], "alice");
  EXPECT_EQ(listed[1]["name"], "bob");
  EXPECT_EQ(listed[2]["uuid"], id);
  // A reseller without tenants is shown with one container whose id and name are empty, not with
  // an empty array.
  EXPECT_EQ(listed[2]["containers"], Json({{{"uuid", ""}, {"name", ""}}}));
  EXPECT_EQ(LoginStatus("carol", "Strong-pass-1234"), "success") << "the password is trimmed";

  // An empty password keeps the old one; a new one replaces it. No event,
  // no notification.
  item["uuid"] = id;
  item["displayname"] = "Carol Group";
  item["password"] = "";
  EXPECT_EQ(admin_->Ask({{"action", "update-reseller"}, {"item", item}})["status"], "success");
  EXPECT_EQ(admin_->Ask({{"action", "reseller"}, {"uuid", id}})["data"]["displayname"], "Carol Group");
  EXPECT_EQ(LoginStatus("carol", "Strong-pass-1234"), "success");
  item["password"] = "Another-pass-5678";
  EXPECT_EQ(admin_->Ask({{"action", "update-reseller"}, {"item", item}})["status"], "success");
  EXPECT_EQ(LoginStatus("carol", "Strong-pass-1234"), "rejected");
  EXPECT_EQ(LoginStatus("carol", "Another-pass-5678"), "success");

  admin_->Forget();
  EXPECT_EQ(admin_->Ask({{"action", "remove-reseller"}, {"uuid", id}})["status"], "success");
  EXPECT_TRUE(admin_->Events().empty()) << "the reply comes before the notification";
  EXPECT_EQ(admin_->WaitFor("reseller-removed"), Json({{"name", "carol"}, {"uuid", id}}));
  ExpectError(admin_->Ask({{"action", "reseller"}, {"uuid", id}}), "No such reseller");
  EXPECT_EQ(LoginStatus("carol", "Another-pass-5678"), "rejected");

  // The log holds both changes, newest first, for the requester.
  std::vector<Json> changes;
  Json events = admin_->Ask({{"action", "events"}, {"amount", 50}})["data"];
  for (const Json& event : events) {
    // The log also holds entries of other kinds, so they are filtered out by prefix. Two entries
    // are left for create and remove, which shows that the two updates between them logged nothing
    // of this kind.
    if (event["event"].get<std::string>().starts_with("reseller-")) changes.push_back(event);
  }
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]["event"], "reseller-removed");
  EXPECT_EQ(changes[1]["event"], "reseller-created");
  for (const Json& event : changes) {
    EXPECT_EQ(event["data"], Json({{"name", "carol"}, {"uuid", id}}));
    EXPECT_EQ(event["user"], admin_id_);
    EXPECT_EQ(event["username"], "admin");
    EXPECT_EQ(event["remote_address"], "127.0.0.1");
  }

  // A reseller hears none of it and reads only its own events.
  EXPECT_EQ(alice->Ask({{"action", "ping"}})["data"], "pong");
  // The ping was answered on the same connection, so a notification sent to alice earlier would
  // have arrived by now.
  EXPECT_TRUE(alice->Events().empty());
  Json own = alice->Ask({{"action", "events"}, {"amount", -1}})["data"];
  // Without this the loop below could pass by checking no event at all.
  EXPECT_FALSE(own.empty());
  for (const Json& event : own) EXPECT_EQ(event["user"], alice_) << event.dump();
}

TEST_F(AdminActionsTest, NewPasswordsMustBeStrongOrEmpty) {
  auto create = [&](const std::string& name, const std::string& password) {
    return admin_->Ask({{"action", "create-reseller"},
                        {"item", {{"name", name}, {"displayname", name}, {"company_name", "Co"}, {"password", password}}}});
  };
  ExpectError(create("dave", "weak"), "Password is not strong enough");
  // The refusal must come before anything is stored, so the database is asked and not just the
  // reply.
  EXPECT_EQ(Count("select count(1) from users where username = 'dave'"), 0);
  // The request also carries a new display name. The refusal has to cover the whole update, so the
  // name must still be "alice Ltd" afterwards.
  ExpectError(admin_->Ask({{"action", "update-reseller"},
                           {"item", {{"uuid", alice_}, {"name", "alice"}, {"displayname", "A"}, {"company_name", "Co"},
                                     {"password", "short1"}}}}),
              "Password is not strong enough");
  EXPECT_EQ(admin_->Ask({{"action", "reseller"}, {"uuid", alice_}})["data"]["displayname"], "alice Ltd");
  EXPECT_EQ(LoginStatus("alice", kPassword), "success");

  // Without a password (blanks count as none) a reseller exists but no
  // password logs it in.
  for (const char* password : {"", "   "}) {
    SCOPED_TRACE(std::string("\"") + password + "\"");
    // The name carries the password's length, so the empty one makes "erin0" and the three blanks
    // make "erin3", the two names tried below.
    EXPECT_EQ(create(std::string("erin") + std::to_string(std::strlen(password)), password)["status"], "success");
  }
  for (const char* name : {"erin0", "erin3"}) {
    EXPECT_EQ(LoginStatus(name, "anything-at-All-42"), "rejected") << name;
    // Sending the very blanks that were given at creation must not work either.
    EXPECT_EQ(LoginStatus(name, "   "), "rejected") << name;
  }
}

TEST_F(AdminActionsTest, RemovingAnUnknownIdSucceedsButASystemOwnerStays) {
  EXPECT_EQ(admin_->Ask({{"action", "remove-reseller"}, {"uuid", "no-such-reseller"}})["status"], "success");
  // Removing the admin is "rejected", as a forbidden action is, while an unknown id above counts
  // as removed already.
  EXPECT_EQ(admin_->Ask({{"action", "remove-reseller"}, {"uuid", admin_id_}})["status"], "rejected");
  EXPECT_EQ(Count("select count(1) from users where is_system_owner"), 1);
  EXPECT_EQ(LoginStatus("admin", AdminPassword()), "success");
}

// Resource plans and whitelist services.

TEST_F(AdminActionsTest, ResourcePlansAreReplacedAsAWhole) {
  auto plans = [&] { return admin_->Ask({{"action", "resource-limits"}})["data"]; };
  auto names = [&] {
    std::vector<std::string> found;
    for (const Json& plan : plans()) found.push_back(plan["name"]);
    return found;
  };
  Json seeded = plans();
  // The plans come sorted by name, and the indexes used below rely on it: 0 is L, 1 is M and 2 is
  // S.
  ASSERT_EQ(names(), (std::vector<std::string>{"L", "M", "S"}));
  Json medium = seeded[1], small = seeded[2];
  std::string tenant = AddTenant("acme", medium["uuid"], 1, 2, 10);
  EXPECT_EQ(plans()[1]["is_used"], true);
  EXPECT_EQ(plans()[0]["is_used"], false);

  // Sends a list of plans as the complete new set. The views add "is_used", which is not part of a
  // plan to be stored, so it is taken out to let a shown plan be sent back. The array check lets a
  // malformed value such as "S" through untouched; erasing a member from a string would throw.
  auto replace = [&](Json items) {
    if (items.is_array()) {
      for (Json& item : items) item.erase("is_used");
    }
    return admin_->Ask({{"action", "update-resource-limits"}, {"items", items}});
  };
  Json renamed = small;
  renamed["name"] = "Small";
  // Above the minimum of 4, and expected back as 4.0: the fraction is cut off, since rounding
  // would have given 5.
  renamed["diskspace"] = 4.9;
  // Has no "uuid", which marks it as a new plan; the daemon gives it one. Plans sent with their id
  // are changed in place and keep it.
  Json added = {{"name", "XL"}, {"description", "big"}, {"diskspace", 200}, {"memory", 16}, {"cpu", 8}};
  EXPECT_EQ(replace({renamed, medium, added})["status"], "success");
  Json now = plans();
  ASSERT_EQ(names(), (std::vector<std::string>{"M", "Small", "XL"})) << "L was left out";
  EXPECT_EQ(now[0]["uuid"], medium["uuid"]);
  EXPECT_EQ(now[0]["is_used"], true);
  EXPECT_EQ(now[1]["uuid"], small["uuid"]);
  EXPECT_EQ(now[1]["diskspace"], 4.0);
  EXPECT_EQ(now[2]["description"], "big");
  EXPECT_EQ(now[2]["uuid"].get<std::string>().size(), 36u);

  // The plan in use goes too; its tenant keeps the plan's id and limits.
  EXPECT_EQ(replace({now[1], now[2]})["status"], "success");
  EXPECT_EQ(names(), (std::vector<std::string>{"Small", "XL"}));
  Json shown = admin_->Ask({{"action", "container"}, {"uuid", tenant}})["data"]["container"];
  EXPECT_EQ(shown["resource_plan"], medium["uuid"]);
  EXPECT_EQ(shown["memory"], 2.0);

  Json before = plans();
  Json xl = before[1];
  // Puts one faulty plan behind two valid ones, so a list that was stored piece by piece before
  // the fault was found would show up. The name XXL is free, so the replaced member is the sole
  // fault.
  auto with = [&](const std::string& member, Json value) {
    Json plan = added;
    plan["name"] = "XXL";
    plan[member] = std::move(value);
    return Json::array({before[0], xl, plan});
  };
  struct Case {
    Json items;
    std::string message;
  };
  // The numbers lie just below each limit: 3.99 against 4, 0.4 against 0.5 and 0.05 against 0.1.
  // The second "XL" clashes with a plan in the same list. The last two are of the wrong type, so
  // the decoder refuses them before any rule is checked.
  const std::vector<Case> cases = {
      {with("name", ""), "Resource plan name cannot be empty"},
      {with("name", "XL"), "Resource plan name must be unique"},
      {with("diskspace", 3.99), "Disk Space is invalid. Must be at least 4GB"},
      {with("memory", 0.4), "Memory value is invalid. Must be at least 0.5GB"},
      {with("cpu", 0.05), "CPU Cores value is invalid. Must be at least 0.1"},
      {with("cpu", "1"), ""},
      {"S", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items.dump());
    ExpectError(replace(c.items), c.message);
  }
  EXPECT_EQ(plans(), before);
}

TEST_F(AdminActionsTest, WhitelistServicesLeaveTheBuiltInOnesAlone) {
  auto services = [&] { return admin_->Ask({{"action", "whitelist-services"}})["data"]; };
  Json builtin = services();
  std::vector<std::string> names;
  for (const Json& service : builtin) {
    names.push_back(service["name"]);
    EXPECT_EQ(service["builtin"], true);
    EXPECT_EQ(service["global"], true);
    // A service forwards exactly when it has an internal port; 0 means that it has none.
    EXPECT_EQ(service["forwarding"], service["internal_port"] != 0);
  }
  ASSERT_EQ(names, (std::vector<std::string>{"AMI", "SIP", "SSH", "Web"}));

  auto update = [&](const Json& list) { return admin_->Ask({{"action", "update-whitelist-services"}, {"services", list}}); };
  // Index 2 is SSH. It is sent back under its own id with another name and port, and the daemon
  // must accept the list yet keep the built-in service as it was.
  Json ssh = builtin[2];
  ssh["name"] = "Shell";
  ssh["internal_port"] = 2222;
  EXPECT_EQ(update({ssh, {{"name", "Provisioning"}, {"internal_port", 8443}}, {{"name", "Admin"}, {"internal_port", 8080}}})
                ["status"],
            "success");
  Json now = services();
  // Four built-in services and two new ones: the altered SSH neither replaced the old one nor was
  // added as another.
  ASSERT_EQ(now.size(), 6u);
  for (size_t i = 0; i < builtin.size(); ++i) EXPECT_EQ(now[i], builtin[i]) << "built-in " << i;
  // Admin was sent last but comes first of the new ones, so they are sorted by name. The built-in
  // ones go before them as a group, as "Admin" would otherwise stand ahead of SIP.
  EXPECT_EQ(now[4]["name"], "Admin");
  EXPECT_EQ(now[4]["internal_port"], 8080);
  EXPECT_EQ(now[4]["builtin"], false);
  EXPECT_EQ(now[4]["global"], true);
  EXPECT_EQ(now[5]["name"], "Provisioning");

  // The list is the whole set: Provisioning goes, the built-in ones stay
  // although they are not listed.
  Json admin = now[4];
  EXPECT_EQ(update(Json::array({admin}))["status"], "success");
  now = services();
  ASSERT_EQ(now.size(), 5u);
  // Equal as a whole, id included: an entry listed again is kept and not made anew.
  EXPECT_EQ(now[4], admin);

  struct Case {
    Json list;
    std::string message;
  };
  // Port 0 is refused for a service sent by a client, and 70000 is above 65535, the highest port.
  // In the second list a valid entry comes first, and the list must still be refused as one.
  const std::vector<Case> cases = {
      {{{{"name", "Web"}, {"internal_port", 0}}}, "Invalid internal port number 0"},
      {{admin, {{"name", "X"}, {"internal_port", 70000}}}, "Invalid internal port number 70000"},
      {{{{"name", "X"}, {"internal_port", "22"}}}, ""},
      {"SSH", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list.dump());
    ExpectError(update(c.list), c.message);
  }
  EXPECT_EQ(services(), now);
}

// Settings and the host whitelist.

TEST_F(AdminActionsTest, SettingsShowTheHostAndWhatTenantsHold) {
  AddTenant("acme", "", 1.5, 2, 8);
  AddTenant("beta", "", 0.5, 1, 4);
  auto alice = LogIn("alice");
  for (OperatorSession* session : {admin_.get(), alice.get()}) {
    Json data = session->Ask({{"action", "settings"}})["data"];
    EXPECT_EQ(data["settings"]["interface"], "eth0");
    // Settings are shown as text, even those that a client sends as numbers.
    EXPECT_EQ(data["settings"]["cpu_overprovision"], "100.0");
    EXPECT_FALSE(data["settings"].contains("version"));
    // The processor count is not fixed by the test, so just its type and lower bound are checked.
    EXPECT_TRUE(data["system_resources"]["cpu"].is_number_integer());
    EXPECT_GE(data["system_resources"]["cpu"], 1);
    EXPECT_EQ(data["system_resources"]["memory"], 16777216);
    EXPECT_EQ(data["system_resources"]["diskspace"], sim_.State()["storage"]["total"]);
    // The sums over both tenants: 1.5 + 0.5 cores, 2 + 1 memory and 8 + 4 disk. A reseller who
    // owns neither of them sees the same totals.
    EXPECT_EQ(data["allocated_resources"], Json({{"cpu", 2.0}, {"memory", 3.0}, {"diskspace", 12.0}}));
  }
}

TEST_F(AdminActionsTest, AConfirmedChangeStaysAndAnswersWithThePlans) {
  auto client = AdminClient();
  sim_.ClearCalls();
  // One entry has web access and one has ssh alone. Both must be stored, but just the first may
  // appear in the Apache file.
  Json whitelist = {HostEntry("192.0.2.10", true, true, "office"), HostEntry("198.51.100.0/24", true, false)};
  Json change = SettingsChange(whitelist, "eth1", 150, 120, "pbx");
  change["settings"]["snapshot_directory"] = "/var/backups/kx";
  change["settings"]["snapshot_time"] = "03:30";
  change["settings"]["snapshot_keep"] = 3;
  std::string token = AskToConfirm(*client, change);
  EXPECT_EQ(token.size(), 20u);

  // In force while it waits: the firewall for the new interface, the host
  // whitelist and its Apache file.
  EXPECT_NE(sim_.State()["iptables"].get<std::string>().find("-A PREROUTING -i eth1 -p tcp -j kx-nat"),
            std::string::npos);
  EXPECT_EQ(HostAddresses(), (std::vector<std::string>{"192.0.2.10", "198.51.100.0/24"}));
  EXPECT_EQ(IncludeFile(), IncludeText({"192.0.2.10"}));
  EXPECT_EQ(Reloads(), 1u);

  Json confirmed = client->Ask({{"action", "confirm-changes"}, {"token", token}});
  EXPECT_EQ(confirmed["status"], "success");
  // The reply to the confirmation carries the resource plans in the same form as their own view.
  EXPECT_EQ(confirmed["data"], admin_->Ask({{"action", "resource-limits"}})["data"]);
  EXPECT_EQ(confirmed["data"].size(), 3u);
  // The stored text follows the type of the number: the over-provision values are decimals and
  // give "150.0", while the snapshot count is whole and gives "3".
  EXPECT_EQ(GetSetting(db_, "cpu_overprovision"), "150.0");
  EXPECT_EQ(GetSetting(db_, "memory_overprovision"), "120.0");
  EXPECT_EQ(GetSetting(db_, "interface"), "eth1");
  EXPECT_EQ(GetSetting(db_, "pbx_image"), "pbx");
  EXPECT_EQ(GetSetting(db_, "snapshot_directory"), "/var/backups/kx");
  EXPECT_EQ(GetSetting(db_, "snapshot_time"), "03:30");
  EXPECT_EQ(GetSetting(db_, "snapshot_keep"), "3");

  // A token counts once; an unknown one is answered as a late one.
  ExpectError(client->Ask({{"action", "confirm-changes"}, {"token", token}}), kTimedOut);
  // As long as a real token, so it is its value that is refused and not its length.
  ExpectError(client->Ask({{"action", "confirm-changes"}, {"token", "AAAAAAAAAAAAAAAAAAAA"}}), kTimedOut);
  ExpectError(client->Ask({{"action", "confirm-changes"}}), kTimedOut);

  // The same interface leaves the firewall alone; knowing the token is
  // enough to confirm, from any connection.
  sim_.ClearCalls();
  token = AskToConfirm(*client, SettingsChange(whitelist, "eth1"));
  OperatorClient anonymous(daemon_->Port());
  EXPECT_EQ(anonymous.Ask({{"action", "confirm-changes"}, {"token", token}})["status"], "success");
  EXPECT_FALSE(FirewallTouched());
  // The whitelist is the same as before, yet its file is applied again with one reload. Just the
  // firewall work depends on a difference.
  EXPECT_EQ(Reloads(), 1u);
}

// Takes the whole confirmation time.
TEST_F(AdminActionsTest, WithoutConfirmationTheHostWhitelistGoesBack) {
  auto client = AdminClient();
  // A first change is confirmed to give a known state to return to, with the include file already
  // written by the daemon.
  std::string token = AskToConfirm(*client, SettingsChange(Json::array({HostEntry("203.0.113.5", false, true, "home")}), "eth0", 100, 100));
  ASSERT_EQ(client->Ask({{"action", "confirm-changes"}, {"token", token}})["status"], "success");
  Json before = admin_->Ask({{"action", "host-whitelist"}})["data"];
  std::string include = IncludeFile();
  ASSERT_EQ(include, IncludeText({"203.0.113.5"}));

  sim_.ClearCalls();
  token = AskToConfirm(*client, SettingsChange(Json::array({HostEntry("192.0.2.10", true, true)}), "eth0", 150, 120, "pbx-debian"));
  EXPECT_EQ(IncludeFile(), IncludeText({"192.0.2.10"}));
  // The first reload put the new list in force, so the second can only be the revert. Waiting for
  // the count avoids depending on the exact length of the confirmation time.
  ASSERT_TRUE(Eventually([&] { return Reloads() == 2; })) << "no revert";

  Json after = admin_->Ask({{"action", "host-whitelist"}})["data"];
  ASSERT_EQ(after.size(), 1u);
  after[0]["id"] = before[0]["id"];  // stored afresh
  EXPECT_EQ(after, before);
  EXPECT_EQ(IncludeFile(), include);
  // Just the whitelist goes back. The over-provision value and the image from the unconfirmed
  // request remain stored.
  EXPECT_EQ(GetSetting(db_, "cpu_overprovision"), "150.0") << "the settings stay";
  EXPECT_EQ(GetSetting(db_, "pbx_image"), "pbx-debian");
  ExpectError(client->Ask({{"action", "confirm-changes"}, {"token", token}}), kTimedOut);
}

// Takes the whole confirmation time.
TEST_F(AdminActionsTest, TwoUnconfirmedChangesEachPutBackWhatTheyFound) {
  // Stored before the trigger exists, so this starting list is not recorded and the table holds
  // just what the daemon writes.
  SetHostServices(db_, {{0, "", "203.0.113.5", false, true}});
  // Every host whitelist the daemon stores, in order.
  db_.begin([](Tx& tx) {
    tx.exec("create table stored_whitelists (address text)");
    // The trigger fires once per inserted row. Each list in this test has a single address, so one
    // recorded row stands for one stored list.
    tx.exec("create trigger record_whitelist after insert on host_services begin "
            "insert into stored_whitelists (address) values (new.address); end");
  });
  auto client = AdminClient();
  sim_.ClearCalls();
  AskToConfirm(*client, SettingsChange(Json::array({HostEntry("192.0.2.1", true, true)})));
  AskToConfirm(*client, SettingsChange(Json::array({HostEntry("192.0.2.2", true, true)})));
  // Two reloads for the changes and two for the reverts.
  ASSERT_TRUE(Eventually([&] { return Reloads() == 4; })) << "both reverts";

  std::vector<std::string> stored;
  db_.begin([&](Tx& tx) {
    tx.query("select address from stored_whitelists order by rowid", {},
             [&](std::string address) { stored.push_back(address); });
  });
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0], "192.0.2.1");
  EXPECT_EQ(stored[1], "192.0.2.2");
  // The first puts back the list it found, the second its own; whichever
  // ran last decides what remains.
  EXPECT_EQ(std::multiset<std::string>(stored.begin() + 2, stored.end()),
            (std::multiset<std::string>{"203.0.113.5", "192.0.2.1"}));
  // The store and the Apache file must agree on the list written last, whichever revert that was.
  EXPECT_EQ(HostAddresses(), std::vector<std::string>{stored[3]});
  EXPECT_EQ(IncludeFile(), IncludeText({stored[3]}));
}

TEST_F(AdminActionsTest, AnInvalidSettingsChangeChangesNothing) {
  // The interface differs from the stored eth0, so a faulty request that was carried out after all
  // would leave traces in the firewall as well as in the whitelist.
  Json good = SettingsChange(Json::array({HostEntry("192.0.2.10", true, true)}), "eth1");
  auto with = [&](const std::string& pointer, Json value) {
    Json request = good;
    // A pointer to a member that is missing creates it, and "/whitelist/1" appends to the
    // one-entry array. Each case can therefore add to the good request as well as replace a part
    // of it.
    request[Json::json_pointer(pointer)] = std::move(value);
    return request;
  };
  Json settings = admin_->Ask({{"action", "settings"}})["data"]["settings"];
  sim_.ClearCalls();
  struct Case {
    Json request;
    std::string message;
  };
  // Each request has one fault, so the expected message can come from one rule alone. The cases
  // with a message have the right types but a bad value, such as "3:30", which lacks the second
  // hour digit. Those with an empty message have a wrong type and fail in the decoder.
  const std::vector<Case> cases = {
      {with("/whitelist/0/address", "192.0.2.300"), "Invalid IP Address 192.0.2.300"},
      {with("/whitelist/1", HostEntry("192.0.2.10", false, true)), "Duplicate IP Address 192.0.2.10"},
      {with("/whitelist/1", HostEntry("0.0.0.0/0", false, true)), "Address 0.0.0.0/0 is not allowed"},
      {with("/settings/interface", ""), "Interface is not defined"},
      {with("/settings/interface", "eth1 -j ACCEPT"), "Invalid external interface name \"eth1 -j ACCEPT\""},
      {with("/settings/cpu_overprovision", -1), "CPU over-provision value is invalid. Must be a positive number"},
      {with("/settings/memory_overprovision", -5), "Memory over-provision value is invalid. Must be a positive number"},
      {with("/settings/snapshot_directory", "backups"), "Snapshot directory must be an absolute path"},
      {with("/settings/snapshot_time", "3:30"), "Snapshot time must be HH:MM"},
      {with("/settings/snapshot_keep", 0), "Snapshot keep count must be from 1 to 100"},
      {with("/settings/snapshot_keep", "7"), ""},
      {with("/settings", "eth1"), ""},
      {with("/settings/cpu_overprovision", "150"), ""},
      {with("/settings/interface", 1), ""},
      {with("/whitelist", HostEntry("192.0.2.10", true, true)), ""},
      {with("/whitelist/0/ssh", "yes"), ""},
      {with("/whitelist/0/id", 1.5), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    ExpectError(admin_->Ask(c.request), c.message);
    // The error must not cost the client its connection.
    EXPECT_EQ(admin_->Ask({{"action", "ping"}})["data"], "pong");
  }
  EXPECT_TRUE(admin_->Events().empty()) << "no confirmation asked for";
  EXPECT_EQ(admin_->Ask({{"action", "settings"}})["data"]["settings"], settings);
  EXPECT_TRUE(HostAddresses().empty());
  // Asked of the filesystem, because IncludeFile() gives the same empty text for a missing file
  // and an empty one.
  EXPECT_FALSE(std::filesystem::exists(root_ / kIncludeFile));
  EXPECT_FALSE(FirewallTouched());
  EXPECT_EQ(Reloads(), 0u);
}

TEST_F(AdminActionsTest, AFailedApacheReloadPutsTheHostWhitelistBack) {
  sim_.ClearCalls();  // the start's rewrite of the edge reloaded once
  // Written to the store alone, not to the Apache file. When the file holds this address at the
  // end, the daemon must have written it while putting the old list back.
  SetHostServices(db_, {{0, "", "203.0.113.5", false, true}});
  sim_.Fail({"systemctl", "reload"}, "", "Job for apache2.service failed.\n");
  Json reply = admin_->Ask(SettingsChange(Json::array({HostEntry("192.0.2.10", true, true)})));
  EXPECT_EQ(reply["status"], "error");
  // The operator has to see what the system's own tool reported, so its text is sought within the
  // message.
  EXPECT_NE(reply.value("message", "").find("Job for apache2.service failed."), std::string::npos) << reply.dump();
  EXPECT_EQ(HostAddresses(), std::vector<std::string>{"203.0.113.5"});
  EXPECT_EQ(IncludeFile(), IncludeText({"203.0.113.5"}));
  EXPECT_EQ(Reloads(), 2u) << "the failed one and the one that put the old list back";
  EXPECT_EQ(admin_->Ask({{"action", "ping"}})["data"], "pong");
  EXPECT_TRUE(admin_->Events().empty()) << "no confirmation asked for";
}

// Views and tools.

TEST_F(AdminActionsTest, HostViews) {
  SetHostServices(db_, {{0, "office", "192.0.2.10", true, false}});
  auto alice = LogIn("alice");
  Json whitelist = alice->Ask({{"action", "host-whitelist"}})["data"];
  ASSERT_EQ(whitelist.size(), 1u);
  // The id is given out by the store, so it is taken from the reply; the other members are
  // compared as they were stored.
  EXPECT_EQ(whitelist[0], Json({{"id", whitelist[0]["id"]}, {"description", "office"}, {"address", "192.0.2.10"},
                                {"ssh", true}, {"web", false}}));

  // The view is keyed by the image's alias and holds the two properties the fixture gave it.
  Json images = {{"pbx", {{"description", "Vorn PBX"}, {"version", "7.1"}}}};
  EXPECT_EQ(alice->Ask({{"action", "images"}})["data"], images);
  EXPECT_EQ(admin_->Ask({{"action", "images"}})["data"], images);

  Json interfaces = admin_->Ask({{"action", "interfaces"}});
  ASSERT_EQ(interfaces["status"], "success");
  for (const Json& interface : interfaces["data"]) {
    std::string name = interface["name"];
    // The loopback device, the container bridge and the containers' virtual devices are not
    // offered as external interfaces.
    EXPECT_TRUE(name != "lo" && name != "lxdbr0" && !name.starts_with("veth")) << name;
    // The addresses stand together in parentheses, and a colon is not allowed there, which rules
    // out any IPv6 address. An interface without addresses passes as "()".
    EXPECT_TRUE(std::regex_match(interface["addresses"].get<std::string>(), std::regex(R"(\([^:]*\))")))
        << interface.dump();
  }
}

TEST_F(AdminActionsTest, APacketCaptureIsStoppedAndFetchedOnce) {
  std::string first = admin_->Ask({{"action", "start-dump"}})["data"]["uuid"];
  std::string second = admin_->Ask({{"action", "start-dump"}})["data"]["uuid"];
  EXPECT_NE(first, second);
  // The capture's file is named after its id, which is how two captures can run side by side.
  std::string first_file = root_ / ("tmp/capture-" + first + ".pcap");
  std::string second_file = root_ / ("tmp/capture-" + second + ".pcap");
  // The reply can come before the capture program has written anything, and a stop sent too early
  // would find no header to return.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(first_file) && std::filesystem::exists(second_file); }));

  // What the simulated tcpdump writes: a pcap header and no packets.
  std::string header = Base64Encode(std::string("\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                                "\x00\x00\x04\x00\x71\x00\x00\x00",
                                                24));
  // Takes any JSON value so that an id of the wrong type can be sent too.
  auto stop = [&](const Json& id) { return admin_->Ask({{"action", "stop-dump"}, {"uuid", id}}); };
  // The clock is read on both sides of the stop. The reported time must lie between the two, ends
  // included, since all three may fall in the same second.
  std::string earliest = LocalTime(std::time(nullptr));
  Json stopped = stop(first);
  std::string latest = LocalTime(std::time(nullptr));
  EXPECT_EQ(stopped["status"], "success");
  // The file's bytes come back inside the JSON reply, encoded as Base64.
  EXPECT_EQ(stopped["data"]["data"], header);
  std::string filename = stopped["data"]["filename"];
  EXPECT_TRUE(std::regex_match(filename, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << filename;
  EXPECT_TRUE(earliest <= filename && filename <= latest) << filename << " is the local time of the stop";
  // Fetching the capture also deletes its file, which is why a second stop has no data left to
  // give.
  EXPECT_FALSE(std::filesystem::exists(first_file));
  EXPECT_TRUE(std::filesystem::exists(second_file)) << "the other capture goes on";

  EXPECT_EQ(stop(first)["data"]["data"], "") << "stopped already";
  EXPECT_EQ(stop("no-such-capture")["data"]["data"], "");
  ExpectError(stop(5), "");
  EXPECT_EQ(stop(second)["data"]["data"], header);
}

// Who may do what: every action of the group, from a client that has not
// logged in, a reseller and a system owner.
TEST_F(AdminActionsTest, AccessMatrix) {
  Json carol = {{"name", "carol"}, {"displayname", "Carol"}, {"company_name", "Carol Co"}, {"password", ""}};
  Json bobs = {{"uuid", bob_}, {"name", "bob"}, {"displayname", "Bob"}, {"company_name", "Bob Co"}};
  Json plans = admin_->Ask({{"action", "resource-limits"}})["data"];
  // The plans are sent back in an update below, and "is_used" belongs to the view alone.
  for (Json& plan : plans) plan.erase("is_used");
  Json services = admin_->Ask({{"action", "whitelist-services"}})["data"];
  Json capture = admin_->Ask({{"action", "start-dump"}})["data"]["uuid"];
  // The capture's program logs its call once it has started, which may be
  // after the reply: let that happen before the log is cleared below.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& line : sim_.CommandLines()) {
      if (line[0].ends_with("tcpdump")) return true;
    }
    return false;
  }));
  // A request with the outcome expected for each role. A client without a login has no field, as
  // it must be "rejected" in each row.
  struct Row {
    Json request;
    std::string reseller;  // the reply's status, or "error:" and its message
    std::string owner;     // empty: not asked here (it waits for a confirmation)
  };
  // The owner works through the rows in order, so bob is updated before he is removed. A reseller
  // asking for alice's record gets the message for an unknown id, even though here it is alice who
  // asks. The last row stops the capture started above, not the one from the row before it.
  const std::vector<Row> rows = {
      {{{"action", "resellers"}}, "success", "success"},
      {{{"action", "reseller"}, {"uuid", alice_}}, "error:No such reseller", "success"},
      {{{"action", "create-reseller"}, {"item", carol}}, "rejected", "success"},
      {{{"action", "update-reseller"}, {"item", bobs}}, "rejected", "success"},
      {{{"action", "remove-reseller"}, {"uuid", bob_}}, "rejected", "success"},
      {{{"action", "resource-limits"}}, "success", "success"},
      {{{"action", "update-resource-limits"}, {"items", plans}}, "rejected", "success"},
      {{{"action", "settings"}}, "success", "success"},
      {SettingsChange(Json::array()), "rejected", ""},
      {{{"action", "whitelist-services"}}, "success", "success"},
      {{{"action", "update-whitelist-services"}, {"services", services}}, "rejected", "success"},
      {{{"action", "host-whitelist"}}, "success", "success"},
      {{{"action", "interfaces"}}, "rejected", "success"},
      {{{"action", "images"}}, "success", "success"},
      {{{"action", "events"}, {"amount", 5}}, "success", "success"},
      {{{"action", "start-dump"}}, "rejected", "success"},
      {{{"action", "stop-dump"}, {"uuid", capture}}, "rejected", "success"},
  };
  // Folds status and message into one string, so a refusal by role ("rejected") and a refusal by
  // content ("error:" and the message) can be told apart in a single comparison.
  auto outcome = [](const Json& reply) {
    std::string status = reply.value("status", "");
    return status == "error" ? "error:" + reply.value("message", "") : status;
  };

  OperatorSession anonymous(daemon_->Port());
  auto alice = LogIn("alice");
  int64_t users = Count("select count(1) from users");
  admin_->Forget();
  sim_.ClearCalls();
  // The owner is left for a second loop, because those requests do change the store and would hide
  // a change made by the reseller here.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request.dump());
    EXPECT_EQ(anonymous.Ask(row.request)["status"], "rejected");
    EXPECT_EQ(outcome(alice->Ask(row.request)), row.reseller);
  }
  // Nothing the reseller tried was stored, heard of or started.
  EXPECT_EQ(admin_->Ask({{"action", "ping"}})["data"], "pong");
  EXPECT_TRUE(admin_->Events().empty());
  EXPECT_EQ(Count("select count(1) from users"), users);
  EXPECT_EQ(Count("select count(1) from events where type like 'reseller-%'"), 0);
  // The update that was tried carried the name "Bob", so "bob Ltd" shows that it was not stored.
  EXPECT_EQ(admin_->Ask({{"action", "reseller"}, {"uuid", bob_}})["data"]["displayname"], "bob Ltd");
  for (const auto& line : sim_.CommandLines()) {
    // Listing images runs lxc. A capture, a firewall change or an Apache reload would have left
    // another program's name in the log.
    EXPECT_TRUE(line[0].ends_with("lxc")) << line[0] << ": only the views asked the host";
  }

  Json capture_again;
  for (const Row& row : rows) {
    if (row.owner.empty()) continue;
    SCOPED_TRACE(row.request.dump());
    Json reply = admin_->Ask(row.request);
    EXPECT_EQ(outcome(reply), row.owner);
    // The new capture's id is known only from this reply and is kept so that the capture can be
    // ended after the loop.
    if (row.request["action"] == "start-dump") capture_again = reply["data"]["uuid"];
  }
  admin_->Ask({{"action", "stop-dump"}, {"uuid", capture_again}});
}

// Members of the wrong type are refused with the decoder's error, and the
// connection goes on; missing members are empty.
TEST_F(AdminActionsTest, HostileRequests) {
  struct Case {
    Json request;
    std::string message;  // empty: a decoding error
  };
  // The nesting of braces decides the type: two levels around a name make an object, three make an
  // array holding one object. Thus "items" is first an object where an array is needed, then a
  // proper array whose "cpu" is text. A missing "item" passes the decoder as an empty one and is
  // then refused by the check of its name.
  const std::vector<Case> cases = {
      {{{"action", "reseller"}, {"uuid", 5}}, ""},
      {{{"action", "reseller"}}, "No such reseller"},
      {{{"action", "create-reseller"}, {"item", "carol"}}, ""},
      {{{"action", "create-reseller"}, {"item", {{"name", 7}}}}, ""},
      {{{"action", "create-reseller"}, {"item", {{"name", "carol"}, {"password", 1234}}}}, ""},
      {{{"action", "create-reseller"}}, "Name is empty"},
      {{{"action", "update-reseller"}, {"item", Json::array()}}, ""},
      {{{"action", "remove-reseller"}, {"uuid", Json::object()}}, ""},
      {{{"action", "update-resource-limits"}, {"items", {{"name", "S"}}}}, ""},
      {{{"action", "update-resource-limits"}, {"items", {{{"name", "S"}, {"cpu", "1"}}}}}, ""},
      {{{"action", "update-whitelist-services"}, {"services", {{{"internal_port", true}}}}}, ""},
      {{{"action", "events"}, {"amount", "5"}}, ""},
      {{{"action", "events"}, {"amount", 1.5}}, ""},
      {{{"action", "events"}, {"amount", 1e30}}, ""},
      {{{"action", "stop-dump"}, {"uuid", true}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    ExpectError(admin_->Ask(c.request), c.message);
    EXPECT_EQ(admin_->Ask({{"action", "ping"}})["data"], "pong");
  }
  EXPECT_EQ(admin_->Ask({{"action", "events"}})["data"], Json::array()) << "no amount: none";
  // The largest 64-bit integer is a valid amount, whereas 1e30 above does not fit one and is a
  // decoding error.
  EXPECT_EQ(admin_->Ask({{"action", "events"}, {"amount", INT64_MAX}})["status"], "success");
  // The admin, alice and bob: none of the refused requests created or removed a user, and the
  // three seeded plans are still there too.
  EXPECT_EQ(Count("select count(1) from users"), 3);
  EXPECT_EQ(admin_->Ask({{"action", "resource-limits"}})["data"].size(), 3u);
}

}  // namespace
}  // namespace kx::test
