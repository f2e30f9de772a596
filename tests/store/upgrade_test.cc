// Starting on the database files of earlier versions: integer keys become
// UUIDs and every reference follows, old columns, data and access lists are
// converted, and a conversion that cannot be done leaves the file untouched.
// The files are those of support/old_database.h; read the records there.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/util.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/old_database.h"
#include "support/temp_dir.h"

namespace kx::test {
namespace {

// Lower case only and without anchors: FullMatch uses it for a whole value, Match to find UUIDs
// inside a row.
constexpr const char* kUuidPattern = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

// Each row has to come back as one string. In SQL a NULL in a || chain makes the whole result
// NULL, so queries wrap columns that may be NULL in coalesce().
std::vector<std::string> Rows(DB& db, const std::string& sql, const SqlArgs& args = {}) {
  std::vector<std::string> rows;
  db.begin([&](Tx& tx) { tx.query(sql, args, [&](std::string row) { rows.push_back(row); }); });
  return rows;
}

// Every CREATE statement and every row of every table, as text.
std::vector<std::string> Everything(DB& db) {
  std::vector<std::string> everything =
      Rows(db, "select type || ' ' || name || ': ' || coalesce(sql, '') from sqlite_master order by name");
  for (const std::string& table : Rows(db, "select name from sqlite_master where type = 'table' order by name")) {
    // Builds the select list from the table itself. For a table t with columns a and b the final
    // query is: select 't: ' || quote("a") || '|' || quote("b") from "t" order by 1. quote() keeps
    // NULL, the number 1 and the text '1' apart, and sorting by the text makes the result
    // independent of the order in which rows are stored.
    std::vector<std::string> columns =
        Rows(db, "select 'quote(\"' || name || '\")' from pragma_table_info(?)", {table});
    std::string sql = "select '" + table + ": ' || " + fmt::format("{}", fmt::join(columns, " || '|' || ")) +
                      " from \"" + table + "\" order by 1";
    for (std::string& row : Rows(db, sql)) everything.push_back(std::move(row));
  }
  return everything;
}

class OldDatabaseTest : public ::testing::Test {
 protected:
  OldDatabaseTest() : host_(dir_ / "root") {}

  // The file of that generation, started on once.
  DB& Upgraded(OldGeneration generation) {
    WriteOldDatabase(file_, generation);
    db_.Init(host_);
    return db_;
  }

  // Every key of containers, users and resource_limits, each a distinct
  // UUID, to the name it stands for in the expected rows.
  std::map<std::string, std::string> Keys() {
    std::map<std::string, std::string> keys;
    for (const char* sql : {"select uuid || ' ' || name from containers", "select uuid || ' ' || username from users",
                            "select uuid || ' ' || name from resource_limits"}) {
      for (const std::string& row : Rows(db_, sql)) {
        std::string uuid = row.substr(0, row.find(' '));
        EXPECT_TRUE(RE2::FullMatch(uuid, kUuidPattern)) << row;
        // A failed emplace means that two records share a UUID. One map serves all three tables,
        // so a clash between a tenant and a user is caught too; Named() could not tell them apart.
        EXPECT_TRUE(keys.emplace(uuid, "<" + row.substr(row.find(' ') + 1) + ">").second) << row;
      }
    }
    return keys;
  }

  // The rows of the query with every UUID of Keys() replaced by its name;
  // a UUID that names nothing would show as <?>.
  std::vector<std::string> Named(const std::string& sql) {
    std::map<std::string, std::string> keys = Keys();
    std::vector<std::string> rows = Rows(db_, sql);
    const RE2 uuid_pattern(kUuidPattern);
    for (std::string& row : rows) {
      std::string named;
      size_t at = 0;
      re2::StringPiece match;
      // at is the end of the last UUID replaced. For a row made of acme's UUID, |x|, bob's UUID
      // and |y, the first match starts at 0 and gives <acme>, at becomes 36, the next pass adds
      // |x| and <bob>, and the line after the loop adds the rest, |y.
      while (uuid_pattern.Match(row, at, row.size(), RE2::UNANCHORED, &match, 1)) {
        // match points into row, so the difference of the pointers is the offset. This is why the
        // result grows in named and row is overwritten only after the loop.
        size_t start = static_cast<size_t>(match.data() - row.data());
        std::string uuid(match);
        named += row.substr(at, start - at) + (keys.contains(uuid) ? keys[uuid] : "<?>");
        at = start + match.size();
      }
      row = named + row.substr(at);
    }
    return rows;
  }

  TempDir dir_;
  Host host_;
  Config config_;
  std::string file_ = dir_ / "old.sqlite";
  DB db_{config_, file_};
};

std::vector<std::string> With(std::vector<std::string> rows, const std::vector<std::string>& more) {
  rows.insert(rows.end(), more.begin(), more.end());
  std::sort(rows.begin(), rows.end());
  return rows;
}

// What every generation comes out with, whatever it kept its records in.
const std::vector<std::string> kPlans = {
    "Big|Large|hard|2.0|4.0|40.0",
    "L|Up to 50 Extensions|hard|0.75|2.0|5.0",
    "M|Up to 30 Extensions|hard|0.5|1.0|4.0",
    "S|Up to 10 Extensions|hard|0.5|0.8|4.0",
};
const std::vector<std::string> kDetails = {
    "<acme>|Acme Ltd|Ann Example|+1 555 0100|1 Main Street|it@acme.example|key account",
    "<beta>|Beta GmbH|||||",
};
const std::vector<std::string> kPorts = {"<acme>|10000|22", "<beta>|10001|5060"};
const std::vector<std::string> kAccess = {
    "<beta>|branch|203.0.113.0/24|AMI,SIP,Web",
    "<acme>|office|198.51.100.7|SSH,Web",
};
// Session ids have no hyphens, so the UUID pattern passes over them: they must come out unchanged
// while their user becomes a UUID.
const std::vector<std::string> kSessions = {
    "0123456789abcdef0123456789abcdef|<admin>|1600000000|1600000100",
    "fedcba9876543210fedcba9876543210|<alice>|1600000200|1600000300",
};
// Fields are id, type, timestamp, user, remote address and data. Data is compared as text, so the
// order of its keys counts. An event about a record that no longer exists, such as tenant old in
// event 7, ends with an empty uuid; a <?> here would mean a UUID that belongs to no record.
const std::vector<std::string> kEvents = {
    R"(1|client-authenticated|1600000001|<admin>|192.0.2.10|{"user":"<admin>"})",
    R"(2|reseller-created|1600000002|<admin>||{"name":"alice","user":"","uuid":"<alice>"})",
    R"(3|container-created|1600000003|<admin>||{"name":"acme","owner":"<alice>","user":"<admin>","uuid":"<acme>"})",
    R"(4|container-started|1600000004|<alice>|192.0.2.20|{"name":"beta","user":"","uuid":"<beta>"})",
    R"(5|container-owner-changed|1600000005|<admin>||{"after":"bob","before":"alice","name":"acme","user":"","uuid":"<acme>"})",
    R"(6|container-resource-plan-changed|1600000006|<admin>||{"name":"Big","user":"","uuid":"<Big>"})",
    R"(7|container-removed|1600000007|<admin>||{"name":"old","user":"","uuid":""})",
    R"(8|client-logged-out|1600000008|<admin>||{"user":""})",
};
// The indexes the conversions make, and those by tenant that every database
// gets; user_id went with its column.
const std::vector<std::string> kIndexes = {
    "container_resource_plan",
    "container_whitelists_container",
    "containers_name",
    "containers_owner",
    "did_routing_uuid",
    "events_type",
    "events_user",
    "network_mappings_container",
    "sessions_accessed",
    "whitelist_service_mappings_whitelist",
    "whitelist_services_container",
};

struct Generation {
  std::string name;
  OldGeneration generation;
  // Joined as the first query of RowsFollowTheirNewKeys does: name, system name, serial, status,
  // version, extensions, address, owner, plan, CPU, memory, disk space. So
  // gamma|||||0||||1.0|1.0|10.0 is a tenant with 0 extensions, no owner and no plan, but 1 core.
  std::vector<std::string> containers;
  std::vector<std::string> users;
  // Rows besides those every generation has.
  std::vector<std::string> more_access, more_events;
  std::vector<std::string> settings;
};

void PrintTo(const Generation& generation, std::ostream* out) { *out << generation.name; }

// Where the entries differ shows what depends on the old form: the oldest and the worst case end
// with 0.0 for CPU, memory and disk space, the other two with numbers, and only the newest has an
// address for acme and 150.0 for memory over-provision. The version is 102 in all four, so a
// change of the value that Init leaves has to be made in each.
const std::vector<Generation> kGenerations = {
    {"oldest",
     OldGeneration::kOldest,
     {"acme|Acme PBX|V1000001|running|6.0.1|12||<alice>|<S>|0.0|0.0|0.0",
      "beta|Beta PBX|V1000002|stopped|6.0.0|3||<bob>|<Big>|0.0|0.0|0.0", "gamma|||||0||||0.0|0.0|0.0"},
     {"admin|admin||1||1", "alice|alice|alice@example.com|0||0", "bob|bob||0||0"},
     {},
     {},
     {"cpu_overprovision=100.0", "memory_overprovision=100.0", "version=102"}},
    {"middle",
     OldGeneration::kMiddle,
     {"acme|Acme PBX|V1000001|running|6.0.1|12||<alice>|<S>|0.8|0.5|4.0",
      "beta|Beta PBX|V1000002|stopped|6.0.0|3||<bob>|<Big>|4.0|2.0|40.0", "gamma|||||0||||1.0|1.0|10.0"},
     {"admin|admin||1||1", "alice|alice|alice@example.com|0|Alice Ltd|0", "bob|bob||0||0"},
     {},
     {},
     {"cpu_overprovision=100.0", "memory_overprovision=100.0", "version=102"}},
    {"newest",
     OldGeneration::kNewest,
     {"acme|Acme PBX|V1000001|running|6.0.1|12|10.0.3.11|<alice>|<S>|0.8|0.5|4.0",
      "beta|Beta PBX|V1000002|stopped|6.0.0|3||<bob>|<Big>|4.0|2.0|40.0", "gamma|||||0||||1.0|1.0|10.0"},
     {"admin|admin||1||1", "alice|Alice Ltd|alice@example.com|0|Alice Ltd|0", "bob|bob||0||0"},
     {},
     {},
     {"cpu_overprovision=100.0", "memory_overprovision=150.0", "version=102"}},
    {"worst case",
     OldGeneration::kWorstCase,
     {"acme|Acme PBX|V1000001|running|6.0.1|12||<alice>|<S>|0.0|0.0|0.0",
      "beta|Beta PBX|V1000002|stopped|6.0.0|3||<bob>|<Big>|0.0|0.0|0.0",
      "delta|Delta PBX|V1000004|running|6.0.1|1||||0.0|0.0|0.0", "gamma|||||0||||0.0|0.0|0.0"},
     {"admin|admin||1||1", "alice|alice|alice@example.com|0||0", "bob|bob||0||0"},
     {"<gamma>|nothing|192.0.2.1|"},
     {R"(9|container-stopped|1600000009|<admin>||{"name":"beta","user":"","uuid":"<beta>"})",
      R"(10|reseller-removed|1600000010|<admin>||{"name":"carol","user":"","uuid":""})",
      R"(11|container-renamed|1600000011|<admin>||{"after":"x","before":"w","name":"x","user":"","uuid":""})",
      R"(12|client-authenticated|1600000012|||{"user":""})"},
     {"cpu_overprovision=100.0", "memory_overprovision=100.0", "version=102"}},
};

class GenerationTest : public OldDatabaseTest, public ::testing::WithParamInterface<Generation> {};

TEST_P(GenerationTest, RowsFollowTheirNewKeys) {
  const Generation& expected = GetParam();
  Upgraded(expected.generation);

  EXPECT_EQ(Named("select name || '|' || system_name || '|' || serial || '|' || status || '|' || version || '|' ||"
                  " extensions || '|' || ip4_address || '|' || owner || '|' || resource_plan || '|' || cpu || '|' ||"
                  " memory || '|' || diskspace from containers order by name"),
            expected.containers);
  // The hash is compared within SQL and only a 1 or 0 comes back as the last field; the 1 for
  // admin shows that the old password's hash was carried over.
  EXPECT_EQ(Rows(db_,
                 "select username || '|' || displayname || '|' || email || '|' || is_system_owner || '|' ||"
                 " coalesce(company_name, '') || '|' || (password = ?) from users order by username",
                 {Sha256Hex(kOldAdminPassword)}),
            expected.users);
  EXPECT_EQ(Rows(db_,
                 "select name || '|' || description || '|' || memory_type || '|' || memory || '|' || cpu || '|' ||"
                 " diskspace from resource_limits order by name"),
            kPlans);
  EXPECT_EQ(Named("select uuid || '|' || company_name || '|' || coalesce(contact_name, '') || '|' ||"
                  " coalesce(phone, '') || '|' || coalesce(address, '') || '|' || coalesce(email, '') || '|' ||"
                  " coalesce(notes, '') from container_details order by company_name"),
            kDetails);
  EXPECT_EQ(Named("select container || '|' || external_port || '|' || internal_port from network_mappings"
                  " order by external_port"),
            kPorts);
  // Sorted by what the UUIDs stand for.
  std::vector<std::string> access = Named(
      "select w.container || '|' || w.description || '|' || w.address || '|' || coalesce((select"
      " group_concat(name) from (select s.name from whitelist_service_mappings m join whitelist_services s"
      " on s.uuid = m.service where m.whitelist = w.uuid order by s.name)), '')"
      " from container_whitelists w");
  // Has to follow Named(): sorted by SQL, the rows would come in the order of their UUIDs and not
  // of the names expected here.
  std::sort(access.begin(), access.end());
  EXPECT_EQ(access, With(kAccess, expected.more_access));
  for (const std::string& uuid : Rows(db_, "select uuid from container_whitelists")) {
    EXPECT_TRUE(RE2::FullMatch(uuid, kUuidPattern)) << uuid;
  }
  EXPECT_EQ(Named("select id || '|' || user || '|' || created || '|' || accessed from sessions order by id"),
            kSessions);
  // The extra events have ids from 9 on, so appending them keeps the order by id without a sort.
  std::vector<std::string> events = kEvents;
  events.insert(events.end(), expected.more_events.begin(), expected.more_events.end());
  EXPECT_EQ(Named("select id || '|' || type || '|' || timestamp || '|' || user || '|' || remote_address || '|' || data"
                  " from events order by id"),
            events);
  EXPECT_EQ(Rows(db_, "select name || '=' || value from settings order by name"), expected.settings);
}

// The upgraded tables hold the columns of a new database, defined alike.
TEST_P(GenerationTest, TablesEndInTheCurrentForm) {
  Upgraded(GetParam().generation);
  // A database made by Init on an empty file is the model, so the expected tables and columns are
  // not listed here and follow the current schema.
  TempDir dir;
  DB fresh(config_, dir / "new.sqlite");
  fresh.Init(host_);

  std::vector<std::string> tables = Rows(fresh, "select name from sqlite_master where type = 'table' order by name");
  EXPECT_EQ(Rows(db_, "select name from sqlite_master where type = 'table' order by name"), tables);
  // Both whole to SQLite's own check, which rebuilt tables with their key
  // anywhere but first used to fail.
  for (DB* store : {&fresh, &db_}) EXPECT_EQ(Rows(*store, "pragma integrity_check"), std::vector<std::string>{"ok"});
  // Columns the upgrade keeps as the old version defined them.
  const std::map<std::string, std::set<std::string>> kept = {
      {"containers.name", {"varchar(255) not null unique", "varchar(255) not null"}},
      {"events.user", {"varchar(255) not null default ''"}},
      {"events.remote_address", {"varchar(255) not null default ''", "varchar(255) not null"}},
  };
  for (const std::string& table : tables) {
    // Columns are matched by name, since an upgraded table may have them in another order than a
    // new one.
    std::map<std::string, column_type> want = fresh.begin([&](Tx& tx) { return parse_schema(tx, table).columns(); });
    std::map<std::string, column_type> have = db_.begin([&](Tx& tx) { return parse_schema(tx, table).columns(); });
    for (const auto& [column, spec] : want) {
      // Has to stop the test: the have[column] below would insert an empty entry for a missing
      // column and so spoil the count at the end of the loop.
      ASSERT_TRUE(have.contains(column)) << table << "." << column;
      auto exception = kept.find(table + "." + column);
      if (exception == kept.end()) {
        EXPECT_EQ(have[column].definition, spec.definition) << table << "." << column;
      } else {
        EXPECT_TRUE(exception->second.contains(have[column].definition))
            << table << "." << column << ": " << have[column].definition;
      }
    }
    // With every wanted column found, equal counts mean that no old column was left behind.
    EXPECT_EQ(have.size(), want.size()) << table;
  }
  for (const char* table : {"containers", "resource_limits", "users"}) {
    EXPECT_EQ(db_.begin([&](Tx& tx) { return parse_schema(tx, table).extra(); }), "without rowid") << table;
  }
  EXPECT_EQ(Rows(db_, "select name from sqlite_master where type = 'index' and sql != '' order by name"), kIndexes);
}

TEST_P(GenerationTest, SecondStartChangesNothing) {
  Upgraded(GetParam().generation);
  std::vector<std::string> first = Everything(db_);
  // Two dumps that are nearly empty would be equal as well, so a minimum is asked for first.
  ASSERT_GT(first.size(), 50u);
  DB again(config_, file_);
  again.Init(host_);
  // The dump holds the UUIDs too, so a second start that made new ones would show up even if every
  // reference still fitted.
  EXPECT_EQ(Everything(again), first);
}

INSTANTIATE_TEST_SUITE_P(Generations, GenerationTest, ::testing::ValuesIn(kGenerations),
                         [](const ::testing::TestParamInfo<Generation>& info) {
                           // Test names may hold only letters, digits and underscores, so worst
                           // case becomes worst_case.
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// A first version without some of the tables that refer to tenants and
// users: the first start makes them in their current form, and the
// conversions find nothing of theirs to move.
TEST_F(OldDatabaseTest, TablesTheOldVersionLackedAreMadeNew) {
  WriteOldDatabase(file_, OldGeneration::kOldest);
  db_.begin([](Tx& tx) {
    for (const char* table : {"container_details", "container_services", "network_mappings", "sessions"}) {
      tx.exec(std::string("drop table ") + table);
    }
  });
  db_.Init(host_);
  EXPECT_EQ(Named("select name || '|' || owner || '|' || resource_plan from containers order by name"),
            (std::vector<std::string>{"acme|<alice>|<S>", "beta|<bob>|<Big>", "gamma||"}));
  // The access lists dropped as container_services would have ended up in container_whitelists, so
  // that is the table counted here.
  for (const char* table : {"container_details", "container_whitelists", "network_mappings", "sessions"}) {
    EXPECT_EQ(Rows(db_, std::string("select count(1) || '' from ") + table), std::vector<std::string>{"0"}) << table;
  }
}

// Events are converted a part at a time; each of many is converted once
// (twice would lose the tenant's id, never would keep the old one).
TEST_F(OldDatabaseTest, ALargeEventLogIsConvertedWhole) {
  // The last argument adds 2500 events to the 12 that kEvents and the worst case list, hence id >
  // 12 below.
  WriteOldDatabase(file_, OldGeneration::kWorstCase, 2500);
  db_.Init(host_);
  // The grouping leaves one row for each distinct event. A single event converted twice or not at
  // all would form a group of its own, and 2500 would drop to 2499.
  EXPECT_EQ(Named("select type || '|' || user || '|' || remote_address || '|' || data || '|' || count(1)"
                  " from events where id > 12 group by type, user, remote_address, data"),
            std::vector<std::string>{
                R"(container-started|<alice>|192.0.2.20|{"name":"beta","user":"","uuid":"<beta>"}|2500)"});
}

// The start fails, the log line says why, and the file keeps every byte.
TEST_F(OldDatabaseTest, FailedConversionLeavesTheFileUntouched) {
  struct Case {
    std::string what;
    OldGeneration generation;
    std::string statement;
    std::vector<std::string> cause;  // parts of the error's text
  };
  // Each statement plants one bad record, and between them the cases stop the conversion at
  // containers, users, resource_limits and events. Event 6 is named by its old type,
  // resource_limit_changed, although kEvents lists it as container-resource-plan-changed: the
  // failure comes before that type is converted. The cause of the last case is in parts because
  // the table name between them need not be exactly resource_limits.
  const std::vector<Case> cases = {
      {"a tenant id that is text",
       OldGeneration::kOldest,
       R"(update events set data = '{"id":"two","name":"beta"}' where id = 4)",
       {"Cannot upgrade the table containers: event 4 (container-started): \"id\" is a JSON string, not a number"}},
      {"a user id that is null",
       OldGeneration::kNewest,
       R"(update events set data = '{"user_id":null}' where id = 1)",
       {"Cannot upgrade the table users: event 1 (client-authenticated): \"user_id\" is a JSON null, not a number"}},
      {"a plan id that is an object",
       OldGeneration::kMiddle,
       R"(update events set data = '{"id":{"id":4}}' where id = 6)",
       {"Cannot upgrade the table resource_limits: event 6 (resource_limit_changed): \"id\" is a JSON object"}},
      {"a client address that is a number",
       OldGeneration::kWorstCase,
       R"(update events set data = '{"remote_addr":7}' where id = 8)",
       {"Cannot upgrade the table events: event 8 (client-logged-out): \"remote_addr\" is a JSON number, not text"}},
      {"event data that is no JSON",
       OldGeneration::kOldest,
       "update events set data = '{' where id = 2",
       {"Cannot upgrade the table events: ", "invalid JSON"}},
      {"two tenants of one name",
       OldGeneration::kMiddle,
       "insert into containers (id, name) values (5, 'acme')",
       {"Cannot upgrade the table containers: ", "UNIQUE constraint failed: containers.name"}},
      {"a plan without memory",
       OldGeneration::kOldest,
       "insert into resource_limits (id, name, memory, cpu, diskspace) values (5, 'XL', null, 8, 80)",
       {"Cannot upgrade the table resource_limits: ", "NOT NULL constraint failed: resource_limits", ".memory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string file = dir / "old.sqlite";
    WriteOldDatabase(file, c.generation);
    {
      // A scope of its own, so that this connection is gone before the bytes are read for
      // comparison.
      DB old(config_, file);
      old.begin([&](Tx& tx) { tx.exec(c.statement); });
    }
    std::string before = ReadBinFile(file);
    DB db(config_, file);
    try {
      db.Init(host_);
      ADD_FAILURE() << "no error raised";
    } catch (const WrappedError& error) {
      for (const std::string& part : c.cause) EXPECT_NE(error.Error().find(part), std::string::npos) << error.Error();
    }
    // Bytes and not rows are compared, so a changed header or page left by a half-done conversion
    // would show as well.
    EXPECT_EQ(ReadBinFile(file), before);
    // SQLite keeps its rollback journal under this name while a write is in progress; one left
    // behind would mean that the rollback was not finished.
    EXPECT_FALSE(std::filesystem::exists(file + "-journal"));
  }
}

}  // namespace
}  // namespace kx::test
