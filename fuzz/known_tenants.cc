/*
 * Builds an in-memory store with two running tenants, alpha with a whitelist and beta with one DID
 * route. KnownStore fills it on the first call and returns the same store afterwards, so a caller
 * that changes it must roll back to keep later inputs independent.
 */
#include "known_tenants.h"

#include "core/config.h"
#include "core/host.h"
#include "store/access.h"
#include "store/containers.h"
#include "store/did_routes.h"

namespace kx::fuzz {

void AddKnownTenants(DB& db, const std::string& alpha_owner) {
  db.begin([&](Tx& tx) {
    create_container_from_scan(tx, kAlphaId, "alpha", "Alpha PBX", "V1000001", "running", "5.1.x", 12, "10.0.0.2", 1,
                               1, 10);
    set_container_owner(tx, kAlphaId, alpha_owner);
    create_container_from_scan(tx, kBetaId, "beta", "Beta PBX", "V1000002", "running", "5.1.x", 3, "10.0.0.3", 0.5,
                               0.5, 5);
    WhitelistServices services = get_whitelist_services(tx);
    services.push_back({.Name = "Provisioning", .InternalPort = 8088});
    WhitelistEntry office{.Description = "office", .Address = "203.0.113.0/24"};
    // Flags pair with services by position, so Provisioning has to be in the list before this loop
    // gives office one flag per service.
    for (const WhitelistService& service : services) {
      office.Enabled.push_back(service.Name == "SIP" || service.Name == "Provisioning");
    }
    set_container_whitelist(tx, kAlphaId, services, {office});
    set_container_did_routes(tx, kBetaId, {{kBetaId, "4420*", ""}});
  });
}

DB& KnownStore() {
  static const Config config{"fuzz", false, true};
  static const Host host{"/nonexistent/kx-fuzz-root"};
  static DB* db = [] {
    auto* made = new DB(config, ":memory:");  // never destroyed, like the daemon's
    made->Init(host);
    AddKnownTenants(*made, "");
    return made;
  }();
  return *db;
}

}  // namespace kx::fuzz
