#include "store/upgrade.h"

#include <string>

#include "store/schema.h"
#include "store/tables.h"

namespace kx {

namespace {

bool has_column(Tx& tx, const std::string& table, const std::string& column) {
  bool found = false;
  tx.query("select 1 from pragma_table_info(?) where name = ?", {table, column}, [&](int64_t) { found = true; });
  return found;
}

bool has_index(Tx& tx, const std::string& index) {
  bool found = false;
  tx.query("select 1 from sqlite_master where type = 'index' and name = ?", {index}, [&](int64_t) { found = true; });
  return found;
}

void add_column(Tx& tx, const std::string& table, const std::string& column, const std::string& definition) {
  if (!has_column(tx, table, column)) tx.exec("alter table " + table + " add column " + column + " " + definition);
}

}  // namespace

void upgrade_tables(Tx& tx, const Host& host) {
  if (!has_index(tx, "events_type")) tx.exec("create index events_type on events(type)");

  if (!has_index(tx, "containers_name")) tx.exec("create unique index containers_name on containers(name)");
  add_column(tx, "containers", "cpu", "float not null default 0.0");
  add_column(tx, "containers", "memory", "float not null default 0.0");
  add_column(tx, "containers", "diskspace", "float not null default 0.0");
  add_column(tx, "containers", "ip4_address", "varchar(255) not null default ''");

  alter(tx, "resource_limits", [&](Schema& schema) {
    if (!schema.IsType("memory", "integer")) return;
    schema.ModifyColumn("memory", "float not null");
    tx.exec("update resource_limits set memory = (memory / 1024)");
  });

  if (!has_index(tx, "sessions_accessed")) tx.exec("create index sessions_accessed on sessions(accessed)");

  add_column(tx, "users", "company_name", "varchar(255)");
  add_column(tx, "users", "contact_name", "varchar(255)");
  add_column(tx, "users", "phone", "varchar(255)");
  add_column(tx, "users", "address", "varchar(255)");
  add_column(tx, "users", "notes", "text");
  if (!has_column(tx, "users", "displayname")) {
    tx.exec("alter table users add column displayname varchar(255)");
    tx.exec("update users set displayname = username");
  }

  seed_first_administrator(tx, host);
  seed_builtin_services(tx);
}

void cleanup_tables(Tx& tx) {
  tx.exec("delete from container_details where uuid not in (select uuid from containers)");
  tx.exec("delete from network_mappings where container not in (select uuid from containers)");
  tx.exec("drop table if exists tasks");
  tx.exec("drop table if exists container_services");
  tx.exec("drop table if exists apps");
}

}  // namespace kx
