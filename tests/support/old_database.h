// Database files as earlier versions of the daemon left them, for the
// start-up upgrades: integer keys in containers, resource_limits and users,
// and, depending on the generation, everything else that has changed since.
//
// Every generation holds the same records, so that one upgraded result fits
// them all (what differs is said per generation below):
//   users      1 admin (system owner, password kOldAdminPassword as unsalted
//              SHA-256, the stored form of earlier versions), 2 alice and
//              3 bob (resellers; alice has an e-mail address)
//   plans      1 S, 2 M, 3 L (the old seeds, memory 512, 512 and 768 MB) and
//              4 Big (2 GB memory, 4 cores, 40 GB disk)
//   tenants    1 acme (alice, plan S), 2 beta (bob, plan Big), 3 gamma (no
//              owner, no plan, no system name, serial, status or version)
//   details    of acme (every field) and beta (company only)
//   access     acme: "office" 198.51.100.7 with ssh and http; beta: "branch"
//              203.0.113.0/24 with ami, sip and https
//   ports      acme 10000 to 22, beta 10001 to 5060
//   sessions   one of admin, one of alice
//   events     in id order, by admin unless said:
//              1 client-authenticated {"user_id":1} from 192.0.2.10
//              2 reseller-created {"id":2,"name":"alice"}
//              3 container-created {"id":1,"name":"acme","reseller_id":2,"user_id":1}
//              4 container-started {"id":2,"name":"beta"}, by alice
//              5 user-assigned-changed {"after":"bob","before":"alice","id":1,"name":"acme"}
//              6 resource_limit_changed {"id":4,"name":"Big"}
//              7 container-removed {"id":9,"name":"old"} (no tenant 9 any more)
//              8 client-logged-out, no data
#pragma once

#include <cstdint>
#include <string>

namespace kx::test {

constexpr const char* kOldAdminPassword = "Old-admin-pass-1";

enum class OldGeneration {
  // The first form: container columns description, serial, status and
  // version nullable (and NULL for gamma), the access columns
  // authorized_hosts and whitelist, no resource columns; plans' memory and
  // disk space integers; users' e-mail nullable (NULL for admin and bob);
  // events with user_id, their client address as "remote_addr" in the data
  // and no remote_address column; the tables tasks and apps. No settings.
  kOldest,
  // Some columns added: containers with cpu, memory and disk space as
  // integers (memory in megabytes), all four access columns, a serial that
  // may not be NULL, and a name that is not unique; events with
  // remote_address and the index events_type; sessions_accessed; users'
  // contact columns and an e-mail that may not be NULL.
  kMiddle,
  // The last form before UUIDs: the current columns (system_name, float
  // resources, ip4_address, displayname, containers_name) but integer keys
  // and references; the seed plans' memory still 512.0, 512.0 and 768.0 in
  // a float column, and acme's 512.0 with them; container_apps patched, and
  // the setting version at 102.
  kNewest,
  // The oldest form with every kind of leftover besides: rows that belong to
  // deleted rows (details, access list, port mapping of tenant 9; a session
  // of user 9), tenant 4 delta owned by user 9 on plan 9, an access entry
  // that opens nothing, and events whose ids name nothing or are no integer
  // (9 container-stopped {"id":2.9}, 10 reseller-removed {"id":3e30},
  // 11 container-renamed {"id":-1}, 12 client-authenticated by user 9).
  kWorstCase,
};

// Writes a new database file of that generation at `path`. `more_events`
// container-started events of beta are added after the others (for
// measuring an upgrade of a large event log).
void WriteOldDatabase(const std::string& path, OldGeneration generation, int64_t more_events = 0);

}  // namespace kx::test
