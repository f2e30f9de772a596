// The daemon started on the database file of an earlier version: it
// upgrades the file in place and serves what it held, or, when a conversion
// cannot be done, does not start and leaves the file as it was.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "core/config.h"
#include "core/util.h"
#include "store/db.h"
#include "support/daemon.h"
#include "support/old_database.h"
#include "support/operator_client.h"
#include "support/operator_session.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace kx::test {
namespace {

// Every element's `value` by its "uuid".
std::map<std::string, std::string> ByUuid(const Json& list, const std::string& value) {
  std::map<std::string, std::string> found;
  for (const Json& element : list) found[element["uuid"]] = element[value];
  return found;
}

TEST(UpgradeStart, TheOldAdministratorSeesTheTenantsWithTheirOwnersAndPlans) {
  TempDir dir;
  std::string file = dir / "old.sqlite";
  WriteOldDatabase(file, OldGeneration::kWorstCase);
  Daemon daemon({"-n", file});

  OperatorSession admin(daemon.Port(), "admin", kOldAdminPassword);
  std::map<std::string, std::string> resellers = ByUuid(admin.Ask({{"action", "resellers"}})["data"], "name");
  std::map<std::string, std::string> plans = ByUuid(admin.Ask({{"action", "resource-limits"}})["data"], "name");
  resellers[""] = plans[""] = "(none)";
  std::map<std::string, std::pair<std::string, std::string>> tenants;
  std::map<std::string, std::string> tenant_ids;
  Json listed = admin.Ask({{"action", "containers"}});
  for (const Json& tenant : listed["data"]) {
    ASSERT_TRUE(resellers.contains(tenant["owner"])) << tenant.dump();
    ASSERT_TRUE(plans.contains(tenant["resource_plan"])) << tenant.dump();
    tenants[tenant["name"]] = {resellers[tenant["owner"]], plans[tenant["resource_plan"]]};
    tenant_ids[tenant["name"]] = tenant["uuid"];
  }
  EXPECT_EQ(tenants, (std::map<std::string, std::pair<std::string, std::string>>{
                         {"acme", {"alice", "S"}},
                         {"beta", {"bob", "Big"}},
                         {"delta", {"(none)", "(none)"}},
                         {"gamma", {"(none)", "(none)"}},
                     }));

  // The event log reads as the current version writes it: the twelve old
  // events and this login.
  Json events = admin.Ask({{"action", "events"}, {"amount", 20}})["data"];
  ASSERT_EQ(events.size(), 13u);
  int found = 0;
  for (const Json& event : events) {
    if (event["id"] != 5) continue;
    ++found;
    EXPECT_EQ(event["event"], "container-owner-changed");
    EXPECT_EQ(event["username"], "admin");
    EXPECT_EQ(
        event["data"],
        Json({{"after", "bob"}, {"before", "alice"}, {"name", "acme"}, {"user", ""}, {"uuid", tenant_ids["acme"]}}));
  }
  EXPECT_EQ(found, 1);
}

// Earlier versions stored unsalted SHA-256: the administrator logs in with
// the old password, which is then stored as Argon2id and still logs in.
TEST(UpgradeStart, TheOldPasswordLogsInAndIsStoredAnew) {
  TempDir dir;
  std::string file = dir / "old.sqlite";
  WriteOldDatabase(file, OldGeneration::kNewest);
  Daemon daemon({"-n", file});
  auto stored = [&] {
    Config config;
    DB db(config, file);
    return db.begin([](Tx& tx) {
      std::string hash;
      tx.query("select password from users where username = 'admin'", {}, [&](std::string found) { hash = found; });
      return hash;
    });
  };
  ASSERT_EQ(stored(), Sha256Hex(kOldAdminPassword));

  auto log_in = [&](const std::string& password) {
    OperatorClient client(daemon.Port());
    return client.LogIn("admin", password)["status"];
  };
  EXPECT_EQ(log_in("wrong"), "rejected");
  EXPECT_EQ(stored(), Sha256Hex(kOldAdminPassword));
  EXPECT_EQ(log_in(kOldAdminPassword), "success");
  std::string renewed = stored();
  EXPECT_TRUE(renewed.starts_with("$argon2id$")) << renewed;
  EXPECT_TRUE(VerifyPassword(kOldAdminPassword, renewed).match);
  EXPECT_EQ(log_in(kOldAdminPassword), "success");
  EXPECT_EQ(log_in(Sha256Hex(kOldAdminPassword)), "rejected");
}

TEST(UpgradeStart, AConversionThatFailsEndsTheStartAndLeavesTheFile) {
  TempDir dir;
  std::string file = dir / "old.sqlite";
  WriteOldDatabase(file, OldGeneration::kNewest);
  {
    Config config;
    DB db(config, file);
    db.begin([](Tx& tx) { tx.exec(R"(update events set data = '{"id":"two","name":"beta"}' where id = 4)"); });
  }
  std::string before = ReadBinFile(file);

  Daemon daemon({"-n", file}, {}, FreePort(), /*wait=*/false);
  EXPECT_NE(daemon.WaitForExit(), 0);
  EXPECT_NE(
      daemon.Stderr().find(
          "Cannot upgrade the table containers: event 4 (container-started): \"id\" is a JSON string, not a number"),
      std::string::npos)
      << daemon.Stderr();
  EXPECT_EQ(ReadBinFile(file), before);
}

}  // namespace
}  // namespace kx::test
