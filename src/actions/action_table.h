// The WebSocket action table as the daemon serves it: the three groups'
// handlers in one map, to which the manager adds "confirm-changes"
// (Manager::kConfirmChanges). The daemon, the fuzz targets and the check
// that the reference documents every action all take it from here.
#pragma once

#include "actions/actions.h"
#include "actions/admin_actions.h"
#include "actions/did_actions.h"
#include "protocol/manager.h"

namespace kx {

// The handlers keep references to the groups, which must outlive them.
Manager::Handlers ActionTable(Actions& actions, AdminActions& admin_actions, DidActions& did_actions);

}  // namespace kx
