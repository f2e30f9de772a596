/*
 * Converts the access rules of a tenant request into the store's form and back, and fills in a
 * plan's figures. A whitelist entry holds its services as flags by position, so the flags mean
 * something only beside the service list they were made from. convertServices builds such a list,
 * convertWhitelist sets the flags against the list it is given, and RequestedWhitelist turns flags
 * back into names by the same positions.
 */
#include "tenants/params.h"

#include <algorithm>

#include "core/error.h"
#include "core/util.h"
#include "store/plans.h"

namespace kx {

void TakePlanFigures(DB& db, const std::string& plan_id, double& diskspace, double& memory, double& cpu) {
  // For an id without a stored plan, the caller's figures stay as they were.
  if (std::optional<ResourcePlan> plan = GetResourcePlan(db, plan_id)) {
    diskspace = plan->Diskspace;
    memory = plan->Memory;
    cpu = plan->CPU;
  }
}

WhitelistServices convertServices(DB& db, const std::string& container_id,
                                  const std::vector<service_pair_type>& services) {
  WhitelistServices known = GetContainerWhitelist(db, container_id).second;
  std::map<std::string, WhitelistService> by_name;
  std::map<int, WhitelistService> by_port;  // a later service with the port wins
  std::map<std::string, WhitelistService> globals;
  WhitelistServices converted;
  for (const WhitelistService& service : known) {
    by_name[service.Name] = service;
    // Port 0 stands for no port and is not indexed, so a new service without one reaches the error
    // below instead of matching by port.
    if (service.InternalPort != 0) by_port[service.InternalPort] = service;
    if (service.Global) {
      globals[service.Name] = service;
      converted.push_back(service);
    }
  }

  for (const service_pair_type& requested : services) {
    // A global service is in already, with its stored port.
    if (globals.contains(requested.Name)) continue;
    if (auto own = by_name.find(requested.Name); own != by_name.end()) {
      WhitelistService service = own->second;
      // A stored service on port 80 that is requested with 8080 keeps its other fields and moves
      // to 8080; requested with 0, it stays on 80.
      if (requested.Port != 0) service.InternalPort = requested.Port;
      converted.push_back(service);
    } else if (auto same_port = by_port.find(requested.Port); same_port != by_port.end()) {
      // The stored service is taken whole, so its stored name wins over the requested one.
      converted.push_back(same_port->second);
    } else if (requested.Port == 0) {
      throw NewError("Whitelist service {} is defined with port=0", requested.Name);
    } else {
      converted.push_back({.Name = requested.Name, .InternalPort = requested.Port});
    }
  }
  Valid(converted);
  return converted;
}

Whitelist convertWhitelist(const std::vector<whitelist_item_type>& whitelist, const WhitelistServices& services) {
  Whitelist converted;
  for (const whitelist_item_type& item : whitelist) {
    WhitelistEntry entry{.Description = item.Description, .Address = item.Address};
    for (const WhitelistService& service : services) {
      // With the services sip, web and ssh, an item naming ssh and sip gets the flags true, false,
      // true, whatever order it names them in.
      entry.Enabled.push_back(std::find(item.Services.begin(), item.Services.end(), service.Name) !=
                              item.Services.end());
    }
    converted.push_back(std::move(entry));
  }
  Valid(converted);
  return converted;
}

std::vector<service_pair_type> RequestedServices(const WhitelistServices& services) {
  std::vector<service_pair_type> pairs;
  for (const WhitelistService& service : services) pairs.push_back({Trim(service.Name), service.InternalPort});
  return pairs;
}

std::vector<whitelist_item_type> RequestedWhitelist(const Whitelist& whitelist, const WhitelistServices& services) {
  std::vector<whitelist_item_type> items;
  for (const WhitelistEntry& entry : whitelist) {
    // Keeps the index into the services below in range. Fewer flags than services are accepted,
    // and the services past the last flag count as not enabled.
    if (entry.Enabled.size() > services.size()) {
      throw NewError("Whitelist entry {} enables more services than there are", entry.Address);
    }
    whitelist_item_type item{entry.Address, entry.Description, {}};
    for (size_t i = 0; i < entry.Enabled.size(); ++i) {
      std::string name = Trim(services[i].Name);
      if (entry.Enabled[i] && !name.empty()) item.Services.push_back(std::move(name));
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace kx
