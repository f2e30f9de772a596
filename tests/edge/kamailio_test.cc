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

  mysql_source remote = ParseMysqlSource("kx:s3cret@tcp(127.0.0.1:3307)/dialing?timeout=5s");
  EXPECT_EQ(remote.user, "kx");
  EXPECT_EQ(remote.password, "s3cret");
  EXPECT_EQ(remote.host, "127.0.0.1");
  EXPECT_EQ(remote.port, 3307u);
  EXPECT_EQ(remote.database, "dialing");

  for (const char* text : {"kx:s3cret@/kamailio", "kx:s3cret@udp(x)/k", "kx:s3cret@tcp(h:99999)/k"}) {
    std::string error = ErrorOf([&] { ParseMysqlSource(text); });
    EXPECT_NE(error, "nothing raised") << text;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  }
}

// The test program's MariaDB server, started by the first test that needs it
// and stopped when the program ends.
class MariaDB {
 public:
  static MariaDB& Get() {
    static MariaDB server;
    return server;
  }
  ~MariaDB() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      WaitForExit(pid_);
    }
  }

  // Empty when the server runs, else why not.
  const std::string& Failure() const { return failure_; }
  std::string Socket() const { return dir_ / "mysqld.sock"; }

  // Runs SQL text with the command-line client, rows tab-separated.
  std::string Sql(const std::string& database, const std::string& sql) const {
    std::vector<std::string> args{"--no-defaults", "-S", Socket(), "-uroot", "-N", "-B"};
    if (!database.empty()) args.push_back(database);
    return util_.ExecutePiped("mariadb", sql, args);
  }

 private:
  MariaDB() {
    try {
      Start();
    } catch (const std::exception& error) {
      failure_ = error.what();
    }
  }

  // Small and unsynchronised: the data lives as long as the test program.
  static std::vector<std::string> ServerOptions(const std::string& data) {
    return {"--no-defaults", "--datadir=" + data, "--user=root", "--innodb-buffer-pool-size=16M",
            "--innodb-log-file-size=4M", "--innodb-flush-method=nosync", "--innodb-doublewrite=0"};
  }

  // A copy of a fresh data directory, which is made once per build: making
  // one takes several seconds, copying it a fraction of one.
  void MakeDataDirectory(const std::string& data) {
    const fs::path cache = fs::path(KX_EDGE_TEST_CACHE) / "mariadb-data";
    if (!fs::exists(cache)) {
      fs::create_directories(cache.parent_path());
      std::string fresh = cache.string() + ".new-" + std::to_string(::getpid());
      std::vector<std::string> install = ServerOptions(fresh);
      install.insert(install.end(), {"--auth-root-authentication-method=normal", "--skip-test-db"});
      util_.Execute("mariadb-install-db", install);
      // Another test process may have got there first; either copy will do.
      std::error_code ignored;
      fs::rename(fresh, cache, ignored);
      fs::remove_all(fresh, ignored);
    }
    fs::copy(cache, data, fs::copy_options::recursive);
  }

  void Start() {
    MakeDataDirectory(dir_ / "data");
    std::vector<std::string> options = ServerOptions(dir_ / "data");
    options.insert(options.end(), {"--socket=" + Socket(), "--pid-file=" + (dir_ / "mysqld.pid"),
                                   "--skip-networking", "--log-error=" + (dir_ / "error.log")});
    pid_ = util_.Start("mariadbd", options);
    for (int attempt = 0; attempt < 600; ++attempt) {
      ProcessResult ping = util_.Run("mariadb-admin", {"--no-defaults", "-S", Socket(), "-uroot", "ping"});
      if (ping.Succeeded()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("MariaDB did not answer within a minute; see " + (dir_ / "error.log"));
  }

  TempDir dir_;
  Config config_;
  Host host_;
  Util util_{config_, host_};
  pid_t pid_ = 0;
  std::string failure_;
};

// The proxy's tables, from the Kamailio package when it is installed.
std::string DialPlanSchema() {
  const std::string kamailio = "/usr/share/kamailio/mysql/";
  if (fs::exists(kamailio + "dialplan-create.sql")) {
    return ReadBinFile(kamailio + "standard-create.sql") + ReadBinFile(kamailio + "dialplan-create.sql") +
           ReadBinFile(kamailio + "domain-create.sql");
  }
  return "CREATE TABLE dialplan (id INT UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, dpid INT NOT NULL,"
         " pr INT NOT NULL, match_op INT NOT NULL, match_exp VARCHAR(64) NOT NULL, match_len INT NOT NULL,"
         " subst_exp VARCHAR(64) NOT NULL, repl_exp VARCHAR(256) NOT NULL, attrs VARCHAR(64) NOT NULL);\n"
         "CREATE TABLE domain (id INT UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, domain VARCHAR(64) NOT NULL,"
         " did VARCHAR(64) DEFAULT NULL, last_modified DATETIME DEFAULT '2000-01-01 00:00:01' NOT NULL,"
         " CONSTRAINT domain_idx UNIQUE (domain));\n";
}

const std::vector<std::string> kReloads = {"dispatcher.reload", "domain.reload", "dialplan.reload"};

class KamailioTest : public EdgeStoreTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.Failure(), "") << "the test MariaDB server could not start";
    static int databases = 0;
    database_ = "kx_dialplan_" + std::to_string(++databases);
    server_.Sql("", "CREATE DATABASE " + database_);
    server_.Sql(database_, DialPlanSchema());
    sim_.AddContainer("acme");
    sim_.AddContainer("beta");
    acme_ = AddTenant("acme", "10.0.3.15");
    beta_ = AddTenant("beta", "10.0.3.16");
    gone_ = AddTenant("gone", "10.0.3.17");  // stored, but the container host has no such container
    server_.Sql(database_, "INSERT INTO domain (domain, did) VALUES ('acme', 'did-acme'), ('other', 'did-other')");
  }
  void TearDown() override {
    if (!database_.empty()) server_.Sql("", "DROP DATABASE " + database_);
  }

  // One tab-separated line per row; {""} when there are none.
  Rows DialPlan() const {
    std::string rows = server_.Sql(database_,
                                   "SELECT dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs "
                                   "FROM dialplan ORDER BY id");
    if (rows.ends_with("\n")) rows.pop_back();
    return Explode(rows, "\n");
  }
  void SeedDialPlan() const {
    server_.Sql(database_,
                "INSERT INTO dialplan (dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) "
                "VALUES (7, 1, 1, '^old$', 0, '', '', 'x')");
  }
  // The kamcmd commands run so far.
  std::vector<std::string> Reloads() const {
    std::vector<std::string> commands;
    for (const std::vector<std::string>& line : sim_.CommandLines()) {
      if (line.front() == "/usr/sbin/kamcmd") commands.push_back(line.at(1));
    }
    return commands;
  }

  MariaDB& server_ = MariaDB::Get();
  std::string database_;
  HostSimulator sim_{dir_.Path().string()};
  ScopedEnvironment path_{"PATH", sim_.SearchPath().c_str()};
  Config config_{"test", false, false};
  Util util_{config_, host_};
  LXC lxc_{config_, util_, host_};
  // The host as the proxy writer sees it: the test's root and, unless another
  // connection text is given, the test's database.
  Host proxy_host_;
  std::unique_ptr<Kamailio> Proxy(const Config& config, const std::string& mysql = "") {
    proxy_host_ = Host(dir_.Path().string(), std::string(Host::kDefaultListen),
                       mysql.empty() ? "root@unix(" + server_.Socket() + ")/" + database_ : mysql);
    return std::make_unique<Kamailio>(config, util_, proxy_host_, db_, lxc_);
  }
  std::string acme_;
  std::string beta_;
  std::string gone_;
};

TEST_F(KamailioTest, RoutingOffEmptiesThePlanWhateverIsStored) {
  AddRoute(acme_, "1555*");
  for (const char* setting : {"0", "", "true", "1 ", "01"}) {
    SeedDialPlan();
    SetSetting(db_, "did_routes_enabled", setting);
    sim_.ClearCalls();
    Proxy(config_)->ApplyDID();
    EXPECT_EQ(DialPlan(), Rows{""}) << setting;
    EXPECT_EQ(Reloads(), kReloads) << setting;
  }
}

TEST_F(KamailioTest, RoutingOnWritesOneRowPerRouteOfAKnownContainer) {
  SeedDialPlan();
  AddRoute(acme_, "1555*");
  AddRoute(beta_, "[0-4]123");
  AddRoute(gone_, "999");
  AddRoute(acme_, "+4930?");
  SetSetting(db_, "did_routes_enabled", "1");
  Proxy(config_)->ApplyDID();
  EXPECT_EQ(DialPlan(), (Rows{"1\t1\t2\t1555*\t0\t\t\tdid-acme", "1\t1\t2\t+4930?\t0\t\t\tdid-acme",
                              "1\t1\t2\t[0-4]123\t0\t\t\t"}));
  EXPECT_EQ(Reloads(), kReloads);
}

TEST_F(KamailioTest, RoutingOnWithoutRoutesEmptiesThePlan) {
  SeedDialPlan();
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
  EXPECT_EQ(DialPlan(), Rows{"7\t1\t1\t^old$\t0\t\t\tx"});
  EXPECT_EQ(Reloads(), std::vector<std::string>{});
}

TEST_F(KamailioTest, FailingReloadStopsTheSequenceAfterTheCommit) {
  AddRoute(acme_, "1555*");
  SetSetting(db_, "did_routes_enabled", "1");
  sim_.Fail({"kamcmd", "domain.reload"}, "", "error: domain reload failed", 1);
  EXPECT_EQ(ErrorOf([&] { Proxy(config_)->ApplyDID(); }), "error: domain reload failed");
  EXPECT_EQ(DialPlan(), Rows{"1\t1\t2\t1555*\t0\t\t\tdid-acme"});
  EXPECT_EQ(Reloads(), (std::vector<std::string>{"dispatcher.reload", "domain.reload"}));
}

TEST_F(KamailioTest, UnreachableDatabaseRaisesAndRunsNothing) {
  struct Case {
    std::string mysql;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"root@unix(" + server_.Socket() + ")/kx_dialplan_missing", "Unknown database 'kx_dialplan_missing'"},
           {"root@unix(" + (dir_ / "no.sock") + ")/kamailio", "Can't connect to local server through socket"},
       }) {
    std::string error = ErrorOf([&] { Proxy(config_, c.mysql)->ApplyDID(); });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  EXPECT_EQ(Reloads(), std::vector<std::string>{});
}

TEST_F(KamailioTest, PhonyModeTouchesNothing) {
  SeedDialPlan();
  AddRoute(acme_, "1555*");
  Config phony("test", false, true);
  for (const char* setting : {"0", "1"}) {
    SetSetting(db_, "did_routes_enabled", setting);
    std::unique_ptr<Kamailio> proxy = Proxy(phony);
    proxy->ApplyDID();
    proxy->Apply();
  }
  EXPECT_EQ(DialPlan(), Rows{"7\t1\t1\t^old$\t0\t\t\tx"});
  EXPECT_TRUE(sim_.CommandLines().empty());
}

}  // namespace
}  // namespace kx::test
