// The catalogue a provisioning system fills its requests from (resource
// plans, images, applications) and the host's DID routing.
#include "api/dispatcher.h"
#include "core/error.h"
#include "store/did_routes.h"
#include "store/plans.h"
#include "store/settings.h"

namespace kx {

namespace {

struct Token {
  std::string token;
};

void DecodeJson(JsonReader& json, Token& request) { json("token", request.token); }

// `routes` carries a Present flag beside the list, so update_did_routes can tell a request that
// leaves "did-routes" out from one that sends an empty list.
struct RoutesRequest {
  std::string token;
  JsonDIDRoutes routes;
};

void DecodeJson(JsonReader& json, RoutesRequest& request) {
  json("token", request.token);
  DecodeJsonMember(json, "did-routes", request.routes);
}

struct SwitchRequest {
  std::string token;
  JsonBool enabled;
};

void DecodeJson(JsonReader& json, SwitchRequest& request) {
  json("token", request.token);
  DecodeJsonMember(json, "did-routing", request.enabled);
}

// The endpoints add their members to the object this returns, so "status" stays in first place,
// where ApiReplyStatus looks for it.
Json Success() { return Json{{"status", "success"}}; }

}  // namespace

// The token is resolved first because the listing is made in the requester's name. With no plans,
// the reply holds an empty array rather than null.
HttpResponse Api::resource_plans(const call_type& call) const {
  std::string user = requester(DecodeApiRequest<Token>(call.body).token, call);
  Json plans = Json::array();
  for (const list_resource_plan_type& item : ListResourcePlans(db_, user)) {
    Json plan;
    plan["id"] = item.plan.UUID;
    plan["name"] = item.plan.Name;
    plan["description"] = item.plan.Description;
    plan["diskspace"] = item.plan.Diskspace;
    plan["memory"] = item.plan.Memory;
    plan["cpu"] = item.plan.CPU;
    plans.push_back(plan);
  }
  Json reply = Success();
  reply["resource_plans"] = plans;
  return api_reply(reply);
}

HttpResponse Api::images(const call_type& call) const {
  // The returned user is dropped; the call is made for its check, since requester raises "Invalid
  // token" for a token without a session.
  requester(DecodeApiRequest<Token>(call.body).token, call);
  Json names = Json::array();
  for (const auto& [name, image] : lxc_.Images()) names.push_back(name);
  Json reply = Success();
  reply["images"] = names;
  reply["default"] = GetSetting(db_, "pbx_image");
  return api_reply(reply);
}

HttpResponse Api::apps(const call_type& call) const {
  requester(DecodeApiRequest<Token>(call.body).token, call);
  Json keys = Json::array();
  for (const std::string& key : apps_.Keys()) {
    // "extensions" is not offered as a choice. RequestedApps in the tenant endpoints adds it by
    // itself outside the "osl-" edition.
    if (key != "extensions") keys.push_back(key);
  }
  Json reply = Success();
  reply["apps"] = keys;
  return api_reply(reply);
}

HttpResponse Api::did_routes(const call_type& call) const {
  std::string user = requester(DecodeApiRequest<Token>(call.body).token, call);
  Json routes = Json::array();
  for (const DIDRoute& route : did_routing_.Routes(user)) routes.push_back(ToJson(route));
  Json reply = Success();
  reply["did-routing"] = did_routing_.Enabled();
  reply["did-routes"] = routes;
  return api_reply(reply);
}

// The checks run in a fixed order: a body that does not decode, then the token, then the missing
// member, then the right to change routes. A caller with a bad token thus learns nothing about the
// rest of its request.
HttpResponse Api::update_did_routes(const call_type& call) const {
  auto request = DecodeApiRequest<RoutesRequest>(call.body);
  std::string user = requester(request.token, call);
  if (!request.routes.Present) throw NewError("The did-routes is not defined in the request");
  // ReplaceRoutes reports a refusal by returning false, not by raising, so the result must be
  // tested or a refused change would be answered with success.
  if (!did_routing_.ReplaceRoutes(user, request.routes.DIDRoutes)) throw NewError("Permission denied");
  return api_reply(Success());
}

HttpResponse Api::enable_did_routing(const call_type& call) const {
  auto request = DecodeApiRequest<SwitchRequest>(call.body);
  std::string user = requester(request.token, call);
  // A missing switch is refused instead of being read as on or off, so a request that forgets the
  // member changes nothing.
  if (!request.enabled.Present) throw NewError("The did-routing is not defined in the request");
  if (!did_routing_.SwitchRouting(user, request.enabled.Value)) throw NewError("Permission denied");
  return api_reply(Success());
}

}  // namespace kx
