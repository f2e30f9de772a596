#include "store/upgrade.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/util.h"
#include "core/uuid.h"
#include "store/events.h"
#include "store/tables.h"

namespace kx {

namespace {

// Runs the upgrade of one table. The start ends with the error's text in the
// log, so it says which table could not be brought up to date.
void upgrading(const std::string& table, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& error) {
    throw NewError("Cannot upgrade the table {}: {}", table, error.what());
  }
}

// Changes a column's definition. When the new one is NOT NULL with a
// default, rows holding NULL take that default first: the rebuild's copy
// would reject them, and older versions did leave such columns NULL (an
// administrator without an e-mail address, a tenant whose PBX never
// reported its serial), so no start could ever get past them.
void modify_column(Tx& tx, Schema& schema, const std::string& column, const std::string& definition) {
  std::vector<std::string> default_value = Regex(R"((?i)\snot\s+null\s+default\s+(\S+))", definition);
  if (schema.HasColumn(column) && !default_value.empty()) {
    tx.exec("update " + schema.name() + " set " + column + " = " + default_value[1] + " where " + column + " is null");
  }
  schema.ModifyColumn(column, definition);
}

// Old events kept the client's address as "remote_addr" inside their data.
void move_remote_addresses_out_of_event_data(Tx& tx) {
  convert_event_data(tx, "", [](Event& event) {
    auto found = event.Data->find("remote_addr");
    if (found == event.Data->end()) return;
    if (!found->second.is_string()) {
      throw NewError("event {} ({}): \"remote_addr\" is a JSON {}, not text", event.ID, event.Event,
                     found->second.type_name());
    }
    event.RemoteAddress = found->second.get<std::string>();
    event.Data->erase(found);
  });
}

// The old id a JSON number stands for, toward zero; none for a number no
// integer key can have (where the conversion would be undefined).
std::optional<int64_t> old_id(const Json& number) {
  if (number.is_number_unsigned()) {
    uint64_t id = number.get<uint64_t>();
    if (id > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(id);
  }
  if (number.is_number_integer()) return number.get<int64_t>();
  double truncated = std::trunc(number.get<double>());
  if (!(truncated >= -0x1p63 && truncated < 0x1p63)) return std::nullopt;
  return static_cast<int64_t>(truncated);
}

// Replaces the old integer id under `from` in the event's data by the new
// UUID under `to`: empty text when the key is missing or the id names no
// row. Anything but a number there cannot be converted and stops the start.
void move_id(Event& event, const std::string& from, const std::string& to, const UuidsByOldId& uuids) {
  EventData& data = *event.Data;
  std::string uuid;
  if (auto found = data.find(from); found != data.end()) {
    if (!found->second.is_number()) {
      throw NewError("event {} ({}): \"{}\" is a JSON {}, not a number", event.ID, event.Event, from,
                     found->second.type_name());
    }
    if (std::optional<int64_t> id = old_id(found->second)) {
      if (auto mapped = uuids.find(*id); mapped != uuids.end()) uuid = mapped->second;
    }
    data.erase(found);
  }
  data[to] = uuid;
}

UuidsByOldId map_uuids(Tx& tx, const std::string& sql) {
  UuidsByOldId uuids;
  tx.query(sql, {}, [&](int64_t id, std::string uuid) { uuids[id] = std::move(uuid); });
  return uuids;
}

// Old tables named their tenant by container_id. Rows of tenants that are
// gone are deleted; the others name the tenant's UUID in a container column.
void refer_to_container_uuids(Tx& tx, const std::string& table) {
  alter(tx, table, [&](Schema& schema) {
    if (schema.HasColumn("container_id")) {
      tx.exec("delete from " + table +
              "\n\t\twhere not exists(select null from containers where containers.id = " + table + ".container_id)");
    }
    if (schema.columns().empty() || schema.HasColumn("container")) return;
    schema.AddColumn("container", "varchar(255)");
    tx.exec("update " + table +
            " set\n\t\t\t\t\tcontainer = (select containers.uuid from containers where containers.id = " + table +
            ".container_id)");
    schema.ModifyColumn("container", "varchar(255) not null");
    schema.RemoveColumn("container_id");
    schema.AddIndex(table + "_container", table + "(container)", false);
  });
}

// A tenant's owner and plan were integer ids in user_id and limit_id; from
// now on they are the UUID in owner and resource_plan, or empty text for
// none (also where the old id names nothing).
void refer_to_uuids_from_containers(Tx& tx, const std::string& column, const std::string& old_column,
                                    const std::string& table, const std::string& index) {
  alter(tx, "containers", [&](Schema& schema) {
    if (schema.HasColumn(column)) return;
    if (schema.HasColumn(old_column)) {
      schema.AddColumn(column, "varchar(255)");
      tx.exec("update containers set\n\t\t\t\t\t\t" + column + " = coalesce((select " + table + ".uuid from " + table +
              " where " + table + ".id = containers." + old_column + "), '')");
      schema.ModifyColumn(column, "varchar(255) not null default ''");
      schema.RemoveColumn(old_column);
    } else {
      schema.AddColumn(column, "varchar(255) not null default ''");
    }
    schema.AddIndex(index, "containers(" + column + ")", false);
  });
}

// Older versions kept each tenant's access list in container_services, one
// row per address with a flag per service. Each row becomes a whitelist
// entry mapped to the built-in services its flags open.
void migrate_container_services(Tx& tx) {
  if (!tx.table_exists("container_services")) return;
  struct OldRule {
    std::string container, description, address;
    bool ssh, ami, sip, web;
  };
  std::vector<OldRule> rules;
  tx.query(
      "select container, description, address, ssh, ami, sip, max(http, https) from container_services", {},
      [&](std::string container, std::string description, std::string address, bool ssh, bool ami, bool sip, bool web) {
        rules.push_back({container, description, address, ssh, ami, sip, web});
      });
  for (const OldRule& rule : rules) {
    std::string id = CreateUUID();
    tx.exec("insert into container_whitelists (uuid, container, description, address) values (?,?,?,?)",
            {id, rule.container, rule.description, rule.address});
    auto open = [&](bool flag, const char* service, int port) {
      if (!flag) return;
      tx.exec(
          "insert into whitelist_service_mappings (whitelist, service)\n"
          "\t\t\t\t\t\tselect ?, uuid from whitelist_services where name = ? and internal_port = ?",
          {id, service, port});
    };
    open(rule.ssh, "SSH", 22);
    open(rule.ami, "AMI", 5038);
    open(rule.sip, "SIP", 5060);
    open(rule.web, "Web", 0);
  }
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
      modify_column(tx, schema, "system_name", "varchar(255) not null default ''");
    }
    for (const char* column : {"serial", "status", "version"}) {
      if (schema.IsNullable(column) || !schema.HasDefault(column)) {
        modify_column(tx, schema, column, "varchar(255) not null default ''");
      }
    }
    for (const char* column : {"authorized_hosts", "whitelist", "authorized_hosts_only", "exclusive_whitelist"}) {
      schema.RemoveColumn(column);
    }
    for (const char* column : {"cpu", "memory", "diskspace"}) schema.AddColumn(column, "float not null default 0.0");
    schema.AddColumn("ip4_address", "varchar(255) not null default ''");
    if (schema.IsType("memory", "integer")) {
      modify_column(tx, schema, "memory", "float not null default 0.0");
      // Memory used to be counted in megabytes.
      tx.exec("update containers set memory = (memory / 1024)");
    }
    if (schema.IsType("diskspace", "integer")) modify_column(tx, schema, "diskspace", "float not null default 0.0");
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
      modify_column(tx, schema, "email", "varchar(255) not null default ''");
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

// A tenant's access rules, forwarded ports and DID routes are read by
// tenant. Without an index on the tenant column every such read scans all
// tenants' rows, and a listing, which reads them for each tenant, grows with
// the square of the tenant count.
// Each index is named after its table and column, like those the
// conversion of old stores made (network_mappings_container among them).
struct TenantColumn {
  std::string table;
  std::string column;
};
const TenantColumn kTenantColumns[] = {
    {"network_mappings", "container"},   {"whitelist_services", "container"},
    {"container_whitelists", "container"}, {"whitelist_service_mappings", "whitelist"},
    {"did_routing", "uuid"},
};

void index_by_tenant(Tx& tx, const TenantColumn& wanted) {
  alter(tx, wanted.table, [&](Schema& schema) {
    schema.AddIndex(wanted.table + "_" + wanted.column, wanted.table + "(" + wanted.column + ")", false);
  });
}

// Earlier versions rebuilt tables with their columns in name order, the key
// among them, which SQLite 3.40's integrity check takes for NULL values (see
// Schema::recreate_table). Rebuilding such a table puts its key first.
void put_keys_first(Tx& tx) {
  std::vector<std::string> tables;
  tx.query("select name from sqlite_master where type = 'table' and sql like '%without rowid%'", {},
           [&](std::string name) { tables.push_back(std::move(name)); });
  for (const std::string& table : tables) {
    bool key_first = false;
    tx.query("select pk from pragma_table_info(?) where cid = 0", {table}, [&](int64_t pk) { key_first = pk != 0; });
    if (key_first) continue;
    upgrading(table, [&] { alter(tx, table, [](Schema& schema) { schema.RemoveRowID(); }); });
  }
}

}  // namespace

void upgrade_tables(Tx& tx, const Host& host) {
  upgrading("events", [&] { upgrade_events(tx); });
  upgrading("containers", [&] { upgrade_containers(tx); });
  upgrading("resource_limits", [&] { upgrade_resource_limits(tx); });
  upgrading("sessions", [&] { upgrade_sessions(tx); });
  upgrading("users", [&] { upgrade_users(tx); });
  for (const TenantColumn& wanted : kTenantColumns) upgrading(wanted.table, [&] { index_by_tenant(tx, wanted); });
  put_keys_first(tx);
  seed_first_administrator(tx, host);
  seed_builtin_services(tx);
  upgrading("container_services", [&] { migrate_container_services(tx); });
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

UuidsByOldId map_container_uuids(Tx& tx) { return map_uuids(tx, "select id, uuid from containers"); }
UuidsByOldId map_resource_plan_uuids(Tx& tx) { return map_uuids(tx, "select id, uuid from resource_limits"); }
UuidsByOldId map_user_uuids(Tx& tx) { return map_uuids(tx, "select id, uuid from users"); }

void convert_container_ids_to_uuids(Tx& tx) {
  // Details were keyed by the tenant's id itself. They keep their row ids.
  alter(tx, "container_details", [&](Schema& schema) {
    if (schema.HasColumn("id")) {
      tx.exec(
          "delete from container_details\n"
          "\t\twhere not exists(select null from containers where containers.id = container_details.id)");
    }
    if (schema.HasColumn("uuid")) return;
    schema.AddColumn("uuid", "varchar(255)");
    tx.exec(
        "update container_details set\n"
        "\t\t\t\t\tuuid = (select containers.uuid from containers where containers.id = container_details.id)");
    schema.RemoveColumn("id");
    schema.ModifyColumn("uuid", "varchar(255) not null primary key");
  });
  refer_to_container_uuids(tx, "container_services");
  refer_to_container_uuids(tx, "network_mappings");

  UuidsByOldId uuids = map_container_uuids(tx);
  convert_event_data(tx,
                     "type in (\n"
                     "\t\t'container-created',\n"
                     "\t\t'container-removed',\n"
                     "\t\t'container-started',\n"
                     "\t\t'container-stopped',\n"
                     "\t\t'container-system-name-changed',\n"
                     "\t\t'container-renamed',\n"
                     "\t\t'user-assigned-changed'\n"
                     "\t)",
                     [&](Event& event) {
                       move_id(event, "id", "uuid", uuids);
                       if (event.Event == "user-assigned-changed") event.Event = "container-owner-changed";
                     });
}

void convert_limit_ids_to_uuids(Tx& tx) {
  refer_to_uuids_from_containers(tx, "resource_plan", "limit_id", "resource_limits", "container_resource_plan");
  UuidsByOldId uuids = map_resource_plan_uuids(tx);
  convert_event_data(tx, "type = 'resource_limit_changed'", [&](Event& event) {
    move_id(event, "id", "uuid", uuids);
    event.Event = "container-resource-plan-changed";
  });
}

void convert_user_ids_to_uuids(Tx& tx) {
  refer_to_uuids_from_containers(tx, "owner", "user_id", "users", "containers_owner");
  alter(tx, "events", [&](Schema& schema) {
    if (!schema.HasColumn("user_id")) return;
    tx.exec(
        "update events set\n"
        "\t\t\t\t\tuser = coalesce((select users.uuid from users where users.id = events.user_id),'')");
    schema.RemoveIndex("user_id");
    schema.RemoveColumn("user_id");
  });
  alter(tx, "sessions", [&](Schema& schema) {
    if (schema.HasColumn("user_id")) {
      tx.exec(
          "delete from sessions\n"
          "\t\twhere not exists (select null from users where users.id = sessions.user_id)");
    }
    if (schema.HasColumn("user")) return;
    schema.AddColumn("user", "varchar(255)");
    tx.exec(
        "update sessions set\n"
        "\t\t\t\t\tuser = (select users.uuid from users where users.id = sessions.user_id)");
    schema.ModifyColumn("user", "varchar(255) not null");
    schema.RemoveColumn("user_id");
  });

  UuidsByOldId uuids = map_user_uuids(tx);
  convert_event_data(tx,
                     "type in (\n"
                     "\t\t'client-authenticated',\n"
                     "\t\t'client-logged-out',\n"
                     "\t\t'container-created',\n"
                     "\t\t'container-removed',\n"
                     "\t\t'container-started',\n"
                     "\t\t'container-stopped',\n"
                     "\t\t'reseller-created',\n"
                     "\t\t'reseller-removed',\n"
                     "\t\t'container-resource-plan-changed',\n"
                     "\t\t'container-system-name-changed',\n"
                     "\t\t'container-renamed',\n"
                     "\t\t'container-owner-changed'\n"
                     "\t)",
                     [&](Event& event) { move_id(event, "user_id", "user", uuids); });
  convert_event_data(tx, "type = 'container-created'",
                     [&](Event& event) { move_id(event, "reseller_id", "owner", uuids); });
  convert_event_data(tx, "type in('reseller-created', 'reseller-removed')",
                     [&](Event& event) { move_id(event, "id", "uuid", uuids); });
}

}  // namespace kx
