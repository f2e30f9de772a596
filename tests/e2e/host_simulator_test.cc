// The host simulator itself: the stand-ins answer the way the daemon's
// callers rely on, faults hit only what they target, and every call is
// logged in order.
#include "support/host_simulator.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/host.h"
#include "core/util.h"
#include "support/environment.h"
#include "support/temp_dir.h"

namespace kx::test {
namespace {

using Args = std::vector<std::string>;

// Runs the simulated host programs through the daemon's own Util and checks their output, their
// failures and the state they leave behind. A test sets up containers, images or faults on the
// simulator, executes command lines as real child processes, and then looks at the text returned,
// the simulator's state or its log of calls. Programs given with an absolute path are found under
// the temporary root, bare names through the PATH that the fixture sets. Successive commands act
// on one shared state, so the order of the calls within a test is part of what it checks.
class HostSimulatorTest : public ::testing::Test {
 protected:
  // Runs a program as the daemon would: absolute paths under the root,
  // bare names through PATH.
  std::string Run(const std::string& program, const Args& args) { return util_.Execute(program, args); }

  // The standard-error text of a failing run.
  std::string Failure(const std::string& program, const Args& args) {
    // Execute reports a failing program by throwing, and the exception's text is the program's
    // standard error. Some tests compare it whole, so nothing may be added to it on the way.
    try {
      Run(program, args);
    } catch (const std::exception& error) {
      return error.what();
    }
    // Reached only when the program succeeded. The test is marked as failed but continues, with an
    // empty text that no search for an error message will match.
    ADD_FAILURE() << program << " succeeded";
    return "";
  }

  // The name is a filter and not an exact match, so the result is an array that may hold several
  // containers or none.
  Json List(const std::string& name) { return ParseJson(Run("/usr/bin/lxc", {"list", "--format", "json", name})); }

  // Members are constructed in the order written, and the later ones use the earlier: the
  // simulator needs the root's path, PATH needs the simulator's search path, and util_ needs
  // config_ and host_. Keep this order when adding a member.
  TempDir root_;
  HostSimulator sim_{root_.Path().string()};
  ScopedEnvironment path_{"PATH", sim_.SearchPath().c_str()};
  Config config_;
  Host host_{root_.Path().string()};
  Util util_{config_, host_};
};

TEST_F(HostSimulatorTest, ListShowsARunningContainerAsLxdDoes) {
  sim_.AddContainer("c1", {{"ipv4", "10.0.3.7"}, {"cpu_allowance", "100ms/200ms"}, {"memory", "2048MiB"}});
  Json listed = List("c1");
  ASSERT_EQ(listed.size(), 1u);
  const Json& c1 = listed[0];
  EXPECT_EQ(c1["name"], "c1");
  EXPECT_EQ(c1["status"], "Running");
  EXPECT_EQ(c1["config"]["limits.cpu.allowance"], "100ms/200ms");
  EXPECT_EQ(c1["config"]["limits.memory"], "2048MiB");
  EXPECT_EQ(c1["devices"]["root"]["path"], "/");
  // No disk size was given to AddContainer, so this is the simulator's default.
  EXPECT_EQ(c1["devices"]["root"]["size"], "10GiB");
  const Json& addresses = c1["state"]["network"]["eth0"]["addresses"];
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[0]["family"], "inet");
  EXPECT_EQ(addresses[0]["address"], "10.0.3.7");
  EXPECT_EQ(addresses[0]["scope"], "global");
  EXPECT_EQ(addresses[1]["family"], "inet6");
  EXPECT_EQ(addresses[1]["scope"], "link");
}

TEST_F(HostSimulatorTest, AStoppedContainerHasNoNetworkAndAFilterMatchesNamesFromTheStart) {
  sim_.AddContainer("c1", {{"status", "Stopped"}});
  sim_.AddContainer("c10");
  Json listed = List("c1");
  // "c1" is also the beginning of "c10", so both are listed. Code that wants one container has to
  // compare the name itself.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "c1");
  EXPECT_EQ(listed[0]["status"], "Stopped");
  // The key is there but null, not an empty object, so a reader has to allow for null before
  // looking up an interface.
  EXPECT_TRUE(listed[0]["state"]["network"].is_null());
  EXPECT_EQ(List("x"), Json::array());
}

TEST_F(HostSimulatorTest, ImagesListWithAliasesAndProperties) {
  sim_.AddImage({{"aliases", {{{"name", "pbx"}}, {{"name", "pbx-5"}}}},
                 {"properties", {{"description", "PBX 5"}, {"version", "5.1"}}}});
  Json images = ParseJson(Run("/usr/bin/lxc", {"image", "list", "--format", "json"}));
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0]["aliases"][1]["name"], "pbx-5");
  EXPECT_EQ(images[0]["properties"]["description"], "PBX 5");
  // The length of a SHA-256 digest in hexadecimal, which is what LXD uses as an image fingerprint.
  EXPECT_EQ(images[0]["fingerprint"].get<std::string>().size(), 64u);
  // The "sim" section of an image holds settings for the simulator, such as the family given in
  // the next test, and must not leak into the listing.
  EXPECT_FALSE(images[0].contains("sim"));
}

TEST_F(HostSimulatorTest, HostToolKeepsTheLifecycleAndItsFailureTexts) {
  sim_.AddImage({{"aliases", {{{"name", "pbx"}}}}, {"sim", {{"family", "debian"}}}});
  // The CPU count becomes a time allowance per 100 ms: 1.5 gives "150ms/100ms". A new container is
  // stopped, which the next failures rely on.
  Run("/usr/sbin/vorn-lxc", {"init", "pbx", "t1", "--cpu", "1.5", "--hd", "10GiB", "--mem", "2048MiB"});
  Json t1 = List("t1")[0];
  EXPECT_EQ(t1["status"], "Stopped");
  EXPECT_EQ(t1["config"]["limits.cpu.allowance"], "150ms/100ms");
  EXPECT_EQ(t1["config"]["limits.memory"], "2048MiB");
  EXPECT_EQ(t1["devices"]["root"]["size"], "10GiB");

  EXPECT_NE(Failure("/usr/sbin/vorn-lxc", {"stop", "t1"}).find("The container is already stopped"), std::string::npos);
  EXPECT_NE(Failure("/usr/sbin/vorn-lxc", {"config", "t1"}).find("not running"), std::string::npos);
  Run("/usr/sbin/vorn-lxc", {"start", "t1"});
  EXPECT_NE(Failure("/usr/sbin/vorn-lxc", {"start", "t1"}).find("The container is already running"), std::string::npos);
  Run("/usr/sbin/vorn-lxc", {"config", "t1"});
  // The image's family decides which package directories exist. For debian /etc/apt is found,
  // while the same test for /etc/yum ends with a non-zero status and therefore counts as a failed
  // run.
  EXPECT_EQ(Trim(Run("lxc", {"exec", "t1", "--", "sh", "-c", "[ -d /etc/apt ] && echo 1"})), "1");
  Failure("lxc", {"exec", "t1", "--", "sh", "-c", "[ -d /etc/yum ] && echo 1"});
  EXPECT_NE(Failure("/usr/sbin/vorn-lxc", {"rename", "t1", "t2"}).find("stopped"), std::string::npos);
  Run("/usr/sbin/vorn-lxc", {"stop", "t1"});
  Run("/usr/sbin/vorn-lxc", {"rename", "t1", "t2"});
  Run("/usr/sbin/vorn-lxc", {"delete", "t2"});
  EXPECT_NE(Failure("/usr/sbin/vorn-lxc", {"delete", "t2"}).find("not found"), std::string::npos);
  // "t" matches both t1 and t2, so the empty list shows that the rename left no copy under the old
  // name.
  EXPECT_EQ(List("t"), Json::array());
}

TEST_F(HostSimulatorTest, AFaultFailsOnlyTheTargetedCommand) {
  sim_.AddContainer("c1", {{"status", "Stopped"}});
  sim_.AddContainer("c2", {{"status", "Stopped"}});
  // The command is given by some of its words, followed by the target, the error text and the exit
  // status. Without a further argument the fault is good for one hit; the start of c2 does not
  // match and does not use it up.
  sim_.Fail({"vorn-lxc", "start"}, "c1", "Error: storage pool is full\n", 3);
  Run("/usr/sbin/vorn-lxc", {"start", "c2"});
  Run("/usr/sbin/vorn-lxc", {"stop", "c2"});
  EXPECT_EQ(Failure("/usr/sbin/vorn-lxc", {"start", "c1"}), "Error: storage pool is full\n");
  // Used up: the next start runs as usual.
  Run("/usr/sbin/vorn-lxc", {"start", "c1"});
  EXPECT_EQ(sim_.State()["containers"]["c1"]["status"], "Running");

  // The final 0 makes the fault permanent, so it hits both runs of the loop. The words need not
  // stand next to each other on the command line, and "orvil" matches although it is called by its
  // full path.
  sim_.Fail({"lxc", "exec", "orvil", "metric"}, "c1", "no database\n", 1, 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Failure("/usr/bin/lxc", {"exec", "c1", "--", "/usr/bin/orvil", "metric", "rooms"}), "no database\n");
  }
  EXPECT_EQ(Trim(Run("/usr/bin/lxc", {"exec", "c1", "--", "/usr/bin/orvil", "system-name"})),
            sim_.State()["containers"]["c1"]["system_name"]);
}

TEST_F(HostSimulatorTest, AHangSleepsThenRunsAsUsual) {
  sim_.AddContainer("c1", {{"serial", "V7654321"}});
  sim_.Hang({"lxc", "exec", "cat"}, "c1", 1.0);
  // Taken before the call, so the measured time includes the whole sleep of 1.0 second and cannot
  // come out shorter.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("/usr/bin/lxc", {"exec", "c1", "--", "/bin/cat", "/etc/vorn/serial"}), "V7654321\n");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
}

TEST_F(HostSimulatorTest, AHangingCallHoldsUpNoOtherCall) {
  sim_.AddContainer("c1");
  sim_.Hang({"vorn-lxc", "stop"}, "c1", 5.0);
  // Start returns the process id without waiting for the program, so the next call runs while this
  // one is still asleep.
  pid_t hanging = util_.Start("/usr/sbin/vorn-lxc", {"stop", "c1"});
  Run("/usr/bin/lxc", {"list", "--format", "json"});
  int status = 0;
  // With WNOHANG a result of 0 means the child is still running. Had the list call been held up by
  // the sleeping stop, the child would have ended by now. A result of 0 also leaves the child to
  // be collected by WaitForExit.
  EXPECT_EQ(::waitpid(hanging, &status, WNOHANG), 0) << "the hanging call ended first";
  status = WaitForExit(hanging);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(sim_.State()["containers"]["c1"]["status"], "Stopped");
}

TEST_F(HostSimulatorTest, CallsAreLoggedInOrderWithTheProgramAsRun) {
  sim_.AddContainer("c1");
  Run("/usr/bin/lxc", {"list", "--format", "json"});
  Run("lxc", {"exec", "c1", "--", "sh", "-c", "[ -d /etc/yum ] && echo 1"});
  Run("/bin/hostname", {"-f"});
  std::vector<Json> calls = sim_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  // Programs are logged as they were asked for, without the temporary root in front, and a bare
  // name stays bare.
  EXPECT_EQ(calls[0]["program"], "/usr/bin/lxc");
  EXPECT_EQ(calls[1]["program"], "lxc");
  EXPECT_EQ(calls[2]["program"], "/bin/hostname");
  EXPECT_EQ(sim_.CommandLines(),
            (std::vector<Args>{{"/usr/bin/lxc", "list", "--format", "json"},
                               {"lxc", "exec", "c1", "--", "sh", "-c", "[ -d /etc/yum ] && echo 1"},
                               {"/bin/hostname", "-f"}}));
  sim_.ClearCalls();
  EXPECT_TRUE(sim_.Calls().empty());
}

TEST_F(HostSimulatorTest, UnknownFormsFailLoudly) {
  sim_.AddContainer("c1");
  sim_.AddImage({{"aliases", {{{"name", "pbx"}}}}});
  // The message repeats the complete command line, program included, so a wrong call can be
  // recognised from the failure alone.
  EXPECT_NE(Failure("/usr/bin/lxc", {"lsit"}).find("unsupported command line: [\"/usr/bin/lxc\", \"lsit\"]"),
            std::string::npos);
  // The limits in another order are a wrong command line, not a failure of
  // the tool.
  EXPECT_NE(Failure("/usr/sbin/vorn-lxc", {"init", "pbx", "t1", "--hd", "10GiB", "--cpu", "1.0", "--mem", "1024MiB"})
                .find("unsupported"),
            std::string::npos);
  // This container was added without a family and has no apt-get; the package test below asks for
  // debian to get one.
  EXPECT_NE(Failure("/usr/bin/lxc", {"exec", "c1", "--", "/usr/bin/apt-get", "-y", "install", "x"}).find("not found"),
            std::string::npos);
  // Only "reload" is known for this unit, as the next test uses it. A neighbouring verb is
  // refused, not quietly accepted.
  EXPECT_NE(Failure("/bin/systemctl", {"restart", "apache2"}).find("unsupported"), std::string::npos);
}

TEST_F(HostSimulatorTest, HostFactsStorageAndReloads) {
  sim_.SetHostname("pbx1.example.net");
  EXPECT_EQ(Run("/bin/hostname", {"-f"}), "pbx1.example.net\n");
  // An empty name stands for a host without a full name: the program then fails instead of
  // printing an empty line.
  sim_.SetHostname("");
  Failure("/bin/hostname", {"-f"});
  sim_.Set("storage.driver", "zfs");
  // The newlines and the indent are part of the search, so the driver must stand on a line of its
  // own at the expected depth.
  EXPECT_NE(Run("/usr/bin/lxc", {"storage", "info", "default", "--bytes"}).find("\n  driver: zfs\n"),
            std::string::npos);
  sim_.Set("storage.zfs_used", 42);
  EXPECT_EQ(Run("/sbin/zfs", {"get", "-H", "-p", "-o", "value", "used", "default"}), "42\n");
  Run("/bin/systemctl", {"reload", "apache2"});
  Run("/usr/sbin/kamcmd", {"dialplan.reload"});
  Json reloads = sim_.State()["reloads"];
  // Reloads are counted by name, so a second, unwanted reload would show as 2.
  EXPECT_EQ(reloads["apache2"], 1);
  EXPECT_EQ(reloads["dialplan.reload"], 1);
}

TEST_F(HostSimulatorTest, PackagesComeAndGoAndAMissingOneFails) {
  sim_.AddContainer("c1", {{"family", "debian"}, {"missing_packages", {"nope"}}});
  const Args install = {"exec", "c1", "--", "/usr/bin/apt-get", "-o", "Dpkg::Options::=--force-confold",
                        "-o", "Dpkg::Options::=--force-confdef", "-y", "install"};
  // A copy, because the same beginning is used again below with the package that cannot be found.
  Args add = install;
  add.push_back("vorn-fax");
  Run("/usr/bin/lxc", add);
  EXPECT_EQ(sim_.State()["containers"]["c1"]["packages"], Json::array({"vorn-fax"}));
  Run("/usr/bin/lxc", {"exec", "c1", "--", "/usr/bin/apt-get", "-y", "remove", "vorn-fax"});
  EXPECT_EQ(sim_.State()["containers"]["c1"]["packages"], Json::array());
  Args missing = install;
  missing.push_back("nope");
  EXPECT_EQ(Failure("/usr/bin/lxc", missing), "E: Unable to locate package nope\n");
}

TEST_F(HostSimulatorTest, AnotherRootSharesTheStateAndTheLog) {
  TempDir other;
  sim_.AddContainer("c1");
  // Puts the programs into a second root as well. Both roots work on one state, so c1, added
  // through the first, is listed through the other, and the call appears in the one log.
  EXPECT_EQ(sim_.InstallInto(other.Path().string()), other / "sim-bin");
  Host host(other.Path().string());
  EXPECT_EQ(ParseJson(Util(config_, host).Execute("/usr/bin/lxc", {"list", "--format", "json"}))[0]["name"], "c1");
  EXPECT_EQ(sim_.CommandLines(), (std::vector<Args>{{"/usr/bin/lxc", "list", "--format", "json"}}));
}

TEST_F(HostSimulatorTest, TcpdumpWritesItsFileAndEndsOnInterrupt) {
  std::string file = root_ / "capture.pcap";
  pid_t pid = util_.Start("tcpdump", {"-i", "any", "-s0", "-C", "8", "-W", "1", "-w", file});
  // Polls for at most 500 × 10 ms = 5 seconds. The interrupt must wait until the file exists,
  // since its existence shows that the program has started working.
  for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(file));
  ::kill(pid, SIGINT);
  int status = WaitForExit(pid);
  // A process that the signal itself had killed would not count as exited, so this shows that the
  // interrupt was handled and led to a normal end.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The size of a pcap file header alone, that is, a capture without any packets.
  EXPECT_EQ(std::filesystem::file_size(file), 24u);
}

}  // namespace
}  // namespace kx::test
