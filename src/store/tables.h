// The store's fourteen tables and the rows every database starts with.
// Everything here runs inside the start-up transaction of DB::Init.
#pragma once

#include "core/host.h"
#include "store/db.h"

namespace kx {

// Creates each table that does not exist yet, in the form the oldest
// supported database had it; upgrade_tables brings it up to date. A table
// that exists is left alone, whatever its form.
void create_tables(Tx& tx);

// Seeds the resource plans S, M and L when there is no plan at all, and the
// over-provision settings that do not exist yet.
void fill_tables(Tx& tx);

// Creates the administrator "admin" with a random password when there is no
// user at all. Outside phony mode the password goes to the host's
// /var/lib/kx-server/init_password (mode 0600) and nowhere else; failing to
// write it raises, so the start fails and no administrator is left without a
// known password.
void seed_first_administrator(Tx& tx, const Host& host);

// Seeds the four built-in services when whitelist_services is empty.
void seed_builtin_services(Tx& tx);

}  // namespace kx
