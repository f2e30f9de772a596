// Start-up upgrades: bring a database of any earlier form to the current
// schema without losing data. No version number drives them: every step
// looks at the table as it is now and changes only what is out of date, so
// the whole list runs at every start and does nothing on a current database.
#pragma once

#include "core/host.h"
#include "store/db.h"

namespace kx {

// The upgrade steps in order, then the seeds of the first administrator and
// of the built-in services.
void upgrade_tables(Tx& tx, const Host& host);

// Removes rows that refer to no tenant and drops tables no longer used.
void cleanup_tables(Tx& tx);

}  // namespace kx
