/*
 * Runs the store's resource plan and settings functions against a real SQLite file that is made
 * new for each test. PlansTest lets Init seed the database, looks up the administrator's UUID and
 * adds a user without system ownership, so a test can make the same call under either identity.
 * SettingsTest inherits this and adds a host of fixed size, against which the over-provision
 * limits are worked out. Refusals take two forms: a bad value throws WrappedError with a message,
 * while a caller without the right gets false.
 */
#include "store/plans.h"

#include <gtest/gtest.h>

#include <cmath>

#include "store/settings.h"
#include "store/store_fixture.h"
#include "support/temp_dir.h"

namespace kx::test {
namespace {

class PlansTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Init(host_);
    db_.begin([&](Tx& tx) {
      // Init has to come first: it creates the tables and the row for 'admin' that this query
      // finds. Without a match the callback does not run and admin_ stays empty.
      tx.query("select uuid from users where username = 'admin'", {}, [&](std::string id) { admin_ = id; });
      tx.exec("insert into users (uuid, username, password, displayname) values ('r1', 'reseller', '', 'R')");
    });
  }

  // The name is built from the id, so tenants differ in name as long as their ids do. An empty
  // plan means that the tenant uses none.
  void AddTenant(const std::string& id, double cpu, double memory, double disk, const std::string& plan = "") {
    db_.begin([&](Tx& tx) {
      tx.exec(
          "insert into containers (uuid, name, status, cpu, memory, diskspace, resource_plan) "
          "values (?, ?, 'uninitialized', ?, ?, ?, ?)",
          {id, "tenant-" + id, cpu, memory, disk, plan});
    });
  }

  // Drops IsUsed and keeps the UUIDs, so the result can be edited and handed straight back to
  // SetResourcePlans, which knows an existing plan by its UUID.
  std::vector<ResourcePlan> Plans() {
    std::vector<ResourcePlan> plans;
    for (const auto& item : ListResourcePlans(db_, admin_)) plans.push_back(item.plan);
    return plans;
  }

  // Members are built in this order and destroyed in reverse: the directory has to exist before
  // host_ and db_ take paths in it, and has to go last.
  TempDir root_;
  Host host_{root_.Path().string()};
  Config config_{"", false, true};
  Util util_{config_, host_};
  DB db_{config_, root_ / "store.sqlite"};
  std::string admin_;
};

TEST_F(PlansTest, SeededPlansAreListedByName) {
  auto plans = ListResourcePlans(db_, "anybody");
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_EQ(plans[0].plan.Name, "L");
  EXPECT_EQ(plans[2].plan.Name, "S");
  EXPECT_EQ(plans[2].plan.Description, "Up to 10 Extensions");
  EXPECT_EQ(plans[2].plan.Memory, 0.75);
  EXPECT_FALSE(plans[2].IsUsed);

  AddTenant("t1", 1, 1, 4, plans[2].plan.UUID);
  EXPECT_TRUE(ListResourcePlans(db_, "")[2].IsUsed);
  EXPECT_EQ(GetResourcePlanName(db_, plans[2].plan.UUID), "S");
  EXPECT_EQ(GetResourcePlanName(db_, "unknown"), "");
  EXPECT_FALSE(GetResourcePlan(db_, "unknown").has_value());
}

TEST_F(PlansTest, ValidationMessagesInOrder) {
  struct Case {
    ResourcePlan plan;
    std::string message;
  };
  // The values after the description are disk space, memory and CPU. Several cases break more than
  // one rule to fix which is reported first: with disk 3, memory 0.1 and CPU 0, the second still
  // complains of the duplicate name, and the fourth names memory although its CPU is 0 too.
  for (const Case& c : std::vector<Case>{
           {{"", "", "", 4, 1, 1}, "Resource plan name cannot be empty"},
           {{"", "S", "", 3, 0.1, 0}, "Resource plan name must be unique"},
           {{"", "X", "", 3.99, 0.1, 0}, "Disk Space is invalid. Must be at least 4GB"},
           {{"", "X", "", 4, 0.49, 0}, "Memory value is invalid. Must be at least 0.5GB"},
           {{"", "X", "", 4, 0.5, 0.09}, "CPU Cores value is invalid. Must be at least 0.1"},
       }) {
    std::vector<ResourcePlan> plans = Plans();
    plans.push_back(c.plan);
    try {
      SetResourcePlans(db_, admin_, plans);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const WrappedError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(Plans().size(), 3u) << "a rejected list changed the plans";
  }
}

TEST_F(PlansTest, DiskSpaceIsCutToWholeGigabytesBeforeValidation) {
  std::vector<ResourcePlan> plans = Plans();
  // Cutting, not rounding: 4.9 becomes 4 and not 5, and 4 then meets the minimum. The same step
  // turns 3.99 into 3, which the test above sees refused.
  plans.push_back({"", "X", "", 4.9, 1, 1});
  plans.push_back({"", "Y", "", 4.5, 1, 1});
  ASSERT_TRUE(SetResourcePlans(db_, admin_, plans));
  for (const auto& plan : Plans()) {
    if (plan.Name == "X" || plan.Name == "Y") {
      EXPECT_EQ(plan.Diskspace, 4.0) << plan.Name;
    }
  }
}

TEST_F(PlansTest, ReplacesTheWholeSet) {
  std::vector<ResourcePlan> plans = Plans();  // L, M, S
  plans[0].Description = "bigger";
  plans.erase(plans.begin() + 1);             // drop M
  plans.push_back({"", "XL", "new", 8, 4, 4});
  ASSERT_TRUE(SetResourcePlans(db_, admin_, plans));

  std::vector<ResourcePlan> stored = Plans();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].Name, "L");
  EXPECT_EQ(stored[0].Description, "bigger");
  // The UUID has to survive the edit, because tenants refer to their plan by it.
  EXPECT_EQ(stored[0].UUID, plans[0].UUID);
  EXPECT_EQ(stored[1].Name, "S");
  EXPECT_EQ(stored[2].Name, "XL");
  EXPECT_EQ(stored[2].UUID.size(), 36u);

  ASSERT_TRUE(SetResourcePlans(db_, admin_, {}));
  EXPECT_TRUE(Plans().empty());
}

TEST_F(PlansTest, RenameThenAddSucceedsOnlyInThatOrder) {
  std::vector<ResourcePlan> plans = Plans();  // L, M, S
  ResourcePlan renamed = plans[2];
  renamed.Name = "B";
  ResourcePlan added{"", "S", "", 4, 1, 1};

  // Plans are applied in list order. Here the new S arrives while the stored plan still holds that
  // name, so the call throws, though the finished list would have no duplicate. With the rename
  // first, S is free by then.
  EXPECT_THROW(SetResourcePlans(db_, admin_, {plans[0], plans[1], added, renamed}), WrappedError);
  EXPECT_EQ(Plans()[2].Name, "S");
  EXPECT_TRUE(SetResourcePlans(db_, admin_, {plans[0], plans[1], renamed, added}));
  std::vector<std::string> names;
  for (const auto& plan : Plans()) names.push_back(plan.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "L", "M", "S"}));
}

TEST_F(PlansTest, OnlySystemOwnersChangePlans) {
  EXPECT_FALSE(SetResourcePlans(db_, "r1", {}));
  EXPECT_FALSE(SetResourcePlans(db_, "unknown", {}));
  EXPECT_EQ(Plans().size(), 3u);
}

class SettingsTest : public PlansTest {
 protected:
  // 4 logical processors and 8 GB of memory.
  FixedHost small_host_{util_, host_, 4, 8388608};
};

TEST_F(SettingsTest, OverProvisionIsCheckedAgainstHostAndAllocation) {
  AddTenant("a", 3, 6, 10);
  AddTenant("b", 2, 6, 10);  // 5 cores, 12 GB in all
  struct Case {
    double cpu, memory;
    std::string message;  // empty: accepted
  };
  // The smallest accepted percentages cover exactly what is allocated: 5 of 4 cores is 125, 12 of
  // 8 GB is 150. At 100 only 4 cores are allowed, at 149 only 11.92 GB. A negative value gets its
  // own message, not the one about allocation.
  for (const Case& c : std::vector<Case>{
           {100, 150, "CPU over-provision exceeds allocated"},
           {125, 149, "Memory over-provision exceeds allocated"},
           {125, 150, ""},
           {-1, 150, "CPU over-provision value is invalid. Must be a positive number"},
           {125, -0.5, "Memory over-provision value is invalid. Must be a positive number"},
       }) {
    try {
      UpdateSettingsResult result = UpdateSettings(db_, small_host_, admin_, c.cpu, c.memory, "eth0", "");
      EXPECT_TRUE(c.message.empty()) << "accepted " << c.cpu << "/" << c.memory;
      EXPECT_TRUE(result.done);
    } catch (const WrappedError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // The refused calls that follow the accepted one must not have stored anything.
  EXPECT_EQ(GetFloatSetting(db_, "cpu_overprovision"), 125);
  EXPECT_EQ(GetSetting(db_, "memory_overprovision"), "150.0");
}

TEST_F(SettingsTest, InterfaceIsRequiredAndItsChangeReported) {
  EXPECT_THROW(UpdateSettings(db_, small_host_, admin_, 100, 100, "", ""), WrappedError);
  UpdateSettingsResult first = UpdateSettings(db_, small_host_, admin_, 100, 100, "eth0", "pbx-16");
  EXPECT_TRUE(first.done);
  EXPECT_TRUE(first.interface_changed);
  // The empty image is stored, not ignored: it replaces pbx-16, as the check of pbx_image shows.
  UpdateSettingsResult same = UpdateSettings(db_, small_host_, admin_, 100, 100, "eth0", "");
  EXPECT_FALSE(same.interface_changed);
  EXPECT_TRUE(UpdateSettings(db_, small_host_, admin_, 100, 100, "eth1", "").interface_changed);
  EXPECT_EQ(GetSetting(db_, "pbx_image"), "");

  UpdateSettingsResult refused = UpdateSettings(db_, small_host_, "r1", 100, 100, "eth9", "");
  EXPECT_FALSE(refused.done);
  EXPECT_EQ(GetSetting(db_, "interface"), "eth1");
}

TEST_F(SettingsTest, SnapshotSettingsAreCheckedWholeAndLeftAloneWhenNotGiven) {
  ASSERT_TRUE(UpdateSnapshotSettings(db_, admin_, {"/var/backups/kx", "03:30", 5}));
  struct Case {
    SnapshotSettings settings;
    std::string refusal;
  };
  // A path is refused for being relative, for a .. part and for a space; the hour needs two
  // digits, and 24 is no hour. The case with /srv/ok has a good directory and time beside a bad
  // count, so finding the old directory at the end proves that all fields are checked before one
  // is stored.
  const std::vector<Case> cases{
      {{"var/backups", std::nullopt, std::nullopt}, "Snapshot directory must be an absolute path"},
      {{"/var/../etc", std::nullopt, std::nullopt}, "Snapshot directory must be an absolute path"},
      {{"/var/back ups", std::nullopt, std::nullopt}, "Snapshot directory must be an absolute path"},
      {{std::nullopt, "3:30", std::nullopt}, "Snapshot time must be HH:MM"},
      {{std::nullopt, "24:00", std::nullopt}, "Snapshot time must be HH:MM"},
      {{"/srv/ok", "04:00", 0}, "Snapshot keep count must be from 1 to 100"},
      {{std::nullopt, std::nullopt, 101}, "Snapshot keep count must be from 1 to 100"},
  };
  for (const Case& c : cases) {
    try {
      UpdateSnapshotSettings(db_, admin_, c.settings);
      ADD_FAILURE() << "accepted: " << c.refusal;
    } catch (const WrappedError& error) {
      EXPECT_EQ(error.Error(), c.refusal);
    }
  }
  EXPECT_FALSE(UpdateSnapshotSettings(db_, "r1", {"/srv/other", "", 2}));
  // Not given and empty differ: nullopt keeps the stored value, while an empty time is valid and
  // overwrites 03:30.
  EXPECT_TRUE(UpdateSnapshotSettings(db_, admin_, {std::nullopt, "", std::nullopt}));
  EXPECT_EQ(GetSetting(db_, "snapshot_directory"), "/var/backups/kx");
  EXPECT_EQ(GetSetting(db_, "snapshot_time"), "");
  EXPECT_EQ(GetSetting(db_, "snapshot_keep"), "5");
}

TEST_F(SettingsTest, FloatSettings) {
  struct Case {
    std::string stored;
    double value;  // NaN: not a number
  };
  // The whole text has to be a number, so 1.5x is not read as 1.5. NaN equals nothing, itself
  // included, which is why it is tested with isnan.
  for (const Case& c : std::vector<Case>{{"150.0", 150}, {"100.5", 100.5}, {"+2", 2}, {"", NAN}, {"abc", NAN},
                                         {"1.5x", NAN}}) {
    SetSetting(db_, "ratio", c.stored);
    double value = GetFloatSetting(db_, "ratio");
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(value)) << c.stored;
    } else {
      EXPECT_EQ(value, c.value) << c.stored;
    }
  }
  EXPECT_TRUE(std::isnan(GetFloatSetting(db_, "missing")));
}

TEST_F(SettingsTest, ValuesAreStoredAsText) {
  SetSetting(db_, "number", 150.0);
  SetSetting(db_, "flag", true);
  SetSetting(db_, "count", 7);
  EXPECT_EQ(GetSetting(db_, "number"), "150.0");
  EXPECT_EQ(GetSetting(db_, "flag"), "1");
  EXPECT_EQ(GetSetting(db_, "count"), "7");
}

TEST_F(SettingsTest, ListSettingsHidesVersionAndNeedsAKnownUser) {
  auto settings = ListSettings(db_, "r1");
  EXPECT_FALSE(settings.count("version"));
  EXPECT_EQ(settings["cpu_overprovision"], "100.0");
  EXPECT_TRUE(ListSettings(db_, "unknown").empty());
}

TEST_F(SettingsTest, AllocatedResourcesCanLeaveOneTenantOut) {
  AddTenant("a", 1.5, 2, 10);
  AddTenant("b", 0.5, 1, 5);
  AllocatedResources all = GetAllocatedResources(db_, "");
  EXPECT_EQ(all.cpu, 2.0);
  EXPECT_EQ(all.memory, 3.0);
  EXPECT_EQ(all.diskspace, 15.0);
  // The argument names the tenant to leave out: without a, the 2.0 cores shrink to the 0.5 of b.
  AllocatedResources without_a = GetAllocatedResources(db_, "a");
  EXPECT_EQ(without_a.cpu, 0.5);
  EXPECT_EQ(GetAllocatedResources(db_, "b").diskspace, 10.0);
}

TEST_F(SettingsTest, WhitelistNoticeForSystemOwnersOnly) {
  EXPECT_TRUE(NotifyWhitelistUnconfigured(db_, admin_));
  EXPECT_FALSE(NotifyWhitelistUnconfigured(db_, "r1"));
  SetSetting(db_, "system_whitelist_notification_dismissed", "yes");
  EXPECT_FALSE(NotifyWhitelistUnconfigured(db_, admin_));
  // The dismissal is taken back first, so that the last refusal can only come from the new
  // host_services row.
  SetSetting(db_, "system_whitelist_notification_dismissed", "no");
  db_.begin([](Tx& tx) {
    tx.exec("insert into host_services (description, address, ssh, http, https) values ('office', '10.0.0.1', 1, 0, 0)");
  });
  EXPECT_FALSE(NotifyWhitelistUnconfigured(db_, admin_));
}

}  // namespace
}  // namespace kx::test
