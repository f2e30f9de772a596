// The front doors' request decoding, before any login: the same bytes go
// to the WebSocket manager as the message of a client that has not logged
// in (the envelope, then "authenticate", "reset-password" and
// "confirm-changes", the only actions that decode without a login, and the
// rejection of every other) and to the provisioning API as a request
// body without a valid token (every endpoint decodes its members before it
// checks the token).
//
// Checks beyond the sanitizers: every WebSocket reply is a JSON object, and
// the only success either door gives without a login is a login itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "world.h"

namespace {

using kx::Json;
using kx::fuzz::Fail;
using kx::fuzz::World;

void CheckWebSocketReply(const std::string& reply) {
  Json parsed = Json::parse(reply);
  if (parsed.value("status", "") != "success") return;
  const Json& data = parsed.contains("data") ? parsed["data"] : Json();
  if (!data.is_object() || !data.contains("session_id")) Fail("success without a login: " + reply);
}

void CheckApiResponse(const kx::HttpResponse& response) {
  if (response.result() != boost::beast::http::status::ok) Fail("the API answered other than 200");
  Json parsed = Json::parse(response.body(), nullptr, false);
  if (!parsed.is_object()) Fail("the API answered other than a JSON object: " + response.body());
  if (parsed.contains("apiversion")) return;  // "version" needs no token
  std::string status = parsed.value("status", "");
  if (status == "error") return;
  if (status != "success" || !parsed.contains("token")) Fail("the API answered without a token: " + response.body());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World& world = World::Get();
  std::string text(reinterpret_cast<const char*>(data), size);

  // A client of its own for each input, so that no login carries over.
  std::shared_ptr<kx::fuzz::Client> client = world.Connect("198.51.100.7");
  for (const std::string& reply : client->Exchange(text)) CheckWebSocketReply(reply);
  world.manager.RemoveConnection(client);
  client->WaitClosed();

  kx::HttpRequest request{boost::beast::http::verb::post, "/", 11};
  request.body() = text;
  request.prepare_payload();
  CheckApiResponse(world.AnswerNow(request, "198.51.100.7:40000"));
  return 0;
}
