#include "core/uuid.h"

#include <set>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace kx {
namespace {

TEST(CreateUUID, IsLowerCaseHexInGroupsOfFourTwoTwoTwoSixBytes) {
  static const re2::RE2 kShape("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::set<char> version_places;
  for (int i = 0; i < 50; ++i) {
    std::string uuid = CreateUUID();
    EXPECT_TRUE(re2::RE2::FullMatch(uuid, kShape)) << uuid;
    seen.insert(uuid);
    version_places.insert(uuid[14]);
  }
  EXPECT_EQ(seen.size(), 50u);
  // No version is stamped in: the first character of the third group varies.
  EXPECT_GT(version_places.size(), 1u);
}

}  // namespace
}  // namespace kx
