/*
 * Keeps the table that sends number patterns to containers, and checks new patterns against each
 * other and against stored ones. Most operations come in pairs: the lower-case form works inside
 * an open transaction, and the capitalised form wraps it in one of its own. The writers delete and
 * insert without checking anything. To validate and write with no change in between, call both
 * lower-case forms inside one transaction body, since two capitalised calls release the store's
 * lock between them.
 */
#include "store/did_routes.h"

#include <set>

#include <fmt/core.h>
#include <re2/re2.h>

#include "core/error.h"
#include "store/did_patterns.h"

namespace kx {
namespace {

// Reads routes with the container's name from a query of the three columns
// container id, pattern and name.
DIDRoutes read_routes(Tx& tx, std::string_view sql, const SqlArgs& args) {
  DIDRoutes routes;
  // Columns reach the parameters by position. A NULL name, which a left join gives for a missing
  // container, arrives as an empty string.
  tx.query(sql, args, [&](std::string uuid, std::string pattern, std::string name) {
    routes.push_back({std::move(uuid), std::move(pattern), std::move(name)});
  });
  return routes;
}

void insert_routes(Tx& tx, const DIDRoutes& routes) {
  for (const DIDRoute& route : routes) {
    tx.exec("insert into did_routing (uuid, pattern) values (?,?)", {route.UUID, route.Pattern});
  }
}

// The checks every new pattern passes, against the patterns seen so far.
void check_pattern(std::set<std::string>& seen, const std::string& pattern) {
  if (!DIDPatternVal(pattern)) throw NewError("DID Route pattern is invalid {}", pattern);
  // One insert both tests and records the pattern. validate_container_did_routes fills the set
  // with other containers' patterns beforehand, so an identical one is refused here as a
  // duplicate, before the overlap check.
  if (!seen.insert(pattern).second) throw NewError("Duplicate DID Route pattern {}", pattern);
}

// Refuses a pattern that some number matches together with another
// tenant's: the proxy would hand that number to one of them only.
void check_overlap(const DIDPatternIndex& others, const std::string& pattern, const std::string& container) {
  if (auto other = others.OverlapOfOther(pattern, container)) throw NewError("{}", DIDOverlapText(pattern, *other));
}

}  // namespace

void DecodeJson(JsonReader& json, DIDRoute& route) {
  json("uuid", route.UUID)("pattern", route.Pattern)("name", route.Name);
}

Json ToJson(const DIDRoute& route) {
  Json json;
  json["uuid"] = route.UUID;
  json["pattern"] = route.Pattern;
  json["name"] = route.Name;
  return json;
}

Json ToJson(const DIDRouteName& route) {
  Json json;
  json["name"] = route.Name;
  json["pattern"] = route.Pattern;
  return json;
}

void DecodeJsonMember(JsonReader& json, std::string_view name, JsonBool& field) {
  json(name, field.Value);
  field.Present = json.Has(name);
}

void DecodeJsonMember(JsonReader& json, std::string_view name, JsonDIDRoutes& field) {
  json(name, field.DIDRoutes);
  field.Present = json.Has(name);
}

bool DIDPatternVal(std::string_view pattern) {
  // "+-_" is a range: it takes in the digits, the upper-case letters and
  // the punctuation between them.
  static const re2::RE2 kPattern("^[0-9a-zA-Z?*,.+-_^\\]\\[]+$");
  // Length goes first, so text over 64 bytes never reaches the expression, whose closing + refuses
  // an empty pattern. 49[0-4]* passes; #31 fails, because # comes before + in ASCII and is not
  // listed.
  return pattern.size() <= kMaxDIDPattern && re2::RE2::FullMatch(pattern, kPattern);
}

std::string DIDOverlapText(const std::string& pattern, const std::string& other) {
  return fmt::format("DID Route pattern {} overlaps pattern {} of another tenant", pattern, other);
}

DIDRoutes get_did_routing(Tx& tx) {
  return read_routes(tx,
                     "select\n\t\t\t\tdid.uuid,\n\t\t\t\tdid.pattern,\n\t\t\t\tc.name\n\t\t\tfrom did_routing "
                     "did\n\t\t\tleft join containers c on (\n\t\t\t\tc.uuid = did.uuid)\n\t\t\torder by c.name",
                     {});
}

DIDRoutes GetDIDRouting(DB& db) {
  return db.begin([](Tx& tx) { return get_did_routing(tx); });
}

// The condition is on the joined containers row, so routes whose container is gone are not
// returned, even when asked for by their id.
DIDRoutes get_container_did_routing(Tx& tx, const std::string& container) {
  return read_routes(tx,
                     "select\n\t\t\t\tdid.uuid,\n\t\t\t\tdid.pattern,\n\t\t\t\tc.name\n\t\t\tfrom did_routing "
                     "did\n\t\t\tleft join containers c on (\n\t\t\t\tc.uuid = did.uuid)\n\t\t\twhere c.uuid = "
                     "?\n\t\t\torder by c.name",
                     {container});
}

DIDRoutes GetContainerDIDRouting(DB& db, const std::string& container) {
  return db.begin([&](Tx& tx) { return get_container_did_routing(tx, container); });
}

std::vector<DIDRouteName> GetDIDRoutingExport(DB& db) {
  return db.begin([](Tx& tx) {
    std::vector<DIDRouteName> rows;
    // The name comes first here, unlike in read_routes. Both columns are text, so swapping them in
    // the query alone would raise no error.
    tx.query(
        "select\n\t\t\t\tc.name,\n\t\t\t\tdid.pattern\n\t\t\tfrom did_routing did\n\t\t\tleft join containers c on "
        "(\n\t\t\t\tc.uuid = did.uuid)\n\t\t\torder by c.name",
        {}, [&](std::string name, std::string pattern) { rows.push_back({std::move(name), std::move(pattern)}); });
    return rows;
  });
}

void set_did_routes(Tx& tx, const DIDRoutes& routes) {
  // An empty list leaves the table empty. If an insert raises and the error leaves the transaction
  // body, this delete is rolled back too.
  tx.exec("delete from did_routing");
  insert_routes(tx, routes);
}

void SetDIDRoutes(DB& db, const DIDRoutes& routes) {
  db.begin([&](Tx& tx) { set_did_routes(tx, routes); });
}

void set_container_did_routes(Tx& tx, const std::string& container, const DIDRoutes& routes) {
  tx.exec("delete from did_routing where uuid = ?", {container});
  insert_routes(tx, routes);
}

void SetContainerDIDRoutes(DB& db, const std::string& container, const DIDRoutes& routes) {
  db.begin([&](Tx& tx) { set_container_did_routes(tx, container, routes); });
}

bool validate_did_routes(Tx& tx, const DIDRoutes& routes) {
  std::set<std::string> containers;
  // The name is not used, but the handler needs one parameter per selected column.
  tx.query("select\n\t\t\t\tuuid,\n\t\t\t\tname\n\t\t\tfrom containers", {},
           [&](std::string uuid, std::string name) { containers.insert(std::move(uuid)); });
  std::set<std::string> seen;
  DIDPatternIndex earlier;
  for (const DIDRoute& route : routes) {
    if (!containers.contains(route.UUID)) {
      throw NewError("DID Route pattern {} is associated with not existing tenant (UUID={})", route.Pattern,
                     route.UUID);
    }
    check_pattern(seen, route.Pattern);
    // Comparing each route with those before it covers every pair once. With 49[0-4] of one
    // container already added, 493 of another is refused, as the number 493 matches both; under
    // the same container it passes.
    check_overlap(earlier, route.Pattern, route.UUID);
    earlier.Add(route.Pattern, route.UUID);
  }
  return true;
}

bool ValidateDIDRoutes(DB& db, const DIDRoutes& routes) {
  return db.begin([&](Tx& tx) { return validate_did_routes(tx, routes); });
}

bool validate_container_did_routes(Tx& tx, const std::string& container, const DIDRoutes& routes) {
  std::set<std::string> seen;
  DIDPatternIndex others;
  for (const DIDRoute& route : get_did_routing(tx)) {
    // The container's stored routes are the ones being replaced, so the new list may repeat or
    // overlap them.
    if (route.UUID == container) continue;
    seen.insert(route.Pattern);
    others.Add(route.Pattern, route.UUID);
  }
  for (const DIDRoute& route : routes) {
    check_pattern(seen, route.Pattern);
    // New routes are not added to the index, because patterns of one container may overlap. The
    // owner is the container argument; route.UUID is not checked here.
    check_overlap(others, route.Pattern, container);
  }
  return true;
}

bool ValidateContainerDIDRoutes(DB& db, const std::string& container, const DIDRoutes& routes) {
  return db.begin([&](Tx& tx) { return validate_container_did_routes(tx, container, routes); });
}

}  // namespace kx
