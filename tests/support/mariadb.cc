#include "support/mariadb.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/util.h"

namespace kx::test {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

MariaDB& MariaDB::Get() {
  static MariaDB server;
  return server;
}

MariaDB::MariaDB() {
  try {
    Start();
  } catch (const std::exception& error) {
    failure_ = error.what();
  }
}

MariaDB::~MariaDB() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    WaitForExit(pid_);
  }
}

std::string MariaDB::Sql(const std::string& database, const std::string& sql) const {
  std::vector<std::string> args{"--no-defaults", "-S", Socket(), "-uroot", "-N", "-B"};
  if (!database.empty()) args.push_back(database);
  return util_.ExecutePiped("mariadb", sql, args);
}

std::string MariaDB::NewDialPlanDatabase() const {
  static std::atomic<int> databases = 0;
  std::string database = "kx_dialplan_" + std::to_string(++databases);
  Sql("", "CREATE DATABASE " + database);
  Sql(database, DialPlanSchema());
  return database;
}

std::vector<std::string> MariaDB::DialPlan(const std::string& database) const {
  std::string rows = Sql(database,
                         "SELECT dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs "
                         "FROM dialplan ORDER BY id");
  if (rows.ends_with("\n")) rows.pop_back();
  return Explode(rows, "\n");
}

// Small and unsynchronised: the data lives as long as the test program.
// Temporary files go to a directory of the server's own, beside its data:
// servers sharing /tmp have been seen to remove each other's temporary
// tables while starting.
std::vector<std::string> MariaDB::ServerOptions(const std::string& data) {
  std::string temporary = data + ".tmp";
  fs::create_directories(temporary);
  return {"--no-defaults", "--datadir=" + data, "--tmpdir=" + temporary, "--user=root",
          "--innodb-buffer-pool-size=16M", "--innodb-log-file-size=4M", "--innodb-flush-method=nosync",
          "--innodb-doublewrite=0"};
}

// A copy of a fresh data directory, which is made once per build: making
// one takes several seconds, copying it a fraction of one.
void MariaDB::MakeDataDirectory(const std::string& data) {
  const fs::path cache = fs::path(KX_TEST_CACHE) / "mariadb-data";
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
    fs::remove_all(fresh + ".tmp", ignored);
  }
  fs::copy(cache, data, fs::copy_options::recursive);
}

void MariaDB::Start() {
  MakeDataDirectory(dir_ / "data");
  std::vector<std::string> options = ServerOptions(dir_ / "data");
  options.insert(options.end(), {"--socket=" + Socket(), "--pid-file=" + (dir_ / "mysqld.pid"), "--skip-networking",
                                 "--log-error=" + (dir_ / "error.log")});
  pid_ = util_.Start("mariadbd", options);
  for (int attempt = 0; attempt < 600; ++attempt) {
    ProcessResult ping = util_.Run("mariadb-admin", {"--no-defaults", "-S", Socket(), "-uroot", "ping"});
    if (ping.Succeeded()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("MariaDB did not answer within a minute; see " + (dir_ / "error.log"));
}

}  // namespace kx::test
