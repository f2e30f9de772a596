#include "store/db.h"
#include "store/patches.h"
#include "store/tables.h"
#include "store/upgrade.h"

namespace kx {

// One transaction, so that a start that fails anywhere leaves the file as it
// was. The order matters: the upgrades work on what create_tables made or
// found, the seeds go into upgraded tables, and the patches come last.
void DB::Init(const Host& host) {
  begin([&](Tx& tx) {
    create_tables(tx);
    upgrade_tables(tx, host);
    fill_tables(tx);
    cleanup_tables(tx);
    apply_patches(tx, *this);
  });
  ForgetStatements();
}

}  // namespace kx
