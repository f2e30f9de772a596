// The conversions of a tenant's access rules: a request's services and
// whitelist into the store's form, as both protocols hand them to the tenant
// operations, and that form stored and read back. The input is one JSON
// object:
//   {"tenant": "alpha", "beta" or anything else for a tenant not stored,
//    "services": [WhitelistService], "whitelist": [WhitelistEntry]
//      (the WebSocket form: flags by position, RequestedServices and
//      RequestedWhitelist turn them into names),
//    "api_services": [{"name", "internal_port"}],
//    "api_whitelist": [{"address", "description", "services": [names]}]
//      (the provisioning form)}
// Each form goes through convertServices and convertWhitelist, and what
// they accept is stored with set_container_whitelist in a transaction that
// is rolled back. The services and entries also travel through their JSON
// form and back.
//
// Checks beyond the sanitizers: every stored address is made of address
// characters only (it goes into firewall rules and Apache sites); each
// converted entry has one flag per converted service, set exactly for the
// services it names; the stored whitelist reads back with the same
// addresses reaching the same services; every forwarded port is one of the
// tenant's enabled services', mapped from a host port in 10000-14999 that no
// other forwarding uses; the JSON forms read back unchanged.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "core/error.h"
#include "core/json.h"
#include "known_tenants.h"
#include "store/access.h"
#include "tenants/params.h"

namespace {

using kx::fuzz::Accepts;
using kx::fuzz::Fail;
using kx::fuzz::RolledBack;

constexpr const char* kUnstoredId = "00000000-0000-4000-8000-0000000000c3";

struct ApiService {
  std::string name;
  int internal_port = 0;
};

void DecodeJson(kx::JsonReader& json, ApiService& service) {
  json("name", service.name)("internal_port", service.internal_port);
}

struct ApiEntry {
  std::string address;
  std::string description;
  std::vector<std::string> services;
};

void DecodeJson(kx::JsonReader& json, ApiEntry& entry) {
  json("address", entry.address)("description", entry.description)("services", entry.services);
}

struct AccessRequest {
  std::string tenant;
  kx::WhitelistServices services;
  kx::Whitelist whitelist;
  std::vector<ApiService> api_services;
  std::vector<ApiEntry> api_whitelist;
};

void DecodeJson(kx::JsonReader& json, AccessRequest& request) {
  json("tenant", request.tenant)("services", request.services)("whitelist", request.whitelist);
  json("api_services", request.api_services)("api_whitelist", request.api_whitelist);
}

using Reach = std::map<std::string, std::set<std::string>>;  // address -> names of the services it reaches

Reach ReachOf(const kx::Whitelist& whitelist, const kx::WhitelistServices& services) {
  Reach reach;
  for (const kx::WhitelistEntry& entry : whitelist) {
    if (entry.Address.empty()) continue;
    std::set<std::string>& names = reach[entry.Address];
    for (size_t i = 0; i < entry.Enabled.size() && i < services.size(); ++i) {
      if (entry.Enabled[i]) names.insert(services[i].Name);
    }
  }
  return reach;
}

void CheckConverted(const std::vector<kx::whitelist_item_type>& items, const kx::WhitelistServices& services,
                    const kx::Whitelist& entries) {
  if (entries.size() != items.size()) Fail("the conversion lost or added whitelist entries");
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].Enabled.size() != services.size()) Fail("an entry's flags do not match the services");
    for (size_t j = 0; j < services.size(); ++j) {
      bool named = std::find(items[i].Services.begin(), items[i].Services.end(), services[j].Name) !=
                   items[i].Services.end();
      if (entries[i].Enabled[j] != named) Fail("an entry's flag differs from the services it names");
    }
  }
}

void CheckForwarding(kx::Tx& tx, const std::string& id, const kx::WhitelistServices& services,
                     const kx::Whitelist& stored) {
  std::set<uint16_t> enabled_ports;
  for (const kx::WhitelistEntry& entry : stored) {
    for (size_t i = 0; i < entry.Enabled.size(); ++i) {
      if (entry.Enabled[i]) enabled_ports.insert(static_cast<uint16_t>(services[i].InternalPort));
    }
  }
  std::set<uint16_t> external_ports;
  tx.query("select internal_port, external_port from network_mappings", {}, [&](int64_t internal, int64_t external) {
    if (external < 10000 || external > 14999) Fail("a host port outside 10000-14999 was mapped");
    if (!external_ports.insert(static_cast<uint16_t>(external)).second) Fail("a host port was mapped twice");
  });
  tx.query("select internal_port from network_mappings where container = ?", {id}, [&](int64_t internal) {
    if (internal == 0 || !enabled_ports.contains(static_cast<uint16_t>(internal))) {
      Fail("a port no whitelisted address reaches is forwarded");
    }
  });
}

// Converts the request, and stores and reads back what the conversion
// accepts.
void Convert(const std::string& id, const std::vector<kx::service_pair_type>& pairs,
             const std::vector<kx::whitelist_item_type>& items) {
  kx::DB& db = kx::fuzz::KnownStore();
  kx::WhitelistServices services;
  kx::Whitelist entries;
  if (!Accepts([&] {
        services = kx::convertServices(db, id, pairs);
        entries = kx::convertWhitelist(items, services);
      })) {
    return;
  }
  CheckConverted(items, services, entries);
  try {
    db.begin([&](kx::Tx& tx) {
      // Running out of host ports is a refusal like any other.
      if (!Accepts([&] { kx::set_container_whitelist(tx, id, services, entries); })) throw RolledBack{};
      auto [stored, stored_services] = kx::get_container_whitelist(tx, id);
      for (const kx::WhitelistEntry& entry : stored) {
        if (!kx::fuzz::OnlyOf(entry.Address, kx::fuzz::kAddressCharacters)) {
          Fail("a whitelist address with other characters was stored: " + entry.Address);
        }
      }
      if (ReachOf(stored, stored_services) != ReachOf(entries, services)) {
        Fail("the stored whitelist reads back with other addresses or services");
      }
      CheckForwarding(tx, id, stored_services, stored);
      throw RolledBack{};
    });
  } catch (const RolledBack&) {
  }
}

template <typename Record>
Record ThroughJson(const Record& record) {
  Record back;
  kx::Json json = kx::ToJson(record);
  kx::JsonReader reader(json);
  DecodeJson(reader, back);
  return back;
}

void CheckJsonForms(const AccessRequest& request) {
  for (const kx::WhitelistService& service : request.services) {
    kx::WhitelistService back = ThroughJson(service);
    if (back.UUID != service.UUID || back.Name != service.Name || back.InternalPort != service.InternalPort ||
        back.ExternalPort != service.ExternalPort || back.Builtin != service.Builtin ||
        back.Global != service.Global || back.Forwarding != service.Forwarding) {
      Fail("a service reads back from its JSON form changed");
    }
  }
  for (const kx::WhitelistEntry& entry : request.whitelist) {
    kx::WhitelistEntry back = ThroughJson(entry);
    if (back.UUID != entry.UUID || back.Description != entry.Description || back.Address != entry.Address ||
        back.Enabled != entry.Enabled) {
      Fail("a whitelist entry reads back from its JSON form changed");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AccessRequest request;
  try {
    kx::JSONDecode(std::string_view(reinterpret_cast<const char*>(data), size), request);
  } catch (const kx::WrappedError&) {
    return 0;
  }
  std::string id = request.tenant == "alpha" ? kx::fuzz::kAlphaId
                   : request.tenant == "beta" ? kx::fuzz::kBetaId
                                              : kUnstoredId;
  CheckJsonForms(request);

  // The WebSocket form, checked first as the update action checks it.
  std::vector<kx::whitelist_item_type> items;
  if (Accepts([&] {
        kx::Valid(request.services);
        kx::Valid(request.whitelist);
        items = kx::RequestedWhitelist(request.whitelist, request.services);
      })) {
    Convert(id, kx::RequestedServices(request.services), items);
  }

  // The provisioning form.
  std::vector<kx::service_pair_type> pairs;
  for (const ApiService& service : request.api_services) pairs.push_back({service.name, service.internal_port});
  items.clear();
  for (const ApiEntry& entry : request.api_whitelist) items.push_back({entry.address, entry.description, entry.services});
  Convert(id, pairs, items);
  return 0;
}
