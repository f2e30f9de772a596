/*
 * Answers the DID routing requests of logged-in clients by passing them to the routing object and
 * turning its results into replies. Each handler decodes what it needs, adds the requester, and
 * leaves the question of who may act to that object. The handlers keep no state between requests.
 * A refused change or import comes back as false or as no result and becomes the rejected reply.
 */
#include "actions/did_actions.h"

#include <string>

#include "actions/decoded.h"

namespace kx {

namespace {

struct ContainerReference {
  std::string uuid;
};

void DecodeJson(JsonReader& json, ContainerReference& reference) { json("uuid", reference.uuid); }

// The routes and the switch travel together and are handed over in a single call, so they are
// accepted or refused as one.
struct RoutingUpdate {
  DIDRoutes did_routes;
  bool did_routes_enabled = false;
};

void DecodeJson(JsonReader& json, RoutingUpdate& update) {
  json("did_routes", update.did_routes)("did_routes_enabled", update.did_routes_enabled);
}

struct ExportRequest {
  std::string type;
};

void DecodeJson(JsonReader& json, ExportRequest& request) { json("type", request.type); }

struct ImportRequest {
  std::string file;  // a data URL
};

void DecodeJson(JsonReader& json, ImportRequest& request) { json("file", request.file); }

Json RoutesJson(const DIDRoutes& routes) {
  // No routes reply as [], not as null.
  Json list = Json::array();
  for (const DIDRoute& route : routes) list.push_back(ToJson(route));
  return list;
}

}  // namespace

Manager::Handlers DidActions::Handlers() {
  // The login check wraps each handler, and the entry holds a pointer to this object, which must
  // outlive the table.
  auto bound = [this](void (DidActions::*handler)(Request&)) {
    return LoginRequired([this, handler](Request& request) { (this->*handler)(request); });
  };
  return {
      {"did-routing", bound(&DidActions::Routing)},
      {"container-did-routing", bound(&DidActions::ContainerRouting)},
      {"update-did-routing", bound(&DidActions::UpdateRouting)},
      {"export-did-routing", bound(&DidActions::ExportRouting)},
      {"import-did-routing", bound(&DidActions::ImportRouting)},
  };
}

void DidActions::Routing(Request& request) { request.ReplyWithData(RoutesJson(routing_.Routes(request.Requester()))); }

void DidActions::ContainerRouting(Request& request) {
  std::string id = Decoded<ContainerReference>(request).uuid;
  request.ReplyWithData(RoutesJson(routing_.ContainerRoutes(request.Requester(), id)));
}

void DidActions::UpdateRouting(Request& request) {
  auto update = Decoded<RoutingUpdate>(request);
  if (!routing_.UpdateRouting(request.Requester(), update.did_routes_enabled, update.did_routes)) {
    return request.ReplyWithRejection();
  }
  request.ReplyWithSuccess();
}

void DidActions::ExportRouting(Request& request) {
  // The type is passed on as sent; whether it is a known one is left to Export.
  request.ReplyWithData(routing_.Export(request.Requester(), Decoded<ExportRequest>(request).type));
}

void DidActions::ImportRouting(Request& request) {
  std::optional<ImportResult> result = routing_.Import(request.Requester(), Decoded<ImportRequest>(request).file);
  // No result means the import was refused; otherwise the client gets the import's own report.
  if (!result) return request.ReplyWithRejection();
  request.ReplyWithData(ToJson(*result));
}

}  // namespace kx
