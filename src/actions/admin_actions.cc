#include "actions/admin_actions.h"

#include "actions/decoded.h"

namespace kx {

Manager::Handlers AdminActions::Handlers() { return {}; }

}  // namespace kx
