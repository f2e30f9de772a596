/*
 * Fills one result from several queries inside a single transaction, each query's callback writing
 * straight into it.
 */
#include "store/figures.h"

namespace kx {

StoreFigures ReadStoreFigures(DB& db) {
  StoreFigures figures;
  db.begin([&](Tx& tx) {
    int64_t pages = 0, page_size = 0;
    tx.query("pragma page_count", {}, [&](int64_t count) { pages = count; });
    tx.query("pragma page_size", {}, [&](int64_t size) { page_size = size; });
    figures.size_bytes = pages * page_size;
    tx.query("select count(*) from events", {}, [&](int64_t count) { figures.events = count; });
    tx.query("select status, count(*) from containers group by status", {},
             [&](const std::string& status, int64_t count) {
               // Added, not assigned: an empty status and a stored "unknown" come as two groups
               // but share one key.
               figures.tenants_by_status[status.empty() ? "unknown" : status] += count;
             });
  });
  return figures;
}

}  // namespace kx
