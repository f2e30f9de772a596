// What one tenant's operator can do to the host's edge, from a real client:
// the real daemon with the host simulator behind it, then the host's real
// Apache ("apache2 -t" over every site the daemon wrote and enabled) and
// real iptables-restore (over the rules the daemon loaded, in a network
// namespace of the test's own) judging the result, and the other tenant
// still served. The daemon scans as soon as it starts, so what the host
// holds before the start is what its first pass finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/host.h"
#include "core/util.h"
#include "core/uuid.h"
#include "store/access.h"
#include "store/containers.h"
#include "store/db.h"
#include "store/settings.h"
#include "support/daemon.h"
#include "support/host_simulator.h"
#include "support/mariadb.h"
#include "support/operator_client.h"
#include "support/operator_session.h"
#include "support/real_edge.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "Reseller-pass-42";

class TenantEdgeTest : public ::testing::Test {
 protected:
  TenantEdgeTest() {
    PrepareHostRoot(root_.Path().string());
    sim_.AddImage({{"aliases", {{{"name", "pbx"}}}}, {"sim", {{"family", "centos"}, {"serial", "V7654321"}}}});
    db_.Init(Host(root_.Path().string()));
    SetSetting(db_, "interface", "eth0");
    SetSetting(db_, "pbx_image", "pbx");
    alice_ = AddReseller(db_, "alice", kPassword);
    bob_ = AddReseller(db_, "bob", kPassword);
  }

  void SetUp() override {
    if (std::string why = ApacheCheckUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!namespace_.Created()) GTEST_SKIP() << "no network namespace: " << namespace_.Failure();
    EXPECT_EQ(mariadb_.Failure(), "");
  }

  void StartDaemon() {
    daemon_ = std::make_unique<Daemon>(
        std::vector<std::string>{database_},
        std::map<std::string, std::string>{{"KX_SERVER_ROOT", root_.Path().string()},
                                           {"PATH", sim_.SearchPath()},
                                           {"KX_SERVER_MYSQL", mariadb_.Source(mariadb_.NewDialPlanDatabase())}});
  }

  std::unique_ptr<OperatorSession> LogIn(const std::string& username) {
    return std::make_unique<OperatorSession>(daemon_->Port(), username, kPassword);
  }

  // A creation over the WebSocket whose whitelist lets `address` reach SSH
  // and the web interface.
  static Json Creation(const std::string& name, const std::string& address = "198.51.100.7",
                       const std::string& image = "pbx") {
    return {{"action", "create-container"},
            {"item", {{"name", name}, {"image", image}, {"diskspace", 10}, {"memory", 1}, {"cpu", 0.5}}},
            {"services", {{{"name", "SSH"}, {"internal_port", 22}, {"builtin", true}},
                          {{"name", "Web"}, {"internal_port", 0}, {"builtin", true}}}},
            {"whitelist", {{{"address", address}, {"description", "office"}, {"enabled", {true, true}}}}},
            {"apps", {{"extensions", -1}}}};
  }

  // Creates the tenant and waits until it runs; its id.
  static std::string Create(OperatorSession& session, const std::string& name,
                            const std::string& address = "198.51.100.7") {
    EXPECT_EQ(session.Ask(Creation(name, address))["status"], "pending");
    Json created = session.WaitFor("container-created", [&](const Json& data) { return data["name"] == name; });
    return created.value("uuid", "");
  }

  // The provisioning API's answer to the request, made with the user's token.
  Json Api(const std::string& username, Json request) {
    HttpResult login = HttpRequestTo(
        daemon_->Port(), "POST", "/",
        Json({{"action", "authenticate"}, {"username", username}, {"password", kPassword}}).dump());
    request["token"] = Json::parse(login.body).value("token", "");
    return Json::parse(HttpRequestTo(daemon_->Port(), "POST", "/", request.dump()).body);
  }

  // The addresses stored in the tenant's whitelist.
  std::vector<std::string> StoredAddresses(const std::string& id) {
    std::vector<std::string> addresses;
    for (const WhitelistEntry& entry : GetContainerWhitelist(db_, id).first) addresses.push_back(entry.Address);
    return addresses;
  }

  std::string StoredAddress(const std::string& id) {
    std::string address;
    db_.begin([&](Tx& tx) {
      tx.query("select ip4_address from containers where uuid = ?", {id}, [&](std::string found) { address = found; });
    });
    return address;
  }

  bool Enabled(const std::string& name) const {
    return fs::is_symlink(root_ / ("etc/apache2/sites-enabled/container-" + name + ".conf"));
  }
  std::string Site(const std::string& name) const {
    return ReadBinFile(root_ / ("etc/apache2/sites-available/container-" + name + ".conf"));
  }

  // Logs the client in as the admin and sends an "update-settings" whose
  // host whitelist lets 192.0.2.10 reach SSH and the web; what the daemon
  // asks back (the confirmation request, when all went well).
  Json AskToChangeSettings(OperatorClient& settings) {
    EXPECT_EQ(settings.LogIn("admin", SeededAdminPassword(root_))["status"], "success");
    settings.Socket().SendJson(
        {{"action", "update-settings"},
         {"message_id", 1000},
         {"settings",
          {{"cpu_overprovision", 150}, {"memory_overprovision", 120}, {"interface", "eth0"}, {"pbx_image", "pbx"}}},
         {"whitelist", {{{"address", "192.0.2.10"}, {"ssh", true}, {"web", true}}}}});
    Json asked = Json::object();
    for (int i = 0; i < 50 && asked.value("event", "") != "confirm-changes"; ++i) asked = settings.Socket().Receive();
    return asked;
  }

  // The host's real Apache takes every enabled site and the host whitelist,
  // and the real iptables-restore the rules the daemon loaded last.
  void ExpectTheHostTakesItsConfiguration() {
    ProcessResult apache = CheckApache(root_.Path());
    EXPECT_TRUE(apache.Succeeded()) << apache.err << apache.out;
    std::string rules = sim_.State().value("iptables", "");
    ProcessResult loaded = namespace_.Restore(rules);
    EXPECT_TRUE(loaded.Succeeded()) << loaded.err << rules;
  }

  TempDir root_;
  HostSimulator sim_{root_.Path().string()};
  std::string database_ = root_ / "kx-server.sqlite";
  Config config_;
  DB db_{config_, database_};
  MariaDB& mariadb_ = MariaDB::Get();
  NetworkNamespace namespace_;
  std::unique_ptr<Daemon> daemon_;
  std::string alice_;
  std::string bob_;
};

// Each of these once stayed stored after Apache's reload refused it, so that
// every later creation and start on the host failed.
TEST_F(TenantEdgeTest, AWhitelistEntryTheHostsToolsWouldRefuseIsNeverStored) {
  StartDaemon();
  auto alice = LogIn("alice");
  std::string shop = Create(*alice, "shop");
  for (const char* address : {"10.0.0.0/0", "198.51.100.7/0", "::ffff:198.51.100.7", "::ffff:198.51.100.7/128"}) {
    SCOPED_TRACE(address);
    Json update = Creation("shop", address);
    update["action"] = "update-container";
    update["item"]["uuid"] = shop;
    update["item"].erase("image");
    update["did_routes"] = Json::array();
    Json reply = alice->Ask(update);
    EXPECT_EQ(reply["status"], "error");
    EXPECT_EQ(reply["message"], std::string("Invalid IP Address ") + address);

    reply = alice->Ask(Creation("other", address));
    EXPECT_EQ(reply["message"], std::string("Invalid IP Address ") + address);
    Json answer = Api("alice", {{"action", "create-tenant"},
                                {"name", "other"},
                                {"diskspace", 10},
                                {"memory", 1},
                                {"cpu", 0.5},
                                {"whitelist", {{{"address", address}, {"services", {"SSH", "Web"}}}}}});
    EXPECT_EQ(answer, Json({{"status", "error"}, {"error", std::string("Invalid IP Address ") + address}}));
  }
  // Everyone, in the one form both tools take.
  Create(*alice, "open", "0.0.0.0/0");
  EXPECT_EQ(Site("open").find("Require"), std::string::npos) << Site("open");

  auto bob = LogIn("bob");
  std::string acme = Create(*bob, "acme");
  EXPECT_EQ(StoredAddresses(shop), std::vector<std::string>{"198.51.100.7"});
  EXPECT_EQ(ContainerID(db_, "other"), "");
  EXPECT_TRUE(Enabled("acme"));
  EXPECT_NE(Site("acme").find("Require ip 198.51.100.7\n"), std::string::npos) << Site("acme");
  EXPECT_NE(sim_.State().value("iptables", "").find("-A kx-forward-acme -p tcp -m tcp --dport 22 -s 198.51.100.7"),
            std::string::npos);
  ExpectTheHostTakesItsConfiguration();
}

// A container the scan adopts while it is stopped, or that runs without an
// IPv4 address, has no address to proxy to: it gets no enabled site (Apache
// refuses "ws://:20000" and with it the whole host) until a start gives it
// one.
TEST_F(TenantEdgeTest, ATenantWithoutAnAddressHasNoEnabledSiteUntilItHasOne) {
  sim_.AddContainer("halted", {{"status", "Stopped"}});
  sim_.AddContainer("dark", {{"ipv4", ""}});
  StartDaemon();
  auto admin = std::make_unique<OperatorSession>(daemon_->Port(), "admin", SeededAdminPassword(root_));
  auto bob = LogIn("bob");
  // Tasks run in order: the first pass has adopted both once this is done.
  std::string acme = Create(*bob, "acme");
  std::string halted = ContainerID(db_, "halted");
  ASSERT_NE(halted, "");
  ASSERT_NE(ContainerID(db_, "dark"), "");
  EXPECT_FALSE(Enabled("halted"));
  EXPECT_FALSE(Enabled("dark"));
  EXPECT_TRUE(Enabled("acme"));
  ExpectTheHostTakesItsConfiguration();

  // Every site written again at once, as a settings change does before it
  // asks for the confirmation.
  OperatorClient settings(daemon_->Port());
  Json asked = AskToChangeSettings(settings);
  ASSERT_EQ(asked.value("event", ""), "confirm-changes") << asked.dump();
  EXPECT_NE(Site("acme").find("Require ip 198.51.100.7 192.0.2.10\n"), std::string::npos) << Site("acme");
  EXPECT_FALSE(Enabled("halted"));
  EXPECT_FALSE(Enabled("dark"));
  ExpectTheHostTakesItsConfiguration();
  settings.Socket().SendJson({{"action", "confirm-changes"}, {"message_id", 1001}, {"token", asked["token"]}});

  ASSERT_EQ(admin->Ask({{"action", "start-container"}, {"uuid", halted}})["status"], "pending");
  admin->WaitFor("container-started", [&](const Json& data) { return data["uuid"] == halted; });
  std::string address = StoredAddress(halted);
  ASSERT_NE(address, "");
  EXPECT_TRUE(Enabled("halted"));
  EXPECT_NE(Site("halted").find("\"http://" + address + "/\""), std::string::npos) << Site("halted");
  ExpectTheHostTakesItsConfiguration();
}

// Apache matches host names regardless of case: "ACME" next to "acme" would
// serve acme.<domain> from whichever site it read last.
TEST_F(TenantEdgeTest, ANameThatDiffersOnlyInCaseTakesNobodysSite) {
  sim_.AddContainer("acme", {{"ipv4", "10.99.0.250"}});
  sim_.AddContainer("ACME");
  std::string acme = CreateContainerFromScan(db_, "acme", "", "", "running", "", 0, "10.99.0.250", 1, 1, 10);
  SetContainerOwner(db_, acme, bob_);
  StartDaemon();
  auto alice = LogIn("alice");
  // Behind the first pass, which leaves LXD's "ACME" a stranger.
  std::string shop = Create(*alice, "shop");
  EXPECT_EQ(ContainerID(db_, "ACME"), "");
  EXPECT_NE(daemon_->Stderr().find("Container ACME not adopted: Tenant name ACME is already taken"),
            std::string::npos)
      << daemon_->Stderr();

  Json reply = alice->Ask(Creation("ACME"));
  EXPECT_EQ(reply["message"], "Tenant name ACME is already taken");
  EXPECT_EQ(Api("alice", {{"action", "create-tenant"}, {"name", "Acme"}, {"diskspace", 10}, {"memory", 1}, {"cpu", 0.5}}),
            Json({{"status", "error"}, {"error", "Tenant name Acme is already taken"}}));
  Json rename = Creation("aCmE");
  rename["action"] = "update-container";
  rename["item"]["uuid"] = shop;
  rename["item"].erase("image");
  rename["did_routes"] = Json::array();
  EXPECT_EQ(alice->Ask(rename)["message"], "Tenant name aCmE is already taken");

  EXPECT_EQ(GetContainerName(db_, shop), "shop");
  EXPECT_FALSE(fs::exists(root_ / "etc/apache2/sites-available/container-ACME.conf"));
  EXPECT_FALSE(fs::exists(root_ / "etc/apache2/sites-available/container-aCmE.conf"));
  EXPECT_NE(Site("acme").find("\"http://10.99.0.250/\""), std::string::npos) << Site("acme");
  ExpectTheHostTakesItsConfiguration();
}

// LXD fetches any image it can name, remote ones included; a tenant is made
// only from what the host lists ("images"), over either protocol.
TEST_F(TenantEdgeTest, OnlyAnImageTheHostListsMakesATenant) {
  StartDaemon();
  auto alice = LogIn("alice");
  EXPECT_EQ(alice->Ask({{"action", "images"}})["data"].size(), 1u);
  sim_.ClearCalls();
  for (const char* image : {"images:debian/12", "ubuntu:22.04", "nonsense"}) {
    Json reply = alice->Ask(Creation("shop", "198.51.100.7", image));
    EXPECT_EQ(reply["message"], std::string("Image ") + image + " is not available");
    Json answer = Api("alice", {{"action", "create-tenant"},
                                {"name", "shop"},
                                {"image", image},
                                {"diskspace", 10},
                                {"memory", 1},
                                {"cpu", 0.5}});
    EXPECT_EQ(answer, Json({{"status", "error"}, {"error", std::string("Image ") + image + " is not available"}}));
  }
  SetSetting(db_, "pbx_image", "images:debian/12");
  EXPECT_EQ(Api("alice", {{"action", "create-tenant"}, {"name", "shop"}, {"diskspace", 10}, {"memory", 1}, {"cpu", 0.5}}),
            Json({{"status", "error"}, {"error", "Image images:debian/12 is not available"}}));
  EXPECT_EQ(ContainerID(db_, "shop"), "");
  for (const std::vector<std::string>& call : sim_.CommandLines()) {
    EXPECT_EQ(std::find(call.begin(), call.end(), "init"), call.end()) << call[0];
  }
  EXPECT_FALSE(sim_.State()["containers"].contains("shop"));
}

// A settings change writes every site again. Sent while a rename is under
// way (the old site gone, LXD renaming), it waits for the task: written in
// between, it would bring back the former name's site, enabled, for good.
TEST_F(TenantEdgeTest, ASettingsChangeWaitsForTheTaskThatIsWritingSites) {
  StartDaemon();
  auto bob = LogIn("bob");
  std::string acme = Create(*bob, "acme");
  sim_.Hang({"vorn-lxc", "rename"}, "", 3);
  Json rename = Creation("shop");
  rename["action"] = "update-container";
  rename["item"]["uuid"] = acme;
  rename["item"].erase("image");
  rename["did_routes"] = Json::array();
  ASSERT_EQ(bob->Ask(rename)["status"], "pending");
  auto renaming = [&] {
    for (const std::vector<std::string>& call : sim_.CommandLines()) {
      if (std::find(call.begin(), call.end(), "rename") != call.end()) return true;
    }
    return false;
  };
  for (int i = 0; i < 500 && !renaming(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(renaming());
  ASSERT_FALSE(Enabled("acme"));

  OperatorClient settings(daemon_->Port());
  Json asked = AskToChangeSettings(settings);
  ASSERT_EQ(asked.value("event", ""), "confirm-changes") << asked.dump();
  settings.Socket().SendJson({{"action", "confirm-changes"}, {"message_id", 1001}, {"token", asked["token"]}});
  bob->WaitFor("container-updated", [&](const Json& data) { return data["uuid"] == acme; });

  EXPECT_FALSE(Enabled("acme"));
  EXPECT_FALSE(fs::exists(root_ / "etc/apache2/sites-available/container-acme.conf"));
  EXPECT_TRUE(Enabled("shop"));
  EXPECT_NE(Site("shop").find("Require ip 198.51.100.7 192.0.2.10\n"), std::string::npos) << Site("shop");
  ExpectTheHostTakesItsConfiguration();
}

}  // namespace
}  // namespace kx::test
