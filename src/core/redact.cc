#include "core/redact.h"

#include <fmt/format.h>

#include "core/error.h"
#include "core/json.h"
#include "core/util.h"

namespace kx {

namespace {

// Names are matched in any case, as the decoder matches them.
bool IsSecretName(std::string_view name) {
  std::string lower = ToLower(name);
  return lower == "password" || lower == "token" || lower == "session_id";
}

// Recurses once per level, which ParseJson has bounded.
void MaskSecrets(Json& value) {
  if (value.is_object()) {
    for (auto member = value.begin(); member != value.end(); ++member) {
      if (IsSecretName(member.key())) {
        member.value() = "***";
      } else {
        MaskSecrets(member.value());
      }
    }
  } else if (value.is_array()) {
    for (Json& element : value) MaskSecrets(element);
  }
}

}  // namespace

std::string RedactSecrets(std::string_view json_text) {
  Json document;
  try {
    document = ParseJson(json_text);
  } catch (const WrappedError&) {
    return fmt::format("<{} bytes, not JSON>", json_text.size());
  }
  MaskSecrets(document);
  return JSONEncode(document);
}

}  // namespace kx
