/*
 * Keeps the address whitelists of containers and of the host, the services they refer to, and the
 * external ports through which container services are reached. A whitelist and its services travel
 * as a pair tied by position: flag i of an entry's Enabled belongs to service i of the list, while
 * the tables tie them by id. Saving a container's whitelist also reconciles its port mappings,
 * which container_forwardings later reads back together with the allowed addresses. The lowercase
 * functions that take a Tx work inside the caller's transaction; their capitalized counterparts
 * open one of their own.
 */
#include "store/access.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include "core/error.h"
#include "core/uuid.h"
#include "core/valid.h"
#include "store/containers.h"

namespace kx {
namespace {

// The range external ports are handed out from, both ends included; next_available_port starts
// here when no mapping exists.
constexpr int64_t kFirstExternalPort = 10000;
constexpr int64_t kLastExternalPort = 14999;

// A port read back for the firewall. A stored value that is no TCP port
// becomes 0, which consumers skip, rather than a truncated, different port.
uint16_t port_or_zero(int64_t port) {
  // 65535 is kept, while 70000 gives 0 where a bare cast would give 4464.
  return port > 0 && port <= std::numeric_limits<uint16_t>::max() ? static_cast<uint16_t>(port) : 0;
}

// The checks an address of either whitelist must pass before anything
// particular to that whitelist.
void check_address(const std::set<std::string>& seen, const std::string& address) {
  // Duplicates are found by exact text, so two spellings of one address count as two. The caller
  // adds the address to the set itself, once its own checks have passed too.
  if (!valid::IPAddress(address)) throw NewError("Invalid IP Address {}", address);
  if (seen.contains(address)) throw NewError("Duplicate IP Address {}", address);
}

}  // namespace

// Takes in the same fields ToJson writes, so a list that was read can be sent back. The setters
// below store only the id, name and internal port of a service; the external port is worked out
// anew on each read.
void DecodeJson(JsonReader& json, WhitelistService& service) {
  json("uuid", service.UUID)("name", service.Name)("internal_port", service.InternalPort);
  json("external_port", service.ExternalPort)("builtin", service.Builtin)("global", service.Global);
  json("forwarding", service.Forwarding);
}

Json ToJson(const WhitelistService& service) {
  Json json;
  json["uuid"] = service.UUID;
  json["name"] = service.Name;
  json["internal_port"] = service.InternalPort;
  json["external_port"] = service.ExternalPort;
  json["builtin"] = service.Builtin;
  json["global"] = service.Global;
  json["forwarding"] = service.Forwarding;
  return json;
}

bool WhitelistEntry::NoneEnabled() const {
  // An empty flag list also counts as none enabled.
  return std::none_of(Enabled.begin(), Enabled.end(), [](bool enabled) { return enabled; });
}

void DecodeJson(JsonReader& json, WhitelistEntry& entry) {
  json("uuid", entry.UUID)("description", entry.Description)("address", entry.Address)("enabled", entry.Enabled);
}

Json ToJson(const WhitelistEntry& entry) {
  Json json;
  json["uuid"] = entry.UUID;
  json["description"] = entry.Description;
  json["address"] = entry.Address;
  // Set to an array first, so that an entry without flags is written as [] and not as null.
  json["enabled"] = Json::array();
  // Iterating a vector<bool> yields proxy objects; naming the type bool turns each into a plain
  // value before it reaches the Json.
  for (bool enabled : entry.Enabled) json["enabled"].push_back(enabled);
  return json;
}

void DecodeJson(JsonReader& json, HostService& service) {
  json("id", service.ID)("description", service.Description)("address", service.Address);
  json("ssh", service.SSH)("web", service.Web);
}

Json ToJson(const HostService& service) {
  Json json;
  json["id"] = service.ID;
  json["description"] = service.Description;
  json["address"] = service.Address;
  json["ssh"] = service.SSH;
  json["web"] = service.Web;
  return json;
}

// Returns true or throws, never false: the error carries the reason.
bool Valid(const WhitelistServices& services) {
  for (const WhitelistService& service : services) {
    // Port 0 marks the web service, which gets no external port of its own. For other services 0
    // is as invalid as 65536.
    if (service.Builtin && service.Name == "Web" && service.InternalPort == 0) continue;
    if (service.InternalPort < 1 || service.InternalPort > 65535) {
      throw NewError("Invalid internal port number {}", service.InternalPort);
    }
  }
  return true;
}

bool Valid(const Whitelist& whitelist) {
  std::set<std::string> seen;
  for (const WhitelistEntry& entry : whitelist) {
    // Blank rows pass unchecked because set_container_whitelist drops them as well.
    if (entry.Address.empty()) continue;
    check_address(seen, entry.Address);
    if (entry.NoneEnabled()) throw NewError("No services enabled for {}", entry.Address);
    seen.insert(entry.Address);
  }
  return true;
}

// Three queries, in an order that matters: the services fix the positions, the entries get one
// cleared flag for each service, and the mappings then set flags and external ports by those
// positions. Built-in services come first, then the other global ones, then the container's own,
// each group by name.
std::pair<Whitelist, WhitelistServices> get_container_whitelist(Tx& tx, const std::string& container) {
  WhitelistServices services;
  std::map<std::string, size_t> service_positions;
  tx.query(
      "select\n\t\t\t\tuuid,\n\t\t\t\tname,\n\t\t\t\tinternal_port,\n\t\t\t\tbuiltin,\n\t\t\t\tcontainer = ''\n\t\t\tfrom "
      "whitelist_services\n\t\t\twhere container in('', ?)\n\t\t\torder by builtin desc, container = '' desc, name",
      {container}, [&](std::string uuid, std::string name, int port, bool builtin, bool global) {
        // The position is noted before the push and before uuid is moved from: size() is then the
        // index the service is about to take.
        service_positions[uuid] = services.size();
        // The external port starts at 0 and stays so for a service no entry enables.
        services.push_back({std::move(uuid), std::move(name), port, 0, builtin, global, port != 0});
      });

  Whitelist whitelist;
  std::map<std::string, size_t> entry_positions;
  tx.query("select uuid, description, address from container_whitelists where container = ?", {container},
           [&](std::string uuid, std::string description, std::string address) {
             entry_positions[uuid] = whitelist.size();
             // The flags start out false, as many as there are services, so the service query must
             // have finished by now.
             whitelist.push_back(
                 {std::move(uuid), std::move(description), std::move(address), std::vector<bool>(services.size())});
           });

  // A mapping belongs to a container and an internal port, hence the join on both. The left joins
  // keep the flag of a service without a mapping, such as one on port 0.
  tx.query(
      "select\n\t\t\twsm.whitelist,\n\t\t\twsm.service,\n\t\t\tnm.external_port\n\t\t\tfrom whitelist_service_mappings "
      "wsm\n\t\t\tleft join whitelist_services ws on (ws.uuid = wsm.service)\n\t\t\tleft join container_whitelists cw "
      "on (cw.uuid = wsm.whitelist)\n\t\t\tleft join network_mappings nm on (nm.container = cw.container and "
      "nm.internal_port = ws.internal_port)\n\t\t\twhere whitelist in (select uuid from container_whitelists where "
      "container = ?)",
      {container}, [&](std::string entry, std::string service, int external_port) {
        auto service_position = service_positions.find(service);
        auto entry_position = entry_positions.find(entry);
        // A global service removed since leaves its flags behind.
        if (service_position == service_positions.end() || entry_position == entry_positions.end()) return;
        whitelist[entry_position->second].Enabled[service_position->second] = true;
        // Several entries may enable one service; each of their rows carries the same external
        // port, so writing it again changes nothing.
        services[service_position->second].ExternalPort = external_port;
      });
  return {std::move(whitelist), std::move(services)};
}

std::pair<Whitelist, WhitelistServices> GetContainerWhitelist(DB& db, const std::string& container) {
  return db.begin([&](Tx& tx) { return get_container_whitelist(tx, container); });
}

// Replaces the container's whitelist and own services as a whole, but keeps the external port of
// each internal port still in use, so that clients set up with it go on working. Calls no Valid
// itself.
void set_container_whitelist(Tx& tx, const std::string& container, const WhitelistServices& services,
                             const Whitelist& whitelist) {
  // Flags are used below as indexes into the service list, so a longer flag list is refused before
  // anything is written. A shorter one is fine: the missing flags count as off.
  for (const WhitelistEntry& entry : whitelist) {
    if (!entry.Address.empty() && entry.Enabled.size() > services.size()) {
      throw NewError("Whitelist entry {} enables more services than there are", entry.Address);
    }
  }
  forget_adoption(tx, container);

  std::map<int64_t, int64_t> old_mappings;  // internal port -> external port
  tx.query("select internal_port, external_port from network_mappings where container = ?", {container},
           [&](int64_t internal, int64_t external) { old_mappings[internal] = external; });

  tx.exec("delete from whitelist_services where container = ?", {container});
  // Goes before the entries are deleted, as the subquery finds the mappings through them.
  tx.exec(
      "delete from whitelist_service_mappings where whitelist in\n\t\t\t(select uuid from container_whitelists where "
      "container = ?)",
      {container});
  tx.exec("delete from container_whitelists where container = ?", {container});

  std::map<std::string, int64_t> global_ports;  // service id -> internal port
  tx.query("select uuid, internal_port from whitelist_services where builtin or container = ''", {},
           [&](std::string uuid, int64_t port) { global_ports[uuid] = port; });

  // The stored id of each given service, by position. A global service is
  // referred to as it is stored; only the container's own are written.
  std::vector<std::string> service_ids;
  // Both branches add exactly one id, which keeps service_ids in step with the given list.
  for (const WhitelistService& service : services) {
    if (global_ports.contains(service.UUID)) {
      service_ids.push_back(service.UUID);
      continue;
    }
    std::string id = service.UUID.empty() ? CreateUUID() : service.UUID;
    tx.exec("insert into whitelist_services (uuid, name, internal_port, container) values (?,?,?,?)",
            {id, service.Name, service.InternalPort, container});
    service_ids.push_back(std::move(id));
  }

  std::map<int64_t, int64_t> new_mappings;  // internal port -> external port
  for (const WhitelistEntry& entry : whitelist) {
    if (entry.Address.empty()) continue;
    std::string entry_id = entry.UUID.empty() ? CreateUUID() : entry.UUID;
    tx.exec("insert into container_whitelists (uuid, container, description, address) values (?,?,?,?)",
            {entry_id, container, entry.Description, entry.Address});
    for (size_t i = 0; i < entry.Enabled.size(); ++i) {
      if (!entry.Enabled[i]) continue;
      tx.exec("insert into whitelist_service_mappings (whitelist, service) values (?,?)", {entry_id, service_ids[i]});
      auto global = global_ports.find(service_ids[i]);
      // For a global service the stored port counts, whatever port the caller sent along.
      int64_t port = global != global_ports.end() ? global->second : services[i].InternalPort;
      // Port 0 needs no mapping, and services or entries that share an internal port share one
      // mapping.
      if (port == 0 || new_mappings.contains(port)) continue;
      // The row is still in the table, so noting it is enough: 5060 mapped to 10003 before stays
      // at 10003.
      if (auto old = old_mappings.find(port); old != old_mappings.end()) {
        new_mappings[port] = old->second;
        continue;
      }
      // The insert must follow before the next port is asked for, since next_available_port learns
      // of taken ports only from the table.
      uint16_t external = next_available_port(tx);
      new_mappings[port] = external;
      tx.exec("insert into network_mappings (container, internal_port, external_port) values (?,?,?)",
              {container, port, external});
    }
  }

  // Unused mappings go last, so a port given up here is not handed out again in the same save. If
  // 80 on 10000 is the only mapping and 443 replaces it, 443 gets 10001 and only then is 10000
  // released.
  for (const auto& [internal, external] : old_mappings) {
    if (new_mappings.contains(internal)) continue;
    tx.exec("delete from network_mappings where container = ? and internal_port = ?", {container, internal});
  }
}

void SetContainerWhitelist(DB& db, const std::string& container, const WhitelistServices& services,
                           const Whitelist& whitelist) {
  db.begin([&](Tx& tx) { set_container_whitelist(tx, container, services, whitelist); });
}

// Picks the lowest unmapped port that directly follows a mapped one, across all containers: with
// 10000, 10001 and 10003 taken it gives 10002. The port is not reserved; the caller has to insert
// the mapping in the same transaction.
uint16_t next_available_port(Tx& tx) {
  std::optional<int64_t> candidate;
  tx.query(
      "select\n\t\t\tnm.external_port + 1\n\t\tfrom network_mappings nm\n\t\tleft join network_mappings next on "
      "(next.external_port = nm.external_port + 1)\n\t\twhere next.external_port is null\n\t\torder by "
      "nm.external_port\n\t\tlimit 1",
      {}, [&](int64_t port) { candidate = port; });
  int64_t port = candidate.value_or(kFirstExternalPort);
  // With the whole range taken the query yields 15000, which ends here.
  if (port > kLastExternalPort) throw NewError("No ports available");
  return static_cast<uint16_t>(port);
}

WhitelistServices get_whitelist_services(Tx& tx) {
  WhitelistServices services;
  tx.query(
      "select\n\t\t\t\tuuid,\n\t\t\t\tname,\n\t\t\t\tinternal_port,\n\t\t\t\tbuiltin\n\t\t\tfrom "
      "whitelist_services\n\t\t\twhere container = ''\n\t\t\torder by builtin desc, name, internal_port",
      {}, [&](std::string uuid, std::string name, int port, bool builtin) {
        // The external port is left at 0, since it depends on the container.
        services.push_back({std::move(uuid), std::move(name), port, 0, builtin, true, port != 0});
      });
  return services;
}

WhitelistServices GetWhitelistServices(DB& db) {
  return db.begin([](Tx& tx) { return get_whitelist_services(tx); });
}

// Replaces the global services except the built-in ones, which stay as stored. Services that
// belong to a single container are not touched.
void set_whitelist_services(Tx& tx, const WhitelistServices& services) {
  std::set<std::string> builtin;
  tx.query("select\n\t\t\t\tuuid\n\t\t\tfrom whitelist_services\n\t\t\twhere container = '' and builtin", {},
           [&](std::string uuid) { builtin.insert(std::move(uuid)); });
  tx.exec("delete from whitelist_services where not builtin and container = ''");
  for (const WhitelistService& service : services) {
    // A list from get_whitelist_services includes the built-in services; skipping them lets it be
    // sent back whole without inserting them twice.
    if (builtin.contains(service.UUID)) continue;
    // A given id is kept because whitelist entries refer to the service by it; under a new id
    // their flags would no longer find it.
    tx.exec("insert into whitelist_services (uuid, name, internal_port) values (?,?,?)",
            {service.UUID.empty() ? CreateUUID() : service.UUID, service.Name, service.InternalPort});
  }
}

void SetWhitelistServices(DB& db, const WhitelistServices& services) {
  db.begin([&](Tx& tx) { set_whitelist_services(tx, services); });
}

// The single Web flag fills both the http and the https column. The new row's id is stored in ID.
void HostService::insert(Tx& tx) {
  ID = tx.insert(
             "insert into host_services (\n\t\t\tdescription,\n\t\t\taddress,\n\t\t\tssh,\n\t\t\thttp,\n\t\t\thttps\n\t\t) "
             "values (?,?,?,?,?)",
             {Description, Address, SSH, Web, Web})
           .last_insert_id;
}

std::vector<HostService> list_host_services(Tx& tx) {
  std::vector<HostService> services;
  tx.query("select\n\t\t\tid,\n\t\t\tdescription,\n\t\t\taddress,\n\t\t\tssh,\n\t\t\thttp + https\n\t\tfrom host_services",
           {}, [&](int64_t id, std::string description, std::string address, bool ssh, int64_t web) {
             // Either column is enough to report the service as web, and the next save then sets
             // both.
             services.push_back({id, std::move(description), std::move(address), ssh, web > 0});
           });
  return services;
}

std::vector<HostService> ListHostServices(DB& db) {
  return db.begin([](Tx& tx) { return list_host_services(tx); });
}

// Unlike in a container's whitelist, an entry with a blank address is not skipped but checked like
// the others.
void validate_host_services(const std::vector<HostService>& services) {
  std::set<std::string> seen;
  for (const HostService& service : services) {
    check_address(seen, service.Address);
    // A network of 0.0.0.0 would open the host to everybody.
    if (service.Address.starts_with("0.0.0.0/")) throw NewError("Address {} is not allowed", service.Address);
    seen.insert(service.Address);
  }
}

void SetHostServices(DB& db, const std::vector<HostService>& services) {
  // Checked before the transaction starts, so a refused list leaves the stored one as it is.
  validate_host_services(services);
  db.begin([&](Tx& tx) {
    tx.exec("delete from host_services");
    // Each service is copied because insert writes the new id into it; the caller's list does not
    // receive the ids.
    for (HostService service : services) service.insert(tx);
  });
}

// Gathers, for each container, its port mappings and the internal ports each whitelisted address
// may reach. A container with neither is still returned, with both maps empty.
std::vector<container_forwarding> container_forwardings(Tx& tx) {
  std::vector<container_forwarding> forwardings;
  std::map<std::string, size_t> positions;
  tx.query("select\n\t\t\t\tuuid,\n\t\t\t\tname,\n\t\t\t\tip4_address\n\t\t\tfrom containers", {},
           [&](std::string uuid, std::string name, std::string address) {
             // Positions are noted instead of pointers, as the vector may move its elements while
             // it grows.
             positions[uuid] = forwardings.size();
             forwardings.push_back({std::move(name), std::move(address), {}, {}});
           });
  // The pointers it returns hold because the vector no longer grows from here on. Rows that name a
  // container without a record give nullptr and are passed over.
  auto forwarding_of = [&](const std::string& container) -> container_forwarding* {
    auto position = positions.find(container);
    return position == positions.end() ? nullptr : &forwardings[position->second];
  };

  tx.query("select\n\t\t\t\tcontainer,\n\t\t\t\tinternal_port,\n\t\t\t\texternal_port\n\t\t\tfrom network_mappings", {},
           [&](std::string container, int64_t internal, int64_t external) {
             if (container_forwarding* forwarding = forwarding_of(container)) {
               // Keyed by the external port, the one a connection arrives on.
               forwarding->NAT[port_or_zero(external)] = port_or_zero(internal);
             }
           });
  tx.query(
      "select\n\t\t\t\tcw.container,\n\t\t\t\tcw.address,\n\t\t\t\tws.internal_port\n\t\t\tfrom container_whitelists "
      "cw\n\t\t\tleft join whitelist_service_mappings wsm on (wsm.whitelist = cw.uuid)\n\t\t\tleft join "
      "whitelist_services ws on (ws.uuid = wsm.service)",
      {}, [&](std::string container, std::string address, int64_t internal) {
        if (container_forwarding* forwarding = forwarding_of(container)) {
          // An address collects one port for each service enabled for it, so a port can occur
          // twice when two services share it.
          forwarding->Whitelist[address].push_back(port_or_zero(internal));
        }
      });
  return forwardings;
}

std::vector<container_forwarding> ContainerForwardings(DB& db) {
  return db.begin([](Tx& tx) { return container_forwardings(tx); });
}

// Returns the addresses allowed to use the web service, known by its internal port 0. The
// condition on ws also drops entries with no service enabled, which the left joins alone would
// keep.
std::vector<std::string> container_web_addresses(Tx& tx, const std::string& container) {
  std::vector<std::string> addresses;
  tx.query(
      "select cw.address\n\t\t\tfrom container_whitelists cw\n\t\t\tleft join whitelist_service_mappings wsm on "
      "(wsm.whitelist = cw.uuid)\n\t\t\tleft join whitelist_services ws on (ws.uuid = wsm.service)\n\t\t\twhere "
      "cw.container = ? and ws.internal_port = 0",
      {container}, [&](std::string address) { addresses.push_back(std::move(address)); });
  return addresses;
}

std::vector<std::string> ContainerWebAddresses(DB& db, const std::string& container) {
  return db.begin([&](Tx& tx) { return container_web_addresses(tx, container); });
}

}  // namespace kx
