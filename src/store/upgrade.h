// Start-up upgrades: bring a database of any earlier form to the current
// schema without losing data. No version number drives them: every step
// looks at the table as it is now (through the rebuild engine) and changes
// only what is out of date, so the whole list runs at every start and does
// nothing on a current database.
//
// The largest of them replaces the integer keys of the first versions'
// containers, resource_limits and users by UUID text, and moves every
// reference to them along: in the other tables and inside the data of
// stored events. Everything runs in the start-up transaction, so a step that
// fails leaves the file as it was and the daemon does not start.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/host.h"
#include "store/db.h"
#include "store/schema.h"

namespace kx {

// The upgrade steps of events, containers, resource_limits, sessions and
// users in this order, then the seeds of the first administrator and of the
// built-in services, then the move of old access lists into whitelist
// entries. A failure names the table it stopped at.
void upgrade_tables(Tx& tx, const Host& host);

// Removes rows that refer to no tenant and drops tables no longer used.
void cleanup_tables(Tx& tx);

// Gives the table of `schema` UUID keys in place of its integer ids: a uuid
// column filled with a random UUID per row, then `convert_references`
// (while both id and uuid exist) to move what refers to the old ids, then
// the id column goes and uuid becomes the primary key of a WITHOUT ROWID
// table.
void convert_to_uuid_keys(Tx& tx, Schema& schema, const std::function<void(Tx&)>& convert_references);

// The reference conversions of tenants, resource plans and users, which run
// while their table has both its old integer id and its new uuid. Rows that
// belong to a row that is gone (details, access lists, port mappings,
// sessions) are deleted; a reference that names nothing (a tenant's owner or
// plan, an id in event data) becomes empty text. An id in event data that is
// not a JSON number raises.
void convert_container_ids_to_uuids(Tx& tx);
void convert_limit_ids_to_uuids(Tx& tx);
void convert_user_ids_to_uuids(Tx& tx);

// Old integer id to new UUID, read while the table has both.
using UuidsByOldId = std::map<int64_t, std::string>;
UuidsByOldId map_container_uuids(Tx& tx);
UuidsByOldId map_resource_plan_uuids(Tx& tx);
UuidsByOldId map_user_uuids(Tx& tx);

}  // namespace kx
