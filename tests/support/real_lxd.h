// Real LXD for the tests of real containers: LXD started (once per test
// process) through scripts/lxd up, the "lxc" command line, and a host root
// for a daemon that makes real containers through the checkout's host tool
// while its edge (Apache reloads, iptables, the SIP proxy's reloads, the
// host name) stays with the host simulator and the dial plan goes to the
// test program's own MariaDB, so that no test touches the machine's own
// Apache, firewall or SIP proxy.
//
//   TEST_F(...) {
//     REQUIRE_LXD();
//     RealContainerHost host;
//     Daemon daemon({database}, host.DaemonEnvironment());
//     ...
//     EXPECT_EQ(Lxc({"list", ...}).out, ...);
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/json.h"
#include "core/util.h"
#include "lxd/apps.h"
#include "store/containers.h"
#include "store/db.h"
#include "support/daemon.h"
#include "support/host_simulator.h"
#include "support/operator_session.h"
#include "support/temp_dir.h"

namespace kx::test {

// Whether LXD is up with the storage pool, the bridge and the "pbx" image,
// and if not, why (the end of scripts/lxd up's output). The first call runs
// scripts/lxd up, which may build the image (minutes, once per machine).
struct LxdState {
  bool ready = false;
  std::string why_not;
};
const LxdState& StartLxd();

// In CI (CI=true) a test that needs LXD fails when it cannot start;
// elsewhere it is skipped with the reason.
#define REQUIRE_LXD()                                                                     \
  do {                                                                                    \
    const ::kx::test::LxdState& lxd_state = ::kx::test::StartLxd();                       \
    if (!lxd_state.ready) {                                                               \
      if (::kx::test::InCI()) FAIL() << "LXD could not start: " << lxd_state.why_not;     \
      GTEST_SKIP() << "LXD could not start: " << lxd_state.why_not;                       \
    }                                                                                     \
  } while (0)

bool InCI();

// Runs the real /usr/bin/lxc, at most ten minutes.
ProcessResult Lxc(const std::vector<std::string>& args);
// The command's standard output inside the running container; fails the
// test (and returns empty text) when it fails.
std::string InContainer(const std::string& name, const std::vector<std::string>& command);
// The container as "lxc list --format json" lists it; null when LXD lists
// none of that name.
Json Instance(const std::string& name);
// The "create-container" request for a tenant of that name from the image,
// with the smallest limits a real container is given here.
Json TenantCreation(const std::string& name, const std::string& image = "pbx");
// Names of the form <prefix><6 hex digits>: a letter first, short enough for
// a tenant (with a suffix of up to 9 characters) and unique to this run.
std::string UniqueName(const std::string& prefix);

// A scratch host root with the simulator's edge and the real containers.
// Deletes, when it goes, every container whose name starts with one of the
// names passed to Own.
class RealContainerHost {
 public:
  RealContainerHost();
  ~RealContainerHost();
  RealContainerHost(const RealContainerHost&) = delete;
  RealContainerHost& operator=(const RealContainerHost&) = delete;

  const TempDir& Root() const { return root_; }
  HostSimulator& Simulator() { return sim_; }
  // KX_SERVER_ROOT and PATH for the daemon, and KX_SERVER_MYSQL naming a
  // dial-plan database of its own in the test program's MariaDB.
  std::map<std::string, std::string> DaemonEnvironment() const;
  // Containers left behind under this prefix go with the host.
  void Own(const std::string& prefix) { prefixes_.push_back(prefix); }

 private:
  TempDir root_;
  HostSimulator sim_;
  std::vector<std::string> prefixes_;
};

// A test of real containers: skipped (or failed in CI) without LXD, a host
// whose containers are named from `prefix_` and go with it, and the real
// daemon on it with the admin logged in once StartDaemon has run.
class RealLxdTest : public ::testing::Test {
 protected:
  explicit RealLxdTest(const std::string& prefix) : prefix_(UniqueName(prefix)) {}
  void SetUp() override;
  void StartDaemon();
  // Creates the tenant from "pbx" and waits for it; its id, or empty (with
  // the test failed) when the creation was refused or did not end.
  std::string CreateTenant(const std::string& name);
  // The stored tenant of that name, if any.
  std::optional<Container> StoredNamed(const std::string& name);

  std::string prefix_;
  std::unique_ptr<RealContainerHost> host_;
  std::string database_;
  std::unique_ptr<Daemon> daemon_;
  Config config_;
  Apps apps_;
  std::unique_ptr<DB> db_;
  std::unique_ptr<OperatorSession> admin_;
};

}  // namespace kx::test
