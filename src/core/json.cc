#include "core/json.h"

#include <limits>

#include "core/error.h"

namespace kx {

namespace {

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Json ParseJson(std::string_view text) {
  // The parser keeps its own stack on the heap, so refusing a container as
  // it opens stops a deep document before anything recurses over it.
  auto bound_depth = [](int depth, Json::parse_event_t event, Json&) {
    bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= kMaxJsonDepth) {
      throw NewError("invalid JSON: nested deeper than {} levels", kMaxJsonDepth);
    }
    return true;
  };
  try {
    return Json::parse(text, bound_depth);
  } catch (const Json::parse_error& error) {
    // The library's own text quotes the last bytes read, which may be part
    // of a password: say where the text went wrong, not what it said.
    throw NewError("invalid JSON: syntax error at byte {}", error.byte);
  } catch (const Json::exception&) {
    // A number too large for a double (1e400) comes out as out_of_range.
    throw NewError("invalid JSON: number out of range");
  }
}

JsonReader::JsonReader(const Json& object, std::string_view context) : object_(object) {
  if (!object.is_object() && !object.is_null()) {
    throw NewError("json: cannot decode {} into {}", object.type_name(),
                   context.empty() ? std::string_view("an object") : context);
  }
}

const Json* JsonReader::Find(std::string_view name) const {
  if (!object_.is_object()) return nullptr;
  if (auto exact = object_.find(name); exact != object_.end()) return &exact.value();
  for (auto member = object_.begin(); member != object_.end(); ++member) {
    if (EqualIgnoringCase(member.key(), name)) return &member.value();
  }
  return nullptr;
}

void JsonReader::RequireType(const Json& value, bool ok, std::string_view expected, std::string_view name) {
  if (!ok) {
    throw NewError("json: cannot decode {} into member \"{}\" of type {}", value.type_name(), name, expected);
  }
}

void JsonReader::Read(const Json& value, std::string& field, std::string_view name) {
  RequireType(value, value.is_string(), "string", name);
  field = value.get<std::string>();
}

void JsonReader::Read(const Json& value, bool& field, std::string_view name) {
  RequireType(value, value.is_boolean(), "boolean", name);
  field = value.get<bool>();
}

void JsonReader::Read(const Json& value, int64_t& field, std::string_view name) {
  bool fits = value.is_number_integer() &&
              (!value.is_number_unsigned() ||
               value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  RequireType(value, fits, "integer", name);
  field = value.get<int64_t>();
}

void JsonReader::Read(const Json& value, int& field, std::string_view name) {
  int64_t wide = 0;
  Read(value, wide, name);
  RequireType(value, wide >= std::numeric_limits<int>::min() && wide <= std::numeric_limits<int>::max(),
              "integer", name);
  field = static_cast<int>(wide);
}

void JsonReader::Read(const Json& value, double& field, std::string_view name) {
  RequireType(value, value.is_number(), "number", name);
  field = value.get<double>();
}

void JsonReader::Read(const Json& value, Json& field, std::string_view) { field = value; }

std::string JSONEncode(const Json& value) {
  // Text from outside (a command's error output, say) need not be valid
  // UTF-8; such bytes go out as U+FFFD rather than failing the message.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kx
