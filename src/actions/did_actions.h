// The WebSocket actions of DID routing: the host's routes, one tenant's
// routes, replacing them and switching routing on or off, and moving the
// whole set in and out as a CSV or JSON file. Every change ends with a
// rewrite of the SIP proxy's dial plan.
#pragma once

#include "edge/kamailio.h"
#include "lxd/apps.h"
#include "protocol/manager.h"
#include "store/db.h"

namespace kx {

class DidActions {
 public:
  // Every object must outlive the DidActions.
  DidActions(DB& db, const Apps& apps, const Kamailio& kamailio) : db_(db), apps_(apps), kamailio_(kamailio) {}

  // This group's part of the action table; every action needs a login.
  Manager::Handlers Handlers();

 private:
  DB& db_;
  const Apps& apps_;
  const Kamailio& kamailio_;
};

}  // namespace kx
