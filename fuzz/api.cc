// The provisioning API's dispatcher with valid tokens: the input is a
// request body in which "$ADMIN_TOKEN" and "$RESELLER_TOKEN" stand for the
// tokens of a session of "admin" (system owner) and of "fuzzreseller". Every
// endpoint is covered; the tenant endpoints run their tasks in phony mode
// before the next input.
//
// Checks beyond the sanitizers: every answer is HTTP 200 with a JSON object
// whose "status" is "success", "pending" (with a "task_id") or "error" (with
// an "error" text), or the version object.
#include <cstddef>
#include <cstdint>
#include <string>

#include "world.h"

namespace {

using kx::Json;
using kx::fuzz::Fail;
using kx::fuzz::World;

void ReplaceAll(std::string& text, const std::string& placeholder, const std::string& value) {
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// The answer's status; fails on an answer of the wrong shape.
std::string CheckedStatus(const kx::HttpResponse& response) {
  if (response.result() != boost::beast::http::status::ok) Fail("the API answered other than 200");
  Json parsed = Json::parse(response.body(), nullptr, false);
  if (!parsed.is_object()) Fail("the API answered other than a JSON object: " + response.body());
  if (parsed.contains("apiversion")) return "";
  std::string status = parsed.value("status", "");
  bool shaped = (status == "success") || (status == "pending" && parsed.contains("task_id")) ||
                (status == "error" && parsed["error"].is_string());
  if (!shaped) Fail("an API answer of the wrong shape: " + response.body());
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World& world = World::Get();
  static const std::string admin_token = world.Token("admin", World::kAdminPassword);
  static const std::string reseller_token = world.Token(World::kReseller, World::kResellerPassword);
  std::string body(reinterpret_cast<const char*>(data), size);
  ReplaceAll(body, "$ADMIN_TOKEN", admin_token);
  ReplaceAll(body, "$RESELLER_TOKEN", reseller_token);

  kx::HttpRequest request{boost::beast::http::verb::post, "/", 11};
  request.body() = body;
  request.prepare_payload();
  if (CheckedStatus(world.AnswerNow(request, "198.51.100.7:40000")) == "pending") world.DrainTasks();
  return 0;
}
