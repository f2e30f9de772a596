/*
 * Creates the store's tables and inserts the rows a new database needs. create_tables writes the
 * old form, which upgrade_tables then changes step by step; the seeding functions name columns
 * that an old database gains only in that upgrade, so they have to run after the steps that add
 * them. upgrade_tables itself calls seed_first_administrator and seed_builtin_services once the
 * tables are converted. The seeding functions test for existing rows first, so running them at a
 * later start adds nothing to a database that is already filled.
 */
#include "store/tables.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "core/error.h"
#include "core/log.h"
#include "core/util.h"
#include "core/uuid.h"

namespace kx {

namespace {

// The statements are written in the form the oldest supported database has,
// which is why containers lacks its resource columns, users its contact
// columns, container_apps its key and max, and resource_limits stores memory
// as an integer: upgrade_tables walks every database, old or new, through the
// same steps.
constexpr const char* kCreateTables[] = {
    "create table if not exists containers (\n"
    "\t\tuuid varchar(255) not null primary key,\n"
    "\t\tname varchar(255) not null unique,\n"
    "\t\tsystem_name varchar(255) not null default '',\n"
    "\t\tserial varchar(255) not null default '',\n"
    "\t\tstatus varchar(255) not null default '',\n"
    "\t\tversion varchar(255) not null default '',\n"
    "\t\textensions integer not null default 0,\n"
    "\t\tip4_address varchar(255) not null default '',\n"
    "\t\towner varchar(255) not null default '',\n"
    "\t\tresource_plan varchar(255) not null default ''\n"
    "\t) without rowid",

    "create table if not exists container_details (\n"
    "\t\tuuid varchar(255) not null primary key,\n"
    "\t\tcompany_name varchar(255),\n"
    "\t\tcontact_name varchar(255),\n"
    "\t\tphone varchar(255),\n"
    "\t\taddress varchar(255),\n"
    "\t\temail varchar(255),\n"
    "\t\tnotes text\n"
    "\t) without rowid",

    "create table if not exists \"container_apps\" (\n"
    "\t\t\"container\" varchar(255) not null,\n"
    "\t\t\"name\" varchar(255) not null,\n"
    "\t\t\"usage\" integer not null default 0,\n"
    "\t\t\"status\" tinyint(1) not null default 0\n"
    "\t)",

    "create table if not exists events (\n"
    "\t\tid integer not null primary key,\n"
    "\t\ttype string not null,\n"
    "\t\ttimestamp integer not null,\n"
    "\t\tdata varchar(255) not null,\n"
    "\t\tuser varchar(255) not null,\n"
    "\t\tremote_address varchar(255) not null\n"
    "\t)",

    "create table if not exists network_mappings (\n"
    "\t\tcontainer varchar(255) not null,\n"
    "\t\texternal_port integer not null unique,\n"
    "\t\tinternal_port integer not null\n"
    "\t)",

    "create table if not exists resource_limits (\n"
    "\t\tuuid varchar(255) not null primary key,\n"
    "\t\tname varchar(255) not null,\n"
    "\t\tdescription varchar(255),\n"
    "\t\tmemory_type varchar(255),\n"
    "\t\tmemory integer not null,\n"
    "\t\tcpu float not null,\n"
    "\t\tdiskspace float not null\n"
    "\t) without rowid",

    "create table if not exists sessions (\n"
    "\t\tid varchar(255) not null primary key,\n"
    "\t\tuser varchar(255) not null,\n"
    "\t\tcreated integer not null,\n"
    "\t\taccessed integer not null\n"
    "\t) without rowid",

    "create table if not exists settings (\n"
    "\t\tname varchar(255) not null primary key,\n"
    "\t\tvalue varchar(255) not null\n"
    "\t) without rowid",

    "create table if not exists users (\n"
    "\t\tuuid varchar(255) not null primary key,\n"
    "\t\tusername varchar(255) not null unique,\n"
    "\t\tpassword char(128) not null,\n"
    "\t\tlast_login integer,\n"
    "\t\temail varchar(255) not null default '',\n"
    "\t\tis_system_owner tinyint(1) not null default 0\n"
    "\t) without rowid",

    "create table if not exists host_services (\n"
    "\t\tid integer not null primary key,\n"
    "\t\tdescription varchar(255) not null,\n"
    "\t\taddress varchar(255) not null,\n"
    "\t\tssh tinyint(1) not null default 0,\n"
    "\t\thttp tinyint(1) not null default 0,\n"
    "\t\thttps tinyint(1) not null default 0\n"
    "\t)",

    "create table if not exists whitelist_services (\n"
    "\t\tuuid varchar(255) not null primary key,\n"
    "\t\tname varchar(255) not null,\n"
    "\t\tinternal_port integer not null,\n"
    "\t\tbuiltin tinyint(1) not null default 0,\n"
    "\t\tcontainer varchar(255) not null default ''\n"
    "\t) without rowid",

    "create table if not exists container_whitelists (\n"
    "\t\tuuid varchar(255) not null primary key,\n"
    "\t\tcontainer varchar(255) not null,\n"
    "\t\tdescription varchar(255) not null,\n"
    "\t\taddress varchar(255) not null\n"
    "\t) without rowid",

    "create table if not exists whitelist_service_mappings (\n"
    "\t\twhitelist varchar(255) not null,\n"
    "\t\tservice varchar(255) not null\n"
    "\t)",

    "create table if not exists did_routing (\n"
    "\t\tuuid varchar(255) not null,\n"
    "\t\tpattern varchar(255) not null\n"
    "\t)",

    // A rename under way: LXD may already name the tenant's container so
    // while its record still bears the former name (see containers.h).
    "create table if not exists container_renames (\n"
    "\t\tuuid varchar(255) not null primary key,\n"
    "\t\tname varchar(255) not null\n"
    "\t) without rowid",

    // A removal under way: LXD may already have deleted the tenant's
    // container while its record is still stored (see containers.h).
    "create table if not exists container_removals (\n"
    "\t\tuuid varchar(255) not null primary key\n"
    "\t) without rowid",

    // A tenant the scan found in LXD and no operator has yet given an owner
    // or access rules (see containers.h).
    "create table if not exists adopted_containers (\n"
    "\t\tuuid varchar(255) not null primary key\n"
    "\t) without rowid",
};

// The password file lies inside this directory, and MakeStateDirectory prepares only this one, so
// the two paths have to change together. Both are resolved through Host::Path before use.
constexpr const char* kStateDirectory = "/var/lib/kx-server";
constexpr const char* kInitPasswordFile = "/var/lib/kx-server/init_password";

// The password file holds a secret, so its directory is the daemon's alone.
// On a fresh host it does not exist yet.
void MakeStateDirectory(const Host& host) {
  std::filesystem::path directory = host.Path(kStateDirectory);
  std::error_code error;
  // A directory that is already there is left as it is, permissions included.
  if (std::filesystem::exists(directory, error)) return;
  // The parents are created apart from the last directory, so that only the latter is narrowed to
  // its owner (mode 0700). Each step runs only while no error is set, which keeps the first
  // failure's message for the exception below.
  std::filesystem::create_directories(directory.parent_path(), error);
  if (!error) std::filesystem::create_directory(directory, error);
  if (!error) std::filesystem::permissions(directory, std::filesystem::perms::owner_all, error);
  if (error) throw NewError("cannot create {}: {}", directory.string(), error.message());
}

}  // namespace

void create_tables(Tx& tx) {
  // The order of the statements does not matter, since no table declares a foreign key to another.
  for (const char* statement : kCreateTables) tx.exec(statement);
}

// Must run after upgrade_tables. An old resource_limits has no uuid column to insert into, and
// while its memory column is still an integer the upgrade divides the values by 1024, which would
// shrink these plans, already given in gigabytes.
void fill_tables(Tx& tx) {
  // The inner select is wrapped so that the final condition governs all three rows; put directly
  // after the union it would bind to the last select alone. The plans come as a set: while any
  // plan is left, a deleted S, M or L does not return, but with the table emptied all three do.
  tx.exec(
      "insert into resource_limits (uuid, name, description, memory_type, memory, cpu, diskspace)\n"
      "\t\tselect * from (\n"
      "\t\t\tselect ?, 'S', 'Up to 10 Extensions', 'hard', 0.75, 0.8, 4.0\n"
      "\t\t\tunion select ?, 'M', 'Up to 30 Extensions', 'hard', 0.75, 1.0, 4.0\n"
      "\t\t\tunion select ?, 'L', 'Up to 50 Extensions', 'hard', 1.0, 2.0, 5.0)\n"
      "\t\twhere not exists (select null from resource_limits limit 1)",
      {CreateUUID(), CreateUUID(), CreateUUID()});
  // The two settings are tested separately, so a database that has one of them gains just the
  // other and keeps the stored value. The text "100.0" is the form set_setting gives the number
  // 100; at 100 percent UpdateSettings lets tenants hold as much as the host has and no more.
  tx.exec(
      "insert into settings (name, value)\n"
      "\t\tselect 'memory_overprovision', '100.0'\n"
      "\t\twhere not exists (select null from settings where name = 'memory_overprovision')");
  tx.exec(
      "insert into settings (name, value)\n"
      "\t\tselect 'cpu_overprovision', '100.0'\n"
      "\t\twhere not exists (select null from settings where name = 'cpu_overprovision')");
}

// Needs users in its upgraded form, because displayname is added by upgrade_users. The password is
// generated on each call and simply dropped when a user already exists.
void seed_first_administrator(Tx& tx, const Host& host) {
  std::string password = GeneratePassword(14);
  // The test for existing users is part of the insert itself, so the affected row count tells
  // whether the administrator was created. The row receives only the password's hash; the plain
  // text is left in the local variable.
  InsertResult inserted = tx.insert(
      "insert into users (uuid, username, displayname, password, is_system_owner)\n"
      "\t\tselect ?, 'admin', 'admin', ?, 1\n"
      "\t\twhere not exists (select null from users limit 1)",
      {CreateUUID(), Secret{PasswordHash(password)}});
  if (inserted.rows_affected == 0) return;
  // Phony mode writes no file, so the generated password is lost when the function returns. The
  // log line names the command that sets a usable one.
  if (tx.config().Phony()) {
    LogLine("The administrator admin has no known password: set one with \"kx-server reset-password admin\"");
    return;
  }
  // The directory comes first, so that when it is newly made it is already closed to others before
  // the password is written into it. An error here or in the write leaves by exception, inside the
  // transaction that holds the new user.
  MakeStateDirectory(host);
  WriteFile(host.Path(kInitPasswordFile), password + "\n");
}

void seed_builtin_services(Tx& tx) {
  // Any row counts, a tenant's own service as well as a built-in one, so a built-in service that
  // was deleted is not restored while others remain.
  if (!tx.table_empty("whitelist_services")) return;
  // migrate_container_services finds these rows by exact name and port, for example 'SIP' with
  // 5060. Changing either here without changing it there would make its insert select nothing, and
  // the old rule would lose that service without an error. 'Web' has port 0 and takes over both
  // the old http and https flags. The container column is left to its default, empty text.
  tx.exec(
      "insert into whitelist_services (uuid, name, internal_port, builtin) values\n"
      "\t\t(?, 'SSH', 22, 1),\n"
      "\t\t(?, 'SIP', 5060, 1),\n"
      "\t\t(?, 'AMI', 5038, 1),\n"
      "\t\t(?, 'Web', 0, 1)",
      {CreateUUID(), CreateUUID(), CreateUUID(), CreateUUID()});
}

}  // namespace kx
