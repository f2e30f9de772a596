// The DID import parsers: the input is read as a CSV file (parseCSV), as a
// JSON file (parseJSON) and as an import's data URL (DecodeDataURL, then
// both parsers on its bytes), each inside a store transaction that is
// rolled back afterwards, over a store whose only tenants are "alpha" and
// "beta", with beta's one route.
//
// Checks beyond the sanitizers:
//  - the error count is the number of "E:" lines, and every log line is
//    "E: line N: ..." or "I: line N: ...";
//  - a file with an error changes nothing; one without stores exactly the
//    routes it logged as added, each with a valid pattern of its own and
//    the id of the tenant it names;
//  - the stored routes exported as JSON (and as CSV, unless a pattern has
//    a comma, which splits a CSV field) import again as the same routes.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "check.h"
#include "core/error.h"
#include "known_tenants.h"
#include "tenants/did_routing.h"

namespace {

using kx::DIDRoute;
using kx::DIDRoutes;
using kx::ImportLog;
using kx::Tx;
using kx::fuzz::Fail;
using kx::fuzz::RolledBack;

using Parser = ImportLog (*)(Tx&, std::string_view);

std::set<std::pair<std::string, std::string>> RouteSet(const DIDRoutes& routes) {
  std::set<std::pair<std::string, std::string>> set;
  for (const DIDRoute& route : routes) set.insert({route.UUID, route.Pattern});
  return set;
}

// "I: line N: added pattern ...", whatever the names in it say.
bool IsAddedLine(std::string_view line) {
  constexpr std::string_view kNote = "I: line ";
  if (!line.starts_with(kNote)) return false;
  line.remove_prefix(kNote.size());
  line.remove_prefix(std::min(line.find_first_not_of("0123456789"), line.size()));
  return line.starts_with(": added pattern ");
}

void CheckLog(const ImportLog& log) {
  int errors = 0;
  for (const std::string& line : log.lines) {
    if (line.starts_with("E: line ")) {
      ++errors;
    } else if (!line.starts_with("I: line ")) {
      Fail("an import log line of neither kind: " + line);
    }
  }
  if (errors != log.errors) Fail("the error count differs from the error lines");
}

void CheckStored(const ImportLog& log, const DIDRoutes& before, const DIDRoutes& stored) {
  if (log.errors > 0) {
    if (RouteSet(stored) != RouteSet(before)) Fail("a file with errors changed the routes");
    return;
  }
  static const std::map<std::string, std::string> known{{"alpha", kx::fuzz::kAlphaId}, {"beta", kx::fuzz::kBetaId}};
  size_t added = 0;
  for (const std::string& line : log.lines) added += IsAddedLine(line);
  if (added != stored.size()) Fail("the routes stored differ from the routes logged as added");
  std::set<std::string> patterns;
  for (const DIDRoute& route : stored) {
    if (!kx::DIDPatternVal(route.Pattern)) Fail("an invalid pattern was stored: " + route.Pattern);
    if (!patterns.insert(route.Pattern).second) Fail("a pattern was stored twice: " + route.Pattern);
    auto tenant = known.find(route.Name);
    if (tenant == known.end() || tenant->second != route.UUID) Fail("a route was stored for the wrong tenant");
  }
}

// The stored routes, exported in both formats, read back as the same set.
void CheckRoundTrip(Tx& tx, const DIDRoutes& stored) {
  std::vector<kx::DIDRouteName> rows;
  bool comma = false;
  for (const DIDRoute& route : stored) {
    rows.push_back({route.Name, route.Pattern});
    comma = comma || route.Pattern.find(',') != std::string::npos;
  }
  auto reimported = [&](Parser parse, const std::string& file) {
    ImportLog log = parse(tx, file);
    if (log.errors > 0) Fail("an export did not import again: " + file);
    return RouteSet(kx::get_did_routing(tx));
  };
  if (reimported(kx::parseJSON, kx::JSONEncode(kx::ExportJSON(rows))) != RouteSet(stored)) {
    Fail("a JSON export imported as other routes");
  }
  if (!comma && reimported(kx::parseCSV, kx::ExportCSV(rows)) != RouteSet(stored)) {
    Fail("a CSV export imported as other routes");
  }
}

void Import(Parser parse, std::string_view file) {
  try {
    kx::fuzz::KnownStore().begin([&](Tx& tx) {
      DIDRoutes before = kx::get_did_routing(tx);
      ImportLog log = parse(tx, file);
      CheckLog(log);
      DIDRoutes stored = kx::get_did_routing(tx);
      CheckStored(log, before, stored);
      if (log.errors == 0) CheckRoundTrip(tx, stored);
      throw RolledBack{};
    });
  } catch (const RolledBack&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Import(kx::parseCSV, text);
  Import(kx::parseJSON, text);
  kx::DataURL url;
  try {
    url = kx::DecodeDataURL(text);
  } catch (const kx::WrappedError&) {
    return 0;
  }
  Import(kx::parseCSV, url.bytes);
  Import(kx::parseJSON, url.bytes);
  return 0;
}
