// The reset-password form of the real executable, run as an administrator
// would run it.
#include <string>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/error.h"
#include "core/util.h"
#include "support/environment.h"
#include "support/ws_client.h"

namespace kx::test {
namespace {

// Runs the server binary through Util::Execute with a reset token set, and checks the outcome when
// the user name or the daemon is missing.
class ResetCommandTest : public ::testing::Test {
 protected:
  Config config_;
  Host host_;
  Util util_{config_, host_};
  ScopedEnvironment token_{"KX_SERVER_RESET_TOKEN", "0123456789abcdef012345"};
};

TEST_F(ResetCommandTest, WithoutAUserNameDoesNothing) {
  // An exception from Execute would fail this too.
  EXPECT_EQ(util_.Execute(KX_SERVER_BINARY, {"reset-password"}), "");
}

TEST_F(ResetCommandTest, WithoutADaemonFailsWithTheConnectionErrorAndNoPassword) {
  // Nothing should listen on a port just found free, so the dial is refused.
  std::string address = "127.0.0.1:" + std::to_string(FreePort());
  ScopedEnvironment listen("KX_SERVER_LISTEN", address.c_str());
  try {
    util_.Execute(KX_SERVER_BINARY, {"reset-password", "admin"});
    FAIL() << "no error";
  } catch (const WrappedError& error) {
    // Comparing the whole text, not a substring, rules out a password printed beside the error.
    EXPECT_EQ(std::string(error.what()), "dial tcp " + address + ": connection refused\n");
  }
}

}  // namespace
}  // namespace kx::test
