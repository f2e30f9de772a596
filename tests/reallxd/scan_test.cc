// The scan against real LXD: what an operator does with "lxc" behind the
// daemon's back reaches the store, and a creation that LXD refuses leaves
// nothing behind.
#include <gtest/gtest.h>

#include <string>

#include "support/real_lxd.h"

namespace kx::test {
namespace {

// Passes come a minute or two apart, and a tenant is lost only when two in
// a row miss it.
constexpr int kTwoPassesSeconds = 420;

void ExpectLxc(const std::vector<std::string>& args) {
  ProcessResult result = Lxc(args);
  EXPECT_TRUE(result.Succeeded()) << "lxc " << args[0] << ": " << result.err;
}

class RealScanTest : public RealLxdTest {
 protected:
  RealScanTest() : RealLxdTest("scan") {}

  void TearDown() override {
    host_.reset();  // its containers first: the profile is in use until they go
    if (!profile_.empty()) Lxc({"profile", "delete", profile_});
  }

  Json Named(const std::string& event, const std::string& name, int timeout_seconds) {
    return admin_->WaitFor(event, [&](const Json& data) { return data.value("name", "") == name; }, timeout_seconds);
  }

  std::string profile_;
};

TEST_F(RealScanTest, WhatLxcDoesBehindTheDaemonsBackReachesTheStore) {
  // Launched by hand, its root disk from a profile of its own: LXD lists
  // that disk only with the expanded devices.
  std::string walkin = prefix_ + "w";
  profile_ = prefix_ + "p";
  ExpectLxc({"profile", "create", profile_});
  ExpectLxc({"profile", "device", "add", profile_, "root", "disk", "path=/", "pool=default", "size=5GiB"});
  ExpectLxc({"launch", "pbx", walkin, "--profile", "default", "--profile", profile_});
  StartDaemon();

  // A creation whose image LXD no longer has when its task runs: the alias
  // the request was checked against goes while the creation before it runs.
  std::string stopped = prefix_ + "s";
  std::string deleted = prefix_ + "d";
  std::string failed = prefix_ + "f";
  std::string vanishing = prefix_ + "gone";
  Json images = ParseJson(Lxc({"image", "list", "--format", "json", "pbx"}).out);
  ASSERT_EQ(images.size(), 1u);
  ExpectLxc({"image", "alias", "create", vanishing, images[0]["fingerprint"]});
  for (const auto& [name, image] : {std::pair{stopped, "pbx"}, std::pair{failed, vanishing.c_str()}}) {
    Json reply = admin_->Ask(TenantCreation(name, image));
    ASSERT_EQ(reply["status"], "pending") << name << ": " << reply.dump();
  }
  ExpectLxc({"image", "alias", "delete", vanishing});
  Json reply = admin_->Ask(TenantCreation(deleted, "pbx"));
  ASSERT_EQ(reply["status"], "pending") << reply.dump();

  ASSERT_TRUE(Named("container-created", stopped, 300).is_object());
  Json creating = Named("creating-container", failed, 300);
  Json error = admin_->WaitFor(
      "error", [&](const Json& data) { return data["task_id"] == creating["task_id"]; }, 300);
  EXPECT_NE(error.value("reason", "").find("not found"), std::string::npos) << error.dump();
  ASSERT_TRUE(Named("container-created", deleted, 300).is_object());
  EXPECT_TRUE(Instance(failed).is_null()) << "the failed creation left its container";
  EXPECT_FALSE(StoredNamed(failed).has_value()) << "the failed creation left its record";

  ExpectLxc({"stop", "--force", stopped});
  ExpectLxc({"delete", "--force", deleted});

  Json found = Named("container-found", walkin, kTwoPassesSeconds);
  EXPECT_TRUE(found.is_object()) << "the container launched by hand was not adopted";
  std::optional<Container> adopted = StoredNamed(walkin);
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(adopted->diskspace, 5);
  EXPECT_EQ(adopted->serial_number, "V7000001");

  Json changed = Named("container-status-changed", stopped, kTwoPassesSeconds);
  EXPECT_TRUE(changed.is_object()) << "the container stopped by hand was not seen stopped";
  EXPECT_EQ(StoredNamed(stopped).value_or(Container{}).status, "stopped");

  Json lost = Named("container-lost", deleted, kTwoPassesSeconds);
  EXPECT_TRUE(lost.is_object()) << "the container deleted by hand was not lost";
  EXPECT_FALSE(StoredNamed(deleted).has_value());
}

}  // namespace
}  // namespace kx::test
