/*
 * Reads and changes the host's DID routes for a requester, and converts them from and to CSV and
 * JSON tables. An import goes from the data URL through DecodeDataURL to parseCSV or parseJSON;
 * both bring their format down to the same numbered rows, which ImportRowsIntoStore checks in file
 * order and stores together or not at all. Reads narrow the routes to what the requester may see.
 * Changes ask may_change first, then write to the store, and call ApplyDID last, because the dial
 * plan must follow what has been stored.
 */
#include "tenants/did_routing.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/error.h"
#include "core/util.h"
#include "store/containers.h"
#include "store/did_patterns.h"
#include "store/settings.h"
#include "store/users.h"

namespace kx {
namespace {

constexpr const char* kNameHeader = "Tenant name";
constexpr const char* kPatternHeader = "Pattern";

// One data row of an import file, numbered from 1 after the header, its
// fields already cleaned of what the format puts around them.
struct ImportRow {
  int64_t number = 0;
  std::vector<std::string> fields;
};

// The data rows, or nothing when the file has no valid header.
using ImportRows = std::optional<std::vector<ImportRow>>;

// The field without its surrounding white space and then without every
// leading and trailing double quote.
std::string Unquoted(std::string_view field) {
  // White space goes first, so quotes behind it are found, while white space inside the quotes
  // stays.
  std::string text = Trim(field);
  size_t first = text.find_first_not_of('"');
  // Without this return, a field that is empty or nothing but quotes would make substr raise for a
  // start past the end.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of('"') - first + 1);
}

// The header must have exactly two columns, whereas a data row may have more, of which the import
// uses the first two.
bool IsHeader(const std::vector<std::string>& fields) {
  return fields.size() == 2 && ToLower(Unquoted(fields[0])) == ToLower(kNameHeader) &&
         ToLower(Unquoted(fields[1])) == ToLower(kPatternHeader);
}

ImportRows CSVRows(std::string_view text) {
  std::vector<std::string> lines = Explode(text, "\n");
  if (!IsHeader(Explode(lines[0], ","))) return std::nullopt;
  std::vector<ImportRow> rows;
  for (size_t line = 1; line < lines.size(); ++line) {
    if (lines[line].empty()) continue;
    // The number comes from the rows kept so far: a header, a row, an empty line and a row give
    // numbers 1 and 2.
    ImportRow row{static_cast<int64_t>(rows.size()) + 1, {}};
    for (const std::string& field : Explode(lines[line], ",")) row.fields.push_back(Unquoted(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The document as lists of texts; nothing for any other document.
std::optional<std::vector<std::vector<std::string>>> JSONTable(std::string_view bytes) {
  Json document;
  try {
    // Malformed JSON gives the same empty result as a document of the wrong shape, so the import
    // logs a missing header instead of raising.
    document = ParseJson(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!document.is_array()) return std::nullopt;
  std::vector<std::vector<std::string>> table;
  for (const Json& row : document) {
    if (!row.is_array()) return std::nullopt;
    // The reference stays valid while the fields are filled, since the table next grows in the
    // following round.
    std::vector<std::string>& fields = table.emplace_back();
    for (const Json& field : row) {
      if (!field.is_string()) return std::nullopt;
      fields.push_back(field.get<std::string>());
    }
  }
  return table;
}

ImportRows JSONRows(std::string_view bytes) {
  auto table = JSONTable(bytes);
  if (!table || table->empty() || !IsHeader((*table)[0])) return std::nullopt;
  std::vector<ImportRow> rows;
  for (size_t index = 1; index < table->size(); ++index) {
    // The number is the position in the list, so an empty inner list takes a number too and is
    // later logged as a missing column.
    ImportRow row{static_cast<int64_t>(index), {}};
    for (const std::string& field : (*table)[index]) row.fields.push_back(Trim(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The tenant ids of names, each name looked up once.
class TenantsByName {
 public:
  explicit TenantsByName(Tx& tx) : tx_(tx) {}
  // Empty for a name no tenant has.
  const std::string& operator[](const std::string& name) {
    auto found = ids_.find(name);
    // An empty id is kept as well, so an unknown name on many rows costs one lookup. Map entries
    // do not move on insertion, so returned references stay valid.
    if (found == ids_.end()) found = ids_.emplace(name, container_id(tx_, name)).first;
    return found->second;
  }

 private:
  Tx& tx_;
  std::map<std::string, std::string> ids_;
};

// Checks every row, logging each event, and stores the routes of the named
// tenants when no row has a fault. A repeated pattern is a fault but its
// row is checked further, so its tenant's name shows in the log.
ImportLog ImportRowsIntoStore(Tx& tx, const ImportRows& rows) {
  if (!rows) return {{"E: line 0: missing headers"}, 1};
  ImportLog log;
  TenantsByName tenants(tx);
  std::set<std::string> seen;
  DIDPatternIndex added;
  DIDRoutes routes;
  for (const ImportRow& row : *rows) {
    auto note = [&](char kind, const std::string& text) {
      log.lines.push_back(fmt::format("{}: line {}: {}", kind, row.number, text));
      if (kind == 'E') ++log.errors;
    };
    if (row.fields.size() < 2) {
      note('E', "missing column");
      continue;
    }
    const std::string& name = row.fields[0];
    const std::string& pattern = row.fields[1];
    // Recorded before the pattern is validated, so a second copy of an invalid pattern logs both
    // faults.
    bool repeated = !seen.insert(pattern).second;
    if (repeated) note('E', fmt::format("Duplicate DID Route pattern {} - {}", pattern, name));
    if (!DIDPatternVal(pattern)) {
      note('E', fmt::format("DID Route pattern {} is invalid", pattern));
      continue;
    }
    const std::string& id = tenants[name];
    if (id.empty()) {
      note('I', fmt::format("no container {} found. Skipping", name));
      continue;
    }
    // The index holds earlier rows alone, so of two clashing rows the later one gets the fault. A
    // repeated pattern has its fault already and is not logged twice.
    if (auto other = added.OverlapOfOther(pattern, id); other && !repeated) {
      note('E', fmt::format("{} - {}", DIDOverlapText(pattern, *other), name));
    }
    added.Add(pattern, id);
    routes.push_back({id, pattern, name});
    note('I', fmt::format("added pattern {} for {}", pattern, name));
  }
  // Rows with an overlap are in the list too, and this test keeps them out of the store. Unknown
  // tenants are notes, not faults, so the other rows still replace the set; a file with just a
  // header passes an empty set.
  if (log.errors == 0) set_did_routes(tx, routes);
  return log;
}

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Padded standard Base64; "=" only ends the last group of four, after at
// least two digits.
std::string Base64Decode(std::string_view text) {
  auto illegal = [](size_t at) { return NewError("illegal base64 data at input byte {}", at); };
  std::string bytes;
  for (size_t group = 0; group < text.size(); group += 4) {
    size_t end = std::min(group + 4, text.size());
    uint32_t value = 0;
    size_t digits = 0;
    for (size_t at = group; at < end; ++at) {
      int digit = Base64Digit(text[at]);
      // The count equals the offset in the group until the first "=", so a digit after padding
      // fails here and is refused below.
      if (digit >= 0 && digits == at - group) {
        value = value << 6 | static_cast<uint32_t>(digit);
        ++digits;
      } else if (text[at] != '=' || end != text.size() || digits < 2) {
        throw illegal(at);
      }
    }
    // A short last group is reported at the end of the text: "QUJDRA" fails at byte 6.
    if (end - group < 4) throw illegal(text.size());
    // Missing digits become zero bits, so the bytes sit at the same shifts for two, three or four
    // digits. Bits left over from the last digit are dropped unchecked.
    value <<= 6 * (4 - digits);
    for (size_t byte = 0; byte + 1 < digits; ++byte) bytes += static_cast<char>(value >> (16 - 8 * byte) & 0xff);
  }
  return bytes;
}

DIDRouteName ExportRow(const DIDRoute& route) { return {route.Name, route.Pattern}; }

}  // namespace

Json ToJson(const ImportResult& result) {
  Json routes = Json::array();
  for (const DIDRoute& route : result.didroutes) routes.push_back(ToJson(route));
  return {{"status", result.status}, {"log", result.log}, {"didroutes", routes}};
}

ImportLog parseCSV(Tx& tx, std::string_view text) { return ImportRowsIntoStore(tx, CSVRows(text)); }

ImportLog parseJSON(Tx& tx, std::string_view bytes) { return ImportRowsIntoStore(tx, JSONRows(bytes)); }

DataURL DecodeDataURL(std::string_view file) {
  std::vector<std::string> parts = Explode(file, ",");
  if (parts.size() != 2) throw NewError("Invalid file");
  return {parts[0], Base64Decode(parts[1])};
}

Json ExportJSON(const std::vector<DIDRouteName>& rows) {
  Json table = Json::array({Json::array({kNameHeader, kPatternHeader})});
  for (const DIDRouteName& row : rows) table.push_back({row.Name, row.Pattern});
  return table;
}

std::string ExportCSV(const std::vector<DIDRouteName>& rows) {
  // Each row brings its line break in front, so an empty list gives the header alone.
  std::string text = fmt::format("\"{}\",\"{}\"", kNameHeader, kPatternHeader);
  for (const DIDRouteName& row : rows) text += fmt::format("\n\"{}\",\"{}\"", row.Name, row.Pattern);
  return text;
}

DIDRoutes DidRouting::Routes(const std::string& requester) const {
  return db_.begin([&](Tx& tx) {
    // The rights are checked in the transaction that reads the routes, so both come from one state
    // of the store.
    DIDRoutes routes = get_did_routing(tx);
    if (is_system_owner(tx, requester)) return routes;
    std::erase_if(routes, [&](const DIDRoute& route) { return !is_container_owner(tx, requester, route.UUID); });
    return routes;
  });
}

DIDRoutes DidRouting::ContainerRoutes(const std::string& requester, const std::string& id) const {
  return db_.begin([&](Tx& tx) {
    if (!is_system_owner(tx, requester) && !is_container_owner(tx, requester, id)) return DIDRoutes{};
    return get_container_did_routing(tx, id);
  });
}

bool DidRouting::Enabled() const { return GetSetting(db_, "did_routes_enabled") == "1"; }

Json DidRouting::Export(const std::string& requester, const std::string& type) const {
  // Refused before any route is read.
  if (type != "json" && type != "csv") throw NewError("Unsupported file type");
  std::vector<DIDRouteName> rows;
  for (const DIDRoute& route : Routes(requester)) rows.push_back(ExportRow(route));
  // The CSV text is wrapped as one JSON string, so both types share a return type.
  return type == "json" ? ExportJSON(rows) : Json(ExportCSV(rows));
}

bool DidRouting::ReplaceRoutes(const std::string& requester, const DIDRoutes& routes) const {
  if (!may_change(requester)) return false;
  db_.begin([&](Tx& tx) {
    // A fault raised here leaves the whole method, so neither the store nor the dial plan is
    // touched.
    validate_did_routes(tx, routes);
    set_did_routes(tx, routes);
  });
  kamailio_.ApplyDID();
  return true;
}

bool DidRouting::SwitchRouting(const std::string& requester, bool enabled) const {
  if (!may_change(requester)) return false;
  SetSetting(db_, "did_routes_enabled", enabled);
  // Runs for off as well as on, since the stored setting has been written in both cases.
  kamailio_.ApplyDID();
  return true;
}

bool DidRouting::UpdateRouting(const std::string& requester, bool enabled, const DIDRoutes& routes) const {
  if (!may_change(requester)) return false;
  db_.begin([&](Tx& tx) {
    // The routes and the switch share one transaction, so a refused route set leaves the switch as
    // it was.
    if (enabled) {
      validate_did_routes(tx, routes);
      set_did_routes(tx, routes);
    }
    set_setting(tx, "did_routes_enabled", enabled);
  });
  kamailio_.ApplyDID();
  return true;
}

std::optional<ImportResult> DidRouting::Import(const std::string& requester, std::string_view file) const {
  if (!may_change(requester)) return std::nullopt;
  // The limit of 4,194,304 characters covers the header and the encoded text, so the decoded bytes
  // stay below 3,145,728.
  if (file.size() > kMaxImportFile) throw NewError("File too large");
  DataURL data = DecodeDataURL(file);
  ImportLog (*parse)(Tx&, std::string_view) = nullptr;
  // The header is tested after decoding, so bad Base64 is reported before an unsupported type. One
  // that names both formats is read as CSV.
  if (Contains(data.header, "csv")) {
    parse = parseCSV;
  } else if (Contains(data.header, "json")) {
    parse = parseJSON;
  } else {
    throw NewError("Unsupported file type");
  }
  ImportLog log = db_.begin([&](Tx& tx) { return parse(tx, data.bytes); });
  if (log.errors == 0) kamailio_.ApplyDID();
  // The routes are read again after the transaction, so a failed import also answers with what is
  // stored.
  return ImportResult{log.errors == 0 ? "Success" : "Failed", std::move(log.lines), GetDIDRouting(db_)};
}

bool DidRouting::may_change(const std::string& requester) const { return IsSystemOwner(db_, requester); }

}  // namespace kx
