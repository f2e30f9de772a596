// The reconciliation scan as a client meets it: the real daemon over a real
// WebSocket, with the host simulator behind it. The daemon scans as soon as
// it starts, so what the host holds before the start is what its first pass
// finds. What a pass does in detail is tested with tests/scan.
//
// A pass's notifications may go out before any client has logged in, so the
// tests look at what the daemon lists instead, and wait for a pass to end by
// queueing a tenant creation behind it: tasks run one at a time, in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/host.h"
#include "core/util.h"
#include "core/uuid.h"
#include "store/containers.h"
#include "store/db.h"
#include "store/settings.h"
#include "support/daemon.h"
#include "support/host_simulator.h"
#include "support/operator_client.h"
#include "support/operator_session.h"
#include "support/temp_dir.h"

namespace kx::test {
namespace {

using ::testing::HasSubstr;

constexpr const char* kPassword = "Reseller-pass-42";

// What a client is shown, by tenant name.
using Listing = std::map<std::string, Json>;

class ScanTest : public ::testing::Test {
 protected:
  // The store is made here, before the daemon's first start, so that the
  // tests can put records into it that the first pass finds; the
  // administrator's password is written under the root as the daemon would.
  ScanTest() {
    PrepareHostRoot(root_.Path().string());
    sim_.AddImage({{"aliases", {{{"name", "pbx"}}}}});
    db_.Init(Host(root_.Path().string()));
    SetSetting(db_, "interface", "eth0");
    alice_ = CreateUUID();
    db_.begin([&](Tx& tx) {
      tx.exec("insert into users (uuid, username, password, is_system_owner, displayname) values (?,?,?,0,?)",
              {alice_, "alice", PasswordHash(kPassword), "alice Ltd"});
    });
  }

  // `flags` go before the database file.
  void StartDaemon(std::vector<std::string> flags = {}) {
    flags.push_back(database_);
    daemon_ = std::make_unique<Daemon>(
        flags, std::map<std::string, std::string>{{"KX_SERVER_ROOT", root_.Path().string()},
                                                  {"PATH", sim_.SearchPath()}});
    admin_ = std::make_unique<OperatorSession>(daemon_->Port(), "admin", SeededAdminPassword(root_));
  }

  // A record of alice's, written straight into the store.
  std::string StoreTenant(const std::string& name) {
    std::string id = CreateContainerFromScan(db_, name, "V1000001", "V1000001", "running", "5.0.0", 3, "10.99.0.200",
                                             1, 1, 10);
    SetContainerOwner(db_, id, alice_);
    return id;
  }

  static Listing Listed(OperatorSession& session) {
    Listing listed;
    Json reply = session.Ask({{"action", "containers"}});
    for (const Json& container : reply["data"]) listed[container["name"]] = container;
    return listed;
  }

  // Asks the admin for the list until `done` holds of it, for a minute at
  // the most; the last list.
  Listing ListedOnceThat(const std::function<bool(const Listing&)>& done, int seconds = 60) {
    Listing listed = Listed(*admin_);
    for (int i = 0; i < seconds * 10 && !done(listed); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      listed = Listed(*admin_);
    }
    return listed;
  }

  // Waits until every task queued so far has run, by creating a tenant of
  // the admin's own behind them.
  void Drain() {
    OperatorSession session(daemon_->Port(), "admin", SeededAdminPassword(root_));
    Json request = {{"action", "create-container"},
                    {"item", {{"name", "marker"}, {"image", "pbx"}, {"diskspace", 10}, {"memory", 1}, {"cpu", 0.5}}},
                    {"apps", {{"extensions", -1}}}};
    ASSERT_EQ(session.Ask(request)["status"], "pending");
    session.WaitFor("container-created", [](const Json& data) { return data["name"] == "marker"; });
  }

  bool SiteExists(const std::string& folder, const std::string& name) const {
    return std::filesystem::exists(root_ / ("etc/apache2/" + folder + "/container-" + name + ".conf"));
  }

  int64_t StoredRecords() {
    int64_t records = 0;
    db_.begin([&](Tx& tx) { tx.query("select count(1) from containers", {}, [&](int64_t count) { records = count; }); });
    return records;
  }

  TempDir root_;
  HostSimulator sim_{root_.Path().string()};
  std::string database_ = root_ / "kx-server.sqlite";
  Config config_;
  DB db_{config_, database_};
  std::string alice_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<OperatorSession> admin_;
};

TEST_F(ScanTest, AContainerAddedBehindTheDaemonsBackIsAdoptedAtStartUpForTheSystemOwnersOnly) {
  sim_.AddContainer("pbx7",
                    {{"system_name", "PBX 7"}, {"serial", "V7000007"}, {"version", "5.3.0"}, {"extensions", 21}});
  StartDaemon();
  Listing listed = ListedOnceThat([](const Listing& listed) { return listed.contains("pbx7"); });
  ASSERT_TRUE(listed.contains("pbx7")) << "not adopted within a minute";
  Drain();

  Json adopted = Listed(*admin_)["pbx7"];
  EXPECT_EQ(adopted["owner"], "");
  EXPECT_EQ(adopted["resource_plan"], "");
  EXPECT_EQ(adopted["status"], "running");
  EXPECT_EQ(adopted["system_name"], "PBX 7");
  EXPECT_EQ(adopted["serial"], "V7000007");
  EXPECT_EQ(adopted["version"], "5.3.0");
  EXPECT_EQ(adopted["extensions"], 21);
  EXPECT_EQ(adopted["diskspace"], 10.0);
  EXPECT_EQ(adopted["memory"], 1.0);
  EXPECT_EQ(adopted["cpu"], 1.0);
  EXPECT_TRUE(SiteExists("sites-available", "pbx7"));
  EXPECT_TRUE(SiteExists("sites-enabled", "pbx7"));

  OperatorSession alice(daemon_->Port(), "alice", kPassword);
  EXPECT_EQ(alice.Ask({{"action", "containers"}})["data"], Json::array());
  EXPECT_EQ(alice.Ask({{"action", "container"}, {"uuid", adopted["uuid"]}})["message"], "No such container");
  EXPECT_EQ(alice.Ask({{"action", "search"}, {"query", "pbx"}})["data"]["containers"], Json::array());
}

// One listing that lacks a tenant is not enough: the first pass after the
// start keeps its record, and the next pass, a minute or two later, forgets
// it and takes its site down. The one LXD still lists is kept, with what its
// PBX says now.
TEST_F(ScanTest, AStoredTenantWhoseContainerIsGoneIsForgottenByTheSecondPass) {
  StoreTenant("acme");
  sim_.AddContainer("acme", {{"serial", "V1000002"}, {"version", "5.3.0"}, {"extensions", 4}});
  StoreTenant("gone");
  std::ofstream(root_ / "etc/apache2/sites-available/container-gone.conf") << "# gone's site\n";
  StartDaemon();
  // The first pass has run once it has stored what acme's PBX says.
  Listing first = ListedOnceThat([](const Listing& listed) {
    return listed.contains("acme") && listed.at("acme").value("serial", "") == "V1000002";
  });
  ASSERT_EQ(first["acme"].value("serial", ""), "V1000002") << "no pass within a minute";
  EXPECT_TRUE(first.contains("gone")) << "forgotten by the first listing that lacked it";
  Listing listed = ListedOnceThat([](const Listing& listed) { return !listed.contains("gone"); }, 200);
  ASSERT_FALSE(listed.contains("gone")) << "not forgotten by the second pass";
  Drain();

  listed = Listed(*admin_);
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed.contains("marker"));
  OperatorSession alice(daemon_->Port(), "alice", kPassword);
  listed = Listed(alice);
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(listed.contains("acme"));
  EXPECT_EQ(listed["acme"]["owner"], alice_);
  EXPECT_EQ(listed["acme"]["serial"], "V1000002");
  EXPECT_EQ(listed["acme"]["version"], "5.3.0");
  EXPECT_EQ(listed["acme"]["extensions"], 4);
  EXPECT_FALSE(SiteExists("sites-available", "gone"));
}

// A task the daemon did not live to finish may have changed the store and
// not the host's edge: before it serves anybody, the start writes the sites
// and loads the forwarding rules from the store.
TEST_F(ScanTest, TheStartBringsTheSitesAndTheForwardingRulesInLineWithTheStore) {
  std::string acme = StoreTenant("acme");
  db_.begin([&](Tx& tx) {
    tx.exec("insert into network_mappings (container, external_port, internal_port) values (?,?,?)",
            {acme, 10000, 22});
  });
  sim_.AddContainer("acme", {{"ipv4", "10.99.0.200"}});
  // Found stopped, so without an address: a site would lead nowhere.
  CreateContainerFromScan(db_, "idle", "", "", "stopped", "", 0, "", 1, 1, 10);
  sim_.AddContainer("idle", {{"status", "Stopped"}});
  StartDaemon();

  std::string kernel = sim_.State()["iptables"];
  EXPECT_THAT(kernel, HasSubstr(":kx-forward-acme -"));
  EXPECT_THAT(kernel, HasSubstr("-A kx-nat -p tcp -m tcp --dport 10000 -j DNAT --to-destination 10.99.0.200:22\n"));
  EXPECT_THAT(ReadBinFile(root_ / "etc/apache2/sites-available/container-acme.conf"),
              HasSubstr("ProxyPass \"/\" \"http://10.99.0.200/\""));
  EXPECT_TRUE(SiteExists("sites-enabled", "acme"));
  EXPECT_FALSE(SiteExists("sites-available", "idle"));
  const std::vector<std::string> reload{"/bin/systemctl", "reload", "apache2"};
  std::vector<std::vector<std::string>> calls = sim_.CommandLines();
  EXPECT_NE(std::find(calls.begin(), calls.end(), reload), calls.end());
}

// Phony mode lists no containers, so a scan would lose every record.
TEST_F(ScanTest, PhonyModeNeverScans) {
  sim_.AddContainer("pbx7");
  StoreTenant("gone");
  StartDaemon({"-n"});
  Drain();

  Listing listed = Listed(*admin_);
  EXPECT_TRUE(listed.contains("gone"));
  EXPECT_FALSE(listed.contains("pbx7"));
  EXPECT_EQ(StoredRecords(), 2) << "gone and the marker";
  EXPECT_EQ(sim_.Calls(), std::vector<Json>{}) << "phony mode runs no host program";
  EXPECT_FALSE(SiteExists("sites-available", "pbx7"));
}

}  // namespace
}  // namespace kx::test
