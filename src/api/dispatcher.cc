#include "api/dispatcher.h"

#include "core/log.h"

namespace kx {

namespace {

struct Envelope {
  std::string action;
};

void DecodeJson(JsonReader& json, Envelope& envelope) { json("action", envelope.action); }

// The action a body names (empty when missing); nothing when the body is not
// a JSON object or the action is not a text.
std::optional<std::string> ActionOf(const std::string& body) {
  Envelope envelope;
  try {
    JSONDecode(body, envelope);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return envelope.action;
}

}  // namespace

HttpResponse api_reply(const Json& value) {
  HttpResponse response(boost::beast::http::status::ok, 11);
  response.set(boost::beast::http::field::content_type, "application/json");
  response.body() = JSONEncode(value);
  return response;
}

HttpResponse api_reply_with_error(std::string_view message) {
  std::string text(message);
  for (auto at = text.find("<br/>"); at != std::string::npos; at = text.find("<br/>", at)) text.erase(at, 5);
  Json error;
  error["status"] = "error";
  error["error"] = text;
  return api_reply(error);
}

HttpResponse Api::Handle(const HttpRequest& request, const std::string& peer) const {
  std::optional<std::string> action = ActionOf(request.body());
  if (!action) return api_reply_with_error("Parse error");
  // No endpoint is served yet: every action is unknown.
  Debugf(config_, "No handler for API action \"{}\"", *action);
  return api_reply_with_error("Invalid request");
}

}  // namespace kx
