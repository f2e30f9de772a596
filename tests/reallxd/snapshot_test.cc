// A tenant's snapshots on real LXD: the real daemon over a real WebSocket
// takes, restores and exports snapshots of a real container, and an upgrade
// that breaks inside the container is rolled back to the snapshot it took.
// What the container holds afterwards is read from inside it. One tenant
// goes through every step, as real containers take seconds each.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/settings.h"
#include "support/eventually.h"
#include "support/real_lxd.h"

namespace kx::test {
namespace {

constexpr char kExportDirectory[] = "/var/backups/kx";

// Makes the next upgrade fail halfway inside the container, offline: the
// application package "frontdesk" 1.0 is installed from the image's local
// source, the only source left, which then also offers a 2.0 whose
// configuration fails. The upgrade unpacks 2.0 (the version changes) and
// then fails.
constexpr char kBreakingUpgrade[] = R"sh(set -e
: >/etc/apt/sources.list
dpkg -i /var/local/vorn-apps/frontdesk_1.0_all.deb >/dev/null
mkdir -p /tmp/frontdesk/DEBIAN
printf 'Package: frontdesk\nVersion: 2.0\nArchitecture: all\nMaintainer: kx-server tests <root@localhost>\nDescription: breaks on configuration\n' >/tmp/frontdesk/DEBIAN/control
printf '#!/bin/sh\nexit 1\n' >/tmp/frontdesk/DEBIAN/postinst
chmod 0755 /tmp/frontdesk/DEBIAN/postinst
deb=/var/local/vorn-apps/frontdesk_2.0_all.deb
dpkg-deb --root-owner-group -b /tmp/frontdesk "$deb" >/dev/null
{ echo; cat /tmp/frontdesk/DEBIAN/control
  echo "Filename: ./frontdesk_2.0_all.deb"
  echo "Size: $(stat -c %s "$deb")"
  echo "SHA256: $(sha256sum "$deb" | cut -d' ' -f1)"; } >>/var/local/vorn-apps/Packages
)sh";

class RealSnapshotTest : public RealLxdTest {
 protected:
  RealSnapshotTest() : RealLxdTest("snap") {}

  void SetUp() override {
    RealLxdTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    StartDaemon();
    std::filesystem::create_directories(host_->Root().Path() / "var/backups/kx");
    SetSetting(*db_, "snapshot_directory", kExportDirectory);
  }

  Json Ask(const std::string& action, const std::string& snapshot) {
    return admin_->Ask({{"action", action}, {"uuid", id_}, {"snapshot", snapshot}});
  }

  // Asks for a snapshot task and waits for the event that ends it.
  Json SnapshotTask(const std::string& action, const std::string& snapshot, const std::string& event) {
    admin_->Forget();
    Json reply = Ask(action, snapshot);
    EXPECT_EQ(reply["status"], "pending") << action << ": " << reply.dump();
    return admin_->WaitFor(event, [&](const Json& data) { return data.value("snapshot", "") == snapshot; }, 300);
  }

  // The snapshots' names as LXD itself lists them.
  std::vector<std::string> Held(const std::string& name) {
    ProcessResult listed = Lxc({"query", "/1.0/instances/" + name + "/snapshots?recursion=1"});
    EXPECT_TRUE(listed.Succeeded()) << listed.err;
    std::vector<std::string> names;
    for (const Json& snapshot : ParseJson(listed.Succeeded() ? listed.out : "[]")) names.push_back(snapshot["name"]);
    return names;
  }

  bool HasFile(const std::string& name, const std::string& path) {
    return Lxc({"exec", name, "--", "test", "-e", path}).Succeeded();
  }

  std::string PackageState(const std::string& name, const std::string& package) {
    return Lxc({"exec", name, "--", "dpkg-query", "-W", "-f=${Version} ${Status}", package}).out;
  }

  Container Stored() { return FetchContainer(*db_, apps_, id_).value_or(Container{}); }

  std::string id_;
};

TEST_F(RealSnapshotTest, ATenantIsSavedRolledBackExportedAndBroughtBackFromAFailedUpgrade) {
  std::string name = prefix_ + "a";
  id_ = CreateTenant(name);
  ASSERT_FALSE(id_.empty());

  // A snapshot holds what was written before it.
  InContainer(name, {"sh", "-c", "echo before >/root/kept"});
  ASSERT_TRUE(SnapshotTask("create-snapshot", "before", "snapshot-created").is_object());
  EXPECT_EQ(Held(name), std::vector<std::string>{"before"});
  Json listed = Ask("snapshots", "")["data"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "before");
  EXPECT_TRUE(listed[0]["created_at"].get<std::string>().ends_with("Z")) << listed.dump();
  EXPECT_TRUE(listed[0]["size"].is_null() || listed[0]["size"].get<int64_t>() >= 0) << listed.dump();
  // LXD's own refusals never reach it: the listing is asked first.
  EXPECT_EQ(Ask("create-snapshot", "before")["message"], "Snapshot before already exists");
  EXPECT_EQ(Ask("restore-snapshot", "missing")["message"], "No such snapshot missing");

  // A restore takes away what was written after the snapshot, keeps what
  // was written before, and the running tenant runs again.
  InContainer(name, {"sh", "-c", "echo later >/root/later"});
  ASSERT_TRUE(SnapshotTask("restore-snapshot", "before", "snapshot-restored").is_object());
  EXPECT_EQ(Instance(name)["status"], "Running");
  EXPECT_EQ(Stored().status, "running");
  EXPECT_FALSE(HasFile(name, "/root/later")) << "the file written after the snapshot survived its restore";
  EXPECT_EQ(InContainer(name, {"cat", "/root/kept"}), "before\n");

  // The export is a backup that "lxc import" takes, and the container made
  // from it starts with the snapshot's files; the copy made for it is gone.
  Json exported = SnapshotTask("export-snapshot", "before", "snapshot-exported");
  ASSERT_TRUE(exported.is_object());
  std::string file = std::string(kExportDirectory) + "/" + name + "-before.tar.gz";
  EXPECT_EQ(exported["file"], file);
  std::filesystem::path on_host = host_->Root().Path() / file.substr(1);
  ASSERT_TRUE(std::filesystem::exists(on_host));
  EXPECT_EQ(exported["size"], static_cast<int64_t>(std::filesystem::file_size(on_host)));
  EXPECT_TRUE(Instance("kx-snapshot-export-" + name).is_null()) << "the export left its copy";
  // Named under the test's prefix, it goes with the host if a check fails.
  std::string imported = prefix_ + "i";
  ProcessResult import = Lxc({"import", on_host.string(), imported});
  ASSERT_TRUE(import.Succeeded()) << import.err;
  ProcessResult started = Lxc({"start", imported});
  ASSERT_TRUE(started.Succeeded()) << started.err;
  EXPECT_EQ(Instance(imported)["status"], "Running");
  EXPECT_EQ(InContainer(imported, {"cat", "/root/kept"}), "before\n");
  Lxc({"delete", "--force", imported});

  // An upgrade that fails after it changed a package's version is rolled
  // back: the version from before, the tenant running, and the upgrade's
  // own snapshot removed once it has served (its removal is the last undo).
  InContainer(name, {"sh", "-c", kBreakingUpgrade});
  ASSERT_EQ(PackageState(name, "frontdesk"), "1.0 install ok installed");
  admin_->Forget();
  ASSERT_EQ(admin_->Ask({{"action", "upgrade-containers"}, {"uuids", {id_}}})["status"], "pending");
  Json upgrading = admin_->WaitFor("upgrading-container", [&](const Json& data) { return data["uuid"] == id_; });
  Json failed = admin_->WaitFor(
      "error", [&](const Json& data) { return data["task_id"] == upgrading["task_id"]; }, 300);
  // It failed where it was made to: in dpkg, after apt had fetched the
  // lists and unpacked the new version.
  EXPECT_NE(failed.value("reason", "").find("Sub-process /usr/bin/dpkg returned an error code"), std::string::npos)
      << failed.dump();
  bool undone = Eventually(
      [&] {
        std::vector<std::string> held = Held(name);
        return held == std::vector<std::string>{"before"};
      },
      std::chrono::minutes(5), std::chrono::seconds(1));
  EXPECT_TRUE(undone) << "the upgrade's snapshot is still there";
  EXPECT_EQ(PackageState(name, "frontdesk"), "1.0 install ok installed");
  EXPECT_EQ(Instance(name)["status"], "Running");
  EXPECT_EQ(Stored().status, "running");
  EXPECT_EQ(Stored().version_number, "5.4.0-test");

  ASSERT_TRUE(SnapshotTask("remove-snapshot", "before", "snapshot-removed").is_object());
  EXPECT_TRUE(Held(name).empty());
}

}  // namespace
}  // namespace kx::test
