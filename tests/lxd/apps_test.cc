// The application catalogue: its sixteen rows, the edition rule and the
// split into base applications and add-ons.
#include <algorithm>

#include <gtest/gtest.h>

#include "lxd/apps.h"

namespace kx::test {
namespace {

// Compares the catalogue's keys, rows and edition filter with expectations written out here. Each
// key list the catalogue returns is sorted before it is compared, so the order in which it hands
// out its rows is not tested. The row test derives the expected fields from the key itself, while
// the static rules IsInEdition and IsBase are called with plain keys.
std::vector<std::string> Sorted(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Must stay in alphabetical order, as must kOstrel: the edition test sorts only the result and
// compares it with these lists as they stand.
const std::vector<std::string> kStandard = {"callvista", "desktop",   "extensions", "frontdesk",
                                            "performance", "supervision", "teams", "webdialer"};
const std::vector<std::string> kOstrel = {"osl-advanced",    "osl-basic",       "osl-callvista", "osl-desktop",
                                          "osl-frontdesk",   "osl-performance", "osl-supervision",
                                          "osl-webdialer"};

TEST(AppsTest, SixteenKeysEightOfThemOstrel) {
  Apps apps;
  std::vector<std::string> all = kStandard;
  all.insert(all.end(), kOstrel.begin(), kOstrel.end());
  EXPECT_EQ(Sorted(apps.Keys()), Sorted(all));
}

TEST(AppsTest, RowsCarryTheirPackagesAndClientHints) {
  Apps apps;
  for (const std::string& key : apps.Keys()) {
    const App* app = apps.Find(key);
    ASSERT_NE(app, nullptr) << key;
    // Drops the four characters of the prefix, so osl-callvista is held to the same package and
    // no_max as callvista.
    std::string bare = key.starts_with("osl-") ? key.substr(4) : key;
    bool packaged = bare == "frontdesk" || bare == "performance" || bare == "callvista" || bare == "supervision";
    EXPECT_EQ(app->package_name, packaged ? bare : "") << key;
    EXPECT_EQ(app->no_max, bare == "performance" || bare == "callvista" || bare == "supervision") << key;
    bool forced = key == "extensions" || key == "osl-basic" || key == "osl-advanced";
    EXPECT_EQ(app->force_enable, forced) << key;
    // extensions expects -1 although it is force-enabled too; only the two forced osl- keys expect
    // 0.
    EXPECT_EQ(app->max_default, key == "osl-basic" || key == "osl-advanced" ? 0 : -1) << key;
  }
}

TEST(AppsTest, UnknownKeysHaveNoRecord) {
  Apps apps;
  EXPECT_EQ(apps.Find("voicemail"), nullptr);
  EXPECT_EQ(apps.Find("osl-teams"), nullptr);
  EXPECT_EQ(apps.Find("Extensions"), nullptr);
  EXPECT_EQ(apps.Find(""), nullptr);
}

TEST(AppsTest, EditionFollowsTheOstrelSetting) {
  Apps apps;
  EXPECT_EQ(Sorted(apps.EditionKeys("yes")), kOstrel);
  // Anything but the exact lower-case yes, the empty setting included, selects the standard
  // edition.
  for (const char* other : {"", "no", "Yes", "YES", "true", "1"}) {
    EXPECT_EQ(Sorted(apps.EditionKeys(other)), kStandard) << other;
  }
  EXPECT_TRUE(Apps::IsInEdition("osl-basic", "yes"));
  EXPECT_FALSE(Apps::IsInEdition("extensions", "yes"));
  EXPECT_TRUE(Apps::IsInEdition("extensions", ""));
}

TEST(AppsTest, OnlyThreeBaseApplications) {
  Apps apps;
  for (const std::string& key : apps.Keys()) {
    EXPECT_EQ(Apps::IsBase(key), key == "extensions" || key == "osl-basic" || key == "osl-advanced") << key;
  }
}

}  // namespace
}  // namespace kx::test
