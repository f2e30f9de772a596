// The dial plan against a real MariaDB server that this test program starts
// once on a private unix socket (a fresh database per test, with Kamailio's
// own table definitions when the package is installed), and the host
// simulator standing in for "lxc" and "kamcmd".
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "edge/edge_store.h"
#include "edge/kamailio.h"
#include "store/settings.h"
#include "support/environment.h"
#include "support/host_simulator.h"
#include "support/mariadb.h"
#include "support/raised.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::string>;

TEST(ParseMysqlSource, ReadsTheConnectionForms) {
  mysql_source local = ParseMysqlSource(Host::kDefaultMysql);
  EXPECT_EQ(local.user, "root");
  EXPECT_EQ(local.password, "");
  EXPECT_EQ(local.socket, "/var/run/mysqld/mysqld.sock");
  EXPECT_EQ(local.database, "kamailio");

  // What follows the question mark is an option and must not end up in the database name.
  mysql_source remote = ParseMysqlSource("kx:s3cret@tcp(127.0.0.1:3307)/dialing?timeout=5s");
  EXPECT_EQ(remote.user, "kx");
  EXPECT_EQ(remote.password, "s3cret");
  EXPECT_EQ(remote.host, "127.0.0.1");
  EXPECT_EQ(remote.port, 3307u);
  EXPECT_EQ(remote.database, "dialing");

  // Refused in turn: no address at all, a protocol other than tcp or unix, and a port above 65535.
  // The error may end up in a log, so it must not repeat the password.
  for (const char* text : {"kx:s3cret@/kamailio", "kx:s3cret@udp(x)/k", "kx:s3cret@tcp(h:99999)/k"}) {
    std::string error = ErrorOf([&] { ParseMysqlSource(text); });
    EXPECT_NE(error, "nothing raised") << text;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  }
}

// The order matters: FailingReloadStopsTheSequenceAfterTheCommit relies on domain.reload being the
// second.
const std::vector<std::string> kReloads = {"dispatcher.reload", "domain.reload", "dialplan.reload"};

class KamailioTest : public EdgeStoreTest {
 protected:
  void SetUp() override {
    // When this fails, the rest of SetUp and the test body are skipped but TearDown still runs;
    // database_ is then empty, which is why TearDown checks it.
    ASSERT_EQ(server_.Failure(), "") << "the test MariaDB server could not start";
    database_ = server_.NewDialPlanDatabase();
    sim_.AddContainer("acme");
    sim_.AddContainer("beta");
    acme_ = AddTenant("acme", "10.0.3.15");
    beta_ = AddTenant("beta", "10.0.3.16");
    gone_ = AddTenant("gone", "10.0.3.17");  // stored, but the container host has no such container
    // Only acme has a DID here, so routes of beta come out with empty attrs. The domain "other"
    // belongs to none of the tenants.
    server_.Sql(database_, "INSERT INTO domain (domain, did) VALUES ('acme', 'did-acme'), ('other', 'did-other')");
  }
  void TearDown() override {
    if (!database_.empty()) server_.Sql("", "DROP DATABASE " + database_);
  }

  Rows DialPlan() const { return server_.DialPlan(database_); }
  // A row the writer would not produce (dpid 7, where it writes 1), so a test can tell a plan left
  // alone from one emptied or rewritten.
  void SeedDialPlan() const {
    server_.Sql(database_,
                "INSERT INTO dialplan (dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) "
                "VALUES (7, 1, 1, '^old$', 0, '', '', 'x')");
  }
  // The kamcmd commands run so far.
  std::vector<std::string> Reloads() const {
    std::vector<std::string> commands;
    for (const std::vector<std::string>& line : sim_.CommandLines()) {
      // Other programs, such as lxc, are logged too and are left out. The log holds the full path,
      // and the element after it is the kamcmd command.
      if (line.front() == "/usr/sbin/kamcmd") commands.push_back(line.at(1));
    }
    return commands;
  }

  MariaDB& server_ = MariaDB::Get();
  std::string database_;
  HostSimulator sim_{dir_.Path().string()};
  // Needs sim_, which therefore has to be declared above it.
  ScopedEnvironment path_{"PATH", sim_.SearchPath().c_str()};
  Config config_{"test", false, false};
  Util util_{config_, host_};
  LXC lxc_{config_, util_, host_};
  // The host as the proxy writer sees it: the test's root and, unless another
  // connection text is given, the test's database.
  Host proxy_host_;
  // The host is kept in a member so that it outlives the returned proxy. Each call replaces it, so
  // use one proxy at a time.
  std::unique_ptr<Kamailio> Proxy(const Config& config, const std::string& mysql = "") {
    proxy_host_ = Host(dir_.Path().string(), std::string(Host::kDefaultListen),
                       mysql.empty() ? server_.Source(database_) : mysql);
    return std::make_unique<Kamailio>(config, util_, proxy_host_, db_, lxc_);
  }
  std::string acme_;
  std::string beta_;
  std::string gone_;
};

TEST_F(KamailioTest, RoutingOffEmptiesThePlanWhateverIsStored) {
  AddRoute(acme_, "1555*");
  // Only the exact text "1" turns routing on; "true", "01" and a "1" with a trailing space all
  // count as off.
  for (const char* setting : {"0", "", "true", "1 ", "01"}) {
    // Seeded in each round, because the round before has emptied the plan.
    SeedDialPlan();
    SetSetting(db_, "did_routes_enabled", setting);
    sim_.ClearCalls();
    Proxy(config_)->ApplyDID();
    // An empty plan reads as one empty string, not as an empty list.
    EXPECT_EQ(DialPlan(), Rows{""}) << setting;
    EXPECT_EQ(Reloads(), kReloads) << setting;
  }
}

// The priority (second column) puts plain numbers first, then wildcards by
// how many plain characters they have, so that overlapping patterns left by
// an older store hand a number to its most specific route.
TEST_F(KamailioTest, RoutingOnWritesOneRowPerRouteOfAKnownContainer) {
  SeedDialPlan();
  AddRoute(acme_, "1555*");
  AddRoute(beta_, "[0-4]123");
  AddRoute(gone_, "999");
  AddRoute(acme_, "+4930?");
  AddRoute(beta_, "15551234");
  AddRoute(beta_, "*");
  SetSetting(db_, "did_routes_enabled", "1");
  Proxy(config_)->ApplyDID();
  // A pattern gets 1001 less its plain characters: "1555*" has four and gets 997, "+4930?" five
  // and 996, "[0-4]123" three and 998 since the bracket counts for none, and "*" none and 1001.
  // The plain number gets 0. The seeded row is gone, and the route of "gone" is missing because
  // the host has no such container.
  EXPECT_EQ(DialPlan(), (Rows{"1\t997\t2\t1555*\t0\t\t\tdid-acme", "1\t996\t2\t+4930?\t0\t\t\tdid-acme",
                              "1\t998\t2\t[0-4]123\t0\t\t\t", "1\t0\t2\t15551234\t0\t\t\t",
                              "1\t1001\t2\t*\t0\t\t\t"}));
  EXPECT_EQ(Reloads(), kReloads);
}

TEST_F(KamailioTest, RoutingOnWithoutRoutesEmptiesThePlan) {
  SeedDialPlan();
  // Without any routes, "on" has the same result as "off", reloads included.
  SetSetting(db_, "did_routes_enabled", "1");
  Proxy(config_)->ApplyDID();
  EXPECT_EQ(DialPlan(), Rows{""});
  EXPECT_EQ(Reloads(), kReloads);
}

TEST_F(KamailioTest, FailingInsertRollsBackAndReloadsNothing) {
  SeedDialPlan();
  AddRoute(acme_, "1555*");
  AddRoute(beta_, std::string(70, '1'));  // longer than the column takes
  SetSetting(db_, "did_routes_enabled", "1");
  EXPECT_EQ(ErrorOf([&] { Proxy(config_)->ApplyDID(); }),
            "failed to insert row. Error: Data too long for column 'match_exp' at row 1");
  // The seeded row is back and the valid route of acme is absent, so emptying the plan and filling
  // it belong to one transaction.
  EXPECT_EQ(DialPlan(), Rows{"7\t1\t1\t^old$\t0\t\t\tx"});
  EXPECT_EQ(Reloads(), std::vector<std::string>{});
}

TEST_F(KamailioTest, FailingReloadStopsTheSequenceAfterTheCommit) {
  AddRoute(acme_, "1555*");
  SetSetting(db_, "did_routes_enabled", "1");
  // The second of the three reloads fails. The new plan is committed by then and stays; the failed
  // command is in the log, and dialplan.reload is never run.
  sim_.Fail({"kamcmd", "domain.reload"}, "", "error: domain reload failed", 1);
  EXPECT_EQ(ErrorOf([&] { Proxy(config_)->ApplyDID(); }), "error: domain reload failed");
  EXPECT_EQ(DialPlan(), Rows{"1\t997\t2\t1555*\t0\t\t\tdid-acme"});
  EXPECT_EQ(Reloads(), (std::vector<std::string>{"dispatcher.reload", "domain.reload"}));
}

TEST_F(KamailioTest, UnreachableDatabaseRaisesAndRunsNothing) {
  struct Case {
    std::string mysql;
    std::string error;
  };
  // First a running server without that database, then a socket path where nothing listens.
  for (const Case& c : std::vector<Case>{
           {"root@unix(" + server_.Socket() + ")/kx_dialplan_missing", "Unknown database 'kx_dialplan_missing'"},
           {"root@unix(" + (dir_ / "no.sock") + ")/kamailio", "Can't connect to local server through socket"},
       }) {
    std::string error = ErrorOf([&] { Proxy(config_, c.mysql)->ApplyDID(); });
    // Only part of the message is compared, since the client library adds details such as the
    // socket path.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  EXPECT_EQ(Reloads(), std::vector<std::string>{});
}

TEST_F(KamailioTest, PhonyModeTouchesNothing) {
  SeedDialPlan();
  AddRoute(acme_, "1555*");
  Config phony("test", false, true);
  // Both settings are tried because "0" would otherwise empty the plan and "1" rewrite it; the
  // seeded row must survive both.
  for (const char* setting : {"0", "1"}) {
    SetSetting(db_, "did_routes_enabled", setting);
    std::unique_ptr<Kamailio> proxy = Proxy(phony);
    proxy->ApplyDID();
    proxy->Apply();
  }
  EXPECT_EQ(DialPlan(), Rows{"7\t1\t1\t^old$\t0\t\t\tx"});
  // Looks at every logged command and not just kamcmd, so asking lxc for its containers would fail
  // the test too.
  EXPECT_TRUE(sim_.CommandLines().empty());
}

}  // namespace
}  // namespace kx::test
