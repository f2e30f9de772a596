// LXC against the host simulator: the tenant lifecycle as the host tool
// keeps it, reading back what was set, and the failures the simulator
// produces or a test injects.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "core/error.h"
#include "lxd/lxc.h"
#include "support/environment.h"
#include "support/host_simulator.h"
#include "support/raised.h"
#include "support/temp_dir.h"

namespace kx::test {
namespace {

using Args = std::vector<std::string>;

// Takes the first list by value, so a shared prefix such as in_c1 can be extended again and again
// without changing.
Args Joined(Args first, const Args& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

class LxcSimTest : public ::testing::Test {
 protected:
  // The command lines run since the last ClearCalls, from the given program.
  std::vector<Args> Run(const std::string& program) const {
    // Matches the program word exactly as it was run: asking for "lxc" leaves out the calls made
    // as "/usr/bin/lxc". The order of the log is kept.
    std::vector<Args> lines;
    for (const Args& line : sim_.CommandLines()) {
      if (line.front() == program) lines.push_back(line);
    }
    return lines;
  }

  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  // The order of these members matters. C++ initialises them from top to bottom and each one uses
  // those above it: the simulator needs the directory, PATH needs the simulator, and lxc_ needs
  // the configuration, the helper and the host. They are destroyed in reverse, so the directory
  // goes last.
  TempDir root_;
  HostSimulator sim_{root_.Path().string()};
  ScopedEnvironment path_{"PATH", sim_.SearchPath().c_str()};
  Host host_{root_.Path().string()};
  Config config_{"test", false, false};
  Util util_{config_, host_};
  LXC lxc_{config_, util_, host_};
};

TEST_F(LxcSimTest, TenantLifecycleReadsBackItsLimits) {
  sim_.AddImage({{"aliases", {{{"name", "pbx"}}}}, {"sim", {{"family", "debian"}}}});
  // The figures are disk, memory and processors, in that order, while the command line names
  // processors first: 10 becomes --hd 10GiB, 2 becomes --mem 2048MiB and 1.5 becomes --cpu 1.5.
  lxc_.Create("t1", "pbx", 10, 2, 1.5);
  container t1 = lxc_.Container("t1");
  EXPECT_EQ(t1.Name, "t1");
  // Creation does not start the container; the start comes from Configure below.
  EXPECT_FALSE(lxc_.IsRunning("t1"));
  EXPECT_DOUBLE_EQ(t1.CPULimit(), 1.5);
  EXPECT_DOUBLE_EQ(t1.MemoryLimit(), 2.0);
  EXPECT_DOUBLE_EQ(t1.DiskspaceLimit(), 10.0);

  lxc_.Configure("t1");
  EXPECT_TRUE(lxc_.IsRunning("t1"));
  // The container is running already. Start still calls the host tool, and its refusal must not
  // surface as an error.
  lxc_.Start("t1");
  lxc_.SetResourceLimit("t1", 20, 4, 3);
  container resized = lxc_.Container("t1");
  EXPECT_DOUBLE_EQ(resized.CPULimit(), 3.0);
  EXPECT_DOUBLE_EQ(resized.MemoryLimit(), 4.0);
  EXPECT_DOUBLE_EQ(resized.DiskspaceLimit(), 20.0);

  lxc_.Rename("t1", "t2");
  // Rename stops the container before it renames it and does not start it again, so a caller who
  // wants it running has to do so.
  EXPECT_FALSE(lxc_.IsRunning("t2"));
  // A name that does not exist gives a default container with an empty Name, not an error.
  EXPECT_EQ(lxc_.Container("t1").Name, "");
  // Stopping a stopped container and removing a missing one are both tolerated, so cleaning up can
  // be repeated. Each repeat still reaches the host tool, as the log below shows.
  lxc_.Stop("t2");
  lxc_.Remove("t2");
  lxc_.Remove("t2");
  EXPECT_TRUE(lxc_.Containers().empty());

  // Only the host tool's calls are compared. The listings made by Container, IsRunning and
  // Containers run another program and are filtered out.
  EXPECT_EQ(Run("/usr/sbin/vorn-lxc"),
            (std::vector<Args>{
                {"/usr/sbin/vorn-lxc", "init", "pbx", "t1", "--cpu", "1.5", "--hd", "10GiB", "--mem", "2048MiB"},
                {"/usr/sbin/vorn-lxc", "start", "t1"},
                {"/usr/sbin/vorn-lxc", "config", "t1"},
                {"/usr/sbin/vorn-lxc", "start", "t1"},
                {"/usr/sbin/vorn-lxc", "res", "cfg", "t1", "--cpu", "3.0", "--hd", "20GiB", "--mem", "4096MiB"},
                {"/usr/sbin/vorn-lxc", "stop", "t1"},
                {"/usr/sbin/vorn-lxc", "rename", "t1", "t2"},
                {"/usr/sbin/vorn-lxc", "stop", "t2"},
                {"/usr/sbin/vorn-lxc", "delete", "t2"},
                {"/usr/sbin/vorn-lxc", "delete", "t2"},
            }));
}

// Every command form, read back from the host's log: the program by the path
// it was run as ("lxc" through PATH, the rest by absolute path) and each
// argument in order.
TEST_F(LxcSimTest, EveryOperationRunsItsExactCommandLines) {
  // One row of the table: a label for the failure message, the call to make, and the complete log
  // it must leave.
  struct Case {
    std::string operation;
    std::function<void(const LXC&)> run;
    std::vector<Args> lines;
  };
  // Prints 1 where the directory exists. The whole test is a single argument, because it is the
  // shell inside the container that has to interpret it, not one on the host.
  const Args yum_test{"lxc", "exec", "c1", "--", "sh", "-c", "[ -d /etc/yum ] && echo 1"};
  const Args apt_test{"lxc", "exec", "c1", "--", "sh", "-c", "[ -d /etc/apt ] && echo 1"};
  const Args zfs{"/sbin/zfs", "get", "-H", "-p", "-o", "value"};
  const Args in_c1{"/usr/bin/lxc", "exec", "c1", "--"};
  auto inside = [&](Args words) { return Joined(in_c1, words); };
  // The rows show the order of the family probes: yum is asked first and apt only when yum is not
  // found, so the Debian c1 logs both probes and the CentOS y1 logs one. In the SetResourceLimit
  // row, 0.75 of memory times 1024 gives 768MiB.
  const std::vector<Case> cases = {
      {"Containers", [](const LXC& l) { l.Containers(); }, {{"/usr/bin/lxc", "list", "--format", "json"}}},
      {"Container", [](const LXC& l) { l.Container("c1"); }, {{"/usr/bin/lxc", "list", "--format", "json", "c1"}}},
      {"Images", [](const LXC& l) { l.Images(); }, {{"/usr/bin/lxc", "image", "list", "--format", "json"}}},
      {"Create",
       [](const LXC& l) { l.Create("c2", "pbx", 10, 2, 1.5); },
       {{"/usr/sbin/vorn-lxc", "init", "pbx", "c2", "--cpu", "1.5", "--hd", "10GiB", "--mem", "2048MiB"}}},
      {"SetResourceLimit",
       [](const LXC& l) { l.SetResourceLimit("c1", 20, 0.75, 2); },
       {{"/usr/sbin/vorn-lxc", "res", "cfg", "c1", "--cpu", "2.0", "--hd", "20GiB", "--mem", "768MiB"}}},
      {"Start", [](const LXC& l) { l.Start("c1"); }, {{"/usr/sbin/vorn-lxc", "start", "c1"}}},
      {"Stop", [](const LXC& l) { l.Stop("c1"); }, {{"/usr/sbin/vorn-lxc", "stop", "c1"}}},
      {"Configure",
       [](const LXC& l) { l.Configure("c1"); },
       {{"/usr/sbin/vorn-lxc", "start", "c1"}, {"/usr/sbin/vorn-lxc", "config", "c1"}}},
      {"Remove", [](const LXC& l) { l.Remove("c1"); }, {{"/usr/sbin/vorn-lxc", "delete", "c1"}}},
      {"Rename",
       [](const LXC& l) { l.Rename("c1", "c9"); },
       {{"/usr/sbin/vorn-lxc", "stop", "c1"}, {"/usr/sbin/vorn-lxc", "rename", "c1", "c9"}}},
      {"IsCentOS", [](const LXC& l) { l.IsCentOS("c1"); }, {yum_test}},
      {"IsDebian", [](const LXC& l) { l.IsDebian("c1"); }, {apt_test}},
      {"Upgrade",
       [](const LXC& l) { l.Upgrade("c1"); },
       {yum_test, apt_test, {"lxc", "exec", "c1", "--", "apt", "update"},
        {"lxc", "exec", "c1", "--", "apt", "-o", "Dpkg::Options::=--force-confdef", "-o",
         "Dpkg::Options::=--force-confold", "full-upgrade", "-y"}}},
      {"InstallPackage",
       [](const LXC& l) { l.InstallPackage("c1", "frontdesk"); },
       {yum_test, apt_test,
        inside({"/usr/bin/apt-get", "-o", "Dpkg::Options::=--force-confold", "-o",
                "Dpkg::Options::=--force-confdef", "-y", "install", "frontdesk"})}},
      {"RemovePackage",
       [](const LXC& l) { l.RemovePackage("c1", "frontdesk"); },
       {yum_test, apt_test, inside({"/usr/bin/apt-get", "-y", "remove", "frontdesk"})}},
      {"InstallPackage, yum",
       [](const LXC& l) { l.InstallPackage("y1", "frontdesk"); },
       {{"lxc", "exec", "y1", "--", "sh", "-c", "[ -d /etc/yum ] && echo 1"},
        {"/usr/bin/lxc", "exec", "y1", "--", "/usr/bin/yum", "-y", "install", "frontdesk"}}},
      {"RemovePackage, yum",
       [](const LXC& l) { l.RemovePackage("y1", "frontdesk"); },
       {{"lxc", "exec", "y1", "--", "sh", "-c", "[ -d /etc/yum ] && echo 1"},
        {"/usr/bin/lxc", "exec", "y1", "--", "/usr/bin/yum", "-y", "remove", "frontdesk"}}},
      {"SystemName", [](const LXC& l) { l.SystemName("c1"); }, {inside({"/usr/bin/orvil", "system-name"})}},
      {"SetSystemName",
       [](const LXC& l) { l.SetSystemName("c1", "Acme PBX"); },
       {{"/usr/sbin/vorn-lxc", "start", "c1"}, inside({"/usr/bin/orvil", "set-system-name", "Acme PBX"})}},
      {"SerialNumber", [](const LXC& l) { l.SerialNumber("c1"); }, {inside({"/bin/cat", "/etc/vorn/serial"})}},
      {"VersionNumber",
       [](const LXC& l) { l.VersionNumber("c1"); },
       {inside({"/bin/cat", "/etc/vorn/vorn-version"})}},
      {"Extensions",
       [](const LXC& l) { l.Extensions("c1"); },
       {inside({"/usr/bin/mysql", "zarocore", "-BNe", "select count(1) from zaro_extensions"})}},
      {"GetMetric", [](const LXC& l) { l.GetMetric("c1", "rooms"); }, {inside({"/usr/bin/orvil", "metric", "rooms"})}},
      {"PhysicalDiskspace",
       [](const LXC& l) { l.PhysicalDiskspace(); },
       {{"/usr/bin/lxc", "storage", "info", "default", "--bytes"}}},
  };
  // The Create row needs an image under this alias.
  sim_.AddImage({{"aliases", {{{"name", "pbx"}}}}});
  for (const Case& each : cases) {
    // Added again for each row, because the Remove and Rename rows leave no c1 behind for the rows
    // after them.
    sim_.AddContainer("c1", {{"family", "debian"}});
    sim_.AddContainer("y1", {{"family", "centos"}});
    // Cleared after the set-up, so that the log holds nothing but the row's own commands.
    sim_.ClearCalls();
    each.run(lxc_);
    // Compares the entire log, so an extra, missing or reordered command fails the row as much as
    // a wrong argument does.
    EXPECT_EQ(sim_.CommandLines(), each.lines) << each.operation;
  }

  // With the zfs driver the same call needs three commands: the storage query comes first, then
  // one zfs reading each for the available and the used bytes.
  sim_.Set("storage.driver", "zfs");
  sim_.ClearCalls();
  ::testing::internal::CaptureStdout();
  lxc_.PhysicalDiskspace();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(sim_.CommandLines(), (std::vector<Args>{{"/usr/bin/lxc", "storage", "info", "default", "--bytes"},
                                                    Joined(zfs, {"available", "default"}),
                                                    Joined(zfs, {"used", "default"})}));
}

TEST_F(LxcSimTest, HostToolFailuresRaiseTheirText) {
  sim_.AddImage({{"aliases", {{{"name", "pbx"}}}}});
  sim_.AddContainer("c1", {{"status", "Stopped"}});
  // The injected failure is tied to the start verb and to c1, so the Create calls below meet the
  // simulator's own answers.
  sim_.Fail({"vorn-lxc", "start"}, "c1", "Error: storage pool is full\n");
  // The tool's text comes through unchanged, down to its final newline; code that compares such
  // errors has to allow for it.
  EXPECT_EQ(ErrorOf([&] { lxc_.Start("c1"); }), "Error: storage pool is full\n");
  EXPECT_EQ(ErrorOf([&] { lxc_.Create("c1", "pbx", 10, 1, 1); }), "Error: Container c1 already exists\n");
  std::string no_image = ErrorOf([&] { lxc_.Create("c2", "no-such-image", 10, 1, 1); });
  // ErrorOf returns this phrase when the call completes. The check asks only that the missing
  // image raises something and leaves the wording open.
  EXPECT_NE(no_image, "nothing raised");
  // A failed creation leaves no container behind.
  EXPECT_EQ(lxc_.Container("c2").Name, "");
}

TEST_F(LxcSimTest, AddressOnlyFromAGlobalInetOfEth0) {
  sim_.AddContainer("c1", {{"ipv4", "10.0.3.7"}});
  // Running with only an IPv6 address, which must not be given out in place of an IPv4 one.
  sim_.AddContainer("c2", {{"ipv4", ""}, {"ipv6", "fd42::7"}});
  sim_.AddContainer("c3", {{"status", "Stopped"}});
  EXPECT_EQ(lxc_.IP4Address("c1"), "10.0.3.7");
  EXPECT_EQ(lxc_.IP4Address("c2"), "");
  EXPECT_EQ(lxc_.IP4Address("c3"), "");
  // An unknown container answers like one without an address, so an empty result does not prove
  // that the container exists.
  EXPECT_EQ(lxc_.IP4Address("none"), "");
  EXPECT_EQ(lxc_.Containers().size(), 3u);
}

TEST_F(LxcSimTest, UpgradeFollowsTheFamily) {
  // Has the directories of both families. The yum probe is made first and wins, so the expected
  // commands for this container hold no apt call.
  sim_.AddContainer("both", {{"family", "both"}});
  sim_.AddContainer("deb", {{"family", "debian"}});
  sim_.AddContainer("none", {{"family", "none"}});
  EXPECT_EQ(lxc_.Upgrade("both"), std::nullopt);
  EXPECT_EQ(lxc_.Upgrade("deb"), std::nullopt);
  // Without a known family nothing is run, and yet the result is the same as after a successful
  // upgrade. Only the counters below tell the two apart.
  EXPECT_EQ(lxc_.Upgrade("none"), std::nullopt);
  Json containers = sim_.State()["containers"];
  // The default of 0 stands in when the simulator has recorded no upgrade for a container.
  EXPECT_EQ(containers["both"].value("upgrades", 0), 1);
  EXPECT_EQ(containers["deb"].value("upgrades", 0), 1);
  EXPECT_EQ(containers["none"].value("upgrades", 0), 0);
  std::vector<Args> upgrades;
  for (const Args& line : Run("lxc")) {
    // Word 4 is the first one after the "--", the program run inside the container. The family
    // probes start with sh there and are dropped, which leaves the upgrade commands. Each line
    // must have at least five words, since the index is not checked.
    if (line[4] != "sh") upgrades.push_back(line);
  }
  // Two commands for each family, and the order counts: yum clears its cache before upgrading, and
  // apt refreshes its package lists before the full upgrade.
  EXPECT_EQ(upgrades, (std::vector<Args>{
                          {"lxc", "exec", "both", "--", "yum", "clean", "all"},
                          {"lxc", "exec", "both", "--", "yum", "upgrade", "-y"},
                          {"lxc", "exec", "deb", "--", "apt", "update"},
                          {"lxc", "exec", "deb", "--", "apt", "-o", "Dpkg::Options::=--force-confdef", "-o",
                           "Dpkg::Options::=--force-confold", "full-upgrade", "-y"},
                      }));
}

TEST_F(LxcSimTest, PackagesComeAndGoAndFailuresSayWhatTheyShould) {
  sim_.AddContainer("c1", {{"family", "debian"}, {"missing_packages", {"ghost"}}});
  lxc_.InstallPackage("c1", "frontdesk");
  Json packages = sim_.State()["containers"]["c1"]["packages"];
  EXPECT_NE(std::find(packages.begin(), packages.end(), "frontdesk"), packages.end());
  lxc_.RemovePackage("c1", "frontdesk");
  EXPECT_TRUE(sim_.State()["containers"]["c1"]["packages"].empty());

  // Installing and removing report failures differently: a failed install carries the package
  // manager's text, while a failed removal gives only the exit status, here 100, and drops the
  // injected message.
  EXPECT_TRUE(Has(ErrorOf([&] { lxc_.InstallPackage("c1", "ghost"); }), "E: Unable to locate package ghost"));
  // The words name only parts of the command line. The call that fails is /usr/bin/lxc exec c1 --
  // /usr/bin/apt-get -y remove frontdesk.
  sim_.Fail({"lxc", "exec", "apt-get", "remove"}, "c1", "E: dpkg was interrupted\n", 100);
  EXPECT_EQ(ErrorOf([&] { lxc_.RemovePackage("c1", "frontdesk"); }), "exit status 100");
}

TEST_F(LxcSimTest, ProbesReadThePbxAndAStoppedOneAnswersEmpty) {
  sim_.AddContainer("c1", {{"serial", "V7654321"}, {"version", "5.2.0"}, {"system_name", "Acme PBX"},
                           {"extensions", 42}, {"metrics", {{"rooms", 12}}}});
  EXPECT_EQ(lxc_.SerialNumber("c1"), "V7654321");
  EXPECT_EQ(lxc_.VersionNumber("c1"), "5.2.0");
  EXPECT_EQ(lxc_.SystemName("c1"), "Acme PBX");
  EXPECT_EQ(lxc_.Extensions("c1"), 42);
  EXPECT_EQ(lxc_.GetMetric("c1", "rooms"), 12);

  // From here every probe fails inside a stopped container. None of them raises: texts come back
  // empty and counts as 0, so a caller cannot tell a count of 0 from an unreachable container.
  sim_.SetContainer("c1", "status", "Stopped");
  EXPECT_EQ(lxc_.SerialNumber("c1"), "");
  EXPECT_EQ(lxc_.VersionNumber("c1"), "");
  EXPECT_EQ(lxc_.SystemName("c1"), "");
  EXPECT_EQ(lxc_.Extensions("c1"), 0);
  EXPECT_EQ(lxc_.GetMetric("c1", "rooms"), 0);
}

TEST_F(LxcSimTest, AHungProbeIsCutOffAndAnswersEmpty) {
  sim_.AddContainer("c1", {{"system_name", "Acme PBX"}, {"extensions", 42}});
  sim_.Hang({"lxc", "exec", "orvil", "system-name"}, "c1", 60);
  sim_.Hang({"lxc", "exec", "mysql"}, "c1", 60);
  // A second LXC on the same simulated host, differing only in its limit of one second. The hangs
  // last 60, so a limit that was not applied would show as a very slow test as well as a wrong
  // answer.
  LXC impatient{config_, util_, host_, std::chrono::seconds(1)};
  EXPECT_EQ(impatient.SystemName("c1"), "");
  EXPECT_EQ(impatient.Extensions("c1"), 0);
  // Each hang was for one call only: the next probes answer as usual.
  EXPECT_EQ(lxc_.SystemName("c1"), "Acme PBX");
  EXPECT_EQ(lxc_.Extensions("c1"), 42);
}

TEST_F(LxcSimTest, SetSystemNameStartsTheContainerAndSaysCustomer) {
  // Stopped on purpose: the name is set by a command inside the container, so SetSystemName has to
  // start it first, and it stays running afterwards.
  sim_.AddContainer("c1", {{"status", "Stopped"}});
  lxc_.SetSystemName("c1", "New Name");
  EXPECT_EQ(sim_.State()["containers"]["c1"]["system_name"], "New Name");
  EXPECT_TRUE(lxc_.IsRunning("c1"));
  std::string error = ErrorOf([&] { lxc_.SetSystemName("c1", "!bad"); });
  // The refusal comes back worded for a customer: it speaks of the customer name throughout, and
  // "System" may not be left anywhere in it.
  EXPECT_TRUE(error.starts_with("Customer name is invalid. Customer names use")) << error;
  EXPECT_TRUE(Has(error, "Customer name unchanged")) << error;
  EXPECT_FALSE(Has(error, "System")) << error;
}

TEST_F(LxcSimTest, CapacityFromTheStorageDriver) {
  // With the simulator's default driver the total is taken as reported. Under zfs it is worked out
  // below as available plus used.
  EXPECT_EQ(lxc_.PhysicalDiskspace(), sim_.State()["storage"]["total"].get<int64_t>());
  sim_.Set("storage.driver", "zfs");
  ::testing::internal::CaptureStdout();
  int64_t zfs = lxc_.PhysicalDiskspace();
  std::string printed = ::testing::internal::GetCapturedStdout();
  Json storage = sim_.State()["storage"];
  int64_t available = storage["zfs_available"].get<int64_t>();
  int64_t used = storage["zfs_used"].get<int64_t>();
  EXPECT_EQ(zfs, available + used);
  // The line printed under zfs is part of what is tested, including the space before the newline.
  // The capture has to begin before the call and end before this comparison.
  EXPECT_EQ(printed, fmt::format("avail={} used={} \n", available, used));
}

}  // namespace
}  // namespace kx::test

namespace kx::test {
namespace {

// A snapshot's life through LXC: each command line, what LXD lists after
// it, and LXD's own texts for what is missing or taken.
TEST_F(LxcSimTest, SnapshotsAreListedRestoredExportedAndRemoved) {
  sim_.AddContainer("c1", {{"status", "Stopped"}, {"version", "5.1.0"}});
  lxc_.CreateSnapshot("c1", "s1");
  // Changed after the snapshot was taken, so that going back to 5.1.0 proves that the restore did
  // something.
  sim_.SetContainer("c1", "version", "5.9.0");
  std::vector<lxc_snapshot> listed = lxc_.Snapshots("c1");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, "s1");
  EXPECT_EQ(listed[0].Size, 16384);
  EXPECT_FALSE(listed[0].CreatedAt.empty());

  lxc_.RestoreSnapshot("c1", "s1");
  EXPECT_EQ(sim_.State()["containers"]["c1"]["version"], "5.1.0");
  // Export works on a container, so the snapshot is first copied into one of its own, which is
  // exported and then deleted.
  lxc_.CopySnapshot("c1", "s1", "c1-copy");
  lxc_.Export("c1-copy", "/c1-s1.tar.gz");
  // The path given to Export is resolved below the host's root directory. The command line
  // therefore carries the full path, as the log below shows.
  EXPECT_TRUE(std::filesystem::exists(root_ / "c1-s1.tar.gz"));
  lxc_.DeleteCopy("c1-copy");
  lxc_.DeleteCopy("c1-copy");  // gone already: nothing to do
  lxc_.RemoveSnapshot("c1", "s1");
  EXPECT_TRUE(lxc_.Snapshots("c1").empty());
  // Both DeleteCopy calls ran the command, so the second was tolerated and not skipped. Only the
  // slash separates deleting the snapshot c1/s1 from deleting a whole container, so these words
  // have to be exact.
  EXPECT_EQ(sim_.CommandLines(),
            (std::vector<Args>{{"/usr/bin/lxc", "snapshot", "c1", "s1"},
                               {"/usr/bin/lxc", "query", "/1.0/instances/c1/snapshots?recursion=1"},
                               {"/usr/bin/lxc", "restore", "c1", "s1"},
                               {"/usr/bin/lxc", "copy", "c1/s1", "c1-copy"},
                               {"/usr/bin/lxc", "export", "c1-copy", root_ / "c1-s1.tar.gz", "--instance-only"},
                               {"/usr/bin/lxc", "delete", "c1-copy"},
                               {"/usr/bin/lxc", "delete", "c1-copy"},
                               {"/usr/bin/lxc", "delete", "c1/s1"},
                               {"/usr/bin/lxc", "query", "/1.0/instances/c1/snapshots?recursion=1"}}));

}

// What LXD 5.0 says, word for word, when a snapshot command meets a missing
// container or snapshot or a taken name; each command words it its own way.
TEST_F(LxcSimTest, SnapshotCommandsFailWithLxdsOwnTexts) {
  sim_.AddContainer("c1", {{"status", "Stopped"}});
  lxc_.CreateSnapshot("c1", "s1");
  // Shared by two rows: removing prefixes it with the failed existence check, copying only with
  // "Error: ".
  const std::string fetch_s2 =
      "Failed to fetch snapshot \"s2\" of instance \"c1\" in project \"default\": InstanceSnapshot not found";
  // The calls are stored here and run in the loop below. Each is meant to fail and leave the state
  // as it was, so the rows do not depend on one another.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { lxc_.CreateSnapshot("c1", "s1"); },
       "Error: Failed creating instance snapshot record \"s1\": Add snapshot info to the database: "
       "This \"instances_snapshots\" entry already exists"},
      {[&] { lxc_.CreateSnapshot("c9", "s1"); }, "Error: Instance not found"},
      {[&] { lxc_.RestoreSnapshot("c1", "s2"); }, "Error: Snapshot c1/s2 does not exist"},
      {[&] { lxc_.RestoreSnapshot("c9", "s1"); }, "Error: Instance not found"},
      {[&] { lxc_.RemoveSnapshot("c1", "s2"); },
       "Error: Failed checking instance snapshot exists \"local:c1/s2\": " + fetch_s2},
      {[&] { lxc_.RemoveSnapshot("c9", "s1"); },
       "Error: Failed checking instance snapshot exists \"local:c9/s1\": Instance not found"},
      {[&] { lxc_.CopySnapshot("c1", "s2", "c1-copy"); }, "Error: " + fetch_s2},
      {[&] { lxc_.CopySnapshot("c9", "s1", "c1-copy"); }, "Error: Instance not found"},
      {[&] { lxc_.CopySnapshot("c1", "s1", "c1"); },
       "Error: Failed creating instance record: Add instance info to the database: "
       "This \"instances\" entry already exists"},
      {[&] { lxc_.Export("c9", "/c9.tar.gz"); }, "Error: Create instance backup: Instance not found"},
      {[&] { lxc_.Snapshots("c9"); }, "Error: Instance not found"},
  };
  for (const auto& [command, said] : cases) EXPECT_EQ(ErrorOf(command), said + "\n");
  Json state = sim_.State()["containers"];
  // The failed commands changed nothing: s1 is still the only snapshot, and no half-made copy
  // remains.
  EXPECT_EQ(state["c1"]["snapshots"].size(), 1u);
  EXPECT_FALSE(state.contains("c1-copy"));
}

// LXD lists a container's snapshots with it, none as null; the inventory
// reads the container the same either way.
TEST_F(LxcSimTest, ContainersAreListedWithTheirSnapshots) {
  sim_.AddContainer("c1", {{"status", "Stopped"}, {"version", "5.1.0"}});
  // Reads the raw listing past LXC, because the aim is to see the JSON itself. Index 0 relies on
  // c1 being the only container.
  auto listing = [&] { return ParseJson(util_.Execute("/usr/bin/lxc", {"list", "--format", "json"}))[0]["snapshots"]; };
  EXPECT_TRUE(listing().is_null());
  lxc_.CreateSnapshot("c1", "s1");
  Json listed = listing();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "s1");
  EXPECT_EQ(listed[0]["size"], 16384);
  EXPECT_EQ(lxc_.Containers().size(), 1u);
  EXPECT_EQ(lxc_.Container("c1").Name, "c1");
}

TEST(ParseSnapshots, ReadsNamesTimesAndSizesWhereKnown) {
  std::vector<lxc_snapshot> parsed = ParseSnapshots(
      R"([{"name":"a","created_at":"2024-01-15T10:00:00Z","size":42,"stateful":false},
          {"name":"b","created_at":"2024-01-16T10:00:00Z","size":-1},
          {"name":"c","created_at":"2024-01-17T10:00:00Z"}])");
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[0].Name, "a");
  EXPECT_EQ(parsed[0].CreatedAt, "2024-01-15T10:00:00Z");
  EXPECT_EQ(parsed[0].Size, 42);
  // A size of -1 and a missing size both mean unknown and give no value, so that neither can be
  // mistaken for a snapshot of 0 bytes.
  EXPECT_EQ(parsed[1].Size, std::nullopt);
  EXPECT_EQ(parsed[2].Size, std::nullopt);
  EXPECT_TRUE(ParseSnapshots("[]").empty());
  // In turn: no text at all, an object instead of an array, an element that is not an object, a
  // number as the name, and an array cut short. An empty array is valid and gives an empty list.
  for (const char* bad : {"", "{}", "[1]", R"([{"name":7}])", "[{"}) {
    EXPECT_NE(ErrorOf([&] { ParseSnapshots(bad); }), "nothing raised") << bad;
  }
}

// 1705312800 seconds are 19737 whole days, which lead to 15 January 2024, and 36000 seconds more,
// which are ten hours. The fixed width of the digits makes such names sort by time.
TEST(SnapshotTimeName, IsTheUtcTimeInDigits) { EXPECT_EQ(SnapshotTimeName(1705312800), "20240115-100000"); }

}  // namespace
}  // namespace kx::test
