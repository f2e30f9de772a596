// The WebSocket actions of DID routing: the host's routes, one tenant's
// routes, replacing them and switching routing on or off, and moving the
// whole set in and out as a CSV or JSON file. Each handler decodes, checks
// and hands the work to DidRouting, which holds the rules: everyone reads
// the routes of the tenants it may see; only system owners change the
// host's routing, and anyone else gets the rejected reply.
#pragma once

#include "protocol/manager.h"
#include "tenants/did_routing.h"

namespace kx {

class DidActions {
 public:
  // The operations must outlive the DidActions; the provisioning API shares
  // them.
  explicit DidActions(const DidRouting& routing) : routing_(routing) {}

  // This group's part of the action table; every action needs a login.
  Manager::Handlers Handlers();

 private:
  void Routing(Request& request);
  // A tenant the requester may not see answers an empty list, as an
  // unknown one does.
  void ContainerRouting(Request& request);
  void UpdateRouting(Request& request);
  void ExportRouting(Request& request);
  void ImportRouting(Request& request);

  const DidRouting& routing_;
};

}  // namespace kx
