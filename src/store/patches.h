// The numbered patches: changes that run once per database, in number
// order, tracked by the setting "version".
#pragma once

#include <cstdint>

#include "store/db.h"

namespace kx {

// 100: gives container_apps its composite key and the max column.
void patch_T6511(Tx& tx);
// 101: a max of 0 means unlimited from now on, written as -1.
void patch_T8350(Tx& tx);

// The patch level: the setting "version"; 100 when missing, -1 when it is
// not a decimal integer.
int64_t version(Tx& tx);
// Runs every patch from the current level upward, storing each new level.
void apply_patches(Tx& tx, const DB& db);

}  // namespace kx
