/*
 * Starts the daemon on the fixture's database with the simulated host's environment.
 */
#include "support/simulated_host.h"

namespace kx::test {

void SimulatedHostTest::StartDaemon(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> daemon_env{{"KX_SERVER_ROOT", root_.Path().string()},
                                                {"PATH", sim_.SearchPath()}};
  // insert keeps existing keys, so `env` can't replace KX_SERVER_ROOT or PATH.
  daemon_env.insert(env.begin(), env.end());
  daemon_ = std::make_unique<Daemon>(std::vector<std::string>{database_}, daemon_env);
}

}  // namespace kx::test
