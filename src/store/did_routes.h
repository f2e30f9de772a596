// DID routes: which tenant container receives calls to numbers matching a
// pattern. As long as every write is preceded by one of the two
// validations, no number matches patterns of two tenants (see
// store/did_patterns.h for how patterns are read); patterns of one tenant
// may overlap, as they lead to the same place. The table itself enforces
// nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/db.h"

namespace kx {

struct DIDRoute {
  std::string UUID;  // the receiving container's id
  std::string Pattern;
  std::string Name;  // the container's name: filled on reading, ignored on writing
};

using DIDRoutes = std::vector<DIDRoute>;

void DecodeJson(JsonReader& json, DIDRoute& route);
Json ToJson(const DIDRoute& route);

// One row of the export.
struct DIDRouteName {
  std::string Name;  // the container's name
  std::string Pattern;
};

Json ToJson(const DIDRouteName& route);

// Optional request members whose absence differs from an empty value. A
// member given as null is present with false or an empty list.
struct JsonBool {
  bool Value = false;
  bool Present = false;
};

struct JsonDIDRoutes {
  std::vector<DIDRoute> DIDRoutes;
  bool Present = false;
};

// Decode the member `name` of the object being read; a value of the wrong
// type raises like any other member.
void DecodeJsonMember(JsonReader& json, std::string_view name, JsonBool& field);
void DecodeJsonMember(JsonReader& json, std::string_view name, JsonDIDRoutes& field);

// The longest pattern: what the proxy's dial-plan column holds. A longer
// one would fail the whole dial plan's rewrite, for every tenant.
inline constexpr size_t kMaxDIDPattern = 64;

// The pattern rule: letters, digits and * + , - . / : ; < = > ? @ [ \ ] ^ _,
// from one to kMaxDIDPattern characters. The SIP proxy reads it as a
// shell-style wildcard.
bool DIDPatternVal(std::string_view pattern);

// The refusal of `pattern` because some number also matches `other`, a
// pattern of another tenant.
std::string DIDOverlapText(const std::string& pattern, const std::string& other);

// Every route, by container name; routes of a removed container come first
// with an empty name.
DIDRoutes get_did_routing(Tx& tx);
DIDRoutes GetDIDRouting(DB& db);
// The container's routes.
DIDRoutes get_container_did_routing(Tx& tx, const std::string& container);
DIDRoutes GetContainerDIDRouting(DB& db, const std::string& container);
// Container name and pattern of every route, by container name.
std::vector<DIDRouteName> GetDIDRoutingExport(DB& db);

// Replaces every route with the list (validate it first).
void set_did_routes(Tx& tx, const DIDRoutes& routes);
void SetDIDRoutes(DB& db, const DIDRoutes& routes);
// Replaces the container's routes; each route is stored with its own UUID,
// which callers set to the container's id (validate it first).
void set_container_did_routes(Tx& tx, const std::string& container, const DIDRoutes& routes);
void SetContainerDIDRoutes(DB& db, const std::string& container, const DIDRoutes& routes);

// A complete set: every route names a stored container, has a valid pattern
// and a pattern of its own that no number matches together with a pattern
// of another container. Returns true or raises the first fault.
bool validate_did_routes(Tx& tx, const DIDRoutes& routes);
bool ValidateDIDRoutes(DB& db, const DIDRoutes& routes);
// A container's new routes: valid patterns, none repeated, none stored for
// another container and none that a number matches together with a pattern
// stored for another container. Returns true or raises the first fault.
bool validate_container_did_routes(Tx& tx, const std::string& container, const DIDRoutes& routes);
bool ValidateContainerDIDRoutes(DB& db, const std::string& container, const DIDRoutes& routes);

}  // namespace kx
