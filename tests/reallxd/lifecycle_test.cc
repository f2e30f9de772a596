// A tenant's whole life on real LXD: the real daemon over a real WebSocket,
// creating a real container from the PBX test image through the checkout's
// host tool, and what LXD and the container itself then show. One tenant
// goes through every step, as real containers take seconds each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lxd/inventory.h"
#include "support/real_lxd.h"

namespace kx::test {
namespace {

// apt inside the container fetches Debian's lists through the bridge.
constexpr int kAptSeconds = 600;

class RealLifecycleTest : public RealLxdTest {
 protected:
  RealLifecycleTest() : RealLxdTest("life") {}

  void SetUp() override {
    RealLxdTest::SetUp();
    if (!IsSkipped() && !HasFailure()) StartDaemon();
  }

  // Asks for a change of the tenant and waits for the event that ends it.
  Json Change(const Json& request, const std::string& event, int timeout_seconds = 180) {
    admin_->Forget();
    Json reply = admin_->Ask(request);
    EXPECT_EQ(reply["status"], "pending") << reply.dump();
    return admin_->WaitFor(event, [&](const Json& data) { return data.value("uuid", "") == id_; }, timeout_seconds);
  }

  Json Update(const Json& item, const Json& apps, int timeout_seconds = 180) {
    return Change({{"action", "update-container"},
                   {"item", item},
                   {"services", Json::array()},
                   {"whitelist", Json::array()},
                   {"apps", apps},
                   {"did_routes", Json::array()}},
                  "container-updated", timeout_seconds);
  }

  Container Stored() { return FetchContainer(*db_, apps_, id_).value_or(Container{}); }

  std::string Site(const std::string& name) {
    std::ifstream file(host_->Root() / ("etc/apache2/sites-available/container-" + name + ".conf"));
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // The memory total inside the container, in MiB, as "free" shows it
  // (LXD's lxcfs shows the container its own limit).
  int64_t FreeTotal(const std::string& name) {
    std::istringstream free(InContainer(name, {"free", "-m"}));
    std::string line;
    while (std::getline(free, line)) {
      std::istringstream words(line);
      std::string first;
      int64_t total = 0;
      if (words >> first >> total && first == "Mem:") return total;
    }
    return 0;
  }

  // Whether 700 MiB more can be written into the container's root once
  // 3500 MiB are taken (reserved, not written, to spare the host's disk);
  // the files go again either way.
  bool Writes4200MiB(const std::string& name) {
    ProcessResult written = Lxc({"exec", name, "--", "sh", "-c",
                                 "fallocate -l 3500M /filler && "
                                 "dd if=/dev/zero of=/written bs=1M count=700 conv=fsync"});
    InContainer(name, {"rm", "-f", "/filler", "/written"});
    return written.Succeeded();
  }

  // The container's processor time per period in microseconds, "quota
  // period", from its cgroup as the host sees it (with cgroup v1 the
  // container has no processor controller of its own mounted).
  static std::string CpuQuota(const std::string& name) {
    auto read = [](const std::string& path) {
      std::ifstream file(path);
      std::string word;
      file >> word;
      return word;
    };
    std::string v1 = "/sys/fs/cgroup/cpu/lxc.payload." + name + "/";
    if (std::filesystem::exists(v1)) return read(v1 + "cpu.cfs_quota_us") + " " + read(v1 + "cpu.cfs_period_us");
    std::ifstream v2("/sys/fs/cgroup/lxc.payload." + name + "/cpu.max");
    std::string quota, period;
    v2 >> quota >> period;
    return quota + " " + period;
  }

  std::string PackageStatus(const std::string& name, const std::string& package) {
    return Lxc({"exec", name, "--", "dpkg-query", "-W", "-f=${Status}", package}).out;
  }

  std::string id_;
};

TEST_F(RealLifecycleTest, ATenantIsARealContainerFromCreationToRemoval) {
  std::string name = prefix_ + "a";
  id_ = CreateTenant(name);
  ASSERT_FALSE(id_.empty());

  // The container runs with its address, which the store and the site have.
  Json instance = Instance(name);
  ASSERT_TRUE(instance.is_object());
  EXPECT_EQ(instance["status"], "Running");
  Container stored = Stored();
  EXPECT_EQ(stored.status, "running");
  ASSERT_TRUE(stored.ip4_address.starts_with("10.")) << stored.ip4_address;
  EXPECT_EQ(ParseContainers("[" + instance.dump() + "]").front().IP4Address(), stored.ip4_address);
  EXPECT_NE(Site(name).find("http://" + stored.ip4_address), std::string::npos) << Site(name);
  // The PBX facts come from the image's stand-ins; without a system name
  // asked for, the serial became it.
  EXPECT_EQ(stored.serial_number, "V7000001");
  EXPECT_EQ(stored.version_number, "5.4.0-test");
  EXPECT_EQ(stored.extensions, 7);
  EXPECT_EQ(stored.system_name, "V7000001");
  EXPECT_EQ(InContainer(name, {"orvil", "system-name"}), "V7000001\n");
  // Its limits hold inside: the memory "free" shows, half a core of
  // processor time per period in its cgroup, and no write past its disk.
  EXPECT_EQ(FreeTotal(name), 1024);
  EXPECT_EQ(CpuQuota(name), "50000 100000");
  EXPECT_FALSE(Writes4200MiB(name));

  // Stopping and starting twice each: the second of each finds the
  // container as asked and succeeds too.
  for (int round = 0; round < 2; ++round) {
    Change({{"action", "stop-container"}, {"uuid", id_}}, "container-stopped");
    EXPECT_EQ(Instance(name)["status"], "Stopped") << "stop " << round;
    EXPECT_EQ(Stored().status, "stopped");
  }
  for (int round = 0; round < 2; ++round) {
    Change({{"action", "start-container"}, {"uuid", id_}}, "container-started");
    EXPECT_EQ(Instance(name)["status"], "Running") << "start " << round;
    EXPECT_EQ(Stored().status, "running");
  }

  // More memory and disk, seen inside.
  Json item = {{"uuid", id_}, {"name", name}, {"diskspace", 6}, {"memory", 2}, {"cpu", 0.5}};
  Update(item, {{"extensions", -1}});
  EXPECT_EQ(Instance(name)["status"], "Running");
  EXPECT_EQ(FreeTotal(name), 2048);
  EXPECT_TRUE(Writes4200MiB(name));
  EXPECT_EQ(Stored().diskspace, 6);

  // A new name: LXD's container, the store, the site.
  std::string renamed = prefix_ + "b";
  item["name"] = renamed;
  Update(item, {{"extensions", -1}});
  EXPECT_TRUE(Instance(name).is_null());
  ASSERT_TRUE(Instance(renamed).is_object());
  EXPECT_EQ(Instance(renamed)["status"], "Running");
  EXPECT_EQ(Stored().name, renamed);
  EXPECT_NE(Site(renamed).find("http://" + Stored().ip4_address), std::string::npos);

  // An application: the container is upgraded through the bridge first,
  // then its package goes in; leaving it out removes the package.
  Update(item, {{"extensions", -1}, {"frontdesk", 5}}, kAptSeconds);
  EXPECT_EQ(PackageStatus(renamed, "frontdesk"), "install ok installed");
  EXPECT_NE(InContainer(renamed, {"sh", "-c", "ls /var/lib/apt/lists"}).find("deb.debian.org"), std::string::npos);
  Update(item, {{"extensions", -1}});
  EXPECT_NE(PackageStatus(renamed, "frontdesk"), "install ok installed");

  admin_->Forget();
  ASSERT_EQ(admin_->Ask({{"action", "upgrade-containers"}, {"uuids", {id_}}})["status"], "pending");
  Json upgraded = admin_->WaitFor(
      "container-upgraded", [&](const Json& data) { return data.value("uuid", "") == id_; }, kAptSeconds);
  EXPECT_TRUE(upgraded.is_object());

  Change({{"action", "remove-container"}, {"uuid", id_}}, "container-removed");
  EXPECT_TRUE(Instance(renamed).is_null());
  EXPECT_EQ(Lxc({"list", "--format", "csv", "--columns", "n"}).out.find(renamed), std::string::npos);
  EXPECT_FALSE(FetchContainer(*db_, apps_, id_).has_value());
}

}  // namespace
}  // namespace kx::test
