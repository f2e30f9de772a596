// A private MariaDB server for the dial-plan tests: started on a unix socket
// of its own by the first test of a program that needs it, stopped when the
// program ends, never reachable over the network.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "core/host.h"
#include "core/util.h"
#include "support/temp_dir.h"

namespace kx::test {

class MariaDB {
 public:
  static MariaDB& Get();
  ~MariaDB();

  // Empty when the server runs, else why not.
  const std::string& Failure() const { return failure_; }
  std::string Socket() const { return dir_ / "mysqld.sock"; }
  // The daemon's connection text for one of the server's databases.
  std::string Source(const std::string& database) const { return "root@unix(" + Socket() + ")/" + database; }

  // Runs SQL text with the command-line client, rows tab-separated.
  std::string Sql(const std::string& database, const std::string& sql) const;

  // Makes a database of its own with the SIP proxy's tables and returns its
  // name.
  std::string NewDialPlanDatabase() const;
  // The dial plan's rows as "dpid pr match_op match_exp match_len subst_exp
  // repl_exp attrs", tab-separated, in insertion order; {""} when empty.
  std::vector<std::string> DialPlan(const std::string& database) const;

 private:
  MariaDB();
  static std::vector<std::string> ServerOptions(const std::string& data);
  void MakeDataDirectory(const std::string& data);
  void Start();

  TempDir dir_;
  Config config_;
  Host host_;
  Util util_{config_, host_};
  pid_t pid_ = 0;
  std::string failure_;
};

}  // namespace kx::test
