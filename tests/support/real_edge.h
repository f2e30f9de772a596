// The host's real Apache and iptables judging what the daemon wrote under a
// test root, without touching the machine's own configuration: Apache reads
// the root's etc/apache2 in a private mount namespace where it stands in for
// /etc/apache2, and the iptables tools run in a network namespace of the
// test's own.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/host.h"
#include "core/util.h"

namespace kx::test {

// Why "apache2 -t" cannot be run in a private mount namespace here; empty
// text when it can.
std::string ApacheCheckUnavailable();

// "apache2 -t" over the configuration under `root`/etc/apache2: the modules
// the sites need, every enabled site and the host web whitelist. A test
// certificate is made where the sites expect one.
ProcessResult CheckApache(const std::filesystem::path& root);

// A network namespace of the test's own, removed afterwards.
class NetworkNamespace {
 public:
  NetworkNamespace();
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  bool Created() const { return created_; }
  const std::string& Failure() const { return failure_; }
  const std::string& Name() const { return name_; }

  // Runs the command inside; raises as Util::ExecutePiped does.
  std::string Run(const std::vector<std::string>& command, std::string_view input = "") const;
  // "iptables-restore" of the rules inside, never raising.
  ProcessResult Restore(const std::string& rules) const;

 private:
  static inline std::atomic<int> counter_{0};
  Config config_;
  Host host_;
  Util util_{config_, host_};
  std::string name_;
  bool created_ = false;
  std::string failure_;
};

}  // namespace kx::test
