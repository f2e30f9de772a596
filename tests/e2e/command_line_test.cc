// The executable's command line typed beside a running daemon, as an
// operator might: a mistyped option, --help or --version, or a second daemon
// for the same store or address must leave every file of the host and every
// call to its programs as they were.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/host.h"
#include "core/util.h"
#include "support/daemon.h"
#include "support/environment.h"
#include "support/host_simulator.h"
#include "support/operator_client.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace kx::test {
namespace {

using ::testing::HasSubstr;

// Every file under a directory, by path, with its content.
using Files = std::map<std::string, std::string>;

Files FilesUnder(const std::filesystem::path& directory) {
  Files files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) files[entry.path().string()] = ReadBinFile(entry.path().string());
  }
  return files;
}

class CommandLineTest : public ::testing::Test {
 protected:
  // A daemon with one tenant adopted by its first scan, so that the host
  // has a site, forwarding rules and a password file to lose; then frozen,
  // so that only the command under test can change anything.
  CommandLineTest() {
    PrepareHostRoot(root_.Path().string());
    sim_.AddContainer("tenant1", {{"status", "Running"}, {"ipv4", "10.0.3.7"}});
    daemon_ = std::make_unique<Daemon>(
        std::vector<std::string>{database_},
        std::map<std::string, std::string>{{"KX_SERVER_ROOT", root_.Path().string()}, {"PATH", sim_.SearchPath()}});
    daemon_port_ = daemon_->Port();
    OperatorClient admin(daemon_->Port());
    EXPECT_EQ(admin.LogIn("admin", SeededAdminPassword(root_))["status"], "success");
    WaitUntilSettled();
    ::kill(daemon_->Pid(), SIGSTOP);
    before_ = FilesUnder(root_.Path());
  }
  ~CommandLineTest() override { ::kill(daemon_->Pid(), SIGCONT); }

  std::map<std::string, std::string> Environment(uint16_t port) const {
    return {{"KX_SERVER_ROOT", root_.Path().string()},
            {"KX_SERVER_LISTEN", "127.0.0.1:" + std::to_string(port)},
            {"PATH", sim_.SearchPath()}};
  }

  // The first pass's work has reached the files once they stay the same
  // for a second.
  void WaitUntilSettled() {
    Files last = FilesUnder(root_.Path());
    for (int second = 0; second < 60; ++second) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      Files now = FilesUnder(root_.Path());
      if (now == last) return;
      last = now;
    }
    FAIL() << "the daemon's files kept changing";
  }

  // Runs the executable in the root, as the daemon runs, with the daemon's
  // environment and the listening address given.
  ProcessResult Run(const std::vector<std::string>& args, uint16_t port) {
    std::vector<std::unique_ptr<ScopedEnvironment>> environment;
    for (const auto& [name, value] : Environment(port)) {
      environment.push_back(std::make_unique<ScopedEnvironment>(name.c_str(), value.c_str()));
    }
    std::vector<std::string> shell_args{"-c", "cd \"$0\" && exec \"$@\"", root_.Path().string(), KX_SERVER_BINARY};
    shell_args.insert(shell_args.end(), args.begin(), args.end());
    return util_.RunWithin("/bin/sh", shell_args, std::chrono::seconds(30));
  }

  void ExpectNothingChanged(const std::string& what) {
    Files after = FilesUnder(root_.Path());
    EXPECT_EQ(after.size(), before_.size()) << what;
    for (const auto& [path, content] : before_) {
      EXPECT_TRUE(after.count(path) && after[path] == content) << what << ": " << path << " changed";
    }
  }

  TempDir root_;
  HostSimulator sim_{root_.Path().string()};
  const std::string database_ = root_ / "store.sqlite";
  uint16_t daemon_port_ = 0;
  std::unique_ptr<Daemon> daemon_;
  Files before_;
  Config config_;
  Host host_;
  Util util_{config_, host_};
};

TEST_F(CommandLineTest, HelpVersionAndUnknownOptionsChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string usage = UsageText();
  for (const Case& c : std::vector<Case>{
           {{"--help"}, 0, usage, ""},
           {{"-d", "--help"}, 0, usage, ""},
           {{"--version"}, 0, BuildVersion() + "\n", ""},
           {{"-x"}, 2, "", "kx-server: unknown option -x\n" + usage},
           {{"--debug"}, 2, "", "kx-server: unknown option --debug\n" + usage},
           {{"-dn"}, 2, "", "kx-server: unknown option -dn\n" + usage},
           {{"-d", database_, "--frobnicate"}, 2, "", "kx-server: unknown option --frobnicate\n" + usage},
       }) {
    std::string what = ::testing::PrintToString(c.args);
    ProcessResult result = Run(c.args, daemon_port_);
    EXPECT_FALSE(result.timed_out) << what;
    EXPECT_EQ(result.exit_status, c.status) << what;
    EXPECT_EQ(result.out, c.out) << what;
    EXPECT_EQ(result.err, c.err) << what;
    ExpectNothingChanged(what);
  }
}

TEST_F(CommandLineTest, SecondDaemonForTheSameStoreRefusesBeforeChangingAnything) {
  ProcessResult result = Run({database_}, FreePort());
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_THAT(result.err, HasSubstr(root_.Path().string() + " is in use by another kx-server"));
  ExpectNothingChanged("same store");
}

TEST_F(CommandLineTest, SecondDaemonForTheSameAddressRefusesBeforeChangingAnything) {
  TempDir elsewhere;
  ProcessResult result = Run({elsewhere / "other.sqlite"}, daemon_port_);
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_THAT(result.err, HasSubstr("address already in use"));
  ExpectNothingChanged("same address");
  EXPECT_TRUE(FilesUnder(elsewhere.Path()).empty());
}

}  // namespace
}  // namespace kx::test
