// What the metrics page reads of the store.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "store/db.h"

namespace kx {

struct StoreFigures {
  int64_t size_bytes = 0;  // the database file's pages
  int64_t events = 0;      // rows of the event log
  // Tenant records by their stored status ("running", "stopped",
  // "uninitialized", ...); an empty status counts as "unknown".
  std::map<std::string, int64_t> tenants_by_status;
};

// Reads all three in one transaction. Counting the event log walks an
// index of at most KX_SERVER_EVENTS_KEPT rows, a few milliseconds at the
// default, for which other store work waits.
StoreFigures ReadStoreFigures(DB& db);

}  // namespace kx
