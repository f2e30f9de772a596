// Access rules: which outside addresses may reach which services of a tenant
// container, the host ports those services are forwarded from, and the
// host's own whitelist for its SSH and web front end. Only the store changes
// here; callers rebuild the firewall and the proxy configuration afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "store/db.h"

namespace kx {

// A named TCP port inside a container that access rules refer to.
struct WhitelistService {
  std::string UUID;  // empty for a service not stored yet
  std::string Name;
  // The port inside the container; 0 only for the built-in "Web" service,
  // which the reverse proxy reaches instead of the firewall.
  int InternalPort = 0;
  // The host port mapped to this service for one container; filled only by
  // GetContainerWhitelist.
  int ExternalPort = 0;
  bool Builtin = false;
  bool Global = false;      // offered to every container
  bool Forwarding = false;  // not stored: InternalPort is not 0
};

using WhitelistServices = std::vector<WhitelistService>;

void DecodeJson(JsonReader& json, WhitelistService& service);
Json ToJson(const WhitelistService& service);

// One source address of a container's whitelist.
struct WhitelistEntry {
  std::string UUID;  // empty for a new entry
  std::string Description;
  std::string Address;  // IPv4 address or IPv4 network in CIDR form
  // Parallel to the services list the whitelist travels with: flag i lets
  // the address reach service i.
  std::vector<bool> Enabled;

  // No flag is set (also for an empty list).
  bool NoneEnabled() const;
};

using Whitelist = std::vector<WhitelistEntry>;

void DecodeJson(JsonReader& json, WhitelistEntry& entry);
Json ToJson(const WhitelistEntry& entry);

// One address of the host's own whitelist.
struct HostService {
  int64_t ID = 0;  // assigned by the store
  std::string Description;
  std::string Address;  // IPv4 address or IPv4 network in CIDR form
  bool SSH = false;     // may reach the host's SSH
  bool Web = false;     // may reach the host's web front end and the tenants' web interfaces

  // Stores the entry as a new row and sets ID to its id.
  void insert(Tx& tx);
};

void DecodeJson(JsonReader& json, HostService& service);
Json ToJson(const HostService& service);

// What the firewall needs of one container; built from the store, never
// stored.
struct container_forwarding {
  std::string Name;
  std::string InternalAddress;  // the container's IPv4 address; may be empty
  std::map<uint16_t, uint16_t> NAT;  // external port -> internal port
  // Source address -> internal ports it may reach. A 0 stands for a service
  // without forwarding or one that no longer exists; consumers skip it.
  std::map<std::string, std::vector<uint16_t>> Whitelist;
};

// Services check: every port from 1 to 65535, except the built-in "Web"
// service with 0. Returns true or raises the first fault.
bool Valid(const WhitelistServices& services);
// Whitelist check: each non-empty address is IPv4 or IPv4 CIDR, appears once
// and enables some service; entries with an empty address are skipped, as the
// writer drops them. Returns true or raises the first fault.
bool Valid(const Whitelist& whitelist);

// The container's whitelist and the services its flags refer to: built-in
// services first, then the other global ones, then the container's own,
// each group by name. A service's ExternalPort is set when it is forwarded
// and enabled for some address of the container.
std::pair<Whitelist, WhitelistServices> get_container_whitelist(Tx& tx, const std::string& container);
std::pair<Whitelist, WhitelistServices> GetContainerWhitelist(DB& db, const std::string& container);

// Replaces the container's own services and whitelist; each entry's flags
// refer to positions in `services`. Global services are never changed here.
// External ports are kept for internal ports that stay enabled, allocated
// for newly enabled ones and released for the rest. Entries with an empty
// address are dropped. Raises, storing nothing, when an entry has more flags
// than there are services or no port is left.
void set_container_whitelist(Tx& tx, const std::string& container, const WhitelistServices& services,
                             const Whitelist& whitelist);
void SetContainerWhitelist(DB& db, const std::string& container, const WhitelistServices& services,
                           const Whitelist& whitelist);

// The next free external port from 10000 to 14999: one above the lowest
// mapped port whose successor is free, 10000 when nothing is mapped. Ports
// below the lowest mapped one are not reused. Raises "No ports available".
uint16_t next_available_port(Tx& tx);

// The global services, built-in first, then by name and port.
WhitelistServices get_whitelist_services(Tx& tx);
WhitelistServices GetWhitelistServices(DB& db);

// Replaces the global services that are not built in with the list; built-in
// services in the list are left as they are stored.
void set_whitelist_services(Tx& tx, const WhitelistServices& services);
void SetWhitelistServices(DB& db, const WhitelistServices& services);

// The host whitelist in stored order.
std::vector<HostService> list_host_services(Tx& tx);
std::vector<HostService> ListHostServices(DB& db);

// Raises the first fault of the host whitelist: an address that is not IPv4
// or IPv4 CIDR, one given twice, or a network of 0.0.0.0.
void validate_host_services(const std::vector<HostService>& services);
// Validates the list, then replaces the whole host whitelist with it; the
// entries get new ids.
void SetHostServices(DB& db, const std::vector<HostService>& services);

// Every container with its port mappings and the internal ports each of its
// whitelisted addresses may reach, in stored order of the containers.
std::vector<container_forwarding> container_forwardings(Tx& tx);
std::vector<container_forwarding> ContainerForwardings(DB& db);

// The container's whitelisted addresses that may reach its web interface.
std::vector<std::string> container_web_addresses(Tx& tx, const std::string& container);
std::vector<std::string> ContainerWebAddresses(DB& db, const std::string& container);

}  // namespace kx
