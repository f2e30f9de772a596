// DID routing as both protocols offer it: the routes a requester may see,
// replacing the host's whole route set, switching routing on and off, and
// moving the set in and out as a CSV or JSON file. Every change ends with a
// rewrite of the SIP proxy's dial plan.
//
// Who may do what: reading is for every user, each seeing the routes of the
// tenants it may see (a system owner every route, a reseller those of its
// own tenants). Changing the host's routing is for system owners alone,
// since one route set covers every tenant; a reseller sets its own tenants'
// routes by updating the tenant. A change validates and stores in one store
// transaction, so two changes at once cannot both take a pattern, and a
// refused change stores nothing.
//
// The exchange formats are one table, header first ("Tenant name",
// "Pattern"), then one row of tenant name and pattern per route:
//  - JSON: a list of rows, each a list of two texts;
//  - CSV: each row as "name","pattern" (no escaping inside the quotes), the
//    rows joined by "\n" without one after the last.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "edge/kamailio.h"
#include "store/db.h"
#include "store/did_routes.h"

namespace kx {

// The longest import file taken, as the data URL's text: a few hundred
// thousand routes. A larger one is refused before it is decoded, so that
// one request cannot hold the store for long.
inline constexpr size_t kMaxImportFile = 4 << 20;

// What reading an import file reports: one line per event in file order
// ("E: ..." a fault, "I: ..." a note) and how many faults there were.
struct ImportLog {
  std::vector<std::string> lines;
  int errors = 0;
};

// What an import answers.
struct ImportResult {
  std::string status;      // "Success" without faults, else "Failed"
  std::vector<std::string> log;
  DIDRoutes didroutes;     // every stored route afterwards
};

Json ToJson(const ImportResult& result);

// Read an import file and, when no row has a fault, replace every stored
// route with the rows whose tenant name is stored, within the caller's
// transaction. A header other than "Tenant name" and "Pattern" (in any
// case, white space and surrounding double quotes aside) is the only fault
// logged, as line 0. Rows are numbered from 1 after the header.
//
// CSV: lines split at "\n", fields at "," (no quoting rules); empty lines
// are skipped and not numbered; each field loses its surrounding white
// space and then its leading and trailing double quotes.
ImportLog parseCSV(Tx& tx, std::string_view text);
// JSON: a list of lists of texts, the first the header; each field loses
// its surrounding white space. Any other document has no header.
ImportLog parseJSON(Tx& tx, std::string_view bytes);

// The parts of an import file sent as a data URL: the header before the one
// comma and the bytes its standard Base64 encodes.
struct DataURL {
  std::string header;
  std::string bytes;
};

// Raises "Invalid file" unless there is exactly one comma, and
// "illegal base64 data at input byte N" for data that is not padded
// standard Base64.
DataURL DecodeDataURL(std::string_view file);

// The export rows as the two exchange formats.
Json ExportJSON(const std::vector<DIDRouteName>& rows);
std::string ExportCSV(const std::vector<DIDRouteName>& rows);

class DidRouting {
 public:
  // Both must outlive the DidRouting.
  DidRouting(DB& db, const Kamailio& kamailio) : db_(db), kamailio_(kamailio) {}

  // The routes of the tenants the requester may see, by tenant name; a
  // system owner also sees routes left by removed tenants (nameless, first).
  DIDRoutes Routes(const std::string& requester) const;
  // The tenant's routes; none when the requester may not see it, as for a
  // tenant that does not exist.
  DIDRoutes ContainerRoutes(const std::string& requester, const std::string& id) const;
  // Routing is switched on: the setting "did_routes_enabled" is "1".
  bool Enabled() const;

  // The requester's routes (see Routes) as an exchange file: `type` "json"
  // gives the JSON table, "csv" the CSV text; any other raises
  // "Unsupported file type".
  Json Export(const std::string& requester, const std::string& type) const;

  // The changes answer false, changing nothing, when the requester is not a
  // system owner. A refused route set raises the store's validation fault
  // and changes nothing; a failing dial-plan rewrite raises after the change
  // is stored.

  // Replaces every route with `routes`.
  bool ReplaceRoutes(const std::string& requester, const DIDRoutes& routes) const;
  // Switches routing on or off; the routes stay stored either way.
  bool SwitchRouting(const std::string& requester, bool enabled) const;
  // Both in one, as an operator edits the table: switched on, the routes
  // replace the stored ones; switched off, they are ignored.
  bool UpdateRouting(const std::string& requester, bool enabled, const DIDRoutes& routes) const;
  // Reads the data URL `file` (see DecodeDataURL) as CSV when its header
  // names "csv", else as JSON when it names "json", and stores its routes
  // unless a row has a fault (see parseCSV). Raises "File too large" past
  // kMaxImportFile, the faults of DecodeDataURL and "Unsupported file type";
  // none of them changes anything. Nothing for a requester who may not.
  std::optional<ImportResult> Import(const std::string& requester, std::string_view file) const;

 private:
  bool may_change(const std::string& requester) const;

  DB& db_;
  const Kamailio& kamailio_;
};

}  // namespace kx
