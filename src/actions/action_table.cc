/*
 * Folds the three groups' handler maps into one; merge keeps the earlier entry when names repeat.
 */
#include "actions/action_table.h"

namespace kx {

Manager::Handlers ActionTable(Actions& actions, AdminActions& admin_actions, DidActions& did_actions) {
  Manager::Handlers handlers = actions.Handlers();
  handlers.merge(admin_actions.Handlers());
  handlers.merge(did_actions.Handlers());
  return handlers;
}

}  // namespace kx
