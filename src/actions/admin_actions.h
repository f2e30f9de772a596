// The WebSocket actions that run the host rather than its tenants:
// resellers, resource plans, host settings with the host whitelist (behind
// the confirm-changes protocol), whitelist services, and the read-only views
// and tools (interfaces, images, events, packet captures).
#pragma once

#include "core/system.h"
#include "edge/apache.h"
#include "edge/firewall.h"
#include "lxd/lxc.h"
#include "protocol/manager.h"
#include "store/db.h"

namespace kx {

class AdminActions {
 public:
  // Every object must outlive the AdminActions.
  AdminActions(DB& db, System& system, const LXC& lxc, Firewall& firewall, const Apache& apache)
      : db_(db), system_(system), lxc_(lxc), firewall_(firewall), apache_(apache) {}

  // This group's part of the action table; every action needs a login.
  Manager::Handlers Handlers();

 private:
  DB& db_;
  System& system_;
  const LXC& lxc_;
  Firewall& firewall_;
  const Apache& apache_;
};

}  // namespace kx
