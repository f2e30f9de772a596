#include "store/upgrade.h"

#include <string>

#include "core/error.h"
#include "store/tables.h"

namespace kx {

namespace {

// Event data with "remote_addr", the old access list table and integer keys
// all belong to the databases of the first versions, whose conversion is
// still to come. Refusing them fails the start and leaves the file as it was.
[[noreturn]] void RefuseOldDatabase() {
  throw NewError("Upgrading databases with integer keys is not supported yet");
}

// Old events kept the client's address as "remote_addr" inside their data.
void move_remote_addresses_out_of_event_data(Tx& tx) { RefuseOldDatabase(); }

// Older versions kept each tenant's access list in container_services, one
// row per address with a flag per service.
void migrate_container_services(Tx& tx) {
  if (tx.table_exists("container_services")) RefuseOldDatabase();
}

void upgrade_events(Tx& tx) {
  alter(tx, "events", [&](Schema& schema) {
    if (!schema.HasIndex("events_type")) schema.AddIndex("events_type", "events(type)", false);
    if (!schema.HasColumn("user")) {
      schema.AddColumn("user", "varchar(255) not null default ''");
      schema.AddIndex("events_user", "events(user)", false);
    }
    if (!schema.HasColumn("remote_address")) {
      schema.AddColumn("remote_address", "varchar(255) not null default ''");
      move_remote_addresses_out_of_event_data(tx);
    }
  });
}

void upgrade_containers(Tx& tx) {
  alter(tx, "containers", [&](Schema& schema) {
    if (!schema.HasIndex("containers_name")) schema.AddIndex("containers_name", "containers(name)", true);
    if (schema.HasColumn("description")) {
      schema.RenameColumn("description", "system_name");
      schema.ModifyColumn("system_name", "varchar(255) not null default ''");
    }
    for (const char* column : {"serial", "status", "version"}) {
      if (schema.IsNullable(column) || !schema.HasDefault(column)) {
        schema.ModifyColumn(column, "varchar(255) not null default ''");
      }
    }
    for (const char* column : {"authorized_hosts", "whitelist", "authorized_hosts_only", "exclusive_whitelist"}) {
      schema.RemoveColumn(column);
    }
    for (const char* column : {"cpu", "memory", "diskspace"}) schema.AddColumn(column, "float not null default 0.0");
    schema.AddColumn("ip4_address", "varchar(255) not null default ''");
    if (schema.IsType("memory", "integer")) {
      schema.ModifyColumn("memory", "float not null default 0.0");
      // Memory used to be counted in megabytes.
      tx.exec("update containers set memory = (memory / 1024)");
    }
    if (schema.IsType("diskspace", "integer")) schema.ModifyColumn("diskspace", "float not null default 0.0");
    if (!schema.HasColumn("uuid")) convert_to_uuid_keys(tx, schema, convert_container_ids_to_uuids);
  });
}

void upgrade_resource_limits(Tx& tx) {
  alter(tx, "resource_limits", [&](Schema& schema) {
    // Also on every new database: create_tables writes the old integer form.
    if (schema.IsType("memory", "integer")) {
      schema.ModifyColumn("memory", "float not null");
      tx.exec("update resource_limits set memory = (memory / 1024)");
    }
    if (schema.IsType("diskspace", "integer")) schema.ModifyColumn("diskspace", "float not null");
    if (!schema.HasColumn("uuid")) convert_to_uuid_keys(tx, schema, convert_limit_ids_to_uuids);
  });
  // The old seed plans, and the tenants on them, still in megabytes. Once
  // converted they no longer match, so this runs at every start.
  tx.exec(
      "update containers set memory = (memory / 1024) where resource_plan in "
      " (select uuid from resource_limits where ((name = 'S' or name = 'M') and memory = '512.0')"
      " or (name = 'L' and memory = '768.0'))");
  tx.exec(
      "update resource_limits set memory = (memory / 1024) where ((name = 'S' or name = 'M') and memory = '512.0')"
      " or (name = 'L' and memory = '768.0')");
}

void upgrade_sessions(Tx& tx) {
  alter(tx, "sessions", [&](Schema& schema) {
    if (!schema.HasIndex("sessions_accessed")) schema.AddIndex("sessions_accessed", "sessions(accessed)", false);
  });
}

void upgrade_users(Tx& tx) {
  alter(tx, "users", [&](Schema& schema) {
    if (schema.HasColumn("email") && schema.IsNullable("email")) {
      schema.ModifyColumn("email", "varchar(255) not null default ''");
    }
    for (const char* column : {"company_name", "contact_name", "phone", "address"}) {
      schema.AddColumn(column, "varchar(255)");
    }
    schema.AddColumn("notes", "text");
    if (!schema.HasColumn("displayname")) {
      schema.AddColumn("displayname", "varchar(255)");
      tx.exec("update users set displayname = username");
    }
    if (!schema.HasColumn("uuid")) convert_to_uuid_keys(tx, schema, convert_user_ids_to_uuids);
  });
}

}  // namespace

void upgrade_tables(Tx& tx, const Host& host) {
  upgrade_events(tx);
  upgrade_containers(tx);
  upgrade_resource_limits(tx);
  upgrade_sessions(tx);
  upgrade_users(tx);
  seed_first_administrator(tx, host);
  seed_builtin_services(tx);
  migrate_container_services(tx);
}

void cleanup_tables(Tx& tx) {
  tx.exec("delete from container_details where uuid not in (select uuid from containers)");
  tx.exec("delete from network_mappings where container not in (select uuid from containers)");
  tx.exec("drop table if exists tasks");
  tx.exec("drop table if exists container_services");
  tx.exec("drop table if exists apps");
}

void convert_to_uuid_keys(Tx& tx, Schema& schema, const std::function<void(Tx&)>& convert_references) {
  schema.AddColumn("uuid", "varchar(255)");
  // 32 random hexadecimal digits grouped 8-4-4-4-12, the form of CreateUUID.
  tx.exec("update " + schema.name() + " set uuid = lower(hex(randomblob(16)))");
  tx.exec("update " + schema.name() +
          " set uuid = substr(uuid, 1, 8) || '-' || substr(uuid, 9, 4) ||\n"
          "\t\t\t\t'-' || substr(uuid, 13, 4) || '-' || substr(uuid, 17, 4) || '-' || substr(uuid, 21)");
  convert_references(tx);
  schema.RemoveColumn("id");
  schema.ModifyColumn("uuid", "varchar(255) not null primary key");
  schema.RemoveRowID();
}

void convert_container_ids_to_uuids(Tx& tx) { RefuseOldDatabase(); }
void convert_limit_ids_to_uuids(Tx& tx) { RefuseOldDatabase(); }
void convert_user_ids_to_uuids(Tx& tx) { RefuseOldDatabase(); }

}  // namespace kx
