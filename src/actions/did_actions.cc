#include "actions/did_actions.h"

#include "actions/decoded.h"

namespace kx {

Manager::Handlers DidActions::Handlers() { return {}; }

}  // namespace kx
