// The checks of a tenant's fields before they are stored or reach the host:
// the record's name, plan and limits against the host and the other tenants
// (Container::validate, then insert and read back for a new tenant), the
// DID route checks of the host's set and of one tenant's, the host
// whitelist check, the checks of a tenant's services and whitelist, and the
// validators under all of them (addresses, names, interface names). The
// input is one JSON object:
//   {"tenant": {"id", "name", "resource_plan" (an id or "S", "M", "L"),
//               "diskspace", "memory", "cpu"},
//    "did_routes": [DIDRoute], "container": id for the tenant's own check,
//    "host_whitelist": [HostService], "services": [WhitelistService],
//    "whitelist": [WhitelistEntry], "addresses": [text], "interface": text}
// over the known tenants (beta holds the route "4420*"), all inside a
// transaction that is rolled back.
//
// Checks beyond the sanitizers: what a check accepts keeps the rule its
// check states, and every accepted address, name or interface name holds
// only characters its rule allows, since each ends up in firewall rules,
// Apache sites or the host tool's command lines.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "core/error.h"
#include "core/json.h"
#include "core/valid.h"
#include "known_tenants.h"
#include "lxd/apps.h"
#include "store/access.h"
#include "store/containers.h"
#include "store/did_patterns.h"
#include "store/did_routes.h"

namespace {

using kx::fuzz::Accepts;
using kx::fuzz::Fail;
using kx::fuzz::kAddressCharacters;
using kx::fuzz::OnlyOf;
using kx::fuzz::RolledBack;

struct TenantFields {
  std::string id;
  std::string name;
  std::string resource_plan;
  double diskspace = 0;
  double memory = 0;
  double cpu = 0;
};

void DecodeJson(kx::JsonReader& json, TenantFields& tenant) {
  json("id", tenant.id)("name", tenant.name)("resource_plan", tenant.resource_plan);
  json("diskspace", tenant.diskspace)("memory", tenant.memory)("cpu", tenant.cpu);
}

struct Candidate {
  TenantFields tenant;
  kx::DIDRoutes did_routes;
  std::string container;
  std::vector<kx::HostService> host_whitelist;
  kx::WhitelistServices services;
  kx::Whitelist whitelist;
  std::vector<std::string> addresses;
  std::string interface_name;
};

void DecodeJson(kx::JsonReader& json, Candidate& candidate) {
  json("tenant", candidate.tenant)("did_routes", candidate.did_routes)("container", candidate.container);
  json("host_whitelist", candidate.host_whitelist)("services", candidate.services);
  json("whitelist", candidate.whitelist)("addresses", candidate.addresses)("interface", candidate.interface_name);
}

constexpr std::string_view kNameCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-";

void CheckAddress(const std::string& address) {
  bool plain = kx::valid::IPv4Address(address);
  bool any = kx::valid::IPAddress(address);
  if (plain && !any) Fail("a plain IPv4 address is no IP address: " + address);
  if (plain && !OnlyOf(address, ".0123456789")) Fail("an accepted IPv4 address has other characters: " + address);
  if (any && !OnlyOf(address, kAddressCharacters)) Fail("an accepted address has other characters: " + address);
}

void CheckNames(const Candidate& candidate) {
  const std::string& name = candidate.tenant.name;
  if (kx::valid::ContainerName(name) && (name.size() > 64 || !OnlyOf(name, kNameCharacters))) {
    Fail("an accepted tenant name breaks the rule: " + name);
  }
  const std::string& interface_name = candidate.interface_name;
  if (kx::valid::InterfaceName(interface_name) &&
      (interface_name.empty() || interface_name.size() > 15 ||
       !OnlyOf(interface_name, std::string(kNameCharacters) + "._"))) {
    Fail("an accepted interface name breaks the rule: " + interface_name);
  }
}

// The plan's id when the text names a stored plan by name.
std::string PlanId(kx::Tx& tx, const std::string& plan) {
  std::string id = plan;
  tx.query("select uuid from resource_limits where name = ?", {plan}, [&](std::string uuid) { id = uuid; });
  return id;
}

void CheckRecord(kx::Tx& tx, const TenantFields& fields) {
  static const kx::Apps apps;
  static const kx::fuzz::RoomyHost host;
  kx::Container record{.id = fields.id,
                       .resource_plan_id = PlanId(tx, fields.resource_plan),
                       .name = fields.name,
                       .diskspace = fields.diskspace,
                       .memory = fields.memory,
                       .cpu = fields.cpu};
  if (!Accepts([&] { record.validate(tx, host); })) return;
  if (!kx::valid::ContainerName(record.name)) Fail("a tenant with an invalid name was accepted: " + record.name);
  if (!(record.diskspace >= 4 && record.memory >= 0.5 && record.cpu >= 0.1)) {
    Fail("a tenant below the least limits was accepted");
  }
  if (!record.id.empty()) return;
  // A name another tenant has is refused by the store itself.
  if (!Accepts([&] { record.insert(tx); })) return;
  std::optional<kx::Container> stored = kx::fetch_container(tx, apps, record.id);
  if (!stored || stored->name != record.name || stored->diskspace != record.diskspace ||
      stored->memory != record.memory || stored->cpu != record.cpu) {
    Fail("a new tenant reads back other than it was stored");
  }
}

void CheckRoutes(kx::Tx& tx, const Candidate& candidate) {
  std::set<std::string> patterns;
  bool valid_patterns = true;
  for (const kx::DIDRoute& route : candidate.did_routes) {
    valid_patterns = valid_patterns && kx::DIDPatternVal(route.Pattern) && patterns.insert(route.Pattern).second;
  }
  if (Accepts([&] { kx::validate_did_routes(tx, candidate.did_routes); })) {
    if (!valid_patterns) Fail("a route set with a bad or repeated pattern was accepted");
    for (const kx::DIDRoute& route : candidate.did_routes) {
      if (route.UUID != kx::fuzz::kAlphaId && route.UUID != kx::fuzz::kBetaId) {
        Fail("a route of an unknown tenant was accepted");
      }
      for (const kx::DIDRoute& other : candidate.did_routes) {
        if (route.UUID != other.UUID && kx::DIDPatternsOverlap(route.Pattern, other.Pattern)) {
          Fail("overlapping patterns of two tenants were accepted");
        }
      }
    }
  }
  if (Accepts([&] { kx::validate_container_did_routes(tx, candidate.container, candidate.did_routes); })) {
    if (!valid_patterns) Fail("a tenant's routes with a bad or repeated pattern were accepted");
    for (const std::string& pattern : patterns) {
      if (candidate.container != kx::fuzz::kBetaId && kx::DIDPatternsOverlap(pattern, "4420*")) {
        Fail("a pattern overlapping another tenant's was accepted");
      }
    }
  }
}

void CheckHostWhitelist(kx::Tx& tx, const std::vector<kx::HostService>& whitelist) {
  if (!Accepts([&] { kx::validate_host_services(whitelist); })) return;
  std::set<std::string> seen;
  for (const kx::HostService& service : whitelist) {
    if (!kx::valid::IPAddress(service.Address) || !seen.insert(service.Address).second ||
        service.Address.starts_with("0.0.0.0/")) {
      Fail("a host whitelist breaking the rule was accepted: " + service.Address);
    }
  }
  tx.exec("delete from host_services");
  for (kx::HostService service : whitelist) service.insert(tx);
  std::vector<kx::HostService> stored = kx::list_host_services(tx);
  if (stored.size() != whitelist.size()) Fail("the host whitelist reads back with another length");
  for (size_t i = 0; i < stored.size(); ++i) {
    if (stored[i].Address != whitelist[i].Address || stored[i].SSH != whitelist[i].SSH ||
        stored[i].Web != whitelist[i].Web || stored[i].Description != whitelist[i].Description) {
      Fail("the host whitelist reads back other than it was stored");
    }
  }
}

void CheckAccessRules(const Candidate& candidate) {
  if (Accepts([&] { kx::Valid(candidate.services); })) {
    for (const kx::WhitelistService& service : candidate.services) {
      bool web = service.Builtin && service.Name == "Web" && service.InternalPort == 0;
      if (!web && (service.InternalPort < 1 || service.InternalPort > 65535)) Fail("a bad port was accepted");
    }
  }
  if (Accepts([&] { kx::Valid(candidate.whitelist); })) {
    for (const kx::WhitelistEntry& entry : candidate.whitelist) {
      if (!entry.Address.empty() && (!kx::valid::IPAddress(entry.Address) || entry.NoneEnabled())) {
        Fail("a whitelist entry breaking the rule was accepted: " + entry.Address);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kx::DB& db = kx::fuzz::KnownStore();
  Candidate candidate;
  try {
    kx::JSONDecode(std::string_view(reinterpret_cast<const char*>(data), size), candidate);
  } catch (const kx::WrappedError&) {
    return 0;
  }
  std::vector<std::string> addresses = candidate.addresses;
  for (const kx::HostService& service : candidate.host_whitelist) addresses.push_back(service.Address);
  for (const kx::WhitelistEntry& entry : candidate.whitelist) addresses.push_back(entry.Address);
  for (const std::string& address : addresses) CheckAddress(address);
  CheckNames(candidate);
  CheckAccessRules(candidate);
  try {
    db.begin([&](kx::Tx& tx) {
      CheckRecord(tx, candidate.tenant);
      CheckRoutes(tx, candidate);
      CheckHostWhitelist(tx, candidate.host_whitelist);
      throw RolledBack{};
    });
  } catch (const RolledBack&) {
  }
  return 0;
}
