// The WebSocket actions that run the host rather than its tenants:
// resellers, resource plans, host settings with the host whitelist (behind
// the confirm-changes protocol), whitelist services, and the read-only views
// and tools (interfaces, images, events, packet captures).
//
// Who may change what is mostly decided by the store, whose operations act
// only for a system owner and say whether they did; a refused change gets
// the rejected reply. The views of the host itself (its interfaces) and the
// packet captures, which see every tenant's traffic, are for system owners
// only.
#pragma once

#include <chrono>
#include <vector>

#include "core/system.h"
#include "edge/apache.h"
#include "edge/firewall.h"
#include "lxd/lxc.h"
#include "protocol/manager.h"
#include "store/access.h"
#include "store/db.h"
#include "tasks/tasks.h"

namespace kx {

class AdminActions {
 public:
  // How long an operator has to confirm a new host whitelist before it is
  // put back as it was.
  static constexpr std::chrono::seconds kConfirmTimeout{15};

  // Every object must outlive the AdminActions.
  AdminActions(DB& db, System& system, const LXC& lxc, Firewall& firewall, const Apache& apache, Tasks& tasks)
      : db_(db), system_(system), lxc_(lxc), firewall_(firewall), apache_(apache), tasks_(tasks) {}

  // This group's part of the action table; every action needs a login.
  Manager::Handlers Handlers();

 private:
  // Resellers.
  void ListResellers(Request& request);
  void ShowReseller(Request& request);
  void CreateReseller(Request& request);
  void UpdateReseller(Request& request);
  void RemoveReseller(Request& request);

  // Resource plans, settings and whitelists.
  void ListResourcePlans(Request& request);
  void UpdateResourcePlans(Request& request);
  void ShowSettings(Request& request);
  void UpdateSettings(Request& request);
  void ListWhitelistServices(Request& request);
  void UpdateWhitelistServices(Request& request);
  void ListHostWhitelist(Request& request);

  // Views and tools.
  void ListInterfaces(Request& request);
  void ListImages(Request& request);
  void ListEvents(Request& request);
  void StartDump(Request& request);
  void StopDump(Request& request);

  // Stores the host whitelist, rewrites Apache's files from it and reloads
  // Apache, between tasks: the sites are theirs to write too.
  void WriteHostWhitelist(const std::vector<HostService>& whitelist) const;

  DB& db_;
  System& system_;
  const LXC& lxc_;
  Firewall& firewall_;
  const Apache& apache_;
  Tasks& tasks_;
};

}  // namespace kx
