// The host environment: where the daemon finds the host's files and programs,
// where it listens and how it reaches the dial-plan database. Every host path
// and program goes through here so that a test or an unusual host can move
// them all at once.
#pragma once

#include <string>
#include <string_view>

namespace kx {

class Host {
 public:
  static constexpr std::string_view kDefaultListen = "127.0.0.1:8080";
  static constexpr std::string_view kDefaultMysql = "root@unix(/var/run/mysqld/mysqld.sock)/kamailio";

  // root is put before every absolute host path; empty means the real host.
  explicit Host(std::string root = "", std::string listen = std::string(kDefaultListen),
                std::string mysql = std::string(kDefaultMysql));

  // Reads KX_SERVER_ROOT, KX_SERVER_LISTEN and KX_SERVER_MYSQL; unset or
  // empty variables keep the defaults.
  static Host FromEnvironment();

  // The place of a host path: root + path for an absolute path, a relative
  // path (or a program found through PATH) unchanged.
  std::string Path(std::string_view host_path) const;

  const std::string& Root() const { return root_; }
  const std::string& Listen() const { return listen_; }
  const std::string& Mysql() const { return mysql_; }

 private:
  std::string root_;
  std::string listen_;
  std::string mysql_;
};

}  // namespace kx
