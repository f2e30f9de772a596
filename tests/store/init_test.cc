/*
 * Runs db.Init on a scratch database file and host root, then reads the result back with plain
 * SQL. The InitTest cases start from an empty file and cover the first start, repeated starts and
 * a start that fails; the UpgradeTest cases mostly create tables by hand in an older shape and
 * expect them converted with their rows kept. A second Init, on the same DB object or on a new one
 * over the same file, stands for a restart, so Init has to be repeatable. The small static helpers
 * each open a transaction of their own around one statement.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store/upgrade.h"
#include "support/temp_dir.h"

namespace kx::test {
namespace {

// The path as the host knows it. Tests pass it through HostPath to reach the file below their own
// root.
constexpr const char* kPasswordFile = "/var/lib/kx-server/init_password";

// A database file and a host root of its own for each test.
class InitTest : public ::testing::Test {
 protected:
  InitTest() : host_(dir_ / "root") {}

  std::string HostPath(const std::string& path) const { return host_.Path(path); }

  // Every stored schema statement, keyed by name.
  static std::vector<std::string> StoredSchema(DB& db) {
    // The whole statement text is kept, so comparing two results also catches a table rebuilt with
    // the same columns but worded differently.
    return Strings(db, "select type || ' ' || name || ': ' || sql from sqlite_master order by name");
  }

  // Collects one text column, in the order the query returns its rows. A query without an order by
  // gives no fixed order, so callers either sort or expect a single value.
  static std::vector<std::string> Strings(DB& db, const std::string& sql) {
    std::vector<std::string> values;
    db.begin([&](Tx& tx) { tx.query(sql, {}, [&](std::string value) { values.push_back(value); }); });
    return values;
  }

  // Keeps the value of the last row. A query without rows leaves 0, the same as a count that found
  // nothing.
  static int64_t Count(DB& db, const std::string& sql) {
    int64_t count = 0;
    db.begin([&](Tx& tx) { tx.query(sql, {}, [&](int64_t value) { count = value; }); });
    return count;
  }

  // The column's definition as the rebuild engine reads it back.
  static std::string Definition(DB& db, const std::string& table, const std::string& column) {
    return db.begin([&](Tx& tx) {
      Schema schema = parse_schema(tx, table);
      // A dropped column comes back as "(missing)", so a test can compare against that text where
      // the lookup alone would fail.
      return schema.HasColumn(column) ? schema.columns().at(column).definition : "(missing)";
    });
  }

  static void Exec(DB& db, const std::string& sql) {
    db.begin([&](Tx& tx) { tx.exec(sql); });
  }

  static unsigned Mode(const std::string& path) {
    // Zeroed first because the check below does not stop the test: if stat fails, the mode reads
    // as 0 and the caller's comparison fails too.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits, so a plain file with mode 0600 compares equal to 0600.
    return info.st_mode & 07777;
  }

  // Has to stay the first member: host_ and file_ are built from it, and since members are
  // destroyed in reverse order, the directory outlives them.
  TempDir dir_;
  Host host_;
  Config config_;
  // Nothing creates this file before a DB opens it. Two DB objects given this path see the same
  // data, which is how the tests imitate a restart.
  std::string file_ = dir_ / "kx-server.sqlite";
};

// Covers everything a first start seeds: one administrator with a generated password, the built-in
// services, three plans and the default settings.
TEST_F(InitTest, NewDatabaseGetsAdministratorServicesPlansAndSettings) {
  DB db(config_, file_);
  db.Init(host_);

  std::string uuid, username, displayname, password;
  int64_t users = 0;
  bool owner = false;
  db.begin([&](Tx& tx) {
    tx.query("select uuid, username, displayname, password, is_system_owner from users", {},
             [&](std::string u, std::string n, std::string d, std::string p, bool o) {
               // The variables hold the last row read, so they describe the administrator only
               // because the count is checked to be 1.
               ++users;
               uuid = u, username = n, displayname = d, password = p, owner = o;
             });
  });
  EXPECT_EQ(users, 1);
  EXPECT_EQ(username, "admin");
  EXPECT_EQ(displayname, "admin");
  EXPECT_TRUE(owner);
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_TRUE(password.starts_with("$argon2id$")) << password;

  std::string written = ReadBinFile(HostPath(kPasswordFile));
  // A password of 14 characters and a newline. The test stops here on any other length, since back
  // and substr below rely on it.
  ASSERT_EQ(written.size(), 15u);
  EXPECT_EQ(written.back(), '\n');
  // Ties the two places together: the plain password in the file has to match the hash stored in
  // the users table.
  EXPECT_TRUE(VerifyPassword(written.substr(0, 14), password).match);
  // The file holds the password in plain text, so only its owner may read it, and only the owner
  // may enter the directory.
  EXPECT_EQ(Mode(HostPath(kPasswordFile)), 0600u);
  EXPECT_EQ(Mode(HostPath("/var/lib/kx-server")), 0700u);

  // The brackets make an empty container visible in the joined text.
  EXPECT_EQ(Strings(db, "select name || ' ' || internal_port || ' ' || builtin || ' [' || container || ']'"
                        " from whitelist_services order by name"),
            (std::vector<std::string>{"AMI 5038 1 []", "SIP 5060 1 []", "SSH 22 1 []", "Web 0 1 []"}));
  // As many different UUIDs as there are services, so no two rows share a key.
  EXPECT_EQ(Count(db, "select count(distinct uuid) from whitelist_services"), 4);

  std::vector<std::string> plans;
  db.begin([&](Tx& tx) {
    tx.query("select name, description, memory_type, memory, cpu, diskspace from resource_limits order by name", {},
             [&](std::string n, std::string d, std::string t, double m, double c, double s) {
               // fmt writes a double in its shortest form, so 1.0 shows as 1 and 0.75 as 0.75. The
               // plan S reads "0.75 0.8 4" for memory, cpu and disk space.
               plans.push_back(fmt::format("{} {} {} {} {} {}", n, d, t, m, c, s));
             });
  });
  EXPECT_EQ(plans, (std::vector<std::string>{"L Up to 50 Extensions hard 1 2 5",
                                             "M Up to 30 Extensions hard 0.75 1 4",
                                             "S Up to 10 Extensions hard 0.75 0.8 4"}));
  EXPECT_EQ(Count(db, "select count(distinct uuid) from resource_limits"), 3);

  // Settings are stored as text, so the comparison is with "100.0" and not with a number.
  EXPECT_EQ(GetSetting(db, "memory_overprovision"), "100.0");
  EXPECT_EQ(GetSetting(db, "cpu_overprovision"), "100.0");
  EXPECT_EQ(GetSetting(db, "version"), "102");
}

// Earlier versions rebuilt resource_limits with its columns in name order,
// the key last; the next start puts the key first, keeping the rows.
TEST_F(InitTest, AStartPutsTheKeyOfAnEarlierRebuiltTableFirst) {
  {
    // The block closes this DB before the next one opens the file, so the second Init works from
    // what was stored.
    DB db(config_, file_);
    db.Init(host_);
    // Declares uuid last, as the earlier rebuild did, and then takes the place of the real table
    // under its name.
    Exec(db, "create table rebuilt (cpu float not null, description varchar(255), diskspace float not null, "
             "memory float not null, memory_type varchar(255), name varchar(255) not null, "
             "uuid varchar(255) not null primary key) without rowid");
    Exec(db, "insert into rebuilt (cpu, description, diskspace, memory, memory_type, name, uuid) "
             "select cpu, description, diskspace, memory, memory_type, name, uuid from resource_limits");
    Exec(db, "drop table resource_limits");
    Exec(db, "alter table rebuilt rename to resource_limits");
    // Shows that the hand-made table really is in the state to be repaired. Without this check the
    // test could pass with nothing to fix.
    ASSERT_NE(Strings(db, "pragma integrity_check"), std::vector<std::string>{"ok"});
  }
  DB db(config_, file_);
  db.Init(host_);
  // cid counts columns from 0 in table order, so this names the first column.
  EXPECT_EQ(Strings(db, "select name from pragma_table_info('resource_limits') where cid = 0"),
            std::vector<std::string>{"uuid"});
  EXPECT_EQ(Count(db, "select count(1) from resource_limits where name in ('S', 'M', 'L')"), 3);
  EXPECT_EQ(Strings(db, "pragma integrity_check"), std::vector<std::string>{"ok"});
}

// Column names in table order; resource_limits is rebuilt at the first start,
// so only its set of columns is fixed.
TEST_F(InitTest, NewDatabaseEndsWithTheCurrentSchema) {
  DB db(config_, file_);
  db.Init(host_);

  struct Expected {
    std::string table;
    std::vector<std::string> columns;
    // When false, the columns are compared as sets and their order does not matter.
    bool ordered;
  };
  const std::vector<Expected> tables = {
      {"containers",
       {"uuid", "name", "system_name", "serial", "status", "version", "extensions", "ip4_address", "owner",
        "resource_plan", "cpu", "memory", "diskspace"},
       true},
      {"container_details", {"uuid", "company_name", "contact_name", "phone", "address", "email", "notes"}, true},
      {"container_apps", {"container", "name", "usage", "max", "status"}, true},
      {"events", {"id", "type", "timestamp", "data", "user", "remote_address"}, true},
      {"network_mappings", {"container", "external_port", "internal_port"}, true},
      {"resource_limits", {"uuid", "name", "description", "memory_type", "memory", "cpu", "diskspace"}, false},
      {"sessions", {"id", "user", "created", "accessed"}, true},
      {"settings", {"name", "value"}, true},
      {"users",
       {"uuid", "username", "password", "last_login", "email", "is_system_owner", "company_name", "contact_name",
        "phone", "address", "notes", "displayname"},
       true},
      {"host_services", {"id", "description", "address", "ssh", "http", "https"}, true},
      {"whitelist_services", {"uuid", "name", "internal_port", "builtin", "container"}, true},
      {"container_whitelists", {"uuid", "container", "description", "address"}, true},
      {"whitelist_service_mappings", {"whitelist", "service"}, true},
      {"did_routing", {"uuid", "pattern"}, true},
      {"container_renames", {"uuid", "name"}, true},
      {"container_removals", {"uuid"}, true},
      {"adopted_containers", {"uuid"}, true},
  };
  for (const Expected& expected : tables) {
    std::vector<std::string> columns = Strings(db, "select name from pragma_table_info('" + expected.table + "')");
    if (expected.ordered) {
      EXPECT_EQ(columns, expected.columns) << expected.table;
    } else {
      EXPECT_EQ(std::set<std::string>(columns.begin(), columns.end()),
                std::set<std::string>(expected.columns.begin(), expected.columns.end()))
          << expected.table;
    }
  }
  // The list above has 17 entries. This count catches a table that Init creates but the list does
  // not name.
  EXPECT_EQ(Count(db, "select count(1) from sqlite_master where type = 'table'"), 17);
  // resource_limits, rebuilt at the first start, among them.
  EXPECT_EQ(Strings(db, "pragma integrity_check"), std::vector<std::string>{"ok"});

  EXPECT_EQ(Strings(db, "select type from pragma_table_info('resource_limits') where name = 'memory'"),
            std::vector<std::string>{"float"});
  // The three types are equal, so the order in which the rows arrive does not matter.
  EXPECT_EQ(Strings(db, "select type from pragma_table_info('containers') where name in ('cpu', 'memory', 'diskspace')"),
            (std::vector<std::string>{"float", "float", "float"}));

  // A new database has the indexes of the current schema and those that let
  // a tenant's rows be read by tenant, and no others.
  EXPECT_EQ(
      Strings(db, "select name || ' ' || lower(sql) from sqlite_master where type = 'index' and sql != '' order by name"),
      (std::vector<std::string>{
          "container_whitelists_container create index container_whitelists_container on container_whitelists(container)",
          "containers_name create unique index containers_name on containers(name)",
          "did_routing_uuid create index did_routing_uuid on did_routing(uuid)",
          "events_type create index events_type on events(type)",
          "network_mappings_container create index network_mappings_container on network_mappings(container)",
          "sessions_accessed create index sessions_accessed on sessions(accessed)",
          "whitelist_service_mappings_whitelist create index whitelist_service_mappings_whitelist on "
          "whitelist_service_mappings(whitelist)",
          "whitelist_services_container create index whitelist_services_container on whitelist_services(container)"}));

  // The pattern has no % at its end, so the stored statement has to finish with "without rowid".
  // SQLite ignores the case of ASCII letters in like.
  for (const char* table : {"containers", "container_details", "resource_limits", "sessions", "settings", "users",
                            "whitelist_services", "container_whitelists", "container_renames",
                            "container_removals", "adopted_containers"}) {
    EXPECT_EQ(Count(db, std::string("select count(1) from sqlite_master where name = '") + table +
                            "' and sql like '%without rowid'"),
              1)
        << table;
  }
}

// Everything a start could seed or convert a second time is compared with what the first start
// left: the schema text, the row counts, the password file and the version.
TEST_F(InitTest, SecondStartChangesNothing) {
  std::vector<std::string> schema;
  {
    DB db(config_, file_);
    db.Init(host_);
    schema = StoredSchema(db);
  }
  // Read before the second start, so a newly generated password would show as a difference.
  std::string password = ReadBinFile(HostPath(kPasswordFile));

  DB again(config_, file_);
  again.Init(host_);
  EXPECT_EQ(StoredSchema(again), schema);
  EXPECT_EQ(Count(again, "select count(1) from users"), 1);
  EXPECT_EQ(Count(again, "select count(1) from whitelist_services"), 4);
  EXPECT_EQ(Count(again, "select count(1) from resource_limits"), 3);
  EXPECT_EQ(ReadBinFile(HostPath(kPasswordFile)), password);
  EXPECT_EQ(GetSetting(again, "version"), "102");
}

TEST_F(InitTest, PhonyModeCreatesAdministratorWithoutPasswordFile) {
  Config phony("test", false, true);
  DB db(phony, file_);
  db.Init(host_);
  EXPECT_EQ(Strings(db, "select username from users"), std::vector<std::string>{"admin"});
  // Checks the directory and not just the file: in this mode Init must not create even that.
  EXPECT_FALSE(std::filesystem::exists(HostPath("/var/lib/kx-server")));
}

TEST_F(InitTest, UnreadableVersionRunsNoPatch) {
  DB db(config_, file_);
  db.Init(host_);
  db.begin([](Tx& tx) {
    // Not a number, so Init cannot tell which patches were applied. It has to run none and leave
    // the text as it is.
    set_setting(tx, "version", "abc");
    // A row that a patch would visibly change, so that running the patch by mistake shows.
    tx.exec("insert into \"container_apps\" (\"container\", \"name\", \"max\") values ('c', 'app', 0)");
  });
  db.Init(host_);
  EXPECT_EQ(GetSetting(db, "version"), "abc");
  // Patch 101 would have turned the 0 into -1.
  EXPECT_EQ(Count(db, "select \"max\" from \"container_apps\""), 0);
}

TEST_F(InitTest, UnwritablePasswordFileLeavesNothingBehind) {
  // A plain file where the directory belongs makes writing the password fail.
  WriteTestFile(HostPath("/var/lib/kx-server"), "not a directory");
  DB db(config_, file_);
  EXPECT_THROW(db.Init(host_), std::exception);
  // No table is left, so what Init had created before the failure was undone. A database that kept
  // its administrator without the password file would have a login nobody knows.
  EXPECT_EQ(Count(db, "select count(1) from sqlite_master"), 0);

  // The next start tries again, with a new password.
  std::filesystem::remove(HostPath("/var/lib/kx-server"));
  db.Init(host_);
  EXPECT_EQ(Count(db, "select count(1) from users"), 1);
  EXPECT_EQ(ReadBinFile(HostPath(kPasswordFile)).size(), 15u);
}

// Each seed has its own condition: plans return when their table is empty, the administrator only
// when there are no users at all, and a setting only when its row is missing.
TEST_F(InitTest, SeedsFollowTheirConditionsAtEveryStart) {
  DB db(config_, file_);
  db.Init(host_);
  // Kept to tell plans seeded anew from the old ones, since their names are the same.
  std::vector<std::string> old_plans = Strings(db, "select uuid from resource_limits");
  db.begin([](Tx& tx) {
    tx.exec("delete from resource_limits");
    tx.exec("delete from users");
    // Any user is enough to stop the administrator from being created, whatever the name.
    tx.exec("insert into users (uuid, username, password) values ('r', 'reseller', '')");
    // The row stays, only its value is emptied. Init must not take the empty value for a missing
    // setting.
    tx.exec("update settings set value = '' where name = 'cpu_overprovision'");
  });
  // Removed so that a password file written by the next start would be noticed.
  std::filesystem::remove(HostPath(kPasswordFile));

  db.Init(host_);
  EXPECT_EQ(Strings(db, "select name from resource_limits order by name"),
            (std::vector<std::string>{"L", "M", "S"}));
  for (const std::string& uuid : Strings(db, "select uuid from resource_limits")) {
    EXPECT_EQ(std::count(old_plans.begin(), old_plans.end(), uuid), 0) << uuid;
  }
  EXPECT_EQ(Strings(db, "select username from users"), std::vector<std::string>{"reseller"});
  EXPECT_FALSE(std::filesystem::exists(HostPath(kPasswordFile)));
  EXPECT_EQ(GetSetting(db, "cpu_overprovision"), "");
  EXPECT_EQ(GetSetting(db, "memory_overprovision"), "100.0");
}

// Databases written by earlier versions, already keyed by UUID.
class UpgradeTest : public InitTest {};

// The old table lacks cpu, system_name and ip4_address and has three columns that the current one
// does not. One start has to add, drop and convert them without losing the row.
TEST_F(UpgradeTest, OlderContainersTableIsBroughtUpToDate) {
  DB db(config_, file_);
  Exec(db,
       "create table containers (\n"
       "\tuuid varchar(255) not null primary key,\n"
       "\tname varchar(255) not null unique,\n"
       "\tdescription varchar(255),\n"
       "\tserial varchar(255),\n"
       "\tstatus varchar(255) not null,\n"
       "\tversion varchar(255) default '',\n"
       "\textensions integer not null default 0,\n"
       "\towner varchar(255) not null default '',\n"
       "\tresource_plan varchar(255) not null default '',\n"
       "\tauthorized_hosts text,\n"
       "\twhitelist text,\n"
       "\tmemory integer not null default 0,\n"
       "\tdiskspace integer not null default 0\n"
       ") without rowid");
  // No column list, so the values follow the order of the create statement. The description "PBX
  // one" has to come back as system_name, memory 2048 as 2048 / 1024 = 2.0, and disk space 10 as
  // 10.0; "x" and "y" disappear with their columns.
  Exec(db, "insert into containers values ('a', 'one', 'PBX one', 'S1', 'running', '6.0', 12, '', '', 'x', 'y', 2048, 10)");
  db.Init(host_);

  EXPECT_EQ(Strings(db, "select name from pragma_table_info('containers') order by name"),
            (std::vector<std::string>{"cpu", "diskspace", "extensions", "ip4_address", "memory", "name", "owner",
                                      "resource_plan", "serial", "status", "system_name", "uuid", "version"}));
  for (const char* column : {"system_name", "serial", "status", "version", "ip4_address"}) {
    EXPECT_EQ(Definition(db, "containers", column), "varchar(255) not null default ''") << column;
  }
  for (const char* column : {"cpu", "memory", "diskspace"}) {
    EXPECT_EQ(Definition(db, "containers", column), "float not null default 0.0") << column;
  }
  // Memory was counted in megabytes, disk space already in gigabytes.
  EXPECT_EQ(Strings(db, "select system_name || ' ' || serial || ' ' || status || ' ' || version || ' ' || extensions"
                        " || ' ' || memory || ' ' || diskspace || ' ' || cpu from containers"),
            std::vector<std::string>{"PBX one S1 running 6.0 12 2.0 10.0 0.0"});
  // The old table had unique inside the column definition. The rule has to survive as an index of
  // its own.
  EXPECT_EQ(Count(db, "select count(1) from sqlite_master where name = 'containers_name' and sql like '%unique%'"), 1);
  EXPECT_EQ(Count(db, "select count(1) from sqlite_master where name = 'containers' and sql like '%without rowid'"), 1);

  // A second start finds nothing left to do.
  std::vector<std::string> schema = StoredSchema(db);
  db.Init(host_);
  EXPECT_EQ(StoredSchema(db), schema);
}

TEST_F(UpgradeTest, OldSeedPlansInMegabytesBecomeGigabytes) {
  DB db(config_, file_);
  // The first start provides the current tables and version, so the conversion at the second start
  // has to go by the rows and not by the version number.
  db.Init(host_);
  db.begin([](Tx& tx) {
    tx.exec("delete from resource_limits");
    // The name alone does not decide: both "s" and "s2" are called S, but only the one with 512 is
    // converted, to 512 / 1024 = 0.5. The other already holds 0.75 and stays.
    tx.exec(
        "insert into resource_limits (uuid, name, memory, cpu, diskspace) values"
        " ('s', 'S', 512, 1, 4), ('m', 'M', 512, 1, 4), ('l', 'L', 768, 2, 5), ('s2', 'S', 0.75, 1, 4)");
    // Containers "a" and "b" follow their converted plans, to 0.5 and 0.75, and "c" is already in
    // gigabytes. "d" has no plan, so its 512 is left alone.
    tx.exec(
        "insert into containers (uuid, name, resource_plan, memory) values"
        " ('a', 'a', 's', 512), ('b', 'b', 'l', 768), ('c', 'c', 's2', 0.75), ('d', 'd', '', 512)");
  });
  db.Init(host_);
  EXPECT_EQ(Strings(db, "select uuid || ' ' || memory from resource_limits order by uuid"),
            (std::vector<std::string>{"l 0.75", "m 0.5", "s 0.5", "s2 0.75"}));
  // SQLite writes a real number with a decimal point when joining it to text, hence "512.0".
  EXPECT_EQ(Strings(db, "select uuid || ' ' || memory from containers order by uuid"),
            (std::vector<std::string>{"a 0.5", "b 0.75", "c 0.75", "d 512.0"}));
}

TEST_F(UpgradeTest, OlderUsersAndEventsTablesAreBroughtUpToDate) {
  DB db(config_, file_);
  Exec(db,
       "create table users (uuid varchar(255) not null primary key, username varchar(255) not null unique,"
       " password char(128) not null, last_login integer, email varchar(255),"
       " is_system_owner tinyint(1) not null default 0) without rowid");
  // This user has no display name column yet. The upgrade has to fill it with the username.
  Exec(db, "insert into users (uuid, username, password, email) values ('r', 'bob', '', 'bob@example.com')");
  Exec(db,
       "create table events (id integer not null primary key, type string not null, timestamp integer not null,"
       " data varchar(255) not null, remote_address varchar(255) not null)");
  Exec(db, "insert into events values (1, 'client-authenticated', 100, 'null', '10.0.0.1')");
  db.Init(host_);

  EXPECT_EQ(Strings(db, "select name from pragma_table_info('users') order by name"),
            (std::vector<std::string>{"address", "company_name", "contact_name", "displayname", "email",
                                      "is_system_owner", "last_login", "notes", "password", "phone", "username",
                                      "uuid"}));
  EXPECT_EQ(Definition(db, "users", "email"), "varchar(255) not null default ''");
  // The single row also shows that no administrator was added beside an existing user.
  EXPECT_EQ(Strings(db, "select username || ' ' || displayname || ' ' || email from users"),
            std::vector<std::string>{"bob bob bob@example.com"});

  EXPECT_EQ(Definition(db, "events", "user"), "varchar(255) not null default ''");
  // The upgraded table gets events_user along with its new column, an index that a new database
  // does not have.
  EXPECT_EQ(Strings(db, "select name from sqlite_master where tbl_name = 'events' and type = 'index' order by name"),
            (std::vector<std::string>{"events_type", "events_user"}));
  // The old event had no user, so the new column is empty between the brackets.
  EXPECT_EQ(Strings(db, "select type || ' [' || user || '] ' || remote_address from events"),
            std::vector<std::string>{"client-authenticated [] 10.0.0.1"});
}

// Calls the conversion directly on a small table, without Init. The callback runs at the moment
// when rows have both the old id and the new uuid.
TEST_F(UpgradeTest, UuidKeysReplaceIntegerIds) {
  DB db(config_, file_);
  Exec(db, "create table plans (id integer not null primary key, name varchar(255) not null)");
  Exec(db, "insert into plans values (1, 'S'), (2, 'M'), (3, 'L')");
  std::vector<std::string> seen;
  db.begin([&](Tx& tx) {
    alter(tx, "plans", [&](Schema& schema) {
      convert_to_uuid_keys(tx, schema, [&](Tx& tx) {
        // References move while both keys are there.
        tx.query("select name || ' ' || id || ' ' || uuid from plans order by id", {},
                 [&](std::string row) { seen.push_back(row); });
      });
    });
  });

  // Sorted by name the rows are L, M, S, so rows[2] is the plan that had id 1 and comes first in
  // seen.
  std::vector<std::string> rows = Strings(db, "select name || ' ' || uuid from plans order by name");
  // The test stops here if the callback did not see all rows, because seen[0] is used next.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].substr(0, 4), "S 1 ");
  // "S 1 " takes 4 characters and "S " takes 2, so both sides are the bare UUID. It has to be the
  // same during the conversion and after it.
  EXPECT_EQ(seen[0].substr(4), rows[2].substr(2));
  for (const std::string& row : rows) {
    EXPECT_FALSE(Regex("^[SML] [0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$", row).empty()) << row;
  }
  EXPECT_EQ(Count(db, "select count(distinct uuid) from plans"), 3);
  EXPECT_EQ(Definition(db, "plans", "uuid"), "varchar(255) not null primary key");
  EXPECT_EQ(Definition(db, "plans", "id"), "(missing)");
  // The table was created with a rowid. The conversion has to change that along with the key.
  db.begin([](Tx& tx) { EXPECT_EQ(parse_schema(tx, "plans").extra(), "without rowid"); });
}

}  // namespace
}  // namespace kx::test
