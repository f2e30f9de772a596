// The fixture the end-to-end tests of a daemon on a simulated host derive
// from: a scratch host root with the host simulator installed under it, the
// daemon's store in that root (opened here too, so that a test can read and
// seed it) and the real daemon, once the test starts it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/config.h"
#include "store/db.h"
#include "support/daemon.h"
#include "support/host_simulator.h"
#include "support/temp_dir.h"

namespace kx::test {

class SimulatedHostTest : public ::testing::Test {
 protected:
  SimulatedHostTest() { PrepareHostRoot(root_.Path().string()); }

  // Starts kx-server, not in phony mode, on database_ with the root as
  // KX_SERVER_ROOT and the simulator's programs first on PATH; `env` adds
  // to its environment.
  void StartDaemon(const std::map<std::string, std::string>& env = {});

  TempDir root_;
  HostSimulator sim_{root_.Path().string()};
  std::string database_ = root_ / "kx-server.sqlite";
  std::unique_ptr<Daemon> daemon_;
  Config config_;
  DB db_{config_, database_};
};

}  // namespace kx::test
