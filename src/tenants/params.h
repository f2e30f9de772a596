// What both protocols hand to the tenant operations, and the conversions of
// the access rules a request names into the store's form.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/access.h"
#include "store/db.h"
#include "store/did_routes.h"

namespace kx {

// A service a request names, with the port inside the container.
struct service_pair_type {
  std::string Name;
  int Port = 0;
};

// An address a request lets in, with the names of the services it may reach.
struct whitelist_item_type {
  std::string Address;
  std::string Description;
  std::vector<std::string> Services;
};

struct CreateContainerParams {
  std::string Requester;      // receives the notifications; the user of the events
  std::string Owner;          // the owning reseller; empty for none
  std::string ResourcePlan;   // empty for none
  std::string RemoteAddress;  // stored with the events
  std::string Name;
  std::string SystemName;  // empty: the PBX's serial number becomes it
  std::string Image;       // alias of the LXD image
  // The limits applied to the container; callers put a chosen plan's
  // figures here.
  double Diskspace = 0;  // gigabytes
  double Memory = 0;     // gigabytes
  double CPU = 0;        // cores
  std::string CompanyName;
  std::string ContactName;
  std::string Phone;
  std::string Address;
  std::string Email;
  std::string Notes;
  std::vector<service_pair_type> Services;
  std::vector<whitelist_item_type> Whitelist;
  std::map<std::string, int64_t> Apps;  // application key -> maximum
};

// An update names every field of the tenant as it shall be afterwards.
struct UpdateContainerParams {
  std::string ID;             // the tenant's id
  std::string Requester;      // receives the notifications; the user of the events
  std::string Owner;          // the owning reseller; empty for none
  std::string ResourcePlan;   // empty for none
  std::string RemoteAddress;  // stored with the events
  std::string Name;
  std::string SystemName;  // empty: the PBX's serial number becomes it
  // The limits applied to the container; callers put a chosen plan's
  // figures here.
  double Diskspace = 0;  // gigabytes
  double Memory = 0;     // gigabytes
  double CPU = 0;        // cores
  std::string CompanyName;
  std::string ContactName;
  std::string Phone;
  std::string Address;
  std::string Email;
  std::string Notes;
  std::vector<service_pair_type> Services;
  std::vector<whitelist_item_type> Whitelist;
  std::map<std::string, int64_t> Apps;  // application key -> maximum
  std::vector<DIDRoute> DIDRoutes;      // the tenant's complete set
};

// A tenant on a resource plan gets the plan's figures: when `plan_id` names
// a stored plan, its disk space, memory and CPU replace the three given.
void TakePlanFigures(DB& db, const std::string& plan_id, double& diskspace, double& memory, double& cpu);

// The services for the container's access rules: every global service as
// stored (built-in first), then each requested service that is not global,
// matched by name to one of the container's own (keeping its id, taking the
// requested port unless that is 0), else by port to a known service, else
// new. Raises "Whitelist service <name> is defined with port=0" for a new
// service without a port, and the check of Valid(WhitelistServices).
WhitelistServices convertServices(DB& db, const std::string& container_id,
                                  const std::vector<service_pair_type>& services);

// The entries for the access rules, one per requested entry, with one flag
// per service of `services` set when the entry names that service. Unknown
// names are dropped. Raises the check of Valid(Whitelist), which also
// refuses an entry that reaches no known service.
Whitelist convertWhitelist(const std::vector<whitelist_item_type>& whitelist, const WhitelistServices& services);

// A request's services as (name with surrounding white space removed,
// internal port) pairs, in order.
std::vector<service_pair_type> RequestedServices(const WhitelistServices& services);

// A request's entries, each with the names of the services its flags enable
// by position (services without a name are left out). Raises "Whitelist
// entry <address> enables more services than there are" for an entry with
// more flags than there are services.
std::vector<whitelist_item_type> RequestedWhitelist(const Whitelist& whitelist, const WhitelistServices& services);

}  // namespace kx
