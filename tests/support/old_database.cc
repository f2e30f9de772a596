/*
 * Writes a SQLite database in one of several old forms, as input for code that has to cope with
 * old data. Schemas and rows are kept as lists of SQL text. The chosen generation's own tables and
 * rows are joined with those common to all generations, and the resulting list runs from front to
 * back in one transaction. The same containers, limits, users and events appear in each
 * generation, so results can be compared between them. On request many more events follow, in
 * whichever form the events table just created has.
 */
#include "support/old_database.h"

#include <vector>

#include "core/config.h"
#include "core/util.h"
#include "store/db.h"

namespace kx::test {

namespace {

using Statements = std::vector<std::string>;

// Tables whose form did not change before UUIDs came (the generations add
// indexes to sessions).
const Statements kKeptByIdTables = {
    "create table container_details (id integer not null primary key, company_name varchar(255),"
    " contact_name varchar(255), phone varchar(255), address varchar(255), email varchar(255), notes text)",
    "create table container_services (id integer not null primary key, container_id integer not null,"
    " description varchar(255), address varchar(255) not null, ssh tinyint(1) not null default 0,"
    " ami tinyint(1) not null default 0, sip tinyint(1) not null default 0, http tinyint(1) not null default 0,"
    " https tinyint(1) not null default 0)",
    "create table network_mappings (container_id integer not null, external_port integer not null unique,"
    " internal_port integer not null)",
    "create table sessions (id varchar(255) not null primary key, user_id integer not null,"
    " created integer not null, accessed integer not null)",
};

// Containers hold no cpu, memory or diskspace of their own here; these are reached only through
// limit_id. Events have no column for the client's address. The column order of containers
// matters, because OldestRows and kWorstCaseRows both insert into it by position, 11 values a row.
// SQLite gives a column declared "string" numeric affinity, but event types such as
// 'client-authenticated' don't look like numbers and stay text.
const Statements kOldestTables = {
    "create table containers (id integer not null primary key, name varchar(255) not null unique,"
    " description varchar(255), serial varchar(255), status varchar(255), version varchar(255),"
    " extensions integer not null default 0, authorized_hosts text, whitelist text, user_id integer,"
    " limit_id integer)",
    "create table events (id integer not null primary key, type string not null, timestamp integer not null,"
    " data varchar(255) not null, user_id integer)",
    "create index user_id on events(user_id)",
    "create table resource_limits (id integer not null primary key, name varchar(255) not null,"
    " description varchar(255), memory_type varchar(255), memory integer, cpu float not null,"
    " diskspace integer not null)",
    "create table users (id integer not null primary key, username varchar(255) not null unique,"
    " password char(128) not null, last_login integer, email varchar(255),"
    " is_system_owner tinyint(1) not null default 0)",
    "create table tasks (id integer not null primary key, type varchar(255), data text)",
    "create table apps (id integer not null primary key, name varchar(255))",
};

// Here containers carry their own cpu, memory and diskspace beside limit_id, and their name is not
// unique. events.remote_address is not null and has no default, so an insert that leaves it out
// fails. The index on sessions needs a table from kKeptByIdTables, so that list has to run first.
// MiddleRows fills containers by position, 16 values a row.
const Statements kMiddleTables = {
    "create table containers (id integer not null primary key, name varchar(255) not null,"
    " description varchar(255), serial varchar(255) not null default '', status varchar(255),"
    " version varchar(255) default '', extensions integer not null default 0, authorized_hosts text,"
    " whitelist text, authorized_hosts_only tinyint(1) not null default 0,"
    " exclusive_whitelist tinyint(1) not null default 0, cpu float not null default 0.0,"
    " memory integer not null default 0, diskspace integer not null default 0, user_id integer, limit_id integer)",
    "create table events (id integer not null primary key, type string not null, timestamp integer not null,"
    " data varchar(255) not null, remote_address varchar(255) not null, user_id integer)",
    "create index events_type on events(type)",
    "create index user_id on events(user_id)",
    "create table resource_limits (id integer not null primary key, name varchar(255) not null,"
    " description varchar(255), memory_type varchar(255), memory integer not null, cpu float not null,"
    " diskspace integer not null)",
    "create index sessions_accessed on sessions(accessed)",
    "create table settings (name varchar(255) not null primary key, value varchar(255) not null)",
    "create table users (id integer not null primary key, username varchar(255) not null unique,"
    " password char(128) not null, last_login integer, email varchar(255) not null default '',"
    " is_system_owner tinyint(1) not null default 0, company_name varchar(255), contact_name varchar(255),"
    " phone varchar(255), address varchar(255), notes text)",
};

// Containers have system_name and ip4_address but no description or host lists, and user_id and
// limit_id stand before the cpu, memory and diskspace columns instead of after them as in
// kMiddleTables. Rows inserted by position therefore can't be shared between the two: this form
// takes 13 values. Memory and diskspace are floats, which lets small figures such as 2.0 stand
// beside 512.0.
const Statements kNewestTables = {
    "create table containers (id integer not null primary key, name varchar(255) not null unique,"
    " system_name varchar(255) not null default '', serial varchar(255) not null default '',"
    " status varchar(255) not null default '', version varchar(255) not null default '',"
    " extensions integer not null default 0, ip4_address varchar(255) not null default '', user_id integer,"
    " limit_id integer, cpu float not null default 0.0, memory float not null default 0.0,"
    " diskspace float not null default 0.0)",
    "create unique index containers_name on containers(name)",
    "create table \"container_apps\" (\"container\" varchar(255) not null, \"name\" varchar(255) not null,"
    " \"usage\" integer not null default 0, \"max\" integer not null default 0,"
    " \"status\" tinyint(1) not null default 0, primary key (\"container\", \"name\"))",
    "create table events (id integer not null primary key, type string not null, timestamp integer not null,"
    " data varchar(255) not null, remote_address varchar(255) not null default '', user_id integer)",
    "create index events_type on events(type)",
    "create index user_id on events(user_id)",
    "create table resource_limits (id integer not null primary key, name varchar(255) not null,"
    " description varchar(255), memory_type varchar(255), memory float not null, cpu float not null,"
    " diskspace float not null)",
    "create index sessions_accessed on sessions(accessed)",
    "create table settings (name varchar(255) not null primary key, value varchar(255) not null)",
    "create table users (id integer not null primary key, username varchar(255) not null unique,"
    " password char(128) not null, last_login integer, email varchar(255) not null default '',"
    " is_system_owner tinyint(1) not null default 0, company_name varchar(255), contact_name varchar(255),"
    " phone varchar(255), address varchar(255), notes text, displayname varchar(255))",
};

// The records of every generation in the tables that kept their form.
const Statements kKeptByIdRows = {
    "insert into container_details values (1, 'Acme Ltd', 'Ann Example', '+1 555 0100', '1 Main Street',"
    " 'it@acme.example', 'key account'), (2, 'Beta GmbH', null, null, null, null, null)",
    "insert into container_services values (1, 1, 'office', '198.51.100.7', 1, 0, 0, 1, 0),"
    " (2, 2, 'branch', '203.0.113.0/24', 0, 1, 1, 0, 1)",
    "insert into network_mappings values (1, 10000, 22), (2, 10001, 5060)",
    "insert into sessions values ('0123456789abcdef0123456789abcdef', 1, 1600000000, 1600000100),"
    " ('fedcba9876543210fedcba9876543210', 2, 1600000200, 1600000300)",
};

// The events' data, the same in every generation but for where the client's
// address is kept.
const char* kEventsWithRemoteAddressInData =
    "insert into events (id, type, timestamp, data, user_id) values"
    " (1, 'client-authenticated', 1600000001, '{\"remote_addr\":\"192.0.2.10\",\"user_id\":1}', 1),"
    " (2, 'reseller-created', 1600000002, '{\"id\":2,\"name\":\"alice\"}', 1),"
    " (3, 'container-created', 1600000003, '{\"id\":1,\"name\":\"acme\",\"reseller_id\":2,\"user_id\":1}', 1),"
    " (4, 'container-started', 1600000004, '{\"id\":2,\"name\":\"beta\",\"remote_addr\":\"192.0.2.20\"}', 2),"
    " (5, 'user-assigned-changed', 1600000005, '{\"after\":\"bob\",\"before\":\"alice\",\"id\":1,\"name\":\"acme\"}', "
    "1),"
    " (6, 'resource_limit_changed', 1600000006, '{\"id\":4,\"name\":\"Big\"}', 1),"
    " (7, 'container-removed', 1600000007, '{\"id\":9,\"name\":\"old\"}', 1),"
    " (8, 'client-logged-out', 1600000008, 'null', 1)";

const char* kEventsWithRemoteAddressColumn =
    "insert into events (id, type, timestamp, data, remote_address, user_id) values"
    " (1, 'client-authenticated', 1600000001, '{\"user_id\":1}', '192.0.2.10', 1),"
    " (2, 'reseller-created', 1600000002, '{\"id\":2,\"name\":\"alice\"}', '', 1),"
    " (3, 'container-created', 1600000003, '{\"id\":1,\"name\":\"acme\",\"reseller_id\":2,\"user_id\":1}', '', 1),"
    " (4, 'container-started', 1600000004, '{\"id\":2,\"name\":\"beta\"}', '192.0.2.20', 2),"
    " (5, 'user-assigned-changed', 1600000005, '{\"after\":\"bob\",\"before\":\"alice\",\"id\":1,\"name\":\"acme\"}', "
    "'', 1),"
    " (6, 'resource_limit_changed', 1600000006, '{\"id\":4,\"name\":\"Big\"}', '', 1),"
    " (7, 'container-removed', 1600000007, '{\"id\":9,\"name\":\"old\"}', '', 1),"
    " (8, 'client-logged-out', 1600000008, 'null', '', 1)";

// A function because the admin's password is hashed when the text is put together. SQLite does not
// enforce the char(128) of the column, so the 64 hex digits of a SHA-256 fit as they are.
Statements OldestRows() {
  // Acme belongs to user 2 under limit 1 and beta to user 3 under limit 4, while gamma has null
  // wherever the table allows it, so it has neither owner nor limit. Keep these ids in step with
  // the events and with kKeptByIdRows, which refer to containers and users by number.
  return {
      "insert into containers values"
      " (1, 'acme', 'Acme PBX', 'V1000001', 'running', '6.0.1', 12, '198.51.100.7', '1', 2, 1),"
      " (2, 'beta', 'Beta PBX', 'V1000002', 'stopped', '6.0.0', 3, '', '0', 3, 4),"
      " (3, 'gamma', null, null, null, null, 0, null, null, null, null)",
      "insert into resource_limits values (1, 'S', 'Up to 10 Extensions', 'hard', 512, 0.8, 4),"
      " (2, 'M', 'Up to 30 Extensions', 'hard', 512, 1.0, 4), (3, 'L', 'Up to 50 Extensions', 'hard', 768, 2.0, 5),"
      " (4, 'Big', 'Large', 'hard', 2048, 4.0, 40)",
      "insert into users values (1, 'admin', '" + Sha256Hex(kOldAdminPassword) +
          "', null, null, 1),"
          " (2, 'alice', '', 1600000000, 'alice@example.com', 0), (3, 'bob', '', null, null, 0)",
      kEventsWithRemoteAddressInData,
      "insert into tasks values (1, 'create', '{}')",
      "insert into apps values (1, 'fax')",
  };
}

// Each container that has a limit repeats that limit's figures: beta has limit 4, 'Big', and so
// cpu 4, memory 2048 and diskspace 40. Gamma has no limit and brings figures found in no limit: 1,
// 1024 and 10.
Statements MiddleRows() {
  // Gamma's serial is '' and not null, since this generation's column refuses null, while its
  // status and version may still be null. The users are inserted by column name, so the contact
  // columns left out become null. The settings table stays empty.
  return {
      "insert into containers values"
      " (1, 'acme', 'Acme PBX', 'V1000001', 'running', '6.0.1', 12, '', '', 0, 0, 0.8, 512, 4, 2, 1),"
      " (2, 'beta', 'Beta PBX', 'V1000002', 'stopped', '6.0.0', 3, '', '', 1, 0, 4, 2048, 40, 3, 4),"
      " (3, 'gamma', null, '', null, null, 0, null, null, 0, 0, 1, 1024, 10, null, null)",
      "insert into resource_limits values (1, 'S', 'Up to 10 Extensions', 'hard', 512, 0.8, 4),"
      " (2, 'M', 'Up to 30 Extensions', 'hard', 512, 1.0, 4), (3, 'L', 'Up to 50 Extensions', 'hard', 768, 2.0, 5),"
      " (4, 'Big', 'Large', 'hard', 2048, 4.0, 40)",
      "insert into users (id, username, password, last_login, email, is_system_owner, company_name) values"
      " (1, 'admin', '" +
          Sha256Hex(kOldAdminPassword) +
          "', null, '', 1, null),"
          " (2, 'alice', '', 1600000000, 'alice@example.com', 0, 'Alice Ltd'), (3, 'bob', '', null, '', 0, null)",
      kEventsWithRemoteAddressColumn,
  };
}

// Memory comes in two scales: what MiddleRows has as 2048 and 1024 is 2.0 and 1.0 here, while 512
// and 768 remain 512.0 and 768.0. Nothing else in a row tells which scale applies, so changing
// these figures changes what the data exercises.
Statements NewestRows() {
  // The displayname is the company name where there is one, 'Alice Ltd' for alice, and otherwise
  // the username, as for admin and bob. container_apps gets no rows.
  return {
      "insert into containers values"
      " (1, 'acme', 'Acme PBX', 'V1000001', 'running', '6.0.1', 12, '10.0.3.11', 2, 1, 0.8, 512.0, 4.0),"
      " (2, 'beta', 'Beta PBX', 'V1000002', 'stopped', '6.0.0', 3, '', 3, 4, 4.0, 2.0, 40.0),"
      " (3, 'gamma', '', '', '', '', 0, '', null, null, 1.0, 1.0, 10.0)",
      "insert into resource_limits values (1, 'S', 'Up to 10 Extensions', 'hard', 512.0, 0.8, 4.0),"
      " (2, 'M', 'Up to 30 Extensions', 'hard', 512.0, 1.0, 4.0),"
      " (3, 'L', 'Up to 50 Extensions', 'hard', 768.0, 2.0, 5.0), (4, 'Big', 'Large', 'hard', 2.0, 4.0, 40.0)",
      "insert into users (id, username, password, last_login, email, is_system_owner, company_name, displayname)"
      " values (1, 'admin', '" +
          Sha256Hex(kOldAdminPassword) +
          "', null, '', 1, null, 'admin'),"
          " (2, 'alice', '', 1600000000, 'alice@example.com', 0, 'Alice Ltd', 'Alice Ltd'),"
          " (3, 'bob', '', null, '', 0, null, 'bob')",
      kEventsWithRemoteAddressColumn,
      "insert into settings values ('version', '102'), ('memory_overprovision', '150.0')",
  };
}

// Everything that belongs to deleted rows, and ids in event data that no
// conversion can find.
const Statements kWorstCaseRows = {
    "insert into containers values (4, 'delta', 'Delta PBX', 'V1000004', 'running', '6.0.1', 1, null, null, 9, 9)",
    "insert into container_details values (9, 'Gone Inc', null, null, null, null, null)",
    "insert into container_services values (3, 9, 'gone', '192.0.2.9', 1, 0, 0, 0, 0),"
    " (4, 3, 'nothing', '192.0.2.1', 0, 0, 0, 0, 0)",
    "insert into network_mappings values (9, 10002, 5038)",
    "insert into sessions values ('00000000000000000000000000000009', 9, 1600000400, 1600000500)",
    "insert into events (id, type, timestamp, data, user_id) values"
    " (9, 'container-stopped', 1600000009, '{\"id\":2.9,\"name\":\"beta\"}', 1),"
    " (10, 'reseller-removed', 1600000010, '{\"id\":3e30,\"name\":\"carol\"}', 1),"
    " (11, 'container-renamed', 1600000011, '{\"after\":\"x\",\"before\":\"w\",\"id\":-1,\"name\":\"x\"}', 1),"
    " (12, 'client-authenticated', 1600000012, '{\"user_id\":9}', 9)",
};

// Returns the statements in the order they must run: shared tables, the generation's tables, its
// rows, the shared rows and, for the worst case, the extra rows.
Statements Generation(OldGeneration generation) {
  Statements tables;
  Statements rows;
  // There is no default case: a value outside the enumeration would leave both lists empty and
  // yield only the shared tables and rows.
  switch (generation) {
    case OldGeneration::kOldest:
    // The worst case is the oldest generation with more rows on top, so a change to the oldest
    // tables or rows changes both.
    case OldGeneration::kWorstCase:
      tables = kOldestTables;
      rows = OldestRows();
      break;
    case OldGeneration::kMiddle:
      tables = kMiddleTables;
      rows = MiddleRows();
      break;
    case OldGeneration::kNewest:
      tables = kNewestTables;
      rows = NewestRows();
      break;
  }
  // The shared tables go first because the middle and newest lists create an index on sessions,
  // which fails while that table doesn't exist.
  Statements all = kKeptByIdTables;
  all.insert(all.end(), tables.begin(), tables.end());
  all.insert(all.end(), rows.begin(), rows.end());
  all.insert(all.end(), kKeptByIdRows.begin(), kKeptByIdRows.end());
  // These rows fit only the oldest tables: their container has 11 values, where the middle form
  // wants 16 and the newest 13. Their ids continue after the ordinary ones, container 4 and events
  // 9 to 12. Owner, limit and container 9 exist nowhere; SQLite accepts them because the tables
  // declare no foreign keys.
  if (generation == OldGeneration::kWorstCase) all.insert(all.end(), kWorstCaseRows.begin(), kWorstCaseRows.end());
  return all;
}

// Event 4 again and again, where the generation keeps the client's address.
// Made by SQLite itself: a million events go in within seconds.
void AddCopiesOfEvent4(Tx& tx, int64_t count) {
  bool remote_address_column = false;
  // Asks the table itself, so this function needn't be told the generation. The count is 1 or 0
  // and an aggregate query yields exactly one row, so the callback sets the flag whether or not
  // the column exists.
  tx.query("select count(1) from pragma_table_info('events') where name = 'remote_address'", {},
           [&](bool found) { remote_address_column = found; });
  // Counts from 1 up to the bound value: for 3 the rows are 1, 2 and 3. The first row comes before
  // the condition is tested, so 0 would still give one row; the caller therefore asks only for
  // counts above zero.
  const char* numbers = "with recursive n(i) as (select 1 union all select i + 1 from n where i < ?) ";
  if (remote_address_column) {
    // The column has to be named here, since the middle form gives it no default. The id is left
    // out, so SQLite continues from the highest one: the first copy becomes event 9, with
    // timestamp 1700000001, later than all the fixed events.
    tx.exec(std::string("insert into events (type, timestamp, data, user_id, remote_address) ") + numbers +
                "select 'container-started', 1700000000 + i, '{\"id\":2,\"name\":\"beta\"}', 2, '192.0.2.20' from n",
            {count});
  } else {
    // Without the column the address goes into the JSON as remote_addr, as in event 4 itself. In
    // the worst case the copies start at id 13, after its additional events.
    tx.exec(std::string("insert into events (type, timestamp, data, user_id) ") + numbers +
                "select 'container-started', 1700000000 + i,"
                " '{\"id\":2,\"name\":\"beta\",\"remote_addr\":\"192.0.2.20\"}', 2 from n",
            {count});
  }
}

}  // namespace

// The path must not hold these tables already, because the create statements have no "if not
// exists"; use a new path for each call. A more_events of zero or less adds nothing.
void WriteOldDatabase(const std::string& path, OldGeneration generation, int64_t more_events) {
  Config config;
  DB db(config, path);
  // One transaction for everything spares SQLite a commit after each statement.
  db.begin([&](Tx& tx) {
    for (const std::string& statement : Generation(generation)) tx.exec(statement);
    // Has to come after the fixed rows: copies made earlier would take ids from 1 up and collide
    // with the explicit ids of the fixed events.
    if (more_events > 0) AddCopiesOfEvent4(tx, more_events);
  });
}

}  // namespace kx::test
