// A store for the fuzz targets: in memory, started as the daemon starts
// its file, with two tenants under fixed ids and names so that seeds can
// name them.
#pragma once

#include <string>

#include "store/containers.h"
#include "store/db.h"

namespace kx::fuzz {

// 8 cores, 16 GB of memory and 100 GiB of disk: room for a few dozen tenants.
class RoomyHost : public HostCapacity {
 public:
  int Processors() const override { return 8; }
  int64_t MemoryKilobytes() const override { return 16 * 1024 * 1024; }
  int64_t DiskBytes() const override { return int64_t{100} << 30; }
};

// "alpha": owned by the owner given, running at 10.0.0.2, with a service of
// its own ("Provisioning", port 8088) and one whitelisted network.
inline constexpr const char* kAlphaId = "00000000-0000-4000-8000-0000000000a1";
// "beta": without owner, running at 10.0.0.3, with no access rules and the
// DID route "4420*".
inline constexpr const char* kBetaId = "00000000-0000-4000-8000-0000000000b2";

// Stores both tenants in the started store.
void AddKnownTenants(DB& db, const std::string& alpha_owner);

// The process's own store with both tenants, alpha without owner; for the
// targets that need no more than the store. Made on first use.
DB& KnownStore();

}  // namespace kx::fuzz
